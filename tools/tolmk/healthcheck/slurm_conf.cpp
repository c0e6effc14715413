/*
 * Reads slurm.conf and the files it includes into one map of lower-case keys, and answers
 * questions about the values. find_slurm_conf takes the first candidate that can be read; parse_at
 * joins and strips its lines, then hands each to include, which calls parse_at again, or to
 * parse_pairs. A later value replaces an earlier one, so included files count at the place where
 * they are named. Problems become notes with file and line, and parsing goes on. File access comes
 * in through the read and glob callbacks, which read_slurm_conf supplies for the real system.
 */
#include "slurm_conf.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <string.h>
#include <strings.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "common/read_file.h"
#include "trust.h"

namespace tolmk::healthcheck {

namespace {

// Also what ends a file that includes itself: the first file is depth 0, and an Include found at
// depth 16 is noted and not followed.
constexpr int max_depth = 16;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The line without its comment: '#' outside quotes ends it, "\#" is '#'.
std::string strip_comment(std::string_view line) {
    std::string out;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // The quotes stay in the result, because parse_pairs needs them to find where a value with
        // blanks ends.
        if (c == '"') quoted = !quoted;
        if (c == '#' && !quoted) {
            if (!out.empty() && out.back() == '\\') {
                out.back() = '#';
                continue;
            }
            break;
        }
        out += c;
    }
    return out;
}

// Lines that describe one thing of the cluster (a node, a partition...):
// their pairs are that thing's.
bool entity_key(const std::string& key) {
    // Lower case, as parse_pairs lowers a key before it asks.
    static const char* const keys[] = {"nodename", "partitionname", "nodeset", "downnodes", "frontendname"};
    for (const char* k : keys)
        if (key == k) return true;
    return false;
}

// "/etc/slurm/slurm.conf" gives "/etc/slurm", "/slurm.conf" gives "/" and a bare name gives ".".
std::string folder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void parse_at(std::string_view text, const std::string& path, const ConfReader& read, const ConfGlob& glob,
              SlurmConf& out, int depth);

void include(std::string_view rest, const std::string& path, const std::string& where, const ConfReader& read,
             const ConfGlob& glob, SlurmConf& out, int depth) {
    size_t b = 0, e = rest.size();
    while (b < e && blank(rest[b])) ++b;
    while (e > b && blank(rest[e - 1])) --e;
    std::string name(rest.substr(b, e - b));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (name.empty()) {
        out.notes.push_back(where + ": Include names no file");
        return;
    }
    if (depth >= max_depth) {
        out.notes.push_back(where + ": Include nested more than " + std::to_string(max_depth) + " deep: " + name +
                            " not read");
        return;
    }
    // A relative name is taken from the folder of the file that holds the Include, not from the
    // working directory.
    if (name[0] != '/') name = folder(path) + "/" + name;
    const std::vector<std::string> files = glob(name);
    if (files.empty()) out.notes.push_back(where + ": Include " + name + ": no such file");
    for (const std::string& f : files) {
        std::string text, why;
        // An empty why stands for a file that is not there. One unreadable file does not stop the
        // others that the pattern matched.
        if (!read(f, text, why)) {
            out.notes.push_back(where + ": Include " + f + ": " + (why.empty() ? "no such file" : why));
            continue;
        }
        parse_at(text, f, read, glob, out, depth + 1);
    }
}

// One logical line's pairs; a line that names an entity sets nothing.
void parse_pairs(std::string_view line, const std::string& where, SlurmConf& out) {
    // Pairs are gathered first and stored only once the whole line has parsed, so a line with an
    // error in its middle sets nothing.
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t i = 0;
    while (true) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i >= line.size()) break;
        size_t k = i;
        while (i < line.size() && key_char(line[i])) ++i;
        std::string key = lower(line.substr(k, i - k));
        while (i < line.size() && blank(line[i])) ++i;
        // "Key+=Value" and the like: the value in force is what it names.
        if (i + 1 < line.size() && strchr("+-*/", line[i]) != nullptr && line[i + 1] == '=') ++i;
        // Returning on an empty key also guarantees progress: a character that cannot start a key
        // would otherwise hold the loop in place.
        if (key.empty() || i >= line.size() || line[i] != '=') {
            out.notes.push_back(where + ": not a Key=Value pair: " + std::string(line.substr(k, 60)));
            return;
        }
        ++i;
        while (i < line.size() && blank(line[i])) ++i;
        std::string value;
        if (i < line.size() && line[i] == '"') {
            size_t close = line.find('"', i + 1);
            if (close == std::string_view::npos) {
                out.notes.push_back(where + ": a quote that does not end");
                return;
            }
            // A quoted value may hold blanks and loses its quotes; an unquoted one ends at the
            // first blank. "Key=" at the end of a line gives an empty value.
            value = std::string(line.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            size_t v = i;
            while (i < line.size() && !blank(line[i])) ++i;
            value = std::string(line.substr(v, i - v));
        }
        pairs.emplace_back(std::move(key), std::move(value));
    }
    // Only the first key decides. In "NodeName=n1 CPUs=8" the CPUs belong to n1 and must not land
    // in values as a setting of the whole cluster.
    if (pairs.empty() || entity_key(pairs.front().first)) return;
    for (auto& [key, value] : pairs) out.values[key] = value;
}

void parse_at(std::string_view text, const std::string& path, const ConfReader& read, const ConfGlob& glob,
              SlurmConf& out, int depth) {
    size_t at = 0, number = 0;
    while (at < text.size()) {
        // A logical line: physical lines joined where one ends in '\'.
        std::string line;
        const size_t first = number + 1;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            std::string_view part = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
            at = nl == std::string_view::npos ? text.size() : nl + 1;
            ++number;
            // The '\r' goes first, or a '\' before a CRLF line end would not be seen as a
            // continuation.
            if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
            if (!part.empty() && part.back() == '\\') {
                line.append(part.substr(0, part.size() - 1));
                continue;
            }
            line.append(part);
            break;
        }
        const std::string where = path + ":" + std::to_string(first);
        // Comments are cut after joining, so an unquoted '#' also drops the physical lines joined
        // on after it.
        std::string l = strip_comment(line);
        size_t b = 0;
        while (b < l.size() && blank(l[b])) ++b;
        if (b == l.size()) continue;
        std::string_view rest = std::string_view(l).substr(b);
        // The size test covers both the 7 bytes compared and rest[7]. The blank is required, so a
        // key that merely begins with "include" is still read as a pair.
        if (rest.size() > 7 && strncasecmp(rest.data(), "include", 7) == 0 && blank(rest[7])) {
            include(rest.substr(8), path, where, read, glob, out, depth);
            continue;
        }
        parse_pairs(rest, where, out);
    }
}

}  // namespace

// The fallback is for an absent key only; a key set to nothing returns the empty string. Lowering
// the key here matches how parse_pairs stored it.
std::string SlurmConf::get(std::string_view key, const std::string& fallback) const {
    auto it = values.find(lower(key));
    return it == values.end() ? fallback : it->second;
}

bool SlurmConf::has(std::string_view key) const { return values.count(lower(key)) != 0; }

// Adds to out without clearing it, so values already there stay unless the text sets them again.
void parse_slurm_conf(std::string_view text, const std::string& path, const ConfReader& read, const ConfGlob& glob,
                      SlurmConf& out) {
    parse_at(text, path, read, glob, out, 0);
}

std::vector<std::string> slurm_conf_candidates(const char* env) {
    // A SLURM_CONF that is set is the one file, as for Slurm's own programs.
    if (env != nullptr && env[0] != '\0') return {env};
    return {"/etc/slurm/slurm.conf", "/run/slurm/conf/slurm.conf"};
}

SlurmConf find_slurm_conf(const char* env, const ConfReader& read, const ConfGlob& glob) {
    SlurmConf out;
    for (const std::string& path : slurm_conf_candidates(env)) {
        std::string text, why;
        if (!read(path, text, why)) {
            // A missing candidate is passed over silently, while one that exists but was refused
            // leaves a note before the next is tried. If none can be read, file is left as
            // constructed and no values are set.
            if (!why.empty()) out.notes.push_back(path + ": " + why);
            continue;
        }
        out.file = path;
        parse_slurm_conf(text, path, read, glob, out);
        break;
    }
    return out;
}

// With node "n1", "/spool/%n/%n" becomes "/spool/n1/%n", as only the first "%n" is replaced.
std::string expand_node_names(std::string_view value, const std::string& node, const std::string& host) {
    std::string out(value);
    // Each of the two once, the first of its kind, left to right.
    bool n_done = false, h_done = false;
    for (size_t k = 0; k + 1 < out.size(); ++k) {
        if (out[k] != '%') continue;
        const char c = out[k + 1];
        if ((c == 'n' && !n_done) || (c == 'h' && !h_done)) {
            const std::string& with = c == 'n' ? node : host;
            out.replace(k, 2, with);
            (c == 'n' ? n_done : h_done) = true;
            // Moves to the last inserted character, so the inserted text is not scanned for '%'.
            // For an empty name the unsigned sum wraps to k - 1, and the loop's ++k returns to the
            // same place.
            k += with.size() - 1;
        }
    }
    return out;
}

// An absent key and an empty value both lead to the default, which is returned without expansion.
std::string slurmd_spool_dir(const SlurmConf& conf, const std::string& node, const std::string& host) {
    const std::string v = conf.get("SlurmdSpoolDir");
    return v.empty() ? default_slurmd_spool_dir : expand_node_names(v, node, host);
}

bool has_conf_flag(std::string_view list, std::string_view flag) {
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string_view part = list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        // Lengths are compared first, so only whole items match and strncasecmp stays inside both
        // views, which need not end in a NUL.
        if (part.size() == flag.size() && strncasecmp(part.data(), flag.data(), flag.size()) == 0) return true;
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return false;
}

SlurmConf read_slurm_conf() {
    ConfReader read = [](const std::string& path, std::string& text, std::string& why) {
        why.clear();
        // Returns with why empty, which the callers take as absent; other access errors go on to
        // open_settings for a reason.
        if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return false;
        // Read as root: only a file that root alone can change steers it
        // (opened, then checked on the descriptor read).
        int fd = open_settings(path, why);
        if (fd < 0) {
            why = "not read: " + why;
            return false;
        }
        // The limit passed is 4 x 1024 x 1024 = 4194304 bytes.
        const int err = read_up_to(fd, text, 4u << 20);
        close(fd);
        if (err != 0) {
            why = std::string("cannot read it: ") + strerror(err);
            return false;
        }
        return true;
    };
    ConfGlob expand = [](const std::string& pattern) {
        std::vector<std::string> files;
        glob_t g{};
        if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0)
            for (size_t k = 0; k < g.gl_pathc; ++k) files.emplace_back(g.gl_pathv[k]);
        globfree(&g);
        // Order matters because later files override earlier ones. The sort is by bytes, whatever
        // the locale: "10.conf" comes before "9.conf".
        std::sort(files.begin(), files.end());
        return files;
    };
    return find_slurm_conf(getenv("SLURM_CONF"), read, expand);
}

}  // namespace tolmk::healthcheck
