// SLIP framing (RFC 1055) as the ROM uses it: 0xC0 ends every frame, 0xC0 and
// 0xDB inside a frame travel as DB DC and DB DD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace romsim {

namespace slip {
constexpr uint8_t kEnd = 0xC0;
constexpr uint8_t kEsc = 0xDB;
constexpr uint8_t kEscEnd = 0xDC;
constexpr uint8_t kEscEsc = 0xDD;
}  // namespace slip

// Turns the received byte stream back into frames, one byte at a time.
class SlipDecoder {
public:
    enum class Result {
        Nothing,  // the byte did not end a frame (or ended an empty one)
        Frame,  // frame() holds a complete frame
        Oversize,  // a frame longer than the limit ended; its bytes are gone
        BadEscape,  // a frame with DB followed by neither DC nor DD ended
    };

    explicit SlipDecoder(size_t maxFrameBytes)
        : maxFrameBytes_(maxFrameBytes)
    {
    }

    Result push(uint8_t byte);
    const std::vector<uint8_t>& frame() const { return frame_; }
    void reset();

private:
    size_t maxFrameBytes_;
    std::vector<uint8_t> frame_;
    bool escaped_ = false;
    bool badEscape_ = false;
    bool oversize_ = false;
    bool started_ = false;  // bytes of the current frame have arrived
};

// The packet as one frame: END, the escaped bytes, END.
std::vector<uint8_t> slipEncode(const std::vector<uint8_t>& packet);

}  // namespace romsim
