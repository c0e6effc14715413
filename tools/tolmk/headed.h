// The headed message line that a test sends under the kernel:
//
//   ZEPHtolm.<test>[.<subtest>].<id> <time stamp> <test><suffix> <device> <TYPE>: <text>
//
// where the suffix is ".<instance>", ".<instance>(P<processor>)",
// "(P<processor>)" or nothing, and the time stamp is the locale's date and
// time (it may hold blanks). The cause/action form has the id 9999 and no
// subtest. A line may have been cut to fit its record, so the final newline
// is optional.
#ifndef TOLMK_HEADED_H
#define TOLMK_HEADED_H

#include <string>
#include <string_view>

namespace tolmk {

struct Headed {
    std::string subtest;  // empty when the line has none
    long id = 0;
    std::string stamp;
    int instance = 0;     // 0: no instance number in the line
    int processor = -1;   // -1: the test was not bound
    std::string device;
    std::string type_name;
    std::string text;     // without the final newline
};

// Parses line as a headed line of the test named test. False when it is not
// one (a line of another test, or a plain line such as CONSOLE).
bool parse_headed(std::string_view line, std::string_view test, Headed& out);

}  // namespace tolmk

#endif
