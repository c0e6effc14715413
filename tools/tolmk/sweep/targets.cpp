/*
 * Finds out from the system which program a sweep starts and which processors are online. Neither
 * function keeps state. Both give the reason for a failure in error, and find_program() marks it
 * with an empty path, online_cpus() with false.
 */
#include "targets.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "common/paths.h"
#include "cpu_list.h"

namespace tolmk {

namespace {

// A folder can pass the X_OK check too, so the file type is tested as well. stat() follows links,
// so a link to a program is accepted.
bool executable_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string find_program(const std::optional<std::string>& named, std::string& error) {
    if (!named) {
        char self[PATH_MAX];
        // readlink() writes no terminator; the byte held back here is where it goes below.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            error = std::string("cannot find tolmk's own directory (/proc/self/exe): ") + strerror(errno) +
                    "; name the program with --zarvel";
            return "";
        }
        self[n] = '\0';
        std::string path = folder_of(self) + "/zarvel";
        if (!executable_file(path)) {
            error = "no zarvel beside tolmk (" + path + "); name the program with --zarvel";
            return "";
        }
        return path;
    }
    const std::string& name = *named;
    if (name.find('/') != std::string::npos) {
        if (!executable_file(name)) {
            error = name + " is not an executable file";
            return "";
        }
        return name;
    }
    std::string dirs;
    // Only an unset PATH takes the default. A PATH that is set but empty is one empty entry, the
    // current folder.
    if (const char* path = getenv("PATH"); path != nullptr) {
        dirs = path;
    } else {
        char buf[1024];
        size_t n = confstr(_CS_PATH, buf, sizeof buf);
        // confstr() returns the size it needs, terminator included, so a value above the buffer's
        // size means the text was cut.
        dirs = n > 0 && n <= sizeof buf ? buf : "/bin:/usr/bin";
    }
    std::string_view rest = dirs;
    while (true) {
        size_t colon = rest.find(':');
        // Without another colon substr() takes all that is left. "/bin::/opt" gives "/bin", then
        // an empty entry searched as ".", then "/opt".
        std::string dir(rest.substr(0, colon));
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    error = name + " was not found in " + (getenv("PATH") != nullptr ? "PATH" : "the default path (PATH is unset)");
    return "";
}

bool online_cpus(std::vector<int>& cpus, std::string& error) {
    const char* path = "/sys/devices/system/cpu/online";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    char buf[4096];
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    // Saved at once, because close() may change errno before the message is made.
    int err = errno;
    if (fd >= 0) close(fd);
    if (n <= 0) {
        error = std::string("cannot read ") + path + ": " + (n < 0 ? strerror(err) : "it is empty") +
                "; choose processors with --cpus";
        return false;
    }
    if (!parse_cpu_list(std::string_view(buf, static_cast<size_t>(n)), cpus, error)) {
        error = std::string(path) + ": " + error;
        return false;
    }
    return true;
}

}  // namespace tolmk
