// An output file of the sweep (--json, --prom): "-" is standard output,
// written as it comes; any other name is an AtomicFile (common/), which
// appears whole at commit() or not at all and never writes through a link
// planted at the name. Not for signal handlers.
#ifndef TOLMK_SWEEP_OUT_FILE_H
#define TOLMK_SWEEP_OUT_FILE_H

#include <errno.h>

#include <string>
#include <string_view>

#include "common/atomic_file.h"

namespace tolmk {

class OutFile {
public:
    // False with a reason when the file cannot be made.
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return stdout_ || file_.fd() >= 0; }
    bool to_stdout() const { return stdout_; }
    // False once a write has failed.
    bool write(std::string_view text);
    // The errno of the failed write (EIO when it wrote nothing).
    int error() const { return err_; }
    // Standard output whose reader has gone (EPIPE).
    bool closed() const { return stdout_ && err_ == EPIPE; }
    // Puts the file in place; false with a reason when it cannot.
    bool commit(std::string& error);

private:
    bool stdout_ = false;
    bool failed_ = false;
    int err_ = 0;
    AtomicFile file_;
};

}  // namespace tolmk

#endif
