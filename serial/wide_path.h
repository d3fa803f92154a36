// Windows: paths arrive as UTF-8; the narrow C runtime and API calls would
// read them in the ANSI code page and miss any path that holds Cyrillic letters.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace serial {

// The UTF-16 form of a UTF-8 path; empty for a path that is not valid UTF-8.
inline std::wstring wide_path(const std::string& path)
{
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, &wide[0], length);
    wide.resize(static_cast<size_t>(length) - 1);
    return wide;
}

}  // namespace serial
#endif
