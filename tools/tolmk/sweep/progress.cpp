/*
 * Shows the state of the sweep on one descriptor, as a redrawn block or as plain lines. In live
 * mode change() only stores the text and marks the block dirty, and tick() draws it later; in log
 * mode change() prints an event at once. Output goes through put(), which also restarts the wait
 * for the heartbeat. drawn_ has to match the block lines above the cursor, because draw() and
 * erase() move up by that number.
 */
#include "progress.h"

#include <algorithm>

#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/write_all.h"

namespace tolmk {

namespace {

constexpr double redraw_interval = 0.1;

}  // namespace

Progress::Mode Progress::choose(int fd, bool quiet) {
    if (quiet) return Mode::off;
    const char* term = getenv("TERM");
    if (isatty(fd) != 1 || term == nullptr || *term == '\0' || strcmp(term, "dumb") == 0) return Mode::log;
    return Mode::live;
}

// failed_ and printed_ take their size from lines_, not from the moved-from parameter, so lines_
// must stay declared before them.
Progress::Progress(std::vector<std::string> lines, int fd, Mode mode, bool colour)
    : fd_(fd), mode_(mode), colour_(colour), clock_(seconds), last_put_(seconds()), lines_(std::move(lines)),
      failed_(lines_.size(), false), printed_(lines_.size()) {}

void Progress::put(const std::string& text) {
    // A failed write leaves nowhere to show progress; the run goes on.
    (void)write_all(fd_, text);
    last_put_ = clock_();
}

double Progress::heartbeat_in() const {
    if (mode_ != Mode::log || finished_) return -1;
    return std::max(0.0, last_put_ + heartbeat_interval - clock_());
}

void Progress::heartbeat(const std::string& text) {
    if (heartbeat_in() == 0) put(text + "\n");
}

void Progress::change(size_t index, const std::string& text, bool event, bool failed) {
    if (index >= lines_.size() || finished_ || mode_ == Mode::off) return;
    lines_[index] = text;
    failed_[index] = failed_[index] || failed;
    if (mode_ == Mode::live) {
        dirty_ = true;
    } else if (event && printed_[index] != text) {
        printed_[index] = text;
        put(text + "\n");
    }
}

void Progress::erase() {
    if (drawn_ > 0) put("\033[" + std::to_string(drawn_) + "A\r\033[J");
    drawn_ = 0;
}

void Progress::output(const std::string& line) {
    if (mode_ == Mode::off) return;
    if (mode_ == Mode::log || finished_) {
        put(line + "\n");
        return;
    }
    // The block is removed first, so that the line scrolls up above it and the block is drawn
    // again below.
    erase();
    put(line + "\n");
    draw(true);
}

void Progress::draw(bool now) {
    if (mode_ != Mode::live || finished_) return;
    if (!now && (!dirty_ || seconds() - last_draw_ < redraw_interval)) return;
    winsize ws{};
    size_t rows = 24, cols = 80;
    if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        rows = ws.ws_row;
        cols = ws.ws_col;
    }
    // Lines as wide as the terminal would wrap and spoil the count of lines
    // to go back over.
    auto fit = [&](const std::string& s) { return s.size() < cols ? s : s.substr(0, cols - 1); };
    std::string block = drawn_ > 0 ? "\033[" + std::to_string(drawn_) + "A" : "";
    size_t count = 0;
    // Each block line ends in a newline, so the cursor needs one more row: 23 lines fit 24 rows,
    // while 24 lines fall back to the summary.
    if (lines_.size() + 1 <= rows) {
        for (size_t i = 0; i < lines_.size(); ++i) {
            bool red = colour_ && failed_[i];
            block += "\r\033[K" + std::string(red ? "\033[31m" : "") + fit(lines_[i]) + (red ? "\033[0m" : "") + "\n";
        }
        count = lines_.size();
    } else {
        block += "\r\033[K" + fit(summary_) + "\n";
        count = 1;
    }
    // A block that shrank, say from 20 lines to the summary, would leave old lines below it.
    if (count < drawn_) block += "\033[J";
    put(block);
    drawn_ = count;
    dirty_ = false;
    last_draw_ = seconds();
}

void Progress::tick() { draw(false); }

void Progress::finish() {
    if (finished_) return;
    // This has to come before finished_ is set, because draw() does nothing afterwards.
    draw(true);
    finished_ = true;
}

}  // namespace tolmk
