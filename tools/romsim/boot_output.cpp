#include "boot_output.h"

#include "romsim_constants.h"

namespace romsim {
namespace {

// What each ROM prints after a reset (see the README's sources). The lines of a
// boot from flash after the ROM's own (load addresses, entry) belong to the
// second-stage bootloader in flash; these are one such bootloader's.
struct BootTexts {
    Chip chip;
    const char* banner;  // first after every reset
    const char* download;  // reset through EN with the boot pin low
    const char* usbDownload;  // reset by the USB Serial/JTAG controller into download mode
    const char* flashBoot;  // reset through EN with the boot pin high
};

constexpr const char* kEsp32Banner = "ets Jun  8 2016 00:22:57\r\n\r\n";
constexpr const char* kS2Banner = "ESP-ROM:esp32s2-rc4-20191025\r\nBuild:Oct 25 2019\r\n";
constexpr const char* kS3Banner = "ESP-ROM:esp32s3-20210327\r\nBuild:Mar 27 2021\r\n";
constexpr const char* kC3Banner = "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\n";
constexpr const char* kC6Banner = "ESP-ROM:esp32c6-20220919\r\nBuild:Sep 19 2022\r\n";
constexpr const char* kWaiting = "waiting for download\r\n";

const BootTexts kTexts[] = {
    { Chip::Esp8266, "", "\r\n ets Jan  8 2013,rst cause:2, boot mode:(1,7)\r\n\r\n", "",
        "\r\n ets Jan  8 2013,rst cause:2, boot mode:(3,7)\r\n\r\n"
        "load 0x4010f000, len 3424, room 16 \r\ntail 0\r\nchksum 0x2e\r\n"
        "load 0x3fff20b8, len 40, room 8 \r\ntail 0\r\nchksum 0x2b\r\ncsum 0x2b\r\nv00048810\r\n~ld\r\n" },
    { Chip::Esp32, kEsp32Banner, "rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\n",
        "",
        "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\nconfigsip: 0, SPIWP:0xee\r\n"
        "clk_drv:0x00,q_drv:0x00,d_drv:0x00,cs0_drv:0x00,hd_drv:0x00,wp_drv:0x00\r\n"
        "mode:DIO, clock div:2\r\nload:0x3fff0030,len:7228\r\nload:0x40078000,len:14852\r\n"
        "load:0x40080400,len:4568\r\nentry 0x400806f0\r\n" },
    { Chip::Esp32S2, kS2Banner, "rst:0x1 (POWERON),boot:0x0 (DOWNLOAD(USB/UART0/1/SPI))\r\n", "",
        "rst:0x1 (POWERON),boot:0x8 (SPI_FAST_FLASH_BOOT)\r\nSPIWP:0xee\r\nmode:DIO, clock div:1\r\n"
        "load:0x3ffe6100,len:0x524\r\nload:0x4004c000,len:0xa50\r\nload:0x40050000,len:0x28cc\r\n"
        "entry 0x4004c18c\r\n" },
    { Chip::Esp32S3, kS3Banner, "rst:0x1 (POWERON),boot:0x23 (DOWNLOAD(USB/UART0))\r\n",
        "rst:0x15 (USB_UART_CHIP_RESET),boot:0x23 (DOWNLOAD(USB/UART0))\r\nSaved PC:0x40048de8\r\n",
        "rst:0x1 (POWERON),boot:0x8 (SPI_FAST_FLASH_BOOT)\r\nSPIWP:0xee\r\nmode:DIO, clock div:1\r\n"
        "load:0x3fce3818,len:0x508\r\nload:0x403c9700,len:0x4\r\nload:0x403c9704,len:0xad0\r\n"
        "entry 0x403c98b8\r\n" },
    { Chip::Esp32C3, kC3Banner, "rst:0x1 (POWERON),boot:0x4 (DOWNLOAD(USB/UART0/1))\r\n",
        "rst:0x15 (USB_UART_CHIP_RESET),boot:0x5 (DOWNLOAD(USB/UART0/1))\r\nSaved PC:0x400462e2\r\n",
        "rst:0x1 (POWERON),boot:0xd (SPI_FAST_FLASH_BOOT)\r\nSPIWP:0xee\r\nmode:DIO, clock div:2\r\n"
        "load:0x3fcd5820,len:0xf64\r\nload:0x403cc710,len:0x73c\r\nload:0x403ce710,len:0x2eb8\r\n"
        "entry 0x403cc710\r\n" },
    { Chip::Esp32C6, kC6Banner, "rst:0x1 (POWERON),boot:0x4 (DOWNLOAD(USB/UART0/SDIO_FEI_FEO))\r\n",
        "rst:0x15 (USB_UART_CHIP_RESET),boot:0x4 (DOWNLOAD(USB/UART0/SDIO_FEI_FEO))\r\n",
        "rst:0x1 (POWERON),boot:0x6f (SPI_FAST_FLASH_BOOT)\r\nSPIWP:0xee\r\nmode:DIO, clock div:2\r\n"
        "load:0x4086c410,len:0xafc\r\nload:0x4086e610,len:0x4974\r\nload:0x40875890,len:0x45c\r\n"
        "entry 0x4086c410\r\n" },
};

// A firmware's first lines: any text a host can read at the firmware's rate.
constexpr const char* kEsp8266Firmware = "\r\nfirmware started\r\nwifi: connecting\r\n";
constexpr const char* kIdfFirmware
    = "I (29) boot: ESP-IDF v4.4 2nd stage bootloader\r\nI (29) boot: compile time 12:00:00\r\n"
      "I (310) app: firmware started\r\n";

}  // namespace

uint32_t romBootRate(Chip chip)
{
    return chip == Chip::Esp8266 ? constants::kEsp8266BootRate : constants::kEsp32BootRate;
}

std::vector<Transmission> bootOutput(Chip chip, BootMode mode, bool throughUsb)
{
    const BootTexts* texts = &kTexts[0];
    for (const BootTexts& entry : kTexts) {
        if (entry.chip == chip) {
            texts = &entry;
        }
    }
    const bool esp8266 = chip == Chip::Esp8266;
    const uint32_t romRate = romBootRate(chip);
    const std::string banner = texts->banner;
    if (mode == BootMode::Download) {
        const bool usb = throughUsb && *texts->usbDownload != '\0';
        const std::string waiting = esp8266 ? "" : kWaiting;
        return { { banner + (usb ? texts->usbDownload : texts->download) + waiting, romRate } };
    }
    return { { banner + texts->flashBoot, romRate },
        { esp8266 ? kEsp8266Firmware : kIdfFirmware, constants::kFirmwareRate } };
}

}  // namespace romsim
