/*
 * Renders the result of a sweep as one string and prints nothing itself. The work goes in two
 * passes over the processors: the first turns each into a row of cells, the second writes the
 * padded rows with indented detail lines under them. Two passes are needed because a column's
 * width depends on the cells of all rows. Totals, kernel-log lines that name no processor and the
 * lists of faulty and untested processors close the text.
 */
#include "table.h"

#include <stdio.h>

#include "attribution.h"
#include "format.h"

namespace tolmk {

namespace {

// The mask keeps the value to one byte, so the text is four characters, such as 0x05 for 5, and
// fits the buffer.
std::string hex2(unsigned v) {
    char buf[8];
    snprintf(buf, sizeof buf, "0x%02x", v & 0xffu);
    return buf;
}

// Zero takes the plural form: "0 records", "1 record", "2 records".
std::string plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Reads p.miscompare without a test, so the caller must have checked that it holds a value.
void miscompare_lines(const Processor& p, const std::string& indent, std::string& out) {
    const Miscompare& m = *p.miscompare;
    out += indent + "miscompare: " + plural(m.bytes, "differing byte", "differing bytes") + " in " + p.listing +
           ", flipped bits " + describe_bits(m.flipped) + "\n";
    for (const Difference& d : m.first) {
        char off[64];
        snprintf(off, sizeof off, "offset %llu (0x%llx)", static_cast<unsigned long long>(d.offset),
                 static_cast<unsigned long long>(d.offset));
        // The exclusive or leaves just the bits that differ: expected 0x41 and actual 0x43 give
        // flipped 0x02.
        out += indent + "  " + off + ": expected " + hex2(d.expected) + ", actual " + hex2(d.actual) + ", flipped " +
               hex2(d.expected ^ d.actual) + "\n";
    }
    // m.bytes may exceed the differences held in m.first: 12 bytes with 5 held gives "and 7 more".
    // The comparison also keeps the unsigned subtraction from wrapping.
    if (m.bytes > m.first.size()) out += indent + "  ... and " + std::to_string(m.bytes - m.first.size()) + " more\n";
    if (m.malformed > 0)
        out += indent + plural(m.malformed, "line", "lines") + " of the listing not understood\n";
}

}  // namespace

// verdicts[i] belongs to all[i]: both must be in the same order, and verdicts at least as long,
// since the index is not checked.
std::string verdict_table(const std::vector<Processor>& all, const std::vector<Verdict>& verdicts,
                          const SweepCounts& counts) {
    const std::vector<std::string> header = {"CPU",    "INST",   "CLASS", "VERDICT", "ROUNDS", "EXIT", "MEANING",
                                             "PASSES", "FIRST ERROR OR FATAL"};
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < all.size(); ++i) {
        const Processor& p = all[i];
        const Verdict& v = verdicts[i];
        // An index past the held rounds means that the verdict rests on no round; the row then
        // shows "-" for the exit and "not started".
        const Round* r = v.round < p.rounds.size() ? &p.rounds[v.round] : nullptr;
        // Escaped as tolmk prints records: a text cannot move the cursor.
        std::string first = "-";
        if (r != nullptr && r->has_error_text)
            first = escape_text(r->first_error);
        else if (r != nullptr && v.cls != Class::good && !r->first_output.empty())
            first = "output: " + escape_text(r->first_output);
        // The cells must follow the order and number of the header's columns: the width loop
        // indexes them by column, and the second pass reads cell 6 as MEANING.
        rows.push_back({std::to_string(p.cpu), p.instance() == 0 ? "-" : std::to_string(p.instance()),
                        class_name(v.cls), v.name, std::to_string(p.rounds_ended()), r != nullptr ? exit_text(*r) : "-",
                        r != nullptr ? exit_meaning(*r, counts.timeout) : "not started",
                        passes_text(total_passes(p)), first});
    }
    std::vector<size_t> width(header.size());
    for (size_t c = 0; c < header.size(); ++c) {
        width[c] = header[c].size();
        for (const auto& row : rows) width[c] = std::max(width[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string s;
        for (size_t c = 0; c < cells.size(); ++c) {
            s += cells[c];
            // The width is the largest in its column, so the subtraction cannot go below zero: "7"
            // under "CPU" gets 3 - 1 + 2 = 4 spaces. The last column is not padded, which avoids
            // trailing blanks.
            if (c + 1 < cells.size()) s.append(width[c] - cells[c].size() + 2, ' ');
        }
        return s + "\n";
    };

    const std::string indent = "    ";
    std::string out = line(header);
    std::string faulty, untested;
    for (size_t i = 0; i < all.size(); ++i) {
        const Processor& p = all[i];
        const Verdict& v = verdicts[i];
        if (v.cls == Class::fault) faulty += (faulty.empty() ? "" : ", ") + std::to_string(p.cpu) + " (" + v.name + ")";
        if (v.cls == Class::not_tested) untested += (untested.empty() ? "" : ", ") + std::to_string(p.cpu);
        out += line(rows[i]);
        // A not-tested reason that MEANING already says is not said again.
        if (v.cls != Class::good && !(v.cls == Class::not_tested && v.reason == rows[i][6]))
            out += indent + class_name(v.cls) + ": " + v.reason + "\n";
        const Round* r = v.round < p.rounds.size() ? &p.rounds[v.round] : nullptr;
        // For a round that the sweep itself ended, the last record shows how far the instance had
        // got.
        if (r != nullptr && (r->hung || r->starved))
            out += indent + "last record: " + (r->records > 0 ? escape_text(r->last_record) : "none") + "\n";
        if (p.miscompare) miscompare_lines(p, indent, out);
        if (!p.note.empty()) out += indent + p.note + "\n";
        if (r != nullptr && r->elsewhere > 0)
            out += indent + plural(r->elsewhere, "record", "records") + " came from processor " +
                   std::to_string(r->other_processor) + "\n";
        // Numbers the retests in the order they are held, while the total comes from the verdict.
        size_t retest = 0;
        for (const Round& one : p.rounds) {
            if (!one.retest) continue;
            out += indent + "retest " + std::to_string(++retest) + " of " + std::to_string(v.retests) + ": exit " +
                   exit_text(one) + ", " + exit_meaning(one, counts.timeout) + "\n";
        }
        for (const KernelLine& k : p.kernel) out += indent + "kernel: " + escape_text(k.text) + "\n";
        if (p.kernel_count > p.kernel.size())
            out += indent + "kernel: ... and " + std::to_string(p.kernel_count - p.kernel.size()) + " more\n";
        if (!p.kept.empty()) {
            out += indent + "kept:";
            for (const std::string& f : p.kept) out += " " + f;
            out += "\n";
        }
    }
    const ClassCounts counted = count_classes(verdicts);
    std::string per_class;
    // Classes with no processor are listed too, with a count of 0.
    for (const ClassFacts& c : classes)
        per_class += (per_class.empty() ? "" : ", ") + std::to_string(counted[c.cls]) + " " + c.word;
    out += "\n" + plural(all.size(), "processor", "processors") + ": " + per_class + "; " +
           std::to_string(counts.records) + " records, " + std::to_string(counts.unattributed) + " unattributed" +
           (counts.stop_signal != 0 ? "; interrupted" : "") + "\n";
    for (const KernelLine& k : counts.host_kernel) out += "kernel (no processor named): " + escape_text(k.text) + "\n";
    if (counts.host_kernel_count > counts.host_kernel.size())
        out += "kernel (no processor named): ... and " +
               std::to_string(counts.host_kernel_count - counts.host_kernel.size()) + " more\n";
    if (!faulty.empty()) out += "faulty processors: " + faulty + "\n";
    if (!untested.empty()) out += "not tested: " + untested + "\n";
    if (faulty.empty() && untested.empty()) out += "every processor passed\n";
    return out;
}

}  // namespace tolmk
