#include "slip.h"

namespace romsim {

SlipDecoder::Result SlipDecoder::push(uint8_t byte)
{
    if (byte == slip::kEnd) {
        Result result = Result::Nothing;
        if (oversize_) {
            result = Result::Oversize;
        } else if (badEscape_ || escaped_) {
            result = Result::BadEscape;
        } else if (started_) {
            result = Result::Frame;
        }
        escaped_ = badEscape_ = oversize_ = started_ = false;
        if (result != Result::Frame) {
            frame_.clear();
        }
        return result;
    }
    if (!started_) {
        frame_.clear();
        started_ = true;
    }
    if (oversize_) {
        return Result::Nothing;
    }
    uint8_t data = byte;
    if (escaped_) {
        escaped_ = false;
        if (byte == slip::kEscEnd) {
            data = slip::kEnd;
        } else if (byte == slip::kEscEsc) {
            data = slip::kEsc;
        } else {
            badEscape_ = true;
        }
    } else if (byte == slip::kEsc) {
        escaped_ = true;
        return Result::Nothing;
    }
    if (frame_.size() == maxFrameBytes_) {
        oversize_ = true;
        frame_.clear();
        frame_.shrink_to_fit();
        return Result::Nothing;
    }
    frame_.push_back(data);
    return Result::Nothing;
}

void SlipDecoder::reset()
{
    frame_.clear();
    escaped_ = badEscape_ = oversize_ = started_ = false;
}

std::vector<uint8_t> slipEncode(const std::vector<uint8_t>& packet)
{
    std::vector<uint8_t> frame;
    frame.reserve(packet.size() + 8);
    frame.push_back(slip::kEnd);
    for (uint8_t byte : packet) {
        if (byte == slip::kEnd) {
            frame.push_back(slip::kEsc);
            frame.push_back(slip::kEscEnd);
        } else if (byte == slip::kEsc) {
            frame.push_back(slip::kEsc);
            frame.push_back(slip::kEscEsc);
        } else {
            frame.push_back(byte);
        }
    }
    frame.push_back(slip::kEnd);
    return frame;
}

}  // namespace romsim
