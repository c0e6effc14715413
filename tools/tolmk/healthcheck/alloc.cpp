#include "alloc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace tolmk::healthcheck {

bool alloc_mark_name(std::string_view name) {
    if (name.empty() || name.size() > 32 || name[0] < '0' || name[0] > '9') return false;
    for (char c : name)
        if ((c < '0' || c > '9') && c != '_' && c != '+') return false;
    return true;
}

std::vector<std::string> allocated_jobs_in(const std::string& dir) {
    std::vector<std::string> jobs;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return jobs;
    while (dirent* e = readdir(d)) {
        struct stat st;
        if (alloc_mark_name(e->d_name) && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == 0)
            jobs.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(jobs.begin(), jobs.end());
    return jobs;
}

std::vector<std::string> allocated_jobs() { return allocated_jobs_in(alloc_dir); }

bool allocation_present() { return !allocated_jobs().empty(); }

}  // namespace tolmk::healthcheck
