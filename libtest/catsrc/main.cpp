// Prints the gencat source of the libtest catalog (set 1) from the
// library's table of messages, so that the catalog holds exactly the
// built-in default texts.
#include <stdio.h>

#include "internal.h"

namespace {

// gencat takes the text after one separating blank, up to the end of the
// line; a backslash starts an escape.
void put_text(const char* s) {
    for (; *s != '\0'; ++s) {
        switch (*s) {
        case '\n': fputs("\\n", stdout); break;
        case '\t': fputs("\\t", stdout); break;
        case '\\': fputs("\\\\", stdout); break;
        default: putchar(*s);
        }
    }
}

}  // namespace

int main() {
    size_t count = 0;
    const LibText* t = library_texts(&count);
    fputs("$ libtest library messages, generated from the library's table\n$set 1\n", stdout);
    for (size_t i = 0; i < count; ++i) {
        printf("%d ", t[i].id);
        put_text(t[i].text);
        putchar('\n');
    }
    return ferror(stdout) ? 1 : 0;
}
