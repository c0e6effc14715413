// zarvel's work files as the sweep sees them after a processor's rounds:
// their names (zarvel/facts.h), the comparison listing read into a
// miscompare summary, and what is kept or removed. The files are opened
// without following links and only when they are regular files.
#ifndef TOLMK_SWEEP_WORK_FILES_H
#define TOLMK_SWEEP_WORK_FILES_H

#include <string>

#include "options.h"
#include "round.h"

namespace tolmk {

// The work file of a processor, named as zarvel names it
// (/tmp/zarvel.00.P).
std::string work_file(const std::string& test, int cpu, char letter);

// After the rounds of a processor: reads the comparison listing when its
// deciding round had a CUC data difference (dir: where the work files are,
// "/tmp/" in use), notes a size mismatch of the uncompressed copy, then
// keeps the files (keep, or retain=save) or removes them, and removes the
// lock file a killed run left (when nobody holds it). Problems go into
// p.note; a file that cannot be removed is reported through the returned
// text (empty when none).
std::string settle_work_files(Processor& p, const std::string& test, bool cuc_difference, bool keep, Retain retain,
                              const std::string& dir = "/tmp/");

}  // namespace tolmk

#endif
