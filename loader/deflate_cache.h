// The images a process deflates, by the MD5 of their bytes: modules flashed
// with one plan, at once or one after another, share each image's zlib stream,
// which takes far more CPU to make than to send.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace loader {

using Deflated = std::shared_ptr<const std::vector<uint8_t>>;

class DeflateCache {
public:
    // The one cache of the process.
    static DeflateCache& shared();

    // The zlib stream of the length bytes at bytes, whose MD5 is digest: made
    // by the first caller while later ones for the same bytes wait for it; null
    // when zlib fails.
    Deflated deflated(const std::string& digest, const uint8_t* bytes, size_t length);

private:
    struct Entry {
        std::string digest;
        Deflated stream;
        bool made = false;
    };
    // A plan has a few images; a station writes one plan, or a few.
    static constexpr size_t kEntries = 8;

    std::mutex mutex_;
    std::condition_variable made_;
    std::deque<std::shared_ptr<Entry>> entries_;  // the newest last
};

}  // namespace loader
