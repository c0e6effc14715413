// The CUC subtest: a pattern file packed by compress, unpacked by
// uncompress and compared with cmp, each tool bound to the processor under
// test.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pattern.h"
#include "platform.h"
#include "zarvel.h"

namespace msg = zarvel::msg;
namespace exit_code = zarvel::exit_code;

char pathnm[20] = "/tmp/";
char bin_path[40] = "/usr/bin/";
const char* bin_list[4] = {"compress", "uncompress", "cmp", ""};

void format_pass_tag(char* buf, size_t size, const char* dev) {
    if (exec_by_tolm != 0)
        snprintf(buf, size, "(pass %d)", pass_count);
    else
        snprintf(buf, size, "(%s)", dev);
}

int format_work_names(int cpuid) {
    struct Name {
        char* buf;
        char letter;
    };
    const Name names[] = {{pf_name, zarvel::PATTERN_LETTER},
                          {zf_name, zarvel::COMPRESSED_LETTER},
                          {uf_name, zarvel::UNCOMPRESSED_LETTER},
                          {cf_name, zarvel::LISTING_LETTER}};
    int result = 0;
    for (const Name& n : names) {
        int len = snprintf(n.buf, WORK_NAME_BUF, zarvel::WORK_NAME_FORMAT, pathnm, test_name, cpuid, n.letter);
        // Cut names would coincide, and the tools would overwrite the
        // pattern file.
        if (len < 0 || len >= WORK_NAME_BUF) result = -1;
    }
    // Names that do not fit are never used, not even by clean_up's rm.
    if (result != 0)
        for (const Name& n : names) n.buf[0] = '\0';
    return result;
}

int cuctest(cpu_opts* opts) {
    int cpuid = opts->cpuid;
    int count = opts->count;
    int size = opts->size;
    set_func_name("cuctest");
    char tag[DEV_BUF + 16];
    format_pass_tag(tag, sizeof tag, opts->dev);

    // One run of CUC at a time on a processor: a second one would share the
    // work files and take the other's half-written copy for a data error.
    // Taken before the names are made, so that a run turned away removes
    // nothing of the other's, even in Purge mode.
    lock_processor(cpuid);
    prepare_tool_children();
    if (format_work_names(cpuid) != 0) {
        char shown[WORK_NAME_BUF];
        snprintf(shown, sizeof shown, "%s%s", pathnm, test_name);
        tolm_fatal(exit_code::SYSCALL, subtest_name, msg::PATTERN_OPEN, shown);
    }
    tolm_message(0, DEBUG, func_name, 0, "File Names:\n\t%s\n\t%s\n\t%s\n\t%s\n", pf_name, zf_name, uf_name,
                 cf_name);

    bin_probe(bin_path, bin_list);
    check_work_dir(pathnm);
    // The pattern file is made here, fresh and ours; each tool's output
    // file is made the same way just before that tool first runs.
    gen_pat_file(pf_name, size, 0);
    forget_tool_files();

    tolm_message(0, VERBOSE, subtest_name, msg::RUNNING, count, subtest_name, tag);
    int result = 0;
    // A negative count is a very large unsigned one: the passes then end
    // only at a failing pass.
    const uint64_t passes = static_cast<uint64_t>(static_cast<int64_t>(count));
    for (uint64_t pass = 1; pass <= passes && result == 0; ++pass) {
        int n = static_cast<int>(pass);
        int r = data_test(cpuid);
        if (r == 0) {
            tolm_message(0, VERBOSE, subtest_name, msg::PASS_GOOD, n, tag);
        } else if (r == 1) {
            tolm_message(0, VERBOSE, subtest_name, msg::PASS_FAILED, n, tag);
            tolm_message(0, ERROR, subtest_name, msg::DATA_ERROR, n, opts->dev);
            result = exit_code::DATA_ERROR;
        } else {
            tolm_message(0, VERBOSE, subtest_name, msg::PASS_INCOMPLETE, n, opts->dev);
            result = exit_code::SUBTEST_FAILED;
        }
    }

    // Keep the files in Save mode, and in OnError mode after a difference.
    bool keep = opts->retain == RETAIN_SAVE || (opts->retain == RETAIN_ONERROR && result == 1);
    if (!keep) {
        remove_em();
        // Nothing left for clean_up to delete.
        opts->retain = RETAIN_SAVE;
    }
    return result;
}

int bin_probe(const char* prefix, const char* const* list) {
    set_func_name("bin_probe");
    trace_before(nullptr);
    errno = 0;
    if (prefix == nullptr || list == nullptr || list[0] == nullptr)
        tolm_fatal(exit_code::SUBTEST_FAILED, func_name, msg::NO_TOOL_LIST);
    for (int i = 0; list[i] != nullptr && list[i][0] != '\0'; ++i) {
        std::string path = std::string(prefix) + list[i];
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            tolm_fatal(exit_code::REFUSED, func_name, msg::TOOL_MISSING, path.c_str(), strerror(errno));
    }
    trace_after(nullptr);
    return 0;
}

int gen_pat_file(const char* path, int size, int note) {
    set_func_name("gen_pat_file");
    trace_before(nullptr);
    tolm_message(0, DEBUG, func_name, 0, "gen_pat_file(%s, %d, %d)\n", path != nullptr ? path : "unknown", size,
                 note);
    const char* shown = path != nullptr ? path : "unknown";
    size_t bytes = size > 0 ? static_cast<size_t>(size) : 0;
    void* buf = tolm_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), bytes);
    if (buf == nullptr) tolm_fatal(exit_code::SYSCALL, subtest_name, msg::PATTERN_ALLOC, size, shown);
    if (path == nullptr) {
        free(buf);
        tolm_fatal(exit_code::SYSCALL, subtest_name, msg::PATTERN_OPEN, shown);
    }
    fill_pattern(buf, bytes);

    // Whatever was planted under the predictable name (a file of another
    // user, a link, a FIFO) is removed, and the file made anew: a name taken
    // again in between is a failed creation, never a file written through.
    int fd = make_work_file(path);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) close(fd);
        free(buf);
        tolm_fatal(exit_code::SYSCALL, subtest_name, msg::PATTERN_OPEN, path);
    }
    // A file-size limit must end in the report of a short write, not kill
    // the test without a word: SIGXFSZ is ignored while the file is written,
    // and the write fails with EFBIG instead.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &before);
    bool written = fwrite(buf, bytes, 1, f) == 1;
    // The close flushes the tail: a failure there leaves the file short.
    if (fclose(f) != 0) written = false;
    sigaction(SIGXFSZ, &before, nullptr);
    free(buf);
    if (!written) tolm_fatal(exit_code::SYSCALL, subtest_name, msg::PATTERN_WRITE, size, path);
    trace_after(nullptr);
    return 0;
}

int data_test(int cpuid) {
    set_func_name("data_test");
    trace_before(nullptr);
    int r = compress_it(cpuid, pf_name, zf_name);
    if (r != 0) {
        tolm_message(0, DEBUG, func_name, 0, "compress_it failure %x\n", r);
        trace_after(nullptr);
        return r | 0x40;
    }
    r = uncompress_it(cpuid, zf_name, uf_name);
    if (r != 0) {
        tolm_message(0, DEBUG, func_name, 0, "uncompress_it failure %x\n", r);
        trace_after(nullptr);
        return r | 0x40;
    }
    r = compare_it(cpuid, pf_name, uf_name, cf_name);
    if (r == 0) {
        trace_after(nullptr);
        return 0;
    }
    if (r == 1) {
        tolm_message(0, DEBUG, func_name, 0, "comparison failed\n");
        trace_after(nullptr);
        return 1;
    }
    tolm_message(0, DEBUG, func_name, 0, "compare_it failure %x\n", r);
    trace_after(nullptr);
    return r | 0x40;
}
