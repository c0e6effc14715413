// Whose files the library takes its texts from. A privileged process
// (root, or started set-user-id, set-group-id or with file capabilities)
// trusts only what root or its user owns and neither group nor others may
// write: anything else would let another local user steer it. A process
// that is not privileged has nothing to lose to its own user, so it also
// trusts its user's files that only that user (and root) can change:
// writable by the group when that group is the user's private one.
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal.h"

namespace {

// The user's private group: named like the user, with the user's id as its
// id, and no listed members. That no other account has it as its primary
// group is not checked: it would take enumerating every account, which a
// directory service (LDAP, sssd) may not allow.
bool private_group_of(uid_t uid, gid_t gid) {
    if (static_cast<uid_t>(gid) != uid) return false;
    std::vector<char> pbuf(16384), gbuf(16384);
    passwd pw{};
    passwd* pwp = nullptr;
    group gr{};
    group* grp = nullptr;
    if (getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &pwp) != 0 || pwp == nullptr) return false;
    // A group too large for the buffer has members: not a private one.
    if (getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &grp) != 0 || grp == nullptr) return false;
    if (gr.gr_name == nullptr || pw.pw_name == nullptr || strcmp(gr.gr_name, pw.pw_name) != 0) return false;
    return gr.gr_mem == nullptr || gr.gr_mem[0] == nullptr;
}

}  // namespace

bool trusted_owner(uid_t uid) { return uid == 0 || uid == getuid() || uid == geteuid(); }

bool privileged() { return geteuid() == 0 || getauxval(AT_SECURE) != 0; }

bool trusted_node(const struct stat& st) {
    if (!trusted_owner(st.st_uid) || (st.st_mode & S_IWOTH) != 0) return false;
    if ((st.st_mode & S_IWGRP) == 0) return true;
    return !privileged() && st.st_uid == getuid() && private_group_of(st.st_uid, st.st_gid);
}

bool trusted_directory(const char* dir, std::string* resolved) {
    char real[PATH_MAX];
    if (dir == nullptr || realpath(dir, real) == nullptr) return false;
    *resolved = real;
    // Every directory from the top: one that others may change could have
    // its entries swapped.
    std::string p = real;
    for (;;) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !trusted_node(st)) return false;
        if (p == "/") return true;
        size_t slash = p.rfind('/');
        p = slash == 0 ? std::string("/") : p.substr(0, slash);
    }
}
