/*
 * Turns the facts gathered about each test instance into a judgement, and into the text and JSON
 * that show it. note_record folds records one at a time into an Instance; verdict_of then weighs
 * them together with how the process ended. The table, both JSON objects and the sweep status take
 * their verdicts from verdict_of, so they agree on the same facts. Nothing is cached: a verdict
 * asked for before the last record is noted may differ from the one after it.
 */
#include "verdict.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "format.h"
#include "json.h"
#include "libtest/testinfo.h"

namespace tolmk {

namespace {

// The first decimal number in a text, or -1.
long first_number(std::string_view text) {
    // Skips whatever precedes the first digit, a minus sign included, so "Running 10 passes" gives
    // 10 and "-5" gives 5.
    size_t at = text.find_first_of("0123456789");
    if (at == std::string_view::npos) return -1;
    long v = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        v = v * 10 + (text[at] - '0');
        // Checked after every digit, so at most 1000000000 enters the next multiplication and a
        // long run of digits cannot overflow a 64-bit long. A larger number counts as unknown,
        // like a text without digits.
        if (v > 1000000000L) return -1;
    }
    return v;
}

// Finds the entry or appends one with an unknown target and no passes done. The reference points
// into the vector, so it must not be kept across another call, which may append and reallocate.
Passes& passes_of(Instance& in, const std::string& subtest) {
    for (Passes& p : in.passes)
        if (p.subtest == subtest) return p;
    in.passes.push_back({subtest, -1, 0});
    return in.passes.back();
}

// sigabbrev_np gives the name without its prefix, "KILL" for SIGKILL, and null for a signal it has
// no abbreviation for; that one is shown by number instead.
std::string signal_text(int sig) {
    const char* name = sigabbrev_np(sig);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

bool ended(const Instance& in) { return in.state == Instance::State::ended; }

// The mask keeps the result to two digits, so the text is four characters and its terminator: 5
// becomes "0x05".
std::string hex2(unsigned v) {
    char buf[8];
    snprintf(buf, sizeof buf, "0x%02x", v & 0xffu);
    return buf;
}

}  // namespace

void note_record(Instance& in, int64_t type, const Headed& line) {
    ++in.records;
    // A negative processor means the line names none, which is no evidence that the instance ran
    // elsewhere.
    if (line.processor >= 0 && line.processor != in.processor) {
        ++in.elsewhere;
        in.other_processor = line.processor;
    }
    if (!line.subtest.empty()) {
        // A second start record of the same subtest replaces the target but leaves the count of
        // finished passes as it was.
        if (line.id == msg_subtest_start) passes_of(in, line.subtest).asked = first_number(line.text);
        // A failed pass counts as done too: if the third of 10 passes fails, the progress reads
        // 3/10, not 2/10.
        if (line.id == msg_pass_good || line.id == msg_pass_failed) ++passes_of(in, line.subtest).done;
    }
    if (type == FATAL) {
        // The id must be taken before the flag is set; the other way round, the condition would
        // never hold and the id would stay -1.
        if (!in.fatal_record) in.first_fatal_id = line.id;
        in.fatal_record = true;
    }
    // The "?" keeps the string non-empty when the record names no subtest. verdict_of takes a
    // non-empty string as the sign that a data error was seen, so an empty one would lose the
    // error.
    if (type == ERROR && line.id == msg_data_error && in.data_error_subtest.empty())
        in.data_error_subtest = line.subtest.empty() ? "?" : line.subtest;
    // A separate flag, because the first error may have an empty text; testing the string alone
    // would let a later record take its place.
    if ((type == FATAL || type == ERROR) && !in.has_error_text) {
        in.first_error = line.text;
        in.has_error_text = true;
    }
}

Verdict verdict_of(const Instance& in) {
    if (!ended(in)) return Verdict::not_run;
    // Records from another processor outweigh even exit code 0: such a run says nothing sure about
    // the processor it was meant to test.
    if (in.term_signal != 0 || in.fatal_record || in.elsewhere > 0) return Verdict::fatal;
    // Exit code 0 with an ERROR record is not good. It also fails the data code test below, so it
    // ends as fatal.
    if (in.exit_code == 0 && !in.has_error_text) return Verdict::good;
    bool data_code = in.exit_code == 1 || in.exit_code == 2 || in.exit_code == 93;
    // The record and the code are both needed, as these codes have other meanings too. Exit 1
    // after a CUC data error is a data error; exit 1 without such a record, say for an unreadable
    // message file, is fatal.
    if (!in.data_error_subtest.empty() && data_code) return Verdict::data_error;
    return Verdict::fatal;
}

const char* verdict_name(Verdict v) {
    switch (v) {
        case Verdict::good: return "good";
        case Verdict::data_error: return "data error";
        case Verdict::fatal: return "fatal";
        case Verdict::not_run: return "not run";
    }
    return "?";
}

namespace {

// The meaning of an exit code of an instance that exited.
std::string code_meaning(const Instance& in) {
    const long fatal = in.first_fatal_id;
    const std::string& data = in.data_error_subtest;
    int code = in.exit_code;
    // Codes with several causes are settled by the recorded data error or the first fatal id, and
    // fall back to a general wording when neither matches. For code 2, a g0 data error is looked
    // at before the fatal ids.
    switch (code) {
        case 0: return in.has_error_text ? "good by its exit code, yet it reported errors" : "good";
        case 1: return data == "CUC" ? "CUC data difference" : "message file unreadable, or not the superuser";
        case 2:
            if (data == "g0") return "g0 register read non-zero";
            if (fatal == 8002) return "binding to the processor failed";
            if (fatal == 8007) return "no tool list to check";
            return "CUC pass not completed (a tool runner failed)";
        case 3: return "a system call failed";
        case 4: return "tool failure";
        case 5:
            if (fatal == 8013) return "not the superuser";
            if (fatal == 8002) return "processor refused, or not bound";
            if (fatal == 8008) return "tool missing";
            return "not root, processor refused, not bound, or tool missing";
        case 10: return "bad sub-option value";
        case 93: return data.empty() ? "errors counted" : "errors counted (" + data + " data error)";
        case 96: return "invalid argument, or test mode not supported";
        case 97: return "message line not delivered";
        case 98: return "stopped by SIGHUP or SIGINT";
        case 132: return "message file: number too large";
        case 134: return "out of memory";
        case 135: return "reply queue set-up failed";
        case 136: return "reply queue status failed";
        case 152: return "out of memory reading the message file";
        case 126: return "zarvel cannot be run";
        case 127: return "zarvel not found";
        default: break;
    }
    // Reached only by codes the switch does not list. The code is 100 plus the signal number, so
    // 111 reads as SIGSEGV where that signal is 11.
    for (int sig : {SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV, SIGSYS})
        if (code == 100 + sig) return "hardware fault signal " + signal_text(sig);
    return "exit code not in the table";
}

}  // namespace

// A waiting or running instance also reads "not started" here, since anything short of ended takes
// the first branch. Death by signal returns before the note on a foreign processor is added; the
// table still shows that in a detail line.
std::string exit_meaning(const Instance& in) {
    if (!ended(in)) return in.start_error.empty() ? "not started" : in.start_error;
    if (in.term_signal != 0) return "killed by " + signal_text(in.term_signal);
    std::string meaning = code_meaning(in);
    if (in.elsewhere > 0) meaning += ", but ran on processor " + std::to_string(in.other_processor);
    return meaning;
}

std::string exit_text(const Instance& in) {
    if (!ended(in)) return "-";
    if (in.term_signal != 0) return signal_text(in.term_signal);
    return std::to_string(in.exit_code);
}

std::string passes_text(const Instance& in) {
    std::string s;
    for (const Passes& p : in.passes) {
        if (!s.empty()) s += ' ';
        // The target shows as "?" when a pass was reported without a start record, or when the
        // start text gave no usable number.
        s += p.subtest + ' ' + std::to_string(p.done) + '/' + (p.asked >= 0 ? std::to_string(p.asked) : "?");
    }
    return s.empty() ? "-" : s;
}

std::string progress_text(const Instance& in) {
    std::string head = "cpu " + std::to_string(in.processor) + ": ";
    switch (in.state) {
        case Instance::State::waiting: return head + "waiting";
        case Instance::State::not_started: return head + "not started";
        case Instance::State::running: return head + (in.passes.empty() ? "running" : passes_text(in));
        case Instance::State::ended: break;
    }
    std::string end = in.term_signal != 0 ? "killed by " + signal_text(in.term_signal)
                                          : "exit " + std::to_string(in.exit_code);
    // With passes known, both parts appear, as in "cpu 3: CUC 10/10, exit 0".
    return head + (in.passes.empty() ? end : passes_text(in) + ", " + end);
}

// Builds all rows first and prints them in a second loop, because the column widths depend on
// every cell. rows[i] belongs to all[i], so the first loop must not skip an instance.
std::string verdict_table(const std::vector<Instance>& all, const SweepCounts& counts) {
    const std::vector<std::string> header = {"CPU", "INST", "VERDICT", "EXIT", "MEANING", "PASSES",
                                             "FIRST ERROR OR FATAL"};
    std::vector<std::vector<std::string>> rows;
    for (const Instance& in : all) {
        Verdict v = verdict_of(in);
        // Escaped as tolmk prints records: a text cannot move the cursor.
        std::string first = in.has_error_text ? escape_text(in.first_error)
                            : v != Verdict::good && !in.first_output.empty() ? "output: " + escape_text(in.first_output)
                                                                             : "-";
        // The cells must match the header in number and order: the width loop indexes each row by
        // the header's columns.
        rows.push_back({std::to_string(in.processor), std::to_string(in.number), verdict_name(v), exit_text(in),
                        exit_meaning(in), passes_text(in), first});
    }
    std::vector<size_t> width(header.size());
    for (size_t c = 0; c < header.size(); ++c) {
        width[c] = header[c].size();
        for (const auto& r : rows) width[c] = std::max(width[c], r[c].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string s;
        for (size_t c = 0; c < cells.size(); ++c) {
            s += cells[c];
            // Each width is at least that of its widest cell, so the subtraction cannot wrap. In a
            // column 3 wide, "7" is followed by 3 - 1 + 2 = 4 spaces. The last column gets no
            // padding, which avoids trailing blanks.
            if (c + 1 < cells.size()) s.append(width[c] - cells[c].size() + 2, ' ');
        }
        return s + "\n";
    };

    std::string out = line(header);
    // Indexed by the value of Verdict: good 0, data_error 1, fatal 2, not_run 3. Reordering or
    // extending the enum means changing this array, the closing line below and summary_json
    // together.
    size_t counted[4] = {0, 0, 0, 0};
    std::string failing;
    for (size_t i = 0; i < all.size(); ++i) {
        const Instance& in = all[i];
        Verdict v = verdict_of(in);
        ++counted[static_cast<int>(v)];
        if (v != Verdict::good) {
            if (!failing.empty()) failing += ", ";
            failing += std::to_string(in.processor) + " (" + verdict_name(v) + ")";
        }
        out += line(rows[i]);
        const std::string indent = "    ";
        if (in.miscompare) {
            const Miscompare& m = *in.miscompare;
            out += indent + "miscompare: " + std::to_string(m.bytes) + " differing byte" + (m.bytes == 1 ? "" : "s") +
                   " in " + in.listing + ", flipped bits " + describe_bits(m.flipped) + "\n";
            for (const Difference& d : m.first) {
                char off[64];
                snprintf(off, sizeof off, "offset %llu (0x%llx)", static_cast<unsigned long long>(d.offset),
                         static_cast<unsigned long long>(d.offset));
                // The exclusive or leaves just the bits that differ: expected 0x5a and actual 0x5b
                // give flipped 0x01.
                out += indent + "  " + off + ": expected " + hex2(d.expected) + ", actual " + hex2(d.actual) +
                       ", flipped " + hex2(d.expected ^ d.actual) + "\n";
            }
            // The total may exceed the differences kept in detail: with 20 bytes differing and 8
            // kept, the line says 12 more.
            if (m.bytes > m.first.size())
                out += indent + "  ... and " + std::to_string(m.bytes - m.first.size()) + " more\n";
            if (m.malformed > 0)
                out += indent + std::to_string(m.malformed) + " line" + (m.malformed == 1 ? "" : "s") +
                       " of the listing not understood\n";
        }
        if (!in.miscompare_note.empty()) out += indent + in.miscompare_note + "\n";
        // The count covers records from any foreign processor, but only the last such processor is
        // remembered and named.
        if (in.elsewhere > 0)
            out += indent + std::to_string(in.elsewhere) + " record" + (in.elsewhere == 1 ? "" : "s") +
                   " came from processor " + std::to_string(in.other_processor) + "\n";
        if (!in.kept.empty()) {
            out += indent + "kept:";
            for (const std::string& f : in.kept) out += " " + f;
            out += "\n";
        }
    }
    out += "\n" + std::to_string(all.size()) + " processor" + (all.size() == 1 ? "" : "s") + ": " +
           std::to_string(counted[0]) + " good, " + std::to_string(counted[1]) + " data error, " +
           std::to_string(counted[2]) + " fatal, " + std::to_string(counted[3]) + " not run; " +
           std::to_string(counts.records) + " records, " + std::to_string(counts.unattributed) +
           " unattributed" + (counts.interrupted ? "; interrupted" : "") + "\n";
    out += failing.empty() ? "every processor passed\n" : "failing processors: " + failing + "\n";
    return out;
}

// Every key is written for every instance, with null where there is no value, so a reader can rely
// on a fixed set of keys.
std::string verdict_json(const Instance& in) {
    JsonObject o;
    o.add("kind", "verdict").add("processor", in.processor).add("instance", in.number);
    o.add("verdict", verdict_name(verdict_of(in)));
    // An instance ended by a signal has no exit code of its own, so it gets null here and its
    // signal's name below.
    if (ended(in) && in.term_signal == 0)
        o.add("exit", in.exit_code);
    else
        o.add_null("exit");
    if (in.term_signal != 0)
        o.add("signal", signal_text(in.term_signal));
    else
        o.add_null("signal");
    o.add("meaning", exit_meaning(in));
    std::string passes = "[";
    for (const Passes& p : in.passes) {
        JsonObject po;
        po.add("subtest", p.subtest).add("done", static_cast<int64_t>(p.done));
        if (p.asked >= 0)
            po.add("asked", static_cast<int64_t>(p.asked));
        else
            po.add_null("asked");
        // The string starts as "[", so a size above 1 means an element is already there and a
        // comma is due. The other arrays here and in summary_json use the same test.
        passes += (passes.size() > 1 ? "," : "") + po.str();
    }
    o.add_raw("passes", passes + "]");
    o.add("records", in.records);
    if (in.has_error_text)
        o.add("first_error", in.first_error);
    else
        o.add_null("first_error");
    // Given whatever the verdict, whereas the table shows the output only for an instance that is
    // not good and has no error text.
    if (!in.first_output.empty())
        o.add("output", in.first_output);
    else
        o.add_null("output");
    if (in.miscompare) {
        const Miscompare& m = *in.miscompare;
        JsonObject mo;
        mo.add("listing", in.listing).add("bytes", m.bytes).add("flipped", m.flipped);
        std::string first = "[";
        for (const Difference& d : m.first) {
            JsonObject dobj;
            dobj.add("offset", d.offset).add("expected", d.expected).add("actual", d.actual);
            first += (first.size() > 1 ? "," : "") + dobj.str();
        }
        mo.add_raw("first", first + "]").add("malformed", m.malformed);
        o.add_raw("miscompare", mo.str());
    } else {
        o.add_null("miscompare");
    }
    if (!in.miscompare_note.empty())
        o.add("note", in.miscompare_note);
    else
        o.add_null("note");
    std::string kept = "[";
    for (const std::string& f : in.kept) kept += (kept.size() > 1 ? "," : "") + json_string(f);
    o.add_raw("kept_files", kept + "]");
    return o.str();
}

// The exit status is passed in, not worked out from the verdicts, because an interrupted sweep
// ends with a status that sweep_status does not produce.
std::string summary_json(const std::vector<Instance>& all, const SweepCounts& counts, int exit_status) {
    uint64_t counted[4] = {0, 0, 0, 0};
    std::string failing = "[";
    for (const Instance& in : all) {
        Verdict v = verdict_of(in);
        ++counted[static_cast<int>(v)];
        if (v != Verdict::good) failing += (failing.size() > 1 ? "," : "") + std::to_string(in.processor);
    }
    JsonObject o;
    o.add("kind", "summary").add("processors", static_cast<uint64_t>(all.size()));
    o.add("good", counted[0]).add("data_error", counted[1]).add("fatal", counted[2]).add("not_run", counted[3]);
    o.add("records", counts.records).add("unattributed", counts.unattributed);
    o.add("interrupted", counts.interrupted).add("exit", exit_status).add_raw("failing", failing + "]");
    return o.str();
}

int sweep_status(const std::vector<Instance>& all) {
    int status = 0;
    for (const Instance& in : all) {
        Verdict v = verdict_of(in);
        // Nothing ranks above 2, so the search can stop here. A data error only sets 1 and goes
        // on, since a later instance may still be fatal or not run. An empty list gives 0.
        if (v == Verdict::fatal || v == Verdict::not_run) return 2;
        if (v == Verdict::data_error) status = 1;
    }
    return status;
}

}  // namespace tolmk
