// The sweep's own sandbox: a mount and a System V IPC namespace of its own,
// with a private tmpfs on /tmp sized for the work files of every instance
// at once. The kernel's pid file and queues and the instances' work files
// live there, out of reach of other users: names planted or raced in /tmp,
// a /tmp they fill, every queue of the host taken. /run stays the host's
// (zarvel's per-processor lock is shared with runs outside the sweep).
//
// Paths the caller named keep their meaning: the output files are held by
// descriptors of their directories (common/atomic_file.h) and the kernel
// log by its descriptor, all opened before enter(); the caller's /tmp is
// held too, so that a program under it still runs (the caller's /tmp is
// bound inside the sandbox and the program's path mapped onto it) and the
// work files the sweep keeps are copied back into it.
//
// enter() must run before the process starts a thread (a mount namespace
// cannot be unshared by one thread of several). Where the namespaces
// cannot be made (not privileged, a container that forbids them, a root
// that is not a mount point) it says so in one line and the sweep goes on
// in the host's /tmp and IPC. Not for signal handlers.
#ifndef TOLMK_SWEEP_SANDBOX_H
#define TOLMK_SWEEP_SANDBOX_H

#include <stdint.h>

#include <string>

namespace tolmk {

// Bytes the private /tmp needs for the work files of `instances` instances
// with a pattern of pattern_bytes each, at their largest: the pattern, a
// compressed file that grew (LZW at its widest code), an uncompressed copy
// that grew as much, and the comparison listing (cmp -l) of a copy whose
// every byte differs; each file rounded up to whole pages, plus room for
// the kernel's pid file and the lock files.
uint64_t private_tmp_bytes(uint64_t instances, uint64_t pattern_bytes);
// The room the kernel queue of a sweep of `instances` gets in its private
// IPC namespace: enough that instances sending records faster than tolmk
// reads them for a moment do not wait on it.
uint64_t record_queue_bytes(uint64_t instances);

// The size of the listing cmp -l writes for two files of `bytes` bytes
// that differ in every byte: one line per byte, the offset (from 1) as wide
// as the largest, then the two octal values.
uint64_t full_listing_bytes(uint64_t bytes);

// Where the caller's /tmp is bound inside the sandbox.
constexpr const char* caller_tmp_inside = "/tmp/.caller-tmp";

// The path to run a program by inside the sandbox. path is the path as
// the caller would run it, made absolute; real is its real path (symbolic
// links resolved; empty when unknown). A program under the caller's /tmp
// is reached through caller_tmp_inside; any other path is left as it is.
std::string path_inside(const std::string& path, const std::string& real);

// "/a//b/./c" as "/a/b/c"; empty for a path with ".." in it, whose meaning
// depends on the links on the way.
std::string tidy_path(const std::string& path);

class Sandbox {
public:
    Sandbox() = default;
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox();

    // Opens the caller's /tmp (before enter()). False with a reason.
    bool hold_caller_tmp(std::string& error);
    // Makes the namespaces and the private /tmp of tmp_bytes, or says why
    // not on standard error. program: the program the instances run, as
    // found in the caller's file system; afterwards program_path() is the
    // path to run it by.
    void enter(uint64_t tmp_bytes, const std::string& program);
    // In a private IPC namespace: its queues get room for bytes (where that
    // is more than they get already). Nothing of the host's changes.
    void make_room_for_records(uint64_t bytes);

    bool is_private() const { return private_; }
    const char* kind() const { return private_ ? "private" : "host"; }
    const std::string& program_path() const { return program_; }
    // The caller's /tmp as a directory descriptor (O_PATH), -1 when none.
    int caller_tmp() const { return caller_tmp_; }

private:
    bool make(uint64_t tmp_bytes, const std::string& program, std::string& why);

    bool private_ = false;
    int caller_tmp_ = -1;
    std::string program_;
};

}  // namespace tolmk

#endif
