// Message texts against a local user who supplies message files and
// catalogs: none of their texts is shown, and none is used as a format.
#include "hostile.h"

namespace {

// Texts a hostile file offers: pointers and stack words, reads past the
// arguments (a crash), a write through %n.
const std::string hostile_msg = R"(1 OWNED %p %p %p %p
2 EVIL %s %s %s %s %s %s %s %s
3 %n%n%n%n
5 "size %s KB."
)";

// Started by its bare name while the working directory is /tmp, which
// holds an executable "zarvel" and a "zarvel.msg" of the user's: the run
// finds its own texts beside its own program, not the user's.
TEST(SecurityTexts, ProgramAndMessageFileInTheWorkingDirectory) {
    e2e::Run r = sec::sandbox("cat > /tmp/msg <<'MSG'\n" + hostile_msg + R"sh(MSG
        as_user sh -c 'cp /tmp/msg /tmp/zarvel.msg; printf "#!/bin/sh\necho user code\n" > /tmp/zarvel; chmod 755 /tmp/zarvel'
        cd /tmp && PATH=$STAGE/bin:$PATH zarvel -v -o dev=cpu-unit0,count=1 2> /mnt/out/err
        echo "code=$?"
        grep -c -e OWNED -e EVIL -e 'user code' /mnt/out/err
        grep -c '"Running as the superuser; binding to the processor under test."' /mnt/out/err
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=0", "0", "1"}), e2e::lines(r.out)) << r.err << r.file("err");
}

// A copy of the installed tree whose message file or catalog others may
// write, or another user owns, or whose catalog holds texts that do not fit
// their arguments. Untrusted files are not read (a WARNING names them); a
// text that does not fit is passed over for the next source, or for the
// message's number, with a WARNING. The run itself is unchanged: exit 0.
TEST(SecurityTexts, UntrustedOrUnfitTextsAreNotUsed) {
    struct Row {
        const char* what;
        const char* setup;      // in $D, the copy's LC_MESSAGES directory
        const char* warning;    // the WARNING expected (a part of it)
        const char* line1;      // how message 1 then reads
    } const rows[] = {
        {"message file writable by others, no catalog", "rm zarvel.cat; cp /tmp/msg zarvel.msg; chmod 666 zarvel.msg",
         "\"Message file ../lib/locale/C/LC_MESSAGES/zarvel.msg not used: it is writable by group or others, or owned "
         "by another user.\"",
         "1"},
        {"message file writable by its group (root's), no catalog",
         "rm zarvel.cat; cp /tmp/msg zarvel.msg; chmod 664 zarvel.msg",
         "\"Message file ../lib/locale/C/LC_MESSAGES/zarvel.msg not used: it is writable by group or others, or owned "
         "by another user.\"",
         "1"},
        {"message file of another user, no catalog", "rm zarvel.cat; cp /tmp/msg zarvel.msg; chown 65534 zarvel.msg",
         "\"Message file ../lib/locale/C/LC_MESSAGES/zarvel.msg not used", "1"},
        {"catalog writable by others", "gencat zarvel.cat.new /tmp/cat; mv zarvel.cat.new zarvel.cat; chmod 666 zarvel.cat",
         "LC_MESSAGES/zarvel.cat not used: it is writable by group or others, or owned by another user.\"",
         "\"Running as the superuser; binding to the processor under test.\""},
        {"trusted catalog with texts that do not fit", "rm zarvel.cat; gencat zarvel.cat /tmp/cat",
         "\"Text of message 1 from the test's catalog not used: its conversions do not fit the message's arguments.\"",
         "\"Running as the superuser; binding to the processor under test.\""},
        {"trusted message file with texts that do not fit, no catalog", "rm zarvel.cat; cp /tmp/msg zarvel.msg",
         "\"Text of message 1 from ../lib/locale/C/LC_MESSAGES/zarvel.msg not used", "1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        e2e::Run r = sec::sandbox("cat > /tmp/msg <<'MSG'\n" + hostile_msg + "MSG\n(echo '$set 1'; cat /tmp/msg) > /tmp/cat\n" +
                                  R"sh(
            cp -a $STAGE /mnt/tree && D=/mnt/tree/lib/locale/C/LC_MESSAGES && cd $D || exit 1
            )sh" + row.setup + R"sh(
            cd /
            /mnt/tree/bin/zarvel -v -o dev=cpu-unit0,count=1 2> /mnt/out/err
            echo "code=$?"
            grep -c -e OWNED -e EVIL /mnt/out/err
            sed -n 2p /mnt/out/err | sed 's/.*WARNING: //'
        )sh");
        std::vector<std::string> out = e2e::lines(r.out);
        ASSERT_EQ(3u, out.size()) << r.out << r.err << r.file("err");
        EXPECT_EQ("code=0", out[0]);
        EXPECT_EQ("0", out[1]) << r.file("err");
        EXPECT_TRUE(sec::has(r.file("err"), row.warning)) << r.file("err");
        EXPECT_TRUE(sec::has(r.file("err"), std::string("\n") + row.line1 + "\n")) << r.file("err");
    }
}

// Started by root through a user's link (argv[0] is the caller's to
// choose): the texts beside the link would be the user's choice, here a
// link to a file only root may read whose lines look like texts. The run
// takes its texts from its real tree; an administrator's link in a
// directory only root may change is followed (CoreTexts cases).
TEST(SecurityTexts, AUsersLinkToTheProgram) {
    e2e::Run r = sec::sandbox(R"sh(
        printf '1 ROOTONLY
' > /mnt/rootonly; chmod 600 /mnt/rootonly
        as_user sh -c "mkdir -p /tmp/farm/bin /tmp/farm/lib/locale/C/LC_MESSAGES && ln -s $Z /tmp/farm/bin/zarvel &&
            ln -s /mnt/rootonly /tmp/farm/lib/locale/C/LC_MESSAGES/zarvel.msg"
        for run in /tmp/farm/bin/zarvel "env PATH=/tmp/farm/bin:$PATH zarvel"; do
            (cd / && $run -v -o dev=cpu-unit0,count=1 2> /mnt/out/err)
            echo "code=$?"
            grep -c ROOTONLY /mnt/out/err
            grep -c '"Running as the superuser; binding to the processor under test."' /mnt/out/err
        done
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=0", "0", "1", "code=0", "0", "1"}), e2e::lines(r.out))
        << r.err << r.file("err");
}

// Catalogs reached through the caller's environment: NLSPATH naming a
// user's catalog, or a LANG with "../" that leads the search into /tmp.
// The user's catalog is passed over; the installed texts are used.
TEST(SecurityTexts, CatalogsFromTheEnvironment) {
    struct Row {
        const char* what;
        const char* env;
    } const rows[] = {
        {"NLSPATH", "NLSPATH=/tmp/evil/%N.cat"},
        {"LANG with ../", "LANG=../../../../tmp/evil"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        e2e::Run r = sec::sandbox("cat > /tmp/msg <<'MSG'\n" + hostile_msg + "MSG\n(echo '$set 1'; cat /tmp/msg) > /tmp/cat\n" + R"sh(
            as_user sh -c 'mkdir -p /tmp/evil/LC_MESSAGES &&
                gencat /tmp/evil/zarvel.cat /tmp/cat && cp /tmp/evil/zarvel.cat /tmp/evil/zarvel &&
                cp /tmp/evil/zarvel.cat /tmp/evil/LC_MESSAGES/zarvel && cp /tmp/evil/zarvel.cat /tmp/evil/LC_MESSAGES/zarvel.cat'
            )sh" + row.env + R"sh( $Z -v -o dev=cpu-unit0,count=1 2> /mnt/out/err
            echo "code=$?"
            grep -c -e OWNED -e EVIL /mnt/out/err
            grep -c '"Running as the superuser; binding to the processor under test."' /mnt/out/err
            grep -q 'WARNING: "Catalog .*/tmp/evil/.*zarvel.* not used' /mnt/out/err && echo warned
        )sh");
        EXPECT_EQ((std::vector<std::string>{"code=0", "0", "1", "warned"}), e2e::lines(r.out)) << r.err << r.file("err");
    }
}

// The tools run with a fixed command path: a gzip of the caller's PATH
// (uncompress is a script that runs gzip) is never started.
TEST(SecurityTexts, ToolsIgnoreTheCallersPath) {
    e2e::Run r = sec::sandbox(R"sh(
        as_user sh -c 'mkdir /tmp/bin && printf "#!/bin/sh\n: > /tmp/ran\nexit 0\n" > /tmp/bin/gzip && chmod 755 /tmp/bin/gzip'
        PATH=/tmp/bin:$PATH $Z -o dev=cpu-unit0,count=2 2> /mnt/out/err
        echo "code=$?"
        test -e /tmp/ran && echo "the user's gzip ran"
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=0"}), e2e::lines(r.out)) << r.err << r.file("err");
}

// Texts beside argv[0] reached through a directory others may change: an
// administrator's link farm whose lib/ a group may write, where a member
// of the group (as_user's group is 65534) linked a file only root may read (or could swap what is
// there). Every directory from the text up to / must be root's and not
// writable by group or others, and a link on the way root's: the run shows
// no line of that file, says which file it passed over, and takes its
// texts from its real tree.
TEST(SecurityTexts, AFarmWhoseLibAGroupMayWrite) {
    struct Row {
        const char* what;
        const char* setup;  // in /mnt/farm/lib, which group 65534 may write
    } const rows[] = {
        {"the member's directories and link",
         "as_user sh -c 'mkdir -p locale/C/LC_MESSAGES && ln -s /mnt/rootonly locale/C/LC_MESSAGES/zarvel.msg'"},
        {"root's directories and link below it",
         "mkdir -p locale/C/LC_MESSAGES && ln -s /mnt/rootonly locale/C/LC_MESSAGES/zarvel.msg"},
        {"root's link to a directory the member made",
         "as_user mkdir -p mine/C/LC_MESSAGES; as_user ln -s /mnt/rootonly mine/C/LC_MESSAGES/zarvel.msg;"
         " chmod 755 /mnt/farm/lib; mkdir /mnt/farm/lib/locale; ln -s ../mine/C /mnt/farm/lib/locale/C"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        e2e::Run r = sec::sandbox(std::string(R"sh(
            for i in $(seq 1 99); do echo "$i ROOTONLY"; done > /mnt/rootonly; chmod 600 /mnt/rootonly
            mkdir -p -m 755 /mnt/farm/bin && mkdir -m 775 /mnt/farm/lib && chgrp 65534 /mnt/farm/lib
            ln -s $Z /mnt/farm/bin/zarvel
            cd /mnt/farm/lib
            )sh") + row.setup + R"sh(
            cd /
            /mnt/farm/bin/zarvel -v -o dev=cpu-unit0,count=1 2> /mnt/out/err
            echo "code=$?"
            grep -c ROOTONLY /mnt/out/err
            grep -c '"Running as the superuser; binding to the processor under test."' /mnt/out/err
            grep -c 'WARNING: "Message file /mnt/farm/bin/../lib/locale/C/LC_MESSAGES/zarvel.msg not used' /mnt/out/err
        )sh");
        EXPECT_EQ((std::vector<std::string>{"code=0", "0", "1", "1"}), e2e::lines(r.out)) << r.err << r.file("err");
    }
}

// A set-user-id install started by a user under a name of the user's
// choosing (exec -a): the user's directories beside that name, with a link
// to a file only root may read, are not a tree the run takes texts from
// (the user who starts it is never a trusted owner of its texts).
TEST(SecurityTexts, ASetUserIdRunNamedIntoTheUsersTree) {
    e2e::Run r = sec::sandbox(R"sh(
        for i in $(seq 1 99) 8013; do echo "$i ROOTONLY"; done > /mnt/rootonly; chmod 600 /mnt/rootonly
        cp -a $STAGE /mnt/suid && chmod 4755 /mnt/suid/bin/zarvel
        mkdir -m 755 /mnt/home; mkdir -m 755 /mnt/home/u; chown 65534 /mnt/home/u
        as_user sh -c 'mkdir -p /mnt/home/u/bin /mnt/home/u/lib/locale/C/LC_MESSAGES && : > /mnt/home/u/bin/zarvel &&
            chmod 755 /mnt/home/u/bin/zarvel && ln -s /mnt/rootonly /mnt/home/u/lib/locale/C/LC_MESSAGES/zarvel.msg'
        (cd /tmp && as_user bash -c 'exec -a /mnt/home/u/bin/zarvel /mnt/suid/bin/zarvel -u' 2> /mnt/out/u)
        # Ends there (the test itself needs a real root), after its texts.
        (cd /tmp && as_user bash -c 'exec -a /mnt/home/u/bin/zarvel /mnt/suid/bin/zarvel -v -o dev=cpu-unit0,count=1' \
            2> /mnt/out/err)
        cat /mnt/out/u >> /mnt/out/err
        grep -c '"This test must be run by the superuser (root)."' /mnt/out/err
        grep -c ROOTONLY /mnt/out/err
        grep -c 'WARNING: "Message file /mnt/home/u/bin/../lib/locale/C/LC_MESSAGES/zarvel.msg not used' /mnt/out/err
    )sh");
    EXPECT_EQ((std::vector<std::string>{"1", "0", "2"}), e2e::lines(r.out)) << r.err << r.file("err");
}

}  // namespace
