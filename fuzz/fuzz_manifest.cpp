// A backup's manifest as --restore may find it: whatever the file holds, it is
// read without stopping, and a manifest read is what writing it and reading
// that back give again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "manifest.h"

namespace {

bool same(const cli::Manifest& a, const cli::Manifest& b)
{
    if (a.time != b.time || a.chip != b.chip || a.family != b.family || a.mac != b.mac || a.flash_size != b.flash_size
        || a.restore != b.restore || a.regions.size() != b.regions.size()) {
        return false;
    }
    for (size_t i = 0; i < a.regions.size(); ++i) {
        const cli::BackedUpRegion& x = a.regions[i];
        const cli::BackedUpRegion& y = b.regions[i];
        if (x.address != y.address || x.size != y.size || x.md5 != y.md5 || x.file != y.file) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    cli::Manifest manifest;
    if (!cli::parse_manifest(text, manifest).empty()) {
        return 0;
    }
    // A field's value that holds a line break cannot have come from a file read line by line.
    cli::Manifest again;
    if (!cli::parse_manifest(cli::manifest_text(manifest), again).empty() || !same(manifest, again)) {
        std::abort();
    }
    return 0;
}
