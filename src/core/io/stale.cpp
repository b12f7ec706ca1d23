// Finding and removing the temporaries of dead writers.
#include "io/stale.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kivo::io {

namespace {

bool all_digits(std::string_view text) {
    if (text.empty() || text.size() > 19) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The writer's pid of a name "<prefix><pid>-<n>", or -1 when the name is not
// one of our temporaries.
long writer_pid(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return -1;
    name.remove_prefix(prefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || !all_digits(name.substr(0, dash)) || !all_digits(name.substr(dash + 1))) {
        return -1;
    }
    long pid = 0;
    for (char c : name.substr(0, dash)) pid = pid * 10 + (c - '0');
    return pid;
}

bool process_exists(long pid) {
    // EPERM: it exists but belongs to someone else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

std::string directory_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temporary_name(const std::string& target, long pid, unsigned long long n) {
    return directory_of(target) + "/." + name_of(target) + ".tmp-" + std::to_string(pid) + "-" + std::to_string(n);
}

void remove_stale_temporaries(const std::string& target) {
    const std::string dir = directory_of(target);
    const std::string prefix = "." + name_of(target) + ".tmp-";
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    const long self = static_cast<long>(::getpid());
    while (const dirent* entry = ::readdir(listing)) {
        const long pid = writer_pid(entry->d_name, prefix);
        if (pid <= 0 || pid == self || process_exists(pid)) continue;
        const std::string path = dir + "/" + entry->d_name;
        // The writer holds a lock on its temporary while it writes; a free
        // lock confirms the file is orphaned (a pid seen from another pid
        // namespace, or a forked child still writing, keeps it held).
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(listing);
}

}  // namespace kivo::io
