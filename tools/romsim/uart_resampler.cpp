#include "uart_resampler.h"

#include "romsim_constants.h"

namespace romsim {

std::vector<uint8_t> resampleUart(const std::vector<uint8_t>& sent, uint32_t sentRate, uint32_t readRate)
{
    constexpr size_t kBits = constants::kBitsPerByte;
    const double sentBit = 1.0 / sentRate;
    const double readBit = 1.0 / readRate;
    const double end = static_cast<double>(sent.size() * kBits) * sentBit;
    // Line level at time t: a low start bit, the data bits from the lowest, a high
    // stop bit; high when idle.
    const auto level = [&](double t) {
        const auto bit = static_cast<size_t>(t / sentBit);
        const size_t index = bit / kBits;
        const size_t position = bit % kBits;
        if (index >= sent.size() || position == kBits - 1) {
            return true;
        }
        if (position == 0) {
            return false;
        }
        return ((sent[index] >> (position - 1)) & 1) != 0;
    };
    // The receiver looks for the start bit's falling edge 16 times a bit, then
    // samples every bit in its middle.
    const double hunt = readBit / 16;
    std::vector<uint8_t> received;
    double t = 0;
    while (t < end) {
        if (level(t)) {
            t += hunt;
            continue;
        }
        uint8_t byte = 0;
        for (int i = 0; i < 8; ++i) {
            if (level(t + (1.5 + i) * readBit)) {
                byte = static_cast<uint8_t>(byte | 1u << i);
            }
        }
        received.push_back(byte);
        t += 9.5 * readBit;
    }
    return received;
}

}  // namespace romsim
