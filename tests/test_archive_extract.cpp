// Archive extraction: RPM payloads against rpm2cpio | cpio, TGZ archives against tar, prefix
// stripping, failures, and a hostile corpus that must leave everything outside the target alone.
// Extraction runs as an ordinary user (a child dropped to "nobody" when the tests run as root).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive_extract.h"
#include "fileops.h"
#include "rpm_extract.h"
#include "rpm_build.h"
#include "test_support.h"
#include "tree_fixture.h"

using testsupport::ArchiveEntry;
using testsupport::read_file;
using testsupport::run_shell;
using testsupport::snapshot;
using testsupport::TempDir;
using testsupport::tree_diff;
using testsupport::write_file;

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

struct Extracted {
    int rc = -1;
    std::string list;
};

// Runs an extraction as an ordinary user in `work` (given to that user); the list comes back
// through a file.
Extracted extract_as_user(const std::string& work, const std::function<int(std::string&)>& fn)
{
    const std::string list_file = work + "/list.out";
    testsupport::give_to_ordinary_user(work);
    Extracted out;
    out.rc = testsupport::as_ordinary_user([&] {
        std::string list;
        int rc = fn(list);
        write_file(list_file, list);
        return rc == 0 ? 0 : 1;
    });
    out.list = read_file(list_file);
    return out;
}

} // namespace

TEST(ArchiveExtract, RpmPayloadsMatchRpm2cpio)
{
    struct Case {
        std::vector<std::string> prefixes;
        const char* compressor;
    };
    const Case cases[] = {
        {{}, "gzip"},
        {{"/opt/pkg"}, "gzip"},
        {{"/opt/pkg"}, "xz"},
        {{"/opt/pkg"}, "zstd"},
        {{"/opt/pkg", "/opt/two"}, "zstd"},
    };
    TempDir tmp;
    int n = 0;
    for (const Case& c : cases) {
        const std::string base = tmp.file("case" + std::to_string(n));
        const std::string work = tmp.file("work" + std::to_string(n++));  // its parent opens for search
        SCOPED_TRACE(std::to_string(c.prefixes.size()) + " prefixes, " + c.compressor);
        const testsupport::RpmSpec spec = testsupport::tree_package("tpkg", c.prefixes, c.compressor);
        std::string log;
        const std::string rpm = testsupport::build_rpm(spec, base + "/build", &log);
        ASSERT_FALSE(rpm.empty()) << log;

        // The reference: the whole payload by cpio; one prefix is stripped, two strip nothing.
        const std::string ref = base + "/ref";
        const long entries = testsupport::unpack_with_cpio(rpm, ref);
        ASSERT_GT(entries, 0);
        const std::string expected_root = c.prefixes.size() == 1 ? ref + c.prefixes[0] : ref;

        const std::string target = work + "/target";
        for (int round = 0; round < 2; ++round) {  // a second install over the first changes nothing
            Extracted got = extract_as_user(work, [&](std::string& list) {
                std::string prefix;
                rpm_get_text(rpm, RPMTAG_PREFIXES, prefix);
                return rpm_extract_payload(rpm, target, prefix, list);
            });
            ASSERT_EQ(got.rc, 0) << "round " << round;
            testsupport::Tree expected = snapshot(expected_root, false);
            testsupport::Tree actual = snapshot(target, false);
            if (c.prefixes.size() != 1) {
                // Neither root came from the package.
                expected.erase("");
                actual.erase("");
            }
            EXPECT_EQ(tree_diff(expected, actual), "") << "round " << round;
            const std::vector<std::string> lines = lines_of(got.list);
            EXPECT_EQ(long(lines.size()), entries);
            for (const std::string& line : lines) {
                struct stat st;
                EXPECT_EQ(lstat((target + line).c_str(), &st), 0) << line;
            }
        }
    }
}

TEST(ArchiveExtract, TgzMatchesTar)
{
    TempDir tmp;
    const std::string tree = tmp.file("tree");
    ASSERT_EQ(run_shell(testsupport::package_tree(tree) +
                        "mkdir -p $d/.scripts $d/ro && echo 'echo pre' > $d/.scripts/PREIN && echo in > $d/ro/f\n"
                        "echo hidden > $d/.hidden; chmod 0555 $d/ro; chmod 0750 $d; touch -d @1500000000 $d/lib $d\n"
                        "tar -C $d -czf '" + tmp.file("pkg.tgz") + "' . && mkdir '" + tmp.file("ref") +
                        "' && tar -C '" + tmp.file("ref") + "' -xpf '" + tmp.file("pkg.tgz") + "'"),
              0);
    const std::string work = tmp.file("work");
    const std::string target = work + "/target";
    std::string list = "before\n";
    Extracted got = extract_as_user(work, [&](std::string& out) {
        out = "before\n";
        return decompress(tmp.file("pkg.tgz"), target, "", out);
    });
    ASSERT_EQ(got.rc, 0);
    // The archive's "." entry gives the target its mode and times, directories keep theirs.
    EXPECT_EQ(tree_diff(snapshot(tmp.file("ref"), true), snapshot(target, true)), "");
    const std::vector<std::string> lines = lines_of(got.list);
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(lines[0], "before");  // appended, not replaced
    EXPECT_EQ(lines[1], "/");
    const std::set<std::string> listed(lines.begin(), lines.end());
    EXPECT_TRUE(listed.count("/.scripts/PREIN"));
    EXPECT_TRUE(listed.count("/.hidden"));

    // The same archive through a pipe, whose start cannot be read twice.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread feeder([&] {
        fd_write_all(ends[1], read_file(tmp.file("pkg.tgz")));
        close(ends[1]);
    });
    std::string piped = "before\n";
    const int rc = decompress_fd(ends[0], tmp.file("piped"), "", piped);
    feeder.join();
    close(ends[0]);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(piped, got.list);
    EXPECT_EQ(read_file(tmp.file("piped/ro/f")), "in\n");
}

TEST(ArchiveExtract, PathInArchive)
{
    struct Case {
        const char* prefix;
        const char* name;
        const char* relative;
    };
    const Case cases[] = {
        {"", "./usr/bin/tool", "/usr/bin/tool"},
        {"", "usr/bin/tool", "usr/bin/tool"},
        {"/opt/pkg", "./opt/pkg/bin/tool", "/bin/tool"},
        {"/opt/pkg/", "./opt/pkg/bin/tool", "/bin/tool"},
        {"/opt/pkg", "/opt/pkg/bin/tool", "/bin/tool"},
        {"/opt/pkg", "./opt/pkg", ""},
        {"/opt/pkg", "./opt/pkg2/x", "/opt/pkg2/x"},  // only at a path boundary
        {"/opt/pkg", "./etc/conf", "/etc/conf"},
        {"/", "./usr/bin", "/usr/bin"},                  // "/" strips nothing
        {"/opt/a\n/opt/b", "./opt/a/x", "/opt/a/x"},     // two prefixes strip nothing
        {"", "./", "/"},
        {"", ".scripts/PREIN", ".scripts/PREIN"},        // a leading dot of a name stays
        {"", ".//a/./b", "/a/b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path_in_archive(c.prefix, "/t", c.name, true), c.relative) << c.prefix << " " << c.name;
    EXPECT_EQ(path_in_archive("/opt/pkg", "/t/", "./opt/pkg/lib/a.so", false), "/t/lib/a.so");
}

TEST(ArchiveExtract, PrefixStrippedOnlyAtBoundary)
{
    TempDir tmp;
    ASSERT_TRUE(testsupport::write_tgz(tmp.file("a.tgz"), {{"./opt/pkg", 'd', 0755, ""},
                                                           {"./opt/pkg/a", 'f', 0644, "a"},
                                                           {"./opt/pkg2/b", 'f', 0644, "b"},
                                                           {"./opt/pkg/h", 'h', 0644, "./opt/pkg/a"}}));
    std::string list;
    ASSERT_EQ(decompress(tmp.file("a.tgz"), tmp.file("t"), "/opt/pkg", list), 0);
    EXPECT_EQ(list, "/\n/a\n/opt/pkg2/b\n/h\n");  // the directory entry is "./opt/pkg/"
    EXPECT_EQ(read_file(tmp.file("t/a")), "a");
    EXPECT_EQ(read_file(tmp.file("t/opt/pkg2/b")), "b");
    struct stat a;
    struct stat h;
    ASSERT_EQ(stat(tmp.file("t/a").c_str(), &a), 0);
    ASSERT_EQ(stat(tmp.file("t/h").c_str(), &h), 0);
    EXPECT_EQ(a.st_ino, h.st_ino);  // the link's target was rewritten like the entry
}

TEST(ArchiveExtract, Failures)
{
    TempDir tmp;
    // An empty archive extracts nothing and leaves the list alone.
    write_file(tmp.file("empty.tgz"), "");
    std::string list = "keep\n";
    EXPECT_EQ(decompress(tmp.file("empty.tgz"), tmp.file("t1"), "", list), 0);
    EXPECT_EQ(list, "keep\n");
    // Unreadable, corrupt and missing archives, and no target.
    write_file(tmp.file("corrupt.tgz"), std::string("\x1f\x8b\x08\x00garbage that is no gzip stream", 34));
    EXPECT_EQ(decompress(tmp.file("corrupt.tgz"), tmp.file("t2"), "", list), -1);
    EXPECT_EQ(decompress(tmp.file("missing.tgz"), tmp.file("t3"), "", list), -1);
    EXPECT_EQ(decompress(tmp.file("empty.tgz"), "", "", list), -1);
    // An entry that cannot be written (a non-empty directory stands in its place) fails the call;
    // the entries before it stay.
    ASSERT_TRUE(testsupport::write_tgz(tmp.file("clash.tgz"),
                                       {{"first", 'f', 0644, "1"}, {"dir/inner", 'f', 0644, "x"}, {"dir", 'f', 0644, "2"}}));
    list.clear();
    EXPECT_EQ(decompress(tmp.file("clash.tgz"), tmp.file("t4"), "", list), -1);
    EXPECT_EQ(read_file(tmp.file("t4/first")), "1");
    EXPECT_EQ(list, "first\ndir/inner\ndir\n");
}

// A multi-block xz stream is decoded by several threads; a cut one fails cleanly.
TEST(ArchiveExtract, XzStreams)
{
    TempDir tmp;
    ASSERT_EQ(run_shell("cd '" + tmp.path() + "' && head -c 1500000 /dev/urandom >big && seq 1 300000 >nums && "
                        "tar -cf - big nums | xz -0 --block-size=262144 -T2 >multi.txz && "
                        "head -c 1200000 multi.txz >cut.txz"),
              0);
    std::string list;
    ASSERT_EQ(decompress(tmp.file("multi.txz"), tmp.file("t"), "", list), 0);
    EXPECT_EQ(read_file(tmp.file("t/big")), read_file(tmp.file("big")));
    EXPECT_EQ(read_file(tmp.file("t/nums")), read_file(tmp.file("nums")));
    EXPECT_EQ(decompress(tmp.file("cut.txz"), tmp.file("t2"), "", list), -1);
}

TEST(ArchiveExtract, Ungzip)
{
    TempDir tmp;
    write_file(tmp.file("plain"), std::string(200000, 'z') + "end");
    ASSERT_EQ(run_shell("gzip -c '" + tmp.file("plain") + "' >'" + tmp.file("plain.gz") + "'"), 0);
    ASSERT_EQ(ungzip(tmp.file("plain.gz"), tmp.file("out")), 0);
    EXPECT_EQ(read_file(tmp.file("out")), read_file(tmp.file("plain")));
    EXPECT_EQ(ungzip(tmp.file("missing.gz"), tmp.file("out2")), -1);
    testsupport::plant_link(tmp.file("planted"), tmp.file("victim"));
    EXPECT_EQ(ungzip(tmp.file("plain.gz"), tmp.file("planted")), -1);
    EXPECT_EQ(read_file(tmp.file("victim")), "keep");
}

// Hostile archives: nothing outside the target is written, changed or removed, whatever the
// archive holds. The outside folder belongs to the extracting user, so only the extraction's own
// rules keep it safe.
TEST(ArchiveExtract, HostileArchivesStayInsideTheTarget)
{
    TempDir tmp;
    const std::string work = tmp.file("work");
    const std::string target = work + "/target";
    const std::string outside = work + "/outside";
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> entries;
        int rc;
        std::string inside;  // a file that must exist inside the target afterwards
    };
    const std::vector<Case> cases = {
        {"dot-dot", {{"../outside/new", 'f', 0644, "x"}}, -1, ""},
        {"dot-dot inside a path", {{"a/../../outside/secret", 'f', 0644, "x"}}, -1, ""},
        {"absolute path lands inside", {{outside + "/secret", 'f', 0644, "x"}}, 0, outside.substr(1) + "/secret"},
        {"write through an absolute link", {{"esc", 'l', 0777, outside}, {"esc/secret", 'f', 0644, "x"}}, -1, ""},
        {"write through a relative link", {{"esc", 'l', 0777, "../outside"}, {"esc/new", 'f', 0644, "x"}}, -1, ""},
        {"chain of links", {{"l2", 'l', 0777, ".."}, {"l1", 'l', 0777, "l2"}, {"l1/outside/secret", 'f', 0644, "x"}}, -1, ""},
        {"directory over a link", {{"esc", 'l', 0777, outside}, {"esc", 'd', 0755, ""}, {"esc/f", 'f', 0644, "x"}}, 0, "esc/f"},
        {"file over a link", {{"esc", 'l', 0777, outside + "/secret"}, {"esc", 'f', 0644, "x"}}, 0, "esc"},
        {"hard link to an outside file", {{"hl", 'h', 0644, outside + "/secret"}}, -1, ""},
        {"hard link with dot-dot", {{"hl", 'h', 0644, "../outside/secret"}}, -1, ""},
        {"hard link through a link", {{"esc", 'l', 0777, outside}, {"hl", 'h', 0644, "esc/secret"}}, -1, ""},
        {"link inside the target is followed", {{"real", 'd', 0755, ""}, {"sub", 'l', 0777, "real"}, {"sub/f", 'f', 0644, "x"}}, 0, "real/f"},
        {"absolute link inside the target is followed", {{"real", 'd', 0755, ""}, {"abs", 'l', 0777, target + "/real"}, {"abs/g", 'f', 0644, "x"}}, 0, "real/g"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = tmp.file("hostile" + std::to_string(n++) + ".tgz");
        ASSERT_TRUE(testsupport::write_tgz(archive, c.entries));
        Extracted got = extract_as_user(work, [&](std::string& list) {
            run_shell("rm -rf '" + target + "' '" + outside + "' && mkdir -p '" + outside + "/dir' && echo secret >'" +
                      outside + "/secret'");
            int rc = decompress(archive, target, "", list);
            return rc;
        });
        ASSERT_GE(got.rc, 0);
        EXPECT_EQ(got.rc == 0 ? 0 : -1, c.rc);
        const testsupport::Tree after = snapshot(outside, false);
        EXPECT_EQ(after.size(), 3u) << tree_diff({}, after);
        EXPECT_EQ(read_file(outside + "/secret"), "secret\n");
        if (!c.inside.empty()) {
            EXPECT_EQ(read_file(target + "/" + c.inside), "x");
        }
        EXPECT_EQ(got.list.find(".."), std::string::npos) << got.list;
    }
}

TEST(ArchiveExtract, TargetReachedThroughALinkedAncestor)
{
    TempDir tmp;
    const std::string work = tmp.file("work");
    const std::string linked = work + "/opt/suite";  // the target's parent, reached through "opt"
    std::string real;
    Extracted got = extract_as_user(work, [&](std::string& list) {
        run_shell("mkdir -p '" + work + "/data/opt/suite' && ln -s data/opt '" + work + "/opt'");
        char* resolved = realpath((work + "/data/opt/suite").c_str(), nullptr);
        const std::string real_target = std::string(resolved ? resolved : "") + "/pkg";
        free(resolved);
        const std::string archive = work + "/a.tgz";
        testsupport::write_tgz(archive, {{"./lib64", 'd', 0755, ""},
                                         {"./lib", 'l', 0777, linked + "/pkg/lib64"},
                                         {"./lib/a", 'f', 0644, "x"},
                                         {"./real", 'l', 0777, real_target + "/lib64"},
                                         {"./real/b", 'f', 0644, "x"}});
        return decompress(archive, linked + "/pkg", "", list);
    });
    ASSERT_EQ(got.rc, 0);
    EXPECT_EQ(read_file(work + "/data/opt/suite/pkg/lib64/a"), "x");
    EXPECT_EQ(read_file(work + "/data/opt/suite/pkg/lib64/b"), "x");
}
