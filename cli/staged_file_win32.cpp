#include "staged_file.h"

#include <algorithm>

#include "log.h"
#include "wide_text.h"

namespace cli {
namespace {

std::string system_error()
{
    return devlog::format("Windows error %lu", GetLastError());
}

}  // namespace

std::string StagedFile::create()
{
    HANDLE handle = CreateFileW(serial::wide_path(staged_).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return system_error();
    }
    handle_ = handle;
    return {};
}

std::string StagedFile::write(const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min<size_t>(count, MAXDWORD));
        if (!WriteFile(handle_, bytes, piece, &written, nullptr) || written == 0) {
            return system_error();
        }
        bytes += written;
        count -= written;
    }
    return {};
}

std::string StagedFile::commit()
{
    if (!FlushFileBuffers(handle_)) {
        return system_error();
    }
    CloseHandle(handle_);
    handle_ = nullptr;
    if (!MoveFileExW(serial::wide_path(staged_).c_str(), serial::wide_path(path_).c_str(),
            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return system_error();
    }
    staged_.clear();
    return {};
}

void StagedFile::discard()
{
    if (handle_ != nullptr) {
        CloseHandle(handle_);
        handle_ = nullptr;
    }
    if (!staged_.empty()) {
        DeleteFileW(serial::wide_path(staged_).c_str());
        staged_.clear();
    }
}

}  // namespace cli
