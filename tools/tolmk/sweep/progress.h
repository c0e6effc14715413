// The sweep's live progress on standard error: one line per processor.
//   live  on a terminal (TERM set and not "dumb"): the lines form a block
//         redrawn in place at most every tenth of a second (one summary
//         line instead when the terminal is too short for the block); a
//         processor that failed is shown in red unless NO_COLOR is set;
//   log   elsewhere (a file, a pipe, a dumb terminal): a processor's line
//         is printed only when something happens to it (it starts, fails,
//         ends), never for every pass; on a long run, when nothing has been
//         printed for heartbeat_interval, one line says that it goes on;
//   off   --quiet: nothing.
// Lines an instance writes itself are printed in live and log mode.
// Not thread-safe: the sweep calls it under its own lock.
#ifndef TOLMK_SWEEP_PROGRESS_H
#define TOLMK_SWEEP_PROGRESS_H

#include <string>
#include <vector>

namespace tolmk {

class Progress {
public:
    enum class Mode { off, live, log };
    static constexpr double heartbeat_interval = 30;
    // The mode for fd from --quiet and the environment (TERM, NO_COLOR).
    static Mode choose(int fd, bool quiet);

    // lines: the first text of every line; fd: where to draw.
    Progress(std::vector<std::string> lines, int fd, Mode mode, bool colour);

    bool live() const { return mode_ == Mode::live; }
    // Log mode: the seconds until a heartbeat line is due (0: now); a
    // negative number in the other modes.
    double heartbeat_in() const;
    // Prints text as the heartbeat when one is due.
    void heartbeat(const std::string& text);
    // The clock (monotonic seconds); a test gives one of its own.
    void set_clock(double (*clock)()) { clock_ = clock; last_put_ = clock_(); }
    // event: the change is a start, a failure or an end (the log shows
    // only those); failed: show the line as failed.
    void change(size_t index, const std::string& text, bool event, bool failed = false);
    void summary(const std::string& text) { summary_ = text; }
    void output(const std::string& line);
    // A line of its own (log and live mode), e.g. a retest starting.
    void note(const std::string& line) { output(line); }
    // Redraws the block when it has changed and its time has come.
    void tick();
    // The last redraw; the block stays on the screen.
    void finish();
    // Nothing more from here on, in any mode.
    void silence() { mode_ = Mode::off; }

private:
    void draw(bool now);
    void erase();
    void put(const std::string& text);

    int fd_;
    Mode mode_;
    bool colour_;
    bool finished_ = false;
    bool dirty_ = true;
    double last_draw_ = 0;
    double (*clock_)();
    double last_put_;  // when the last line was printed (log mode)
    size_t drawn_ = 0;  // lines of the block on the screen now
    std::vector<std::string> lines_;
    std::vector<bool> failed_;
    std::vector<std::string> printed_;  // log mode: the last line printed for each
    std::string summary_;
};

}  // namespace tolmk

#endif
