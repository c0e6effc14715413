/*
 * Checks that failures caused by the host, such as a full disk or a process limit, are told apart
 * from data errors. The tests go from one line up to a whole round: trouble_in sorts a single
 * message, full_work_dir judges a file system's counts, and note_host_line gathers lines in a
 * round, from which host_trouble_of and host_reason then draw their verdict. Lines must therefore
 * be noted before the verdict is asked for. The messages and counts are written out by hand, so no
 * disk has to be filled and no process limit reached.
 */
#include "host_evidence.h"

#include <gtest/gtest.h>

#include <string>

#include "sweep_fixtures.h"

namespace {

using tolmk::HostTrouble;
using namespace sweep_fixtures;

TEST(SweepHostEvidence, ToolAndZarvelMessagesThatTellOfTheHost) {
    struct Row {
        const char* line;
        HostTrouble trouble;
    } rows[] = {
        // compress, gunzip (uncompress), cmp, as they print them.
        {"write error on/tmp/zarvel.03.P.Z: No space left on device", HostTrouble::no_space},
        {"gzip: stdout: No space left on device", HostTrouble::no_space},
        {"write error on/tmp/zarvel.03.P.Z: Disk quota exceeded", HostTrouble::quota},
        {"gzip: stdout: Disk quota exceeded", HostTrouble::quota},
        {"gzip: stdout: File too large", HostTrouble::file_size},
        {"write error on/tmp/zarvel.03.P.Z: File too large", HostTrouble::file_size},
        {"compress: error while loading shared libraries: libc.so.6: failed to map segment from shared object",
         HostTrouble::no_memory},
        {"cmp: error while loading shared libraries: libc.so.6: cannot open shared object file: Error 24",
         HostTrouble::files},
        {"cmp: /tmp/zarvel.03.U: Too many open files", HostTrouble::files},
        {"gzip: out of memory", HostTrouble::no_memory},
        // The shells that run a wrapper, when a fork fails.
        {"bash: fork: retry: Resource temporarily unavailable", HostTrouble::processes},
        {"bash: fork: Resource temporarily unavailable", HostTrouble::processes},
        {"bash: fork: Cannot allocate memory", HostTrouble::no_memory},
        {"sh: 1: Cannot fork", HostTrouble::processes},
        // zarvel's own FATAL texts with their errno text.
        {"\"System call failed at compress_it/fork(): Resource temporarily unavailable.\"", HostTrouble::processes},
        {"\"System call failed at uncompress_it/fork(): Cannot allocate memory.\"", HostTrouble::no_memory},
        {"\"System call failed at compare_it/open(): Too many open files.\"", HostTrouble::files},
        {"\"System call failed at compress_it/open(): Too many open files in system.\"", HostTrouble::files},
        {"\"Cannot make the work file /tmp/zarvel.03.Z safely: No space left on device.\"", HostTrouble::no_space},
        {"\"Cannot make the work file /tmp/zarvel.03.P safely: Disk quota exceeded.\"", HostTrouble::quota},
        // What tells nothing of the host: the file system's state must.
        {"cmp: write failed", HostTrouble::none},
        {"write error on/tmp/zarvel.00.P.Z: Success", HostTrouble::none},
        {"\"Cannot write 16384 bytes to the pattern file /tmp/zarvel.00.P.\"", HostTrouble::none},
        {"\"Cannot create the pattern file /tmp/zarvel.00.P.\"", HostTrouble::none},
        {"\"Tool compress ended with exit status 1.\"", HostTrouble::none},
        {"gzip: /tmp/zarvel.03.Z: unexpected end of file", HostTrouble::none},
        {"\"Data error in pass 2 on cpu-unit3: the data read back differs from the data written.\"",
         HostTrouble::none},
        // EAGAIN is a process limit only where a fork failed.
        {"\"System call failed at BINDING QUERY: Resource temporarily unavailable.\"", HostTrouble::none},
    };
    // The errno text alone does not settle the matter. "Resource temporarily unavailable" after a
    // fork gives processes, but the same words after BINDING QUERY give none, so the text around
    // it has to be weighed too.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(r.trouble, tolmk::trouble_in(r.line));
    }
}

TEST(SweepHostEvidence, AWorkDirectoryWithoutRoomIsFull) {
    struct Row {
        const char* what;
        // The counts are in the order the rows give them: blocks in all, blocks free, inodes in
        // all, inodes free. A file system that reports 0 inodes in all keeps no such count, so its
        // 0 free inodes must not read as full.
        unsigned long blocks, bfree, files, ffree;
        const char* full;  // nullptr: room
    } rows[] = {
        {"no block free", 3, 0, 100, 90, "0 KB free"},
        {"less than a work file", 1000, 12, 100, 90, "48 KB free"},
        {"no inode free", 1000, 900, 100, 0, "no inode free"},
        {"room", 1000, 900, 100, 90, nullptr},
        {"a file system without inode counts", 1000, 900, 0, 0, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The braces zero the fields that are not set below, f_bavail among them. The "room" row
        // still has to pass, so the verdict must rest on f_bfree.
        struct statvfs st {};
        // Free space is blocks times this size: 12 blocks of 4096 bytes are the "48 KB free" that
        // is still too little, while 900 blocks are 3600 KB and count as room.
        st.f_frsize = 4096;
        st.f_blocks = r.blocks;
        st.f_bfree = r.bfree;
        st.f_files = r.files;
        st.f_ffree = r.ffree;
        std::optional<std::string> full = tolmk::full_work_dir(st);
        // This has to be an ASSERT: a mismatch ends the test here, so the text is compared only
        // where both sides have one.
        ASSERT_EQ(r.full != nullptr, full.has_value());
        if (full) {
            EXPECT_EQ(r.full, *full);
        }
    }
}

TEST(SweepHostEvidence, TheFirstLineThatTellsIsKeptAndIdsAndCodesTellToo) {
    tolmk::Round r = ended({cuc_start}, 4);
    // An empty line tells nothing and must not take the place of the first line that does.
    tolmk::note_host_line(r, "");
    tolmk::note_host_line(r, "gzip: stdout: No space left on device");
    // On its own this line would mean processes. It comes second, so the verdict and the quoted
    // line below must both stay with the gzip message.
    tolmk::note_host_line(r, "bash: fork: Resource temporarily unavailable");
    EXPECT_EQ(HostTrouble::no_space, tolmk::host_trouble_of(r));
    EXPECT_EQ("host: no space left in /tmp (gzip: stdout: No space left on device)", tolmk::host_reason(r));

    // The text "x" says nothing, so the message id 8011 must decide. The 8012 case below differs
    // in the id alone and gives none, which shows that the 3 has no part in it.
    EXPECT_EQ(HostTrouble::no_memory, tolmk::host_trouble_of(ended({{FATAL, "CUC", 8011, "x"}}, 3)));
    // There is no message at all here, so 134 by itself has to lead to no_memory.
    EXPECT_EQ(HostTrouble::no_memory, tolmk::host_trouble_of(ended({}, 134)));
    EXPECT_EQ(HostTrouble::none, tolmk::host_trouble_of(ended({{FATAL, "CUC", 8012, "x"}}, 3)));
    // What a tool printed is shown escaped.
    tolmk::Round odd = ended({}, 4);
    // The hex escape ends at "[", which is no hex digit, so the line holds the byte 0x1b followed
    // by "[2J". That byte is 33 in octal, hence the \033 in the expected text.
    tolmk::note_host_line(odd, "gzip: stdout: No space left on device\x1b[2J");
    EXPECT_EQ("host: no space left in /tmp (gzip: stdout: No space left on device\\033[2J)", tolmk::host_reason(odd));
}

}  // namespace
