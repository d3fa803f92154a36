#include "port_access.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace serial {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;
constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
constexpr mode_t kOtherReadWrite = S_IROTH | S_IWOTH;

std::string octal_mode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::optional<long> parse_pid(const std::string& text)
{
    const size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string::npos) {
        return std::nullopt;
    }
    long pid = 0;
    size_t end = start;
    for (; end < text.size() && text[end] >= '0' && text[end] <= '9'; ++end) {
        pid = pid * 10 + (text[end] - '0');
        if (pid > 1L << 30) {
            return std::nullopt;
        }
    }
    if (end == start || text.find_first_not_of(" \t\n", end) != std::string::npos || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

std::string first_line(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

Holder holder_of(const std::string& proc_root, long pid)
{
    return { pid, first_line(fs::path(proc_root) / std::to_string(pid) / "comm") };
}

}  // namespace

User User::current()
{
    User user;
    user.uid = ::geteuid();
    const passwd* entry = ::getpwuid(user.uid);
    user.name = entry != nullptr ? entry->pw_name : std::to_string(user.uid);
    user.groups.push_back(::getegid());
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        const int got = ::getgroups(count, groups.data());
        groups.resize(static_cast<size_t>(std::max(got, 0)));
        user.groups.insert(user.groups.end(), groups.begin(), groups.end());
    }
    return user;
}

std::optional<std::string> permission_problem(const DeviceFile& device, const User& user)
{
    const bool owner = user.uid == device.owner;
    const bool member = std::find(user.groups.begin(), user.groups.end(), device.group) != user.groups.end();
    // The kernel takes the owner's bits for the owner, else the group's for a
    // member, else the others'; root may open any device.
    const mode_t needed = owner ? kOwnerReadWrite : member ? kGroupReadWrite : kOtherReadWrite;
    if (user.uid == 0 || (device.mode & needed) == needed) {
        return std::nullopt;
    }
    const std::string file
        = "owned by " + device.owner_name + ":" + device.group_name + ", mode " + octal_mode(device.mode) + "; ";
    if (owner || member || (device.mode & kGroupReadWrite) != kGroupReadWrite) {
        return file + "its mode gives you no read and write access";
    }
    const bool listed
        = std::find(device.group_members.begin(), device.group_members.end(), user.name) != device.group_members.end();
    if (listed) {
        return file + "you were added to group " + device.group_name
            + " after this session began: log out and in again";
    }
    return file + "you are not in group " + device.group_name + ": sudo usermod -aG " + device.group_name
        + " $USER, then log out and in again";
}

std::string describe(const Holder& holder)
{
    return "PID " + std::to_string(holder.pid) + (holder.command.empty() ? "" : " (" + holder.command + ")");
}

std::optional<Holder> lock_holder(const std::string& lock_dir, const std::string& tty, const std::string& proc_root)
{
    std::ifstream in(fs::path(lock_dir) / ("LCK.." + tty));
    if (!in) {
        return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::optional<long> pid = parse_pid(text);
    // A lock whose process is gone is stale: whoever opens the port next takes it over.
    std::error_code error;
    if (!pid || !fs::exists(fs::path(proc_root) / std::to_string(*pid), error)) {
        return std::nullopt;
    }
    return holder_of(proc_root, *pid);
}

std::map<std::string, Holder> open_holders(const std::string& proc_root, const std::vector<std::string>& devices)
{
    std::map<std::string, Holder> holders;
    std::error_code error;
    for (fs::directory_iterator process(proc_root, error), end; !error && process != end; process.increment(error)) {
        const std::optional<long> pid = parse_pid(process->path().filename().string());
        if (!pid || *pid == ::getpid()) {
            continue;
        }
        std::error_code fd_error;
        for (fs::directory_iterator fd(process->path() / "fd", fd_error); !fd_error && fd != end;
             fd.increment(fd_error)) {
            std::error_code link_error;
            const std::string target = fs::read_symlink(fd->path(), link_error).string();
            if (!link_error && std::find(devices.begin(), devices.end(), target) != devices.end()) {
                holders.emplace(target, holder_of(proc_root, *pid));
            }
        }
    }
    return holders;
}

}  // namespace serial
