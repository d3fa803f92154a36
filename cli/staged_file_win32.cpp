/*
 * Writes a staged file through Win32 calls and moves it to its final name. create opens the
 * handle, write fills the file, and commit flushes, closes and renames in that order. handle_ and
 * staged_ tell what is still open and still to be removed, so discard can clean up after a failure
 * at any step.
 */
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
    // Set only on success: discard closes any non-null handle_, and INVALID_HANDLE_VALUE is not
    // null.
    handle_ = handle;
    return {};
}

std::string StagedFile::write(const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so a larger buffer goes out in pieces.
        const auto piece = static_cast<DWORD>(std::min<size_t>(count, MAXDWORD));
        if (!WriteFile(handle_, bytes, piece, &written, nullptr) || written == 0) {
            return system_error();
        }
        bytes += written;
        count -= written;
    }
    return {};
}

std::string StagedFile::commit(Existing existing)
{
    if (!FlushFileBuffers(handle_)) {
        return system_error();
    }
    // Closed before the rename, which Windows refuses while a handle opened without
    // FILE_SHARE_DELETE exists.
    CloseHandle(handle_);
    handle_ = nullptr;
    if (!put_in_place(existing)) {
        return system_error();
    }
    staged_.clear();
    return {};
}

bool StagedFile::put_in_place(Existing existing) const
{
    // Without the replace flag the move fails if path_ exists, as Existing::Keep requires.
    const DWORD replace = existing == Existing::Replace ? MOVEFILE_REPLACE_EXISTING : 0;
    return MoveFileExW(
               serial::wide_path(staged_).c_str(), serial::wide_path(path_).c_str(), replace | MOVEFILE_WRITE_THROUGH)
        != 0;
}

bool StagedFile::exists(const std::string& path)
{
    return GetFileAttributesW(serial::wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool StagedFile::is_folder(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(serial::wide_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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
