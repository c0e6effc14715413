/*
 * Builds a record's output line, passing the text through escape_text so that the one newline in
 * it is the one added at the end.
 */
#include "format.h"

namespace tolmk {

std::string escape_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        // As unsigned, bytes from 0x80 up compare and shift as 128 to 255, not as negative
        // numbers.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += static_cast<char>(c);
                } else {
                    out += '\\';
                    // Two bits, then three and three: 0x1b becomes \033, 0xff becomes \377.
                    out += static_cast<char>('0' + ((c >> 6) & 7));
                    out += static_cast<char>('0' + ((c >> 3) & 7));
                    out += static_cast<char>('0' + (c & 7));
                }
        }
    }
    return out;
}

std::string format_record(int64_t type, std::string_view text) {
    std::string line = std::to_string(type);
    line += ' ';
    line += type_name(type);
    line += ' ';
    line += escape_text(text);
    line += '\n';
    return line;
}

}  // namespace tolmk
