// The exit statuses of the library: what a test that links libtest ends
// with when the library itself ends it. The test's own statuses are the
// test's (zarvel/facts.h).
//
// A status above 255 reaches the parent as its low 8 bits only; the
// parent-side name of each is given beside it, so that a kernel or a sweep
// reading an exit code does not re-derive the byte.
#ifndef LIBTEST_STATUSES_H
#define LIBTEST_STATUSES_H

namespace libtest_status {

constexpr int GOOD = 0;             // test_end, no error counted; -u
constexpr int MSGFILE_ZERO_ID = 1;  // message id 0 in the message file
constexpr int NOT_SUPERUSER = 1;    // check_superuser
constexpr int ERRORS = 93;          // test_end with errors; any end under -r
constexpr int INVALID_ARGUMENT = 96;  // bad command argument; unsupported test mode
constexpr int UNDELIVERED = 97;     // a message line cannot be delivered
constexpr int SIGNALLED = 98;       // finish_sig: SIGHUP or SIGINT
constexpr int FAULT_BASE = 100;     // exception: 100 + the signal number
constexpr int SHELL_MISSING = 127;  // system_tolm's child when /bin/sh cannot start

// Statuses of library ERROR and FATAL messages, and the byte a parent sees.
constexpr int NUMBER_TOO_LARGE = 9860;      // message file: number too large
constexpr int NO_MEMORY = 9862;             // malloc failed (record, reply buffer)
constexpr int REPLY_QUEUE_SETUP = 9863;     // reply queue cannot be made
constexpr int REPLY_QUEUE_STATUS = 9864;    // reply queue status cannot be read
constexpr int MSGFILE_NO_MEMORY = 9880;     // malloc failed reading the message file

constexpr int exit_byte(int status) { return status & 0xff; }

static_assert(exit_byte(NUMBER_TOO_LARGE) == 132);
static_assert(exit_byte(NO_MEMORY) == 134);
static_assert(exit_byte(REPLY_QUEUE_SETUP) == 135);
static_assert(exit_byte(REPLY_QUEUE_STATUS) == 136);
static_assert(exit_byte(MSGFILE_NO_MEMORY) == 152);

}  // namespace libtest_status

#endif
