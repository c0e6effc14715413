// The sweep's live progress on standard error: one line per processor.
// On a terminal the lines form a block that is redrawn in place (at most
// every tenth of a second; one summary line instead when the terminal is
// too short for the block); otherwise each line is printed whenever it
// changes. Lines an instance writes itself are printed above the block.
// Not thread-safe: the sweep calls it under its own lock.
#ifndef TOLMK_PROGRESS_H
#define TOLMK_PROGRESS_H

#include <string>
#include <vector>

namespace tolmk {

class Progress {
public:
    // lines: the first text of every line; fd: where to draw.
    Progress(std::vector<std::string> lines, int fd);

    bool terminal() const { return terminal_; }
    void change(size_t index, const std::string& text);
    void summary(const std::string& text) { summary_ = text; }
    void output(const std::string& line);
    // Redraws the block when it has changed and its time has come.
    void tick();
    // The last redraw; the block stays on the screen.
    void finish();

private:
    void draw(bool now);
    void erase();
    void put(const std::string& text);

    int fd_;
    bool terminal_;
    bool finished_ = false;
    bool dirty_ = true;
    double last_draw_ = 0;
    size_t drawn_ = 0;  // lines of the block on the screen now
    std::vector<std::string> lines_;
    std::vector<std::string> printed_;  // plain mode: the last line printed for each
    std::string summary_;
};

}  // namespace tolmk

#endif
