// slurm.conf read as Slurm reads it (slurm_conf.h): forms of a pair,
// comments, continuations, entity lines, Include, the order of the files,
// and %n/%h in SlurmdSpoolDir.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "healthcheck/slurm_conf.h"

namespace hc = tolmk::healthcheck;

namespace {

// Files in memory; a name absent is a file that does not exist.
struct Files {
    std::map<std::string, std::string> text;
    std::map<std::string, std::string> refused;  // name -> why
    hc::ConfReader reader() {
        return [this](const std::string& p, std::string& t, std::string& why) {
            why.clear();
            if (refused.count(p)) {
                why = refused[p];
                return false;
            }
            auto it = text.find(p);
            if (it == text.end()) return false;
            t = it->second;
            return true;
        };
    }
    // "*" at the end of a name matches every file with that prefix.
    hc::ConfGlob globber() {
        return [this](const std::string& pattern) {
            std::vector<std::string> out;
            if (!pattern.empty() && pattern.back() == '*') {
                const std::string prefix = pattern.substr(0, pattern.size() - 1);
                for (const auto& [name, t] : text)
                    if (name.rfind(prefix, 0) == 0) out.push_back(name);
            } else if (text.count(pattern) || refused.count(pattern)) {
                out.push_back(pattern);
            }
            return out;
        };
    }
};

std::string spool_of(const std::string& text, Files files = {}) {
    hc::SlurmConf c;
    files.text["/etc/slurm/slurm.conf"] = text;
    hc::parse_slurm_conf(text, "/etc/slurm/slurm.conf", files.reader(), files.globber(), c);
    return hc::slurmd_spool_dir(c, "n1", "host1");
}

TEST(SlurmConf, SpoolDirInEveryFormSlurmAccepts) {
    struct Row {
        const char* text;
        const char* spool;
    } rows[] = {
        {"", "/var/spool/slurmd"},
        {"SlurmdSpoolDir=/s", "/s"},
        {"slurmdspooldir=/s", "/s"},
        {"SLURMDSPOOLDIR=/s", "/s"},
        {"SlurmdSpoolDir = /s", "/s"},
        {"  SlurmdSpoolDir=\t/s  ", "/s"},
        {"SlurmdSpoolDir=\"/s p\"", "/s p"},
        {"SlurmdSpoolDir=/s # a comment", "/s"},
        {"#SlurmdSpoolDir=/s", "/var/spool/slurmd"},
        {"SlurmdSpoolDir=/s\\#1", "/s#1"},
        {"SlurmdSpoolDir=\"/s#1\"", "/s#1"},
        {"SlurmdUser=root SlurmdSpoolDir=/s SlurmdPort=6818", "/s"},
        {"SlurmdSpoolDir=\\\n/s", "/s"},
        {"SlurmdSpoolDir=/s\r\n", "/s"},
        // A later occurrence replaces an earlier one, as for slurmd.
        {"SlurmdSpoolDir=/a\nSlurmdSpoolDir=/b", "/b"},
        // The first %n and the first %h are the node's and the host's names.
        {"SlurmdSpoolDir=/s/%n", "/s/n1"},
        {"ClusterName=x\n# x\nslurmdspooldir=/var/spool/slurmd.%n # per node\n", "/var/spool/slurmd.n1"},
        {"SlurmdSpoolDir=/s/%h", "/s/host1"},
        {"SlurmdSpoolDir=/s/%n/%h", "/s/n1/host1"},
        {"SlurmdSpoolDir=/s/%n.%n", "/s/n1.%n"},
        {"SlurmdSpoolDir=/s/%x", "/s/%x"},
        // A node's or partition's line sets nothing of the whole cluster.
        {"NodeName=n1 SlurmdSpoolDir=/s CPUs=4", "/var/spool/slurmd"},
        {"PartitionName=all Nodes=ALL SlurmdSpoolDir=/s", "/var/spool/slurmd"},
        // Not a pair: the line is passed over.
        {"SlurmdSpoolDir /s", "/var/spool/slurmd"},
        {"SlurmdSpoolDir=\"/s", "/var/spool/slurmd"},
        {"SlurmdSpoolDirX=/s", "/var/spool/slurmd"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.spool, spool_of(r.text));
    }
}

TEST(SlurmConf, IncludeReadsItsFileInPlace) {
    struct Row {
        const char* main;
        std::map<std::string, std::string> more;
        const char* spool;
    } rows[] = {
        {"Include /etc/slurm/nodes.conf", {{"/etc/slurm/nodes.conf", "SlurmdSpoolDir=/i"}}, "/i"},
        {"include nodes.conf", {{"/etc/slurm/nodes.conf", "SlurmdSpoolDir=/i"}}, "/i"},
        {"INCLUDE \"nodes.conf\"", {{"/etc/slurm/nodes.conf", "SlurmdSpoolDir=/i"}}, "/i"},
        // In place: what follows the Include replaces what it set.
        {"Include a.conf\nSlurmdSpoolDir=/after", {{"/etc/slurm/a.conf", "SlurmdSpoolDir=/i"}}, "/after"},
        {"SlurmdSpoolDir=/before\nInclude a.conf", {{"/etc/slurm/a.conf", "SlurmdSpoolDir=/i"}}, "/i"},
        // Nested, relative to the file that names it.
        {"Include /etc/slurm/d/a.conf",
         {{"/etc/slurm/d/a.conf", "Include b.conf"}, {"/etc/slurm/d/b.conf", "SlurmdSpoolDir=/b"}},
         "/b"},
        // A pattern: every file, in order.
        {"Include conf.d/*", {{"/etc/slurm/conf.d/1", "SlurmdSpoolDir=/1"}, {"/etc/slurm/conf.d/2", "SlurmdSpoolDir=/2"}},
         "/2"},
        {"Include missing.conf\nSlurmdSpoolDir=/s", {}, "/s"},
        // A file that includes itself ends at the depth bound.
        {"Include /etc/slurm/slurm.conf\nSlurmdSpoolDir=/s", {}, "/s"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.main);
        Files f;
        f.text = r.more;
        EXPECT_EQ(r.spool, spool_of(r.main, f));
    }
}

TEST(SlurmConf, WhatCannotBeReadIsNoted) {
    Files f;
    f.refused["/etc/slurm/bad.conf"] = "not read: not root's alone";
    f.text["/etc/slurm/slurm.conf"] = "Include bad.conf\nInclude none.conf\nfoo bar\nSlurmdSpoolDir=/s";
    hc::SlurmConf c;
    hc::parse_slurm_conf(f.text["/etc/slurm/slurm.conf"], "/etc/slurm/slurm.conf", f.reader(), f.globber(), c);
    EXPECT_EQ("/s", c.get("slurmdspooldir"));
    ASSERT_EQ(3u, c.notes.size());
    EXPECT_EQ("/etc/slurm/slurm.conf:1: Include /etc/slurm/bad.conf: not read: not root's alone", c.notes[0]);
    EXPECT_EQ("/etc/slurm/slurm.conf:2: Include /etc/slurm/none.conf: no such file", c.notes[1]);
    EXPECT_EQ("/etc/slurm/slurm.conf:3: not a Key=Value pair: foo bar", c.notes[2]);
}

TEST(SlurmConf, FilesInSlurmsOrder) {
    struct Row {
        const char* env;
        std::vector<std::string> present;
        const char* read;  // the file taken; "" none
    } rows[] = {
        {nullptr, {"/etc/slurm/slurm.conf", "/run/slurm/conf/slurm.conf"}, "/etc/slurm/slurm.conf"},
        // Configless: slurmd's link to the copy it fetched.
        {nullptr, {"/run/slurm/conf/slurm.conf"}, "/run/slurm/conf/slurm.conf"},
        {nullptr, {}, ""},
        {"/x/slurm.conf", {"/x/slurm.conf", "/etc/slurm/slurm.conf"}, "/x/slurm.conf"},
        // A SLURM_CONF set is the one file, as for Slurm's programs.
        {"/x/slurm.conf", {"/etc/slurm/slurm.conf"}, ""},
        {"", {"/etc/slurm/slurm.conf"}, "/etc/slurm/slurm.conf"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.env == nullptr ? "(unset)" : r.env);
        Files f;
        for (const std::string& p : r.present) f.text[p] = "SlurmdSpoolDir=" + p;
        hc::SlurmConf c = hc::find_slurm_conf(r.env, f.reader(), f.globber());
        EXPECT_EQ(r.read, c.file);
        if (r.read[0] != 0) {
            EXPECT_EQ(r.read, c.get("SlurmdSpoolDir"));
        }
    }
}

TEST(SlurmConf, FlagLists) {
    EXPECT_TRUE(hc::has_conf_flag("Alloc,Contain", "alloc"));
    EXPECT_TRUE(hc::has_conf_flag("ANY,CYCLE", "Cycle"));
    EXPECT_FALSE(hc::has_conf_flag("ANY", "CYCLE"));
    EXPECT_FALSE(hc::has_conf_flag("Allocx", "alloc"));
    EXPECT_FALSE(hc::has_conf_flag("", "alloc"));
}

}  // namespace
