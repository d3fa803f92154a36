/*
 * Compresses bytes with zlib and keeps recent streams by digest. deflated enters an unfinished
 * entry under the mutex, compresses with the mutex released, then publishes the stream and wakes
 * the callers waiting for it.
 */
#include "deflate_cache.h"

#include <zlib.h>

#include <algorithm>

#include "log.h"

namespace loader {
namespace {

Deflated deflate_bytes(const uint8_t* bytes, size_t length)
{
    // Worst-case size for the buffer; compress2 overwrites it with the real length, which the
    // resize below needs.
    uLongf packed_size = compressBound(static_cast<uLong>(length));
    auto packed = std::make_shared<std::vector<uint8_t>>(packed_size);
    if (compress2(packed->data(), &packed_size, bytes, static_cast<uLong>(length), Z_BEST_COMPRESSION) != Z_OK) {
        devlog::line("Compression failed.");
        return nullptr;
    }
    packed->resize(packed_size);
    return packed;
}

}  // namespace

DeflateCache& DeflateCache::shared()
{
    static DeflateCache cache;
    return cache;
}

Deflated DeflateCache::deflated(const std::string& digest, const uint8_t* bytes, size_t length)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto found = std::find_if(entries_.begin(), entries_.end(),
        [&digest](const std::shared_ptr<Entry>& entry) { return entry->digest == digest; });
    if (found != entries_.end()) {
        // This copy keeps the entry alive during the wait, when other callers may drop it from the
        // deque.
        const std::shared_ptr<Entry> entry = *found;
        made_.wait(lock, [&entry] { return entry->made; });
        return entry->stream;
    }
    const auto entry = std::make_shared<Entry>();
    entry->digest = digest;
    entries_.push_back(entry);
    // A ninth entry pushes out the oldest, even one still being made; its maker and waiters hold
    // their own pointers.
    if (entries_.size() > kEntries) {
        entries_.pop_front();
    }
    lock.unlock();
    Deflated stream = deflate_bytes(bytes, length);
    lock.lock();
    entry->stream = stream;
    entry->made = true;
    if (!stream) {
        // The next caller tries again.
        entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
    }
    made_.notify_all();
    return stream;
}

}  // namespace loader
