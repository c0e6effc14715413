/*
 * Tells an instance's work files from others of the same name by device, inode and change time,
 * then reads, keeps or deletes the ones that match. note_left_files stores these identities in the
 * Processor, and settle_work_files checks each path against them, so the note has to be taken
 * first. Settling fills the kept list, which copy_kept_files then works through, replacing its
 * paths with those of the copies. Trouble with the listing goes into the processor's note, while
 * failed removals and copies come back as text, empty when there were none.
 */
#include "work_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/paths.h"
#include "common/random_hex.h"
#include "common/write_all.h"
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

// The change time is part of the identity because an inode number can be reused once a file is
// deleted, and because a later write or chmod moves it. Seconds and nanoseconds are joined into
// one number: 2 s and 5 ns give 2000000005.
FileId id_of(char letter, const struct stat& st) {
    FileId id;
    id.letter = letter;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

// Whether st is the file of that letter the processor's instance left.
bool left_by_instance(const Processor& p, char letter, const struct stat& st) {
    const FileId now = id_of(letter, st);
    for (const FileId& f : p.left)
        if (f.letter == letter && f.dev == now.dev && f.ino == now.ino && f.ctime_ns == now.ctime_ns) return true;
    return false;
}

// The work file of that letter when it is a regular file the instance left.
bool own_file(const Processor& p, const std::string& path, char letter, struct stat& st) {
    // lstat judges a symbolic link as itself, so a link fails the regular-file test whatever it
    // points to. On success st is left filled for the caller, which compares sizes from it.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && left_by_instance(p, letter, st);
}

void read_listing(Processor& p, const std::string& path, Retain retain) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting on a
    // FIFO that has no writer. The checks below use fstat on this descriptor, so they hold for the
    // very file that is read.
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
    if (!left_by_instance(p, zarvel::LISTING_LETTER, st)) {
        close(fd);
        add_note(p, "no comparison listing: " + path + " is not the one the sweep's instance left");
        return;
    }
    ListingReader reader;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A read error ends the loop but not the function: what was fed so far is still
            // finished and stored, with this note beside it.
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

// Copies the open file from into a new file at name in the folder to.
// False with errno when it cannot.
bool copy_into(int from, const struct stat& st, int to, const std::string& name) {
    // O_EXCL turns a name already taken into EEXIST, which copy_kept_files answers with another
    // name. That return comes before the unlinkat below, so the existing file stays. A source of
    // mode 0666 is created here as 0600 at most, then set to 0644.
    int out = openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0600);
    if (out < 0) return false;
    std::vector<char> buf(65536);
    // Evidence: whatever the umask or the instance's modes, nobody but its
    // owner may change a kept copy.
    bool ok = fchmod(out, st.st_mode & 0644) == 0;
    // End of file leaves the loop with ok still true; a read error other than EINTR, or a failed
    // write, clears it.
    for (ssize_t n; ok && (n = read(from, buf.data(), buf.size())) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && write_all(out, std::string_view(buf.data(), static_cast<size_t>(n))) == 0;
    }
    // The first error is saved here because close and unlinkat can overwrite errno. A close that
    // fails after good writes also counts as a failure, since some file systems report write
    // errors only then.
    int err = errno;
    if (close(out) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (!ok) unlinkat(to, name.c_str(), 0);
    errno = err;
    return ok;
}

}  // namespace

std::string work_file(const std::string& test, int cpu, char letter) {
    return name_in(zarvel::WORK_DIR, test, cpu, letter);
}

void note_left_files(Processor& p, const std::string& test, const std::string& dir) {
    p.left.clear();
    for (char letter : zarvel::WORK_LETTERS) {
        struct stat st {};
        if (lstat(name_in(dir, test, p.cpu, letter).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            p.left.push_back(id_of(letter, st));
    }
}

std::string settle_work_files(Processor& p, const std::string& test, bool cuc_difference, bool keep, Retain retain,
                              const std::string& dir) {
    // The files are the instance's only when it ran CUC: one turned away
    // (the processor under test by another run, a tool missing) or running
    // g0 alone found what is there and left it.
    const Round* last = nullptr;
    // The last ended round wins, as its instance was the latest to end. With none, the pass list
    // below is empty and ran_cuc stays false.
    for (const Round& r : p.rounds)
        if (r.state == Round::State::ended) last = &r;
    bool ran_cuc = false;
    for (const Passes& s : last != nullptr ? last->passes : std::vector<Passes>()) {
        const zarvel::subtest_fact* t = zarvel::subtest_named(s.subtest);
        ran_cuc = ran_cuc || (t != nullptr && t->work_files);
    }
    // With no identities left, every match below fails, so nothing is read, kept or deleted.
    if (!ran_cuc) p.left.clear();
    if (cuc_difference) {
        read_listing(p, name_in(dir, test, p.cpu, zarvel::LISTING_LETTER), retain);
        struct stat pattern {}, copy {};
        if (own_file(p, name_in(dir, test, p.cpu, zarvel::PATTERN_LETTER), zarvel::PATTERN_LETTER, pattern) &&
            own_file(p, name_in(dir, test, p.cpu, zarvel::UNCOMPRESSED_LETTER), zarvel::UNCOMPRESSED_LETTER, copy) &&
            pattern.st_size != copy.st_size)
            add_note(p, "the uncompressed copy has " + std::to_string(copy.st_size) + " bytes, the pattern file " +
                            std::to_string(pattern.st_size));
    }
    std::string problems;
    keep = keep || retain == Retain::save;
    for (char letter : zarvel::WORK_LETTERS) {
        std::string path = name_in(dir, test, p.cpu, letter);
        struct stat st {};
        // A file that is missing or does not match is passed over without being reported as a
        // problem.
        if (!own_file(p, path, letter, st)) continue;
        if (keep)
            p.kept.push_back(path);
        else if (unlink(path.c_str()) != 0)
            problems += (problems.empty() ? "" : "; ") + ("cannot remove " + path + ": " + strerror(errno));
    }
    return problems;
}

std::string copy_kept_files(Processor& p, int to, const std::string& shown) {
    std::string problems;
    // A file not copied back is not listed: its name in the caller's /tmp
    // would be another file's, one a user may own.
    std::vector<std::string> copied;
    for (std::string& path : p.kept) {
        int from = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (from < 0 || fstat(from, &st) != 0) {
            problems += (problems.empty() ? "" : "; ") + ("cannot copy " + path + ": " + strerror(errno));
            if (from >= 0) close(from);
            continue;
        }
        const std::string base = base_name(path);
        std::string name = base;
        bool ok = copy_into(from, st, to, name);
        // Only a taken name is retried, up to ten times, each with a fresh random suffix on the
        // base name; other errors end the attempts at once.
        for (int attempt = 0; !ok && errno == EEXIST && attempt < 10; ++attempt) {
            name = base + "." + random_hex(6);
            if (lseek(from, 0, SEEK_SET) != 0) break;
            ok = copy_into(from, st, to, name);
        }
        if (!ok)
            problems += (problems.empty() ? "" : "; ") + ("cannot copy " + path + " to " + shown + ": " + strerror(errno));
        close(from);
        if (!ok) continue;
        // The listing's path has to follow its file to the copy. The name is appended to shown
        // with no separator, so a folder given there needs its trailing slash.
        if (p.listing == path) p.listing = shown + name;
        copied.push_back(shown + name);
    }
    p.kept = std::move(copied);
    return problems;
}

}  // namespace tolmk
