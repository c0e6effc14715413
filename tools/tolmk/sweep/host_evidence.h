// Host trouble: a round that failed because of the host, not of its
// processor (no space or quota in the work directory, no memory, a
// descriptor, process or file-size limit) is not the processor's fault.
// Told by the tool's own message or zarvel's FATAL text with its errno
// text (the lines of an instance's output and its records), by zarvel's
// message id or exit code where those mean no memory, or by the work
// directory's state right after the round.
//
// The classifiers are pure; check_work_dir looks at the file system. Called
// by the sweep's orchestration as lines arrive and rounds end, and by the
// verdict rules; not for signal handlers.
#ifndef TOLMK_SWEEP_HOST_EVIDENCE_H
#define TOLMK_SWEEP_HOST_EVIDENCE_H

#include <sys/statvfs.h>

#include <optional>
#include <string>
#include <string_view>

#include "round.h"

namespace tolmk {

// What one line tells of the host, or none.
HostTrouble trouble_in(std::string_view line);

// How a work directory in this state is full ("12 KB free", "no inode
// free"), or nothing when it has room for work files.
std::optional<std::string> full_work_dir(const struct statvfs& st);

// A line of a round's output, or the text of one of its records: the
// first one that tells of the host is kept.
void note_host_line(Round& r, std::string_view line);

// Right after a round ended in a failure that a full work directory could
// explain, and its lines told nothing: dir's state now.
void check_work_dir(Round& r, const char* dir);

// The host trouble a round shows: what was noted, or what its message id
// or exit code means (8011, the library's out-of-memory codes).
HostTrouble host_trouble_of(const Round& r);

// "host: no space left in /tmp (compress: ...: No space left on device)".
std::string host_reason(const Round& r);

}  // namespace tolmk

#endif
