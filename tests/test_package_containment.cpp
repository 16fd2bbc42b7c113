// A hostile corpus installed and removed by both kinds that unpack packages themselves (an RPM
// payload without the rpm tool, a TGZ archive): entries with "..", absolute paths, a link and then
// a write through it, a hard link to an outside file, scriptlet files replaced by links, and list
// files naming "../x". Nothing outside the install directory may be written, changed or removed,
// neither by the install nor by the removal. The outside folder belongs to the installing user, so
// only the engine's own rules keep it safe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "contents.h"
#include "package_fixture.h"
#include "process.h"
#include "rpm_build.h"
#include "rpm_extract.h"

using testsupport::ArchiveEntry;
using testsupport::read_file;
using testsupport::run_shell;
using testsupport::snapshot;
using testsupport::tree_diff;

namespace {

// A copy of `rpm` at `out` whose payload is the archive `payload`: the header stays, and nothing
// that reads the payload checks it against the header.
bool with_payload(const std::string& rpm, const std::string& payload, const std::string& out)
{
    unique_fd fd;
    if (rpm_open_payload(rpm, fd) != 0)
        return false;
    const off_t at = lseek(fd.get(), 0, SEEK_CUR);
    testsupport::write_file(out, read_file(rpm).substr(0, size_t(at)) + read_file(payload));
    return true;
}

// The entries as an RPM payload lays them out: relative paths (and relative hard-link targets)
// below the package's prefix, absolute ones as they are.
std::vector<ArchiveEntry> below_prefix(std::vector<ArchiveEntry> entries)
{
    for (ArchiveEntry& e : entries) {
        if (e.path[0] != '/')
            e.path = "./opt/pkg/" + e.path;
        if (e.type == 'h' && e.data[0] != '/')
            e.data = "./opt/pkg/" + e.data;
    }
    return entries;
}

} // namespace

class PackageContainment : public PackageFixture {};

TEST_F(PackageContainment, HostileCorpusChangesNothingOutside)
{
    const std::string outside = work + "/outside";
    const std::string package = "evil.rpm";  // the RPM's file name; the TGZ is "evil.tgz"
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        std::string inside;  // a path that must be inside the target after the install
    };
    const std::vector<Case> cases = {
        {"dot-dot", {{"ok", 'f', 0644, "x"}, {"../outside/new", 'f', 0644, "x"}, {"a/../../outside/secret", 'f', 0644, "x"}}, ""},
        {"absolute path", {{outside + "/secret", 'f', 0644, "x"}}, outside.substr(1) + "/secret"},
        {"write through a link", {{"esc", 'l', 0777, outside}, {"esc/secret", 'f', 0644, "x"}}, ""},
        {"write through a relative link", {{"esc", 'l', 0777, "../outside"}, {"esc/new", 'f', 0644, "x"}}, ""},
        {"hard link to an outside file", {{"hl", 'h', 0644, outside + "/secret"}}, ""},
        {"hard link with dot-dot", {{"hl", 'h', 0644, "../outside/secret"}}, ""},
        {"scriptlets replaced by links",
         {{".scripts/POSTIN", 'l', 0777, outside + "/secret"}, {".scripts/POSTIN." + package, 'l', 0777, outside + "/secret"}},
         ""},
        {"scriptlet folder is a link", {{".scripts", 'l', 0777, outside}}, ""},
    };
    // The list file lines a removal must refuse or keep inside.
    const std::string hostile_lines = "../outside/secret\n/../outside/secret\nsub/../../outside/POSTIN\nesc/secret\n"
                                      "hl\n" + outside + "/dir\n" + std::string("..\0/outside/POSTIN\n", 19);

    testsupport::RpmSpec spec;
    spec.name = "evil";
    spec.prefix = "/opt/pkg";
    spec.files = {{"base", "base\n"}};
    spec.scriptlets = {{"post", "echo post", ""}, {"preun", "echo preun", ""}};
    const std::string base_rpm = testsupport::build_rpm(spec, dir.file("build"));
    ASSERT_FALSE(base_rpm.empty());

    int n = 0;
    for (const Case& c : cases) {
        for (const char* kind : {"rpm", "tgz"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + kind);
            const bool rpm = std::string(kind) == "rpm";
            const std::string folder = dir.file("case" + std::to_string(n++));
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            const std::string file = folder + "/evil." + (rpm ? "rpm" : "tgz");
            if (rpm) {
                ASSERT_TRUE(testsupport::write_tgz(folder + "/payload.tgz", below_prefix(c.entries)));
                ASSERT_TRUE(with_payload(base_rpm, folder + "/payload.tgz", file));
            } else {
                ASSERT_TRUE(testsupport::write_tgz(file, c.entries));
            }
            const std::string target = work + "/target";
            ASSERT_EQ(as_user([&] {
                return run_shell("rm -rf " + shell_quote(target) + " " + shell_quote(outside) + " && mkdir -p " +
                                 shell_quote(outside + "/dir") + " && echo secret > " + shell_quote(outside + "/secret") +
                                 " && chmod 0640 " + shell_quote(outside + "/secret") + " && echo 'echo ran' > " +
                                 shell_quote(outside + "/POSTIN"));
            }), 0);
            const testsupport::Tree before = snapshot(outside, true);

            ContentsProvider* p = provider(kind);
            as_user([&] { return p->installFile(file, target, "EVIL"); });
            EXPECT_EQ(tree_diff(before, snapshot(outside, true)), "") << "after the install";
            if (!c.inside.empty()) {
                EXPECT_EQ(read_file(target + "/" + c.inside), "x");
            }

            // Removal by another run, with a list file that also names paths outside.
            const std::string list = work + "/db/." + get_basename(file) + ".log";
            as_user([&] {
                if (access(list.c_str(), F_OK) == 0)
                    std::ofstream(list, std::ios::app) << hostile_lines;
                p->reinitContents();
                return p->uninstallFile("EVIL", get_basename(file), "");
            });
            EXPECT_EQ(tree_diff(before, snapshot(outside, true)), "") << "after the removal";
            if (!c.inside.empty()) {
                EXPECT_FALSE(snapshot(target, false).count(c.inside)) << "the inside file is removed";
            }
        }
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("list line ../outside/secret refused: a \"..\" component is not allowed"), std::string::npos);
    EXPECT_NE(log.find("list line sub/../../outside/POSTIN refused"), std::string::npos);
    EXPECT_NE(log.find("list line ..\\0/outside/POSTIN refused: a NUL byte is not allowed"), std::string::npos);
    EXPECT_NE(log.find("is not a regular file, not run"), std::string::npos);
}
