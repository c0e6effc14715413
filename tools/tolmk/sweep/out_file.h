// An output file of the sweep (--json, --prom) that appears whole or not
// at all: the text goes to a new temporary file in the same folder
// (created exclusively, never through a link), which commit() syncs and
// renames into place, so a link planted at the name is replaced, never
// followed, and a reader never sees half a file. "-" is standard output,
// written as it comes. Not for signal handlers.
#ifndef TOLMK_SWEEP_OUT_FILE_H
#define TOLMK_SWEEP_OUT_FILE_H

#include <string>
#include <string_view>

namespace tolmk {

class OutFile {
public:
    OutFile() = default;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile();  // removes the temporary file when not committed

    // False with a reason when the temporary file cannot be made.
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return fd_ >= 0; }
    bool to_stdout() const { return stdout_; }
    // False (with errno) once a write has failed; later writes do nothing.
    bool write(std::string_view text);
    // Puts the file in place; false with a reason when it cannot.
    bool commit(std::string& error);

private:
    int fd_ = -1;
    bool stdout_ = false;
    bool failed_ = false;
    std::string path_;
    std::string temp_;
};

}  // namespace tolmk

#endif
