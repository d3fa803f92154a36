// Whether this user may open a serial device now, told without opening it
// (opening a tty raises DTR and RTS, which resets many modules): its owner,
// group and mode against the user's groups, and the lock files and open
// descriptors of other processes. POSIX only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace serial {

struct User {
    uid_t uid = 0;
    std::string name;
    std::vector<gid_t> groups;  // of this process: the primary one and getgroups()

    static User current();
};

struct DeviceFile {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::string owner_name;
    std::string group_name;
    std::vector<std::string> group_members;  // the group's member list in the system's database
};

// Why the user may not read and write the device, with what helps; nothing when they may.
std::optional<std::string> permission_problem(const DeviceFile& device, const User& user);

// A process that has a device open or locked.
struct Holder {
    long pid = 0;
    std::string command;  // its comm, when readable
};

// "PID 1234 (minicom)"
std::string describe(const Holder& holder);

// The live process that holds the UUCP lock file of the tty (lock_dir/LCK..ttyUSB0), if any.
std::optional<Holder> lock_holder(const std::string& lock_dir, const std::string& tty, const std::string& proc_root);

// For each of the devices (by their real paths) one process that has it open,
// from the descriptors under proc_root that this user may read.
std::map<std::string, Holder> open_holders(const std::string& proc_root, const std::vector<std::string>& devices);

}  // namespace serial
