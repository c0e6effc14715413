// zarvel's sub-options without their effects: the walk over an -o value
// with the token table, and what the parser makes of each value. The
// parser (options.cpp) applies them to the option record; tolmk sweep
// checks the zarvel options it passes on with the same code before it
// starts any instance. Pure code, no library calls: safe to link anywhere.
#ifndef ZARVEL_SUBOPTIONS_H
#define ZARVEL_SUBOPTIONS_H

#include <stdint.h>

constexpr int DEV_BUF = 80;
// Largest size= in kilobytes: the byte count must fit a signed 32-bit int.
constexpr unsigned long MAX_SIZE_KB = (1UL << 21) - 1;

// Splits a subtest list (a subtest's name or letter, All or A, joined by
// '+'; facts.h's SUBTESTS) into one selection flag per subtest; 0
// accepted, -1 rejected. Null, empty or over-long: all.
int set_test(const char* list, int64_t* flags);
// The pattern list (BASE or B, joined by '+'); 0 accepted, -1 rejected.
int set_pat(const char* list, int64_t* pat);

namespace zarvel {

// Token indexes, in the order of SUBOPTIONS (facts.h).
enum suboption_token { TOKEN_DEV, TOKEN_COUNT, TOKEN_SIZE, TOKEN_RETAIN, TOKEN_CPUID, TOKEN_PAT, TOKEN_TEST };

// The text of message 8000 as zarvel.msg has it (a unit test holds the two
// together), for programs that check zarvel's options without its texts.
constexpr const char* BAD_SUBOPTION_TEXT = "Invalid sub-option value: %s=%s.";

// The next sub-option of *rest, as getsubopt reads it (*rest moves on):
// its token, or -1 for a name that is none (also an empty one). *value: the
// text after '=', or nullptr when there is no '=' (for -1: the whole item).
int next_suboption(char** rest, char** value);

// What the parser does with a sub-option's value (value nullptr: no '='):
//   accepted  it is taken (a dev= not beginning with "cpu" is ignored);
//   error     an error counted without a message: a name that is none, an
//             empty value of count, size, cpuid or retain; the run then ends
//             with the invalid-argument message;
//   rejected  message 8000 with the name and the value: the run ends with 10.
enum class value_check { accepted, error, rejected };
value_check check_suboption(int token, const char* value);

}  // namespace zarvel

#endif
