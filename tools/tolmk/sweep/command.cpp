// "tolmk sweep" and run_sweep(): the command line, what the caller named
// opened in the caller's file system, the sandbox, the kernel and the
// stop signals, then the rounds (orchestration.h).
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/diag.h"
#include "common/exit_codes.h"
#include "host.h"
#include "orchestration.h"
#include "sandbox.h"
#include "targets.h"
#include "zarvel_version.h"

namespace tolmk {

namespace {

// "1.5 GB", "300 MB": a size in words.
std::string size_words(uint64_t bytes) {
    char buf[32];
    if (bytes >= (1ULL << 30))
        snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / (1ULL << 30));
    else
        snprintf(buf, sizeof buf, "%llu MB", static_cast<unsigned long long>(bytes >> 20));
    return buf;
}

// How many instances the memory holds at once: the private /tmp lives in
// memory, and the out-of-memory killer must never be what ends a round.
void bound_by_memory(SweepOptions& o, size_t processors) {
    const std::optional<uint64_t> room = memory_room();
    if (!room || processors == 0) return;
    const unsigned long size_kb = o.size_kb != 0 ? o.size_kb : 128;
    const uint64_t need = instance_memory_bytes(static_cast<uint64_t>(size_kb) * 1024);
    const uint64_t fit = *room / need;
    if (fit >= processors) return;
    o.memory_jobs = static_cast<size_t>(fit);
    o.memory_short = "host: not enough memory for size=" + std::to_string(size_kb) + " (an instance needs " +
                     size_words(need) + ", " + size_words(*room) + " available)";
}

}  // namespace

int run_sweep(const SweepOptions& given, const SweepHooks& hooks, SweepResult& result) {
    SweepOptions options = given;
    std::string error;
    std::string program = find_program(options.zarvel, error);
    if (program.empty()) {
        diag("%s", error.c_str());
        return EXIT_NOT_FOUND;
    }
    std::vector<int> cpus;
    if (options.cpus)
        cpus = *options.cpus;
    else if (!online_cpus(cpus, error)) {
        diag("%s", error.c_str());
        return EXIT_TOLMK_FAILED;
    }
    // What the caller named is opened in the caller's file system, before
    // the sandbox; the metrics file now too, so that a folder that cannot
    // take it stops the sweep before anything runs (written at the end).
    OutFile json, prom;
    KmsgWatch kmsg;
    Sandbox sandbox;
    if ((options.json_path && !json.open(*options.json_path, error)) ||
        (options.prom_path && !prom.open(*options.prom_path, error)) ||
        !kmsg.open(options.kmsg_path.value_or(""), error) || !sandbox.hold_caller_tmp(error)) {
        diag("%s", error.c_str());
        return EXIT_TOLMK_FAILED;
    }

    HeaderFacts header;
    header.host = read_host_facts();
    // One project, one version: zarvel's and tolmk's.
    header.zarvel_version = ZARVEL_VERSION;
    header.tolmk_version = ZARVEL_VERSION;
    header.program = program;
    header.cpus = cpus;
    header.duration = options.duration.value_or(0);
    header.timeout = options.timeout.value_or(default_timeout(options));
    header.retest = options.retest;
    header.kmsg = kmsg.active() ? kmsg.path() : "";
    header.zarvel_args = options.zarvel_args;
    bound_by_memory(options, cpus.size());
    // Before any thread: the sandbox holds the kernel, its queues and every
    // instance.
    sandbox.enter(private_tmp_bytes(cpus.size(), (options.size_kb != 0 ? options.size_kb : 128) * 1024), program);
    sandbox.make_room_for_records(record_queue_bytes(cpus.size()));
    header.sandbox = sandbox.kind();
    header.start = wall_clock();

    SignalSource signals;
    if (!signals.open(error)) {
        diag("%s", error.c_str());
        return EXIT_TOLMK_FAILED;
    }
    Kernel kernel;
    if (!kernel.open({options.force, false, false})) return EXIT_TOLMK_FAILED;
    if (std::vector<int> early = signals.take().stops; !early.empty()) {
        diag("%s arrived before the sweep began; nothing is started", signal_name(early[0]));
        kernel.close(0);
        return 128 + early[0];
    }
    Outputs out;
    out.json = json.is_open() ? &json : nullptr;
    out.prom = prom.is_open() ? &prom : nullptr;
    out.table_fd = json.to_stdout() ? 2 : 1;
    out.kept_to = sandbox.is_private() ? sandbox.caller_tmp() : -1;
    int status = orchestrate(options, sandbox.program_path(), cpus, kernel, signals, out, kmsg, header, hooks, result);
    kernel.close(0);
    if (json.is_open() && !json.commit(error) && !json.closed()) {
        diag("%s", error.c_str());
        status = EXIT_TOLMK_FAILED;
    }
    return status;
}

int sweep_command(const std::vector<std::string>& args, bool (*ready)()) {
    SweepOptions options;
    std::string error;
    if (!parse_sweep_options(args, options, error)) {
        diag("%s", error.c_str());
        fputs("usage: tolmk sweep [options] [-- zarvel options]; tolmk sweep --help tells more\n", stderr);
        return EXIT_USAGE;
    }
    if (options.help) {
        fputs(sweep_usage_text().c_str(), stdout);
        return fflush(stdout) == 0 ? 0 : EXIT_TOLMK_FAILED;
    }
    // zarvel tests only as the superuser: said once, before any instance.
    if (geteuid() != 0) {
        diag("not root: zarvel tests only as the superuser, so nothing tested (run tolmk sweep as root)");
        return 2;  // no fault, not every processor tested
    }
    if (!ready()) return EXIT_TOLMK_FAILED;
    SweepResult result;
    return run_sweep(options, SweepHooks{}, result);
}

}  // namespace tolmk
