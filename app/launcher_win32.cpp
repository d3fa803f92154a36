// orvanta-flasher-launcher.exe: what the Start-menu and desktop shortcuts start. It
// starts the window in the user's own folder, %LOCALAPPDATA%\OrvantaFlasher,
// created at the first start: the window keeps options.ini, downloaded firmware
// and the bootloader and partition files in its working directory, and the
// installation folder is not the user's to write. For every user of a machine-wide
// installation alike, which a shortcut's fixed working directory could not serve.
#include <shlobj.h>
#include <string>
#include <windows.h>

namespace {

const wchar_t* const kTitle = L"Orvanta Flasher";
const wchar_t* const kFolderName = L"\\OrvantaFlasher";
const wchar_t* const kWindowProgram = L"\\orvanta-flasher.exe";

std::wstring systemMessage(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD length
        = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length ? std::wstring(text, length) : L"error " + std::to_wstring(error);
    LocalFree(text);
    return message;
}

int fail(const std::wstring& what, DWORD error)
{
    MessageBoxW(nullptr, (what + L":\n" + systemMessage(error)).c_str(), kTitle, MB_OK | MB_ICONERROR);
    return 1;
}

// The folder of this executable, where the window's executable lies beside it.
std::wstring programFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L'\\'));
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    wchar_t* localAppData = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &localAppData);
    if (FAILED(found)) {
        return fail(L"The folder for local application data is unknown", HRESULT_CODE(found));
    }
    const std::wstring folder = localAppData + std::wstring(kFolderName);
    CoTaskMemFree(localAppData);
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail(L"Cannot create " + folder, GetLastError());
    }

    const std::wstring program = programFolder() + kWindowProgram;
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
            &startup, &process)) {
        return fail(L"Cannot start " + program, GetLastError());
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}
