// The standard options every test of the suite accepts, and the two usage
// texts.
#include <stdlib.h>
#include <unistd.h>

#include "internal.h"

namespace {

// A leading '+' keeps getopt from permuting: the scan stops at the first
// operand, as the suite's tests expect.
const char* const option_string = "+vrcudstelnfp:i:w:o:";

void set_mode(int& on) {
    online = 0;
    offline = 0;
    connectivity = 0;
    on = -1;
}

}  // namespace

int process_tolm_args(int argc, char** argv, tolm_parser parser, tolm_usage usage, const char* options) {
    int errors = 0;
    opterr = 0;
    optind = 0;  // a fresh scan (glibc also resets its internal state)

    for (int c; (c = getopt(argc, argv, option_string)) != -1;) {
        switch (c) {
        case 'v': verbose = -1; break;
        case 'r': run_on_error = -1; break;
        case 'c': core_file = -1; break;
        case 'd': debug = -1; break;
        case 's': exec_by_tolm = -1; break;
        case 't': trace = -1; break;
        case 'e':
            stress_mode = -1;
            if (quick_mode != 0) {
                quick_test = 0;
                quick_mode = 0;
            }
            break;
        case 'l': set_mode(online); break;
        case 'f': set_mode(offline); break;
        case 'n': set_mode(connectivity); break;
        case 'p': pass_count = atoi(optarg); break;
        case 'i': instances = atoi(optarg); break;
        case 'w': which_instance = atoi(optarg); break;
        case 'o':
            // The parser gets the argument itself and may split it in place.
            // A test without a parser accepts no -o.
            if (optarg[0] == '\0' || parser == nullptr || parser(optarg) == 0) ++errors;
            break;
        case 'u':
            display_usage(options);
            standard_usage(options);
            if (usage != nullptr) usage();
            tolm_exit(0);
        default: ++errors; break;  // unknown letter or missing argument
        }
    }
    if (optind < argc) ++errors;

    if (errors != 0) {
        display_usage(options);
        tolm_message(96, FATAL, nullptr, 0, libmsg(8300));
    }
    return errors;
}

void display_usage(const char* options) {
    if (options != nullptr)
        compose(msg_buf, sizeof msg_buf, libmsg(2310), test_name, " [-o", options, "]");
    else
        compose(msg_buf, sizeof msg_buf, libmsg(2310), test_name, "", "", "");
    // The composed text is data: a '%' in the summary stays a '%'.
    tolm_message(0, CONSOLE, nullptr, 0, "%s", msg_buf);
}

const char* standard_usage(const char* options) {
    const char* o_line = options != nullptr ? libmsg(2321) : "\n";
    compose(msg_buf, sizeof msg_buf, libmsg(2320), o_line);
    tolm_message(0, CONSOLE, nullptr, 0, "%s", msg_buf);
    return o_line;
}
