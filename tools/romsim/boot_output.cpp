#include "boot_output.h"

#include "romsim_constants.h"

namespace romsim {
namespace {

// The ROMs' own texts, as real modules print them (see the README's sources).
constexpr const char* kEsp8266Download = "\r\n ets Jan  8 2013,rst cause:2, boot mode:(1,7)\r\n\r\n";
constexpr const char* kEsp8266FlashBoot = "\r\n ets Jan  8 2013,rst cause:2, boot mode:(3,7)\r\n\r\n"
                                          "load 0x4010f000, len 3424, room 16 \r\ntail 0\r\nchksum 0x2e\r\n"
                                          "load 0x3fff20b8, len 40, room 8 \r\ntail 0\r\nchksum 0x2b\r\n"
                                          "csum 0x2b\r\nv00048810\r\n~ld\r\n";
constexpr const char* kEsp32Download
    = "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))"
      "\r\nwaiting for download\r\n";
constexpr const char* kEsp32FlashBoot
    = "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
      "configsip: 0, SPIWP:0xee\r\n"
      "clk_drv:0x00,q_drv:0x00,d_drv:0x00,cs0_drv:0x00,hd_drv:0x00,wp_drv:0x00\r\n"
      "mode:DIO, clock div:2\r\nload:0x3fff0030,len:7228\r\nload:0x40078000,len:14852\r\n"
      "load:0x40080400,len:4568\r\nentry 0x400806f0\r\n";

// A firmware's first lines: any text a host can read at the firmware's rate.
constexpr const char* kEsp8266Firmware = "\r\nfirmware started\r\nwifi: connecting\r\n";
constexpr const char* kEsp32Firmware
    = "I (29) boot: ESP-IDF v4.4 2nd stage bootloader\r\nI (29) boot: compile time 12:00:00\r\n"
      "I (310) app: firmware started\r\n";

}  // namespace

std::vector<Transmission> bootOutput(Chip chip, BootMode mode)
{
    const bool esp8266 = chip == Chip::Esp8266;
    const uint32_t romRate = esp8266 ? constants::kEsp8266BootRate : constants::kEsp32BootRate;
    if (mode == BootMode::Download) {
        return { { esp8266 ? kEsp8266Download : kEsp32Download, romRate } };
    }
    return { { esp8266 ? kEsp8266FlashBoot : kEsp32FlashBoot, romRate },
        { esp8266 ? kEsp8266Firmware : kEsp32Firmware, constants::kFirmwareRate } };
}

}  // namespace romsim
