#include "append_file.h"

#include "log.h"
#include "wide_text.h"

namespace cli {
namespace {

std::string system_error()
{
    return devlog::format("Windows error %lu", GetLastError());
}

}  // namespace

AppendFile::~AppendFile()
{
    if (handle_ != nullptr) {
        CloseHandle(handle_);
    }
}

std::string AppendFile::open(const std::string& path)
{
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
    HANDLE handle = CreateFileW(serial::wide_path(path).c_str(), GENERIC_READ | FILE_APPEND_DATA,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return system_error();
    }
    handle_ = handle;
    return {};
}

std::string AppendFile::append(const std::string& first_line, const std::string& text)
{
    OVERLAPPED whole {};
    if (!LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        return "cannot lock: " + system_error();
    }
    std::string error;
    LARGE_INTEGER size {};
    if (!GetFileSizeEx(handle_, &size)) {
        error = system_error();
    } else {
        const std::string line = size.QuadPart == 0 ? first_line + text : text;
        DWORD written = 0;
        if (!WriteFile(handle_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)
            || written != line.size()) {
            error = system_error();
        } else if (!FlushFileBuffers(handle_)) {
            error = system_error();
        }
    }
    UnlockFileEx(handle_, 0, MAXDWORD, MAXDWORD, &whole);
    return error;
}

}  // namespace cli
