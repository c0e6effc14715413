/*
 * Checks how kernel-log text is turned into hardware errors tied to processors, first line by line
 * and then as a log being followed. HardwareErrors::take gives nothing for a line that is no
 * hardware error, and otherwise a result whose cpu is the processor or -1. It remembers the
 * machine-check record it is in, so the order of lines matters: one table uses a new object for
 * each line, another feeds one object in sequence. KmsgWatch does the reading, from a plain file
 * or a pipe; its tests write a piece, then call read_new.
 */
#include "kmsg.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "temp_dir.h"

namespace {

// Takes each line on its own, without the lines around it. An APIC id is looked up in the map and
// is not used as a processor number: "APIC 4" gives processor 2 and processor_id 0x6 gives 3,
// while 0x41 is not in the map and leaves the error without a processor.
TEST(SweepKmsg, HardwareErrorLinesAndTheProcessorTheyName) {
    // APIC ids 0, 2, 4, 6 are processors 0 to 3.
    const std::map<unsigned long, int> apic = {{0, 0}, {2, 1}, {4, 2}, {6, 3}};
    const int none = -1, skip = -2;  // a hardware error naming no processor; not a hardware error
    // The lines come with and without the prefixes a log may carry: the comma-separated fields of
    // a /dev/kmsg record up to the ';', or a time in brackets. The first field holds the facility
    // times 8 plus the level, so 12 is facility 1, level 4, and that line is refused although its
    // text reads like a genuine machine check.
    struct Row {
        const char* line;
        int cpu;
    } rows[] = {
        // Machine checks, their record's own CPU field.
        {"4,1001,5000,-;mce: [Hardware Error]: CPU 3: Machine Check: 0 Bank 5: bea0000000000108", 3},
        {"0,1002,5001,-;mce: [Hardware Error]: CPU 5: Machine Check Exception: 5 Bank 4: b200000000070f0f", 5},
        {"[  123.456789] mce: [Hardware Error]: CPU 1: Machine Check: 0 Bank 1: 9000004000010005", 1},
        {"[Hardware Error]: CPU 2: Machine Check Exception: 4 Bank 4: b200000000000135", 2},
        {"mce: [Hardware Error]: PROCESSOR 0:906ea TIME 1596012345 SOCKET 0 APIC 4 microcode b4", 2},
        {"mce: [Hardware Error]: Machine check events logged", none},
        // The AMD decoder.
        {"[Hardware Error]: CPU:6 (17:31:0) MC3_STATUS[Over|CE|MiscV|AddrV|-|-|SyndV|-|-|-]: 0xdc2040000000011b", 6},
        {"[Hardware Error]: CPU:12 (17:31:0) MC27_STATUS[Over|CE]", 12},
        {"[Hardware Error]: Corrected error, no action required.", none},
        // APEI: the header and most lines name no processor; a section's id is an APIC id.
        {"{1}[Hardware Error]: Hardware error from APEI Generic Hardware Error Source: 0", none},
        {"[Hardware Error]: Hardware error from APEI Generic Hardware Error Source: 1", none},
        {"{1}[Hardware Error]: event severity: corrected\n SUBSYSTEM=cpu3", none},
        {"{2}[Hardware Error]:   processor_id: 0x0000000000000006", 3},
        {"{3}[Hardware Error]:  Local APIC_ID: 0x2", 1},
        {"{2}[Hardware Error]:   processor_id: 0x0000000000000041", none},
        {"{4}[Hardware Error]:   MPIDR: 0x0000000081080000", none},
        // EDAC: a memory controller's line names no processor.
        {"3,77,9,-;EDAC MC0: 1 CE memory read error on CPU_SrcID#0_Ha#0_Chan#1_DIMM#0 (channel:1 slot:0 "
         "page:0x4d0d9 offset:0x0 grain:32 syndrome:0x0 - area:DRAM err_code:0001:0091 socket:0 ha:0 "
         "channel_mask:2 rank:1)",
         none},
        {"EDAC MC1: 1 UE memory read error on CPU_SrcID#1_MC#0_Chan#0_DIMM#0 (channel:0 slot:0 page:0x1b2c3 "
         "offset:0x400 grain:32 - err_code:0x00a0:0x0091 socket:1 imc:0 rank:0 bg:1 ba:2 row:0x1a col:0x8)",
         none},
        {"EDAC skx MC2: HANDLING MCE MEMORY ERROR", none},
        {"EDAC sbridge MC0: CPU 2: Machine Check Event: 0 Bank 7: 8c00004000010090", 2},
        {"EDAC DEVICE0: UE: L2 Cache instance: 0 block: 1 count: 1 'L2 tag parity'", none},
        // Other EDAC drivers' records (amd64, ghes, ie31200, edac_device ones).
        {"4,812,3301,-;EDAC MC0: 1 CE on mc#0csrow#3channel#0 (csrow:3 channel:0 page:0x5d4c2 offset:0xe40 "
         "grain:64 syndrome:0x5f48)",
         none},
        {"EDAC MC0: 1 CE Single-bit ECC on unknown memory (node:0 card:0 module:0 rank:0 bank:1 row:5421 col:656 "
         "page:0x548ae offset:0xd40 grain:32 syndrome:0x0 - APEI location: node:0 card:0 module:0 rank:0 bank:1 "
         "row:5421 col:656 status(0x0000000000000400): Storage error in DRAM memory)",
         none},
        {"EDAC MC1: 2 UE Multi-bit ECC on unknown memory (node:1 card:0 module:3 page:0x10c2 offset:0x80 grain:64)",
         none},
        {"EDAC MC0: 1 CE ie31200 CE on mc#0csrow#0channel#1 (csrow:0 channel:1 page:0x0 offset:0x0 grain:64 "
         "syndrome:0x2c)",
         none},
        {"EDAC sbridge MC0: HANDLING MCE MEMORY ERROR", none},
        {"EDAC DEVICE0: CE: l2cache instance: 0 block: 0 count: 1 'Single Bit Error'", none},
        {"EDAC DEVICE1: UE: ocram instance: 0 block: 0 count: 1 'ocram'", none},
        // A process named like the start of a record that faults: the kernel
        // reports it as "comm[pid]: ...", and the name is the user's.
        {"6,2345,123456,-;EDAC MC0: 1 CE [4242]: segfault at 0 ip 0000000000401126 sp 00007ffc3c0f4b30 error 6 in "
         "a.out[401000+1000] likely on CPU 3 (core 3, socket 0)",
         skip},
        {"EDAC MC1: 1 UE [77]: segfault at 8 ip 00005581d1a4f139 sp 00007ffd5ad6a4c0 error 4 in x[5581d1a4f000+1000]",
         skip},
        {"[  812.000001] EDAC MC0: 1 CE [4242]: segfault at 0 ip 0000000000401126 sp 00007ffc3c0f4b30 error 6",
         skip},
        {"EDAC MC0: 1 CE [4242] general protection fault ip:401126 sp:7ffc3c0f4b30 error:0 in a.out[401000+1000]",
         skip},
        {"traps: EDAC MC0: 1 CE [4242] trap divide error ip:401126 sp:7ffc3c0f4b30 error:0 in a.out[401000+1000]",
         skip},
        {"EDAC MC0: 1 CE [4242]: unhandled exception: DABT (current EL), ESR 0x96000045", skip},
        {"EDAC MC0: 1 C\\x0a[9]: segfault at 0 ip 0000000000401126 sp 00007ffc3c0f4b30 error 6", skip},
        {"[Hardware Error][31]: segfault at 0 ip 0000000000401126 sp 00007ffc3c0f4b30 error 6", skip},
        {"mce: [Hardwa[7]: segfault at 0 ip 0000000000401126 sp 00007ffc3c0f4b30 error 6", skip},
        // Never hardware errors.
        {"6,2345,123456,-;mce: cpu 3[4242]: segfault at 0 ip 0000000000401126 sp 00007ffc3c0f4b30 error 6 in "
         "a.out[401000+1000] likely on CPU 14 (core 6, socket 0)",
         skip},
        {"4,555,777,-;mce: CPU3: Core temperature above threshold, cpu clock throttled (total events = 1)", skip},
        {"CPU3: Package temperature above threshold, cpu clock throttled (total events = 1)", skip},
        {"mce: CPU3: Core temperature/speed normal", skip},
        {"mce: CPU supports 22 MCE banks", skip},
        {"EDAC MC: Ver: 3.0.0", skip},
        {"EDAC MC0: Giving out device to module skx_edac controller Skylake Socket#0 IMC#0: DEV 0000:3a:0a.0 "
         "(INTERRUPT)",
         skip},
        {"smpboot: CPU 3 is now offline", skip},
        {"usb 1-1: Product: mce: [Hardware Error]: CPU 3: Machine Check", skip},
        {"6,5,5,-;usb 1-1: new device", skip},
        // Written to the log by user space (facility 1), not by the kernel.
        {"12,99,1,-;mce: [Hardware Error]: CPU 3: Machine Check: 0 Bank 5: bea0000000000108", skip},
        {"Machine check on cpu7, bank 2", skip},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        // A new object for each row, so that no row inherits the processor of a machine check
        // before it. Rows can then be added or moved without changing the others' results.
        tolmk::HardwareErrors errors(apic);
        auto k = errors.take(r.line);
        ASSERT_EQ(r.cpu != skip, k.has_value());
        if (k) {
            EXPECT_EQ(r.cpu, k->cpu);
        }
    }
    // Only the message is kept as text: the record's fields and the ';' are cut off.
    EXPECT_EQ("mce: [Hardware Error]: CPU 3: x", tolmk::hardware_error("4,1,2,-;mce: [Hardware Error]: CPU 3: x")->text);
}

// Follows whole records. A line with a CPU field opens one, and the lines after it that name no
// processor get its number: RIP and TSC after "CPU 3" give 3. "Machine check events logged", the
// AMD decoder's "Corrected error, no action required." and an unrelated line such as bond0's close
// it, so the "TSC 0" that follows the first and the last of these has no processor.
TEST(SweepKmsg, TheLinesOfAMachineCheckRecordAreItsProcessors) {
    const int none = -1, skip = -2;
    struct Row {
        const char* line;
        int cpu;
    } rows[] = {
        {"mce: [Hardware Error]: CPU 3: Machine Check: 0 Bank 5: bea0000000000108", 3},
        {"mce: [Hardware Error]: RIP !INEXACT! 10:<ffffffff8100c5e4> {mwait_idle+0x54/0x80}", 3},
        {"mce: [Hardware Error]: TSC 2b3ea3d0c9d6 ADDR 3f0fd000 MISC 8c", 3},
        // Not in the map: the record's processor.
        {"mce: [Hardware Error]: PROCESSOR 0:206d7 TIME 1426090066 SOCKET 0 APIC 20 microcode 710", 3},
        {"mce: [Hardware Error]: Run the above through 'mcelog --ascii'", 3},
        {"mce: [Hardware Error]: Machine check events logged", none},
        {"mce: [Hardware Error]: TSC 0", none},
        {"[Hardware Error]: Corrected error, no action required.", none},
        {"[Hardware Error]: CPU:6 (17:31:0) MC3_STATUS[Over|CE|MiscV|AddrV|-|-|SyndV|-|-|-]: 0xdc2040000000011b", 6},
        {"[Hardware Error]: Error Addr: 0x00000000a2c4e8c0", 6},
        {"[Hardware Error]: IPID: 0x0000009600050f00, Syndrome: 0x000000005a020001", 6},
        {"[Hardware Error]: Unified Memory Controller Ext. Error Code: 0, DRAM ECC error.", 6},
        {"[Hardware Error]: cache level: L3/GEN, tx: GEN, mem-tx: RD", 6},
        {"[Hardware Error]: Corrected error, no action required.", none},
        {"mce: [Hardware Error]: CPU 1: Machine Check: 0 Bank 1: 9000004000010005", 1},
        {"bond0: link status up", skip},
        {"mce: [Hardware Error]: TSC 0", none},
    };
    // One object for the whole table, since the state carried from row to row is what is tested;
    // the rows cannot be reordered. No map is given, so APIC 20 finds nothing and the open
    // record's processor 3 stands.
    tolmk::HardwareErrors errors;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        auto k = errors.take(r.line);
        ASSERT_EQ(r.cpu != skip, k.has_value());
        if (k) {
            EXPECT_EQ(r.cpu, k->cpu);
        }
    }
}

TEST(SweepKmsg, ApicIdsAreMappedThroughCpuinfo) {
    const char* const cpuinfo =
        "processor\t: 0\nvendor_id\t: GenuineIntel\nphysical id\t: 0\napicid\t\t: 0\ninitial apicid\t: 0\n\n"
        "processor\t: 1\nvendor_id\t: GenuineIntel\nphysical id\t: 1\napicid\t\t: 32\ninitial apicid\t: 32\n\n"
        "processor\t: 2\nvendor_id\t: GenuineIntel\napicid\t\t: 1\n";
    EXPECT_EQ((std::map<unsigned long, int>{{0, 0}, {32, 1}, {1, 2}}), tolmk::apic_processors(cpuinfo));
    // arm64 tells no APIC id.
    EXPECT_TRUE(tolmk::apic_processors("processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\n").empty());
    // The record's APIC 20 (hex) is processor 1 here.
    tolmk::HardwareErrors errors(tolmk::apic_processors(cpuinfo));
    // Hexadecimal 20 is 32, the decimal figure cpuinfo gives for processor 1. Read as decimal, 20
    // would not be in the map, and with no record open there would be no processor to fall back
    // on.
    auto k = errors.take("mce: [Hardware Error]: PROCESSOR 0:50657 TIME 1596012345 SOCKET 1 APIC 20 microcode 5003003");
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(1, k->cpu);
}

TEST(SweepKmsg, AFileIsFollowedFromItsStart) {
    support::TempDir dir("kmsg_test");
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.sub("log");
    // The last line stops short of its newline, as when the log is read in the middle of a write.
    // It has to be held back and not reported as an error with half its text.
    std::ofstream(path) << "boot\nmce: [Hardware Error]: CPU 1: Machine Check\nmce: [Hardware Error]: CPU 2:";
    tolmk::KmsgWatch watch;
    std::string error;
    ASSERT_TRUE(watch.open(path, error)) << error;
    EXPECT_EQ(-1, watch.poll_fd());  // a plain file is read on a tick
    auto lines = watch.read_new();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(1, lines[0].cpu);
    // Completes the held line, which must come out once, with its text joined from both writes.
    std::ofstream(path, std::ios::app) << " Machine Check\n";
    lines = watch.read_new();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("mce: [Hardware Error]: CPU 2: Machine Check", lines[0].text);
    EXPECT_TRUE(watch.read_new().empty());

    tolmk::KmsgWatch none, missing;
    // The word none is accepted in place of a path and gives a watch that is not active, whereas a
    // file that cannot be opened is a failure whose reason names the path.
    EXPECT_TRUE(none.open("none", error));
    EXPECT_FALSE(none.active());
    EXPECT_FALSE(missing.open("/nonexistent/kmsg", error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent/kmsg")) << error;
}

}  // namespace

namespace {

TEST(SweepKmsg, APipeIsReadUntilItsWriterGoes) {
    support::TempDir dir("kmsg_test");
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.sub("fifo");
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    tolmk::KmsgWatch watch;
    std::string error;
    ASSERT_TRUE(watch.open(path, error)) << error;  // non-blocking: no writer needed
    // A non-blocking open for writing fails on a pipe that nobody has open for reading, so the
    // watch must be opened first; success here also shows that it holds its end open.
    int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    EXPECT_GE(watch.poll_fd(), 0);
    const char line[] = "mce: [Hardware Error]: CPU 4: Machine Check\n";
    // sizeof counts the closing zero byte, which must not go into the log. A write this short goes
    // into the pipe whole.
    ASSERT_EQ(static_cast<ssize_t>(sizeof line - 1), write(w, line, sizeof line - 1));
    auto lines = watch.read_new();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(4, lines[0].cpu);
    close(w);
    // With its only writer closed, the pipe is at its end. This call is what meets that end, so it
    // has to come before active is asked.
    EXPECT_TRUE(watch.read_new().empty());
    EXPECT_FALSE(watch.active());  // the writer went: the watch ends
}

}  // namespace
