#include "work_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "listing.h"
#include "zarvel/facts.h"

namespace tolmk {

namespace {

std::string name_in(const std::string& dir, const std::string& test, int cpu, char letter) {
    char name[512];
    snprintf(name, sizeof name, zarvel::WORK_NAME_FORMAT, dir.c_str(), test.c_str(), cpu, letter);
    return name;
}

void add_note(Processor& p, const std::string& note) { p.note = p.note.empty() ? note : p.note + "; " + note; }

void read_listing(Processor& p, const std::string& path, Retain retain) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        add_note(p, "no comparison listing: " + path + ": " + strerror(errno) +
                        (errno == ENOENT && retain == Retain::purge ? " (retain=purge deletes it)" : ""));
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        add_note(p, "no comparison listing: " + path + " is not a regular file");
        return;
    }
    ListingReader reader;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            add_note(p, "reading " + path + " failed: " + strerror(errno));
            break;
        }
        if (n == 0) break;
        reader.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    close(fd);
    p.miscompare = reader.finish();
    p.listing = path;
}

// The lock file of a run that was ended (a hung instance killed, say) is
// left behind; zarvel takes such a file over, but the sweep removes it as
// a run that ends does: only while holding the lock itself, so a run that
// holds it now is never disturbed.
void release_stale_lock(Processor& p, const std::string& test, const std::string& dir) {
    char name[512];
    snprintf(name, sizeof name, zarvel::LOCK_NAME_FORMAT, dir.c_str(), test.c_str(), p.cpu);
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat held {}, named {};
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() && held.st_nlink == 1 &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(name, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        unlink(name);
    close(fd);
}

}  // namespace

std::string work_file(const std::string& test, int cpu, char letter) {
    return name_in(zarvel::WORK_DIR, test, cpu, letter);
}

std::string settle_work_files(Processor& p, const std::string& test, bool cuc_difference, bool keep, Retain retain,
                              const std::string& dir) {
    if (cuc_difference) {
        read_listing(p, name_in(dir, test, p.cpu, zarvel::LISTING_LETTER), retain);
        struct stat pattern {}, copy {};
        if (lstat(name_in(dir, test, p.cpu, zarvel::PATTERN_LETTER).c_str(), &pattern) == 0 &&
            lstat(name_in(dir, test, p.cpu, zarvel::UNCOMPRESSED_LETTER).c_str(), &copy) == 0 &&
            pattern.st_size != copy.st_size)
            add_note(p, "the uncompressed copy has " + std::to_string(copy.st_size) + " bytes, the pattern file " +
                            std::to_string(pattern.st_size));
    }
    std::string problems;
    release_stale_lock(p, test, dir);
    keep = keep || retain == Retain::save;
    for (char letter : zarvel::WORK_LETTERS) {
        std::string path = name_in(dir, test, p.cpu, letter);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (keep)
            p.kept.push_back(path);
        else if (unlink(path.c_str()) != 0)
            problems += (problems.empty() ? "" : "; ") + ("cannot remove " + path + ": " + strerror(errno));
    }
    return problems;
}

}  // namespace tolmk
