// The output form of one record: one line per record,
//
//   <type word> <TYPE NAME> <text>\n
//
// the type word in signed decimal, the type name from the message-type
// table (DEFAULT for any other value) and the text C-escaped so that the
// line holds no newline and every byte can be read back: \n, \t, \r and
// \\ by name, every other byte outside printable ASCII (0x20 to 0x7e) as a
// backslash and exactly three octal digits. The single blanks are the
// separators; an empty text leaves the line ending in a blank.
#ifndef TOLMK_FORMAT_H
#define TOLMK_FORMAT_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "libtest/kernel_protocol.h"

namespace tolmk {

using kernel_protocol::type_name;
std::string escape_text(std::string_view bytes);
std::string format_record(int64_t type, std::string_view text);

}  // namespace tolmk

#endif
