// zarvel's work files as the sweep sees them after a processor's rounds:
// their names (zarvel/facts.h), the comparison listing read into a
// miscompare summary, and what is kept or removed. The files are opened
// without following links and only when they are regular files.
#ifndef TOLMK_SWEEP_WORK_FILES_H
#define TOLMK_SWEEP_WORK_FILES_H

#include <string>
#include <vector>

#include "options.h"
#include "round.h"

namespace tolmk {

// The work file of a processor, named as zarvel names it
// (/tmp/zarvel.00.P).
std::string work_file(const std::string& test, int cpu, char letter);

// When an instance has ended: notes the work files it left at p.left (dir:
// where the work files are, "/tmp/" in use). Only these are read, kept or
// removed later, so the files of a run the sweep did not start (zarvel run
// by hand on the processor meanwhile) are never touched.
void note_left_files(Processor& p, const std::string& test, const std::string& dir = "/tmp/");

// After the rounds of a processor: reads the comparison listing when its
// deciding round had a CUC data difference, notes a size mismatch of the
// uncompressed copy, then keeps the files (keep, or retain=save) or removes
// them: only those of p.left, as they were, and only when the last round
// ran CUC (its records say so, read by now). zarvel's lock is never taken
// (that would turn another run away) nor removed (zarvel takes over one a
// killed run left). Problems go into p.note; a file that cannot be removed
// is reported through the returned text (empty when none).
std::string settle_work_files(Processor& p, const std::string& test, bool cuc_difference, bool keep, Retain retain,
                              const std::string& dir = "/tmp/");

// Copies the kept files of p into the folder to (a descriptor; shown: its
// name with a trailing '/'), each under its own name when that is free and
// under the name with a random ending when not (nothing there is replaced
// or followed), mode 0644 at most, and makes p.kept and p.listing name the
// copies; a file that could not be copied is dropped from p.kept. For the
// sandbox, whose private /tmp goes with it. Problems are returned (empty
// when none).
std::string copy_kept_files(Processor& p, int to, const std::string& shown);

}  // namespace tolmk

#endif
