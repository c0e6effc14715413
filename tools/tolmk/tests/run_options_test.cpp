/*
 * Checks how the command line becomes an Options record, without starting a program. Most tests
 * hand parse_options a list of arguments and look at the fields it fills, or at a part of the
 * reason it gives when it refuses. The replies are kept as one ordered list, whatever their kind.
 * The last two tests look at the usage text and at subcommand_near, which proposes a subcommand
 * for a mistyped name.
 */
#include "run/options.h"
#include "run/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tolmk::Options;
using tolmk::Reply;

bool parse(std::vector<std::string> args, Options& o, std::string& error) {
    return tolmk::parse_options(args, o, error);
}

// The first argument that is neither an option nor an option's value is the program, and what
// follows belongs to it, even --force. One -- is dropped, which lets a program name begin with
// '-'; a second -- is taken as the program itself.
TEST(TolmkOptions, ProgramAndItsArgumentsEndTheOptions) {
    struct Row {
        std::vector<std::string> args, command;
    } rows[] = {
        {{"prog"}, {"prog"}},
        {{"prog", "-v", "--force"}, {"prog", "-v", "--force"}},
        {{"--force", "--", "-prog", "x"}, {"-prog", "x"}},
        {{"--", "--", "x"}, {"--", "x"}},
        {{"-", "x"}, {"-", "x"}},
        {{"--reply", "--force", "prog"}, {"prog"}},  // a value may look like an option
    };
    for (const Row& r : rows) {
        // Reads the first and last argument, so a row here must not have an empty argument list.
        SCOPED_TRACE(r.args[0] + " ... " + r.args.back());
        Options o;
        std::string error;
        ASSERT_TRUE(parse(r.args, o, error)) << error;
        EXPECT_EQ(r.command, o.command);
    }
}

TEST(TolmkOptions, RepliesKeepTheirOrder) {
    Options o;
    std::string error;
    ASSERT_TRUE(parse({"--reply", "one", "--reply-empty", "--reply-other=far", "--reply-size", "1096",
                       "--reply=two", "--reply-when", "Started", "t"},
                      o, error))
        << error;
    // Five and not six: --reply-when sets a condition of its own and adds nothing to the list.
    ASSERT_EQ(5u, o.replies.size());
    EXPECT_EQ(Reply::Kind::text, o.replies[0].kind);
    EXPECT_EQ("one", o.replies[0].text);
    EXPECT_EQ(Reply::Kind::empty, o.replies[1].kind);
    EXPECT_EQ(Reply::Kind::other, o.replies[2].kind);
    EXPECT_EQ("far", o.replies[2].text);
    EXPECT_EQ(Reply::Kind::sized, o.replies[3].kind);
    EXPECT_EQ(1096u, o.replies[3].size);
    EXPECT_EQ("two", o.replies[4].text);
    EXPECT_EQ("Started", o.reply_when.value_or("-"));
    EXPECT_TRUE(o.sends_replies());
}

TEST(TolmkOptions, FlagsAndCounts) {
    Options o;
    std::string error;
    ASSERT_TRUE(parse({"--force", "--empty-pidfile", "--stall", "0", "--remove-queue-after=2000", "t"}, o, error))
        << error;
    EXPECT_TRUE(o.force);
    EXPECT_TRUE(o.empty_pidfile);
    // A count of 0 is a value given, not the same as an option left out; 99 would appear here if
    // it had been lost.
    EXPECT_EQ(0u, o.stall_after.value_or(99));
    EXPECT_EQ(2000u, o.remove_queue_after.value_or(99));
    EXPECT_FALSE(o.sends_replies());

    ASSERT_TRUE(parse({"--signal-only", "--reply-when", "", "t"}, o, error)) << error;
    // --signal-only counts as sending replies although the list stays empty, which is why
    // --reply-when is accepted beside it, here even with an empty text.
    EXPECT_TRUE(o.sends_replies());
    EXPECT_TRUE(o.replies.empty());

    ASSERT_TRUE(parse({"-h"}, o, error)) << error;  // no program needed
    EXPECT_TRUE(o.help);
    ASSERT_TRUE(parse({"--version"}, o, error)) << error;
    EXPECT_TRUE(o.version);
    // Long names may be shortened while they stay unambiguous.
    ASSERT_TRUE(parse({"--forc", "--reply-o", "x", "t"}, o, error)) << error;
    EXPECT_TRUE(o.force);
    ASSERT_EQ(1u, o.replies.size());
    EXPECT_EQ(Reply::Kind::other, o.replies[0].kind);
}

// Counts are read strictly: a sign, a leading space, trailing letters or an empty text is refused,
// and so is 99999999999 as too large. 65537 is one above the highest reply size. --rep fits
// several names and is ambiguous, whereas --reply, though also the beginning of longer names, is
// an exact match and is taken.
TEST(TolmkOptions, RefusesWhatCannotWork) {
    struct Row {
        std::vector<std::string> args;
        const char* reason;
    } rows[] = {
        {{}, "no program"},
        {{"--force"}, "no program"},
        {{"--"}, "no program"},
        {{"--bogus", "t"}, "unknown option --bogus"},
        {{"-s", "t"}, "unknown option -s"},
        {{"--force=yes", "t"}, "takes no value"},
        {{"--reply"}, "--reply needs a value"},
        {{"--stall", "t"}, "--stall wants a number"},
        {{"--stall", "-1", "t"}, "--stall wants a number"},
        {{"--stall", "1x", "t"}, "--stall wants a number"},
        {{"--stall", "", "t"}, "--stall wants a number"},
        {{"--remove-queue-after", "99999999999", "t"}, "wants a number"},
        {{"--reply-size", "65537", "t"}, "from 0 to 65536"},
        {{"--reply-when", "x", "t"}, "needs a reply option"},
        {{"--rep", "x", "t"}, "ambiguous option --rep"},
        {{"--stall", "+1", "t"}, "--stall wants a number"},
        {{"--stall", " 1", "t"}, "--stall wants a number"},
        {{"--signal-only", "--reply", "x", "t"}, "--signal-only sends no reply"},
        {{"--no-queue", "--reply", "x", "t"}, "--no-queue"},
        {{"--no-queue", "--stall", "1", "t"}, "--no-queue"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reason);
        Options o;
        std::string error;
        EXPECT_FALSE(parse(r.args, o, error));
        EXPECT_NE(std::string::npos, error.find(r.reason)) << error;
    }
}

TEST(TolmkOptions, UsageNamesEveryOption) {
    std::string usage = tolmk::usage_text();
    // Entries with a value name also pin how the value is shown, so renaming TEXT or N in the help
    // means changing this list.
    for (const char* opt : {"-h", "--help", "--force", "--reply TEXT", "--reply-empty", "--reply-other TEXT",
                            "--reply-size N", "--reply-when SUBSTRING", "--signal-only", "--empty-pidfile",
                            "--no-queue", "--stall N", "--remove-queue-after N", "--version", "1096"}) {
        SCOPED_TRACE(opt);
        EXPECT_NE(std::string::npos, usage.find(opt));
    }
}

}  // namespace

// One letter missing (swep), added (sweeep) or changed (sleep), two neighbours swapped (swepe),
// another case, or a cut-off beginning (health, swe) still finds the subcommand. A name with a
// slash is a path and gets no proposal; sweepers, with three letters too many, and check, only the
// tail of healthcheck, get none either.
TEST(TolmkSubcommandNear, NamesTheSubcommandOfANearMissOnly) {
    struct Row {
        const char* name;
        const char* sub;
    } rows[] = {
        {"swep", "sweep"},       {"sweeep", "sweep"},  {"swepe", "sweep"},        {"Sweep", "sweep"},
        {"health", "healthcheck"}, {"healtcheck", "healthcheck"}, {"swe", "sweep"},
        {"sleep", "sweep"},  // said only when no program of the name was found
        {"ls", nullptr},         {"true", nullptr},    {"./swep", nullptr},       {"/bin/swep", nullptr},
        {"sweepers", nullptr},   {"check", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const char* got = tolmk::subcommand_near(r.name);
        // EXPECT_STREQ treats a null pointer as equal only to another null, so the rows without a
        // proposal need no branch of their own.
        EXPECT_STREQ(r.sub, got);
    }
}
