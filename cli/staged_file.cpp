#include "staged_file.h"

namespace cli {

StagedFile::~StagedFile()
{
    discard();
}

std::string StagedFile::open(const std::string& path)
{
    path_ = path;
    staged_ = path + kStagedSuffix;
    const std::string error = create();
    if (!error.empty()) {
        // Nothing of ours is there to remove.
        staged_.clear();
    }
    return error;
}

}  // namespace cli
