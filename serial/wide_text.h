// Windows: the program's texts are UTF-8, the system's wide calls take and give
// UTF-16. The narrow C runtime and API calls would read a path in the ANSI code
// page and miss any path that holds Cyrillic letters.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>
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

// The UTF-8 form of length UTF-16 units of text.
inline std::string utf8_text(const wchar_t* text, size_t length)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &utf8[0], size, nullptr, nullptr);
    }
    return utf8;
}

// The UTF-8 form of text up to its terminating zero.
inline std::string utf8_text(const wchar_t* text)
{
    return utf8_text(text, std::wcslen(text));
}

}  // namespace serial
#endif
