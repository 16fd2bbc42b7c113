// Archive extraction: RPM payloads against rpm2cpio | cpio, TGZ archives against tar, prefix
// stripping, failures, and a hostile corpus that must leave everything outside the target alone.
// Extraction runs as an ordinary user (a child dropped to "nobody" when the tests run as root).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <cstdio>
#include <map>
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

// A node of a snapshot in short: "d" a directory, "f:<content>" a file, "l:<target>" a link.
std::string node_text(const testsupport::Tree& tree, const std::string& path)
{
    auto found = tree.find(path);
    if (found == tree.end())
        return "missing";
    const testsupport::TreeNode& node = found->second;
    return node.type == 'd' ? std::string("d") : std::string(1, node.type) + ":" + node.content;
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

// One entry of a "newc" cpio archive: header, name and data, each padded to four bytes.
std::string newc_entry(const std::string& name, unsigned mode, unsigned inode, unsigned links, const std::string& data)
{
    char header[111];
    std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", inode, mode, 0u,
                  0u, links, 1600000000u, unsigned(data.size()), 0u, 0u, 0u, 0u, unsigned(name.size() + 1), 0u);
    std::string entry = std::string(header, 110) + name + '\0';
    entry.resize((entry.size() + 3) & ~size_t(3), '\0');
    entry += data;
    entry.resize((entry.size() + 3) & ~size_t(3), '\0');
    return entry;
}

// One tar header block: `name` of `type` ('0' file, '1' hard link, 'x' pax attributes) with `size`
// bytes of data and the link target `link`; ustar layout, checksum filled in.
std::string tar_header(const std::string& name, char type, size_t size, const std::string& link = "")
{
    std::string block(512, '\0');
    name.copy(&block[0], 100);
    std::snprintf(&block[100], 8, "%07o", 0644u);
    std::snprintf(&block[108], 8, "%07o", 0u);
    std::snprintf(&block[116], 8, "%07o", 0u);
    std::snprintf(&block[124], 12, "%011o", unsigned(size));
    std::snprintf(&block[136], 12, "%011o", 1600000000u);
    block.replace(148, 8, 8, ' ');
    block[156] = type;
    link.copy(&block[157], 100);
    block.replace(257, 8, std::string("ustar\0" "00", 8));
    unsigned sum = 0;
    for (unsigned char c : block)
        sum += c;
    std::snprintf(&block[148], 8, "%06o", sum);
    return block;
}

// Data padded to whole 512-byte blocks.
std::string tar_data(std::string data)
{
    data.resize((data.size() + 511) & ~size_t(511), '\0');
    return data;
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
    // nothing of it stays, not even the target it made.
    ASSERT_TRUE(testsupport::write_tgz(tmp.file("clash.tgz"),
                                       {{"first", 'f', 0644, "1"}, {"dir/inner", 'f', 0644, "x"}, {"dir", 'f', 0644, "2"}}));
    list.clear();
    EXPECT_EQ(decompress(tmp.file("clash.tgz"), tmp.file("t4/sub"), "", list), -1);
    EXPECT_NE(access(tmp.file("t4").c_str(), F_OK), 0);
    EXPECT_EQ(list, "first\ndir/inner\ndir\n");
}

// A failing extraction leaves the target as it found it: the good entries before the failure go,
// what they replaced or moved out of the way comes back, the directories it made are removed.
// Without the failure the same entries replace the old tree and no temporary name stays.
TEST(ArchiveExtract, FailureLeavesTheTargetAsItWas)
{
    TempDir tmp;
    const std::string work = tmp.file("work");
    const std::string target = work + "/target";
    std::string noise;  // 1 MiB that gzip cannot shrink
    uint32_t x = 2463534242u;
    while (noise.size() < (1u << 20)) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        noise += char(x);
    }
    // Over the old tree: a file replaced, a link redirected, a file where a directory goes, an
    // empty directory where a file goes, a file changed in an old directory, a new directory.
    const std::vector<ArchiveEntry> good = {
        {"keep", 'f', 0644, "new"},  {"fresh", 'd', 0755, ""},    {"fresh/a", 'f', 0644, "a"},
        {"link", 'l', 0777, "fresh/a"}, {"d", 'd', 0755, ""},     {"d/new", 'f', 0644, "n"},
        {"empty", 'f', 0644, "x"},   {"dir/old", 'f', 0644, "changed"},
    };
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> tail;
        bool cut;        // the archive cut in the middle of its last entry
        long size_cap;   // the largest file the extraction may write (a full disk)
    };
    const Case cases[] = {
        {"a \"..\" entry", {{"../evil", 'f', 0644, "x"}}, false, 0},
        {"an archive cut short", {{"big", 'f', 0644, noise}}, true, 0},
        {"a write refused", {{"ro/x", 'f', 0644, "x"}}, false, 0},
        {"a full disk", {{"big", 'f', 0644, noise}}, false, 256 << 10},
        {"no failure", {}, false, 0},
    };
    testsupport::give_to_ordinary_user(work);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ArchiveEntry> entries = good;
        entries.insert(entries.end(), c.tail.begin(), c.tail.end());
        const std::string archive = work + "/undo.tgz";
        ASSERT_TRUE(testsupport::write_tgz(archive, entries));
        if (c.cut) {
            std::string bytes = read_file(archive);
            write_file(archive, bytes.substr(0, bytes.size() / 2));
        }
        const std::string report = work + "/report";
        const int rc = testsupport::as_ordinary_user([&] {
            run_shell("cd '" + work + "' && rm -rf target && mkdir -p target/dir target/empty target/ro && "
                      "cd target && printf old >keep && chmod 0600 keep && ln -s keep link && echo o >dir/old && "
                      "echo file >d && chmod 0555 ro");
            const testsupport::Tree before = snapshot(target, false);
            struct rlimit saved;
            getrlimit(RLIMIT_FSIZE, &saved);
            if (c.size_cap) {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit cap = saved;
                cap.rlim_cur = rlim_t(c.size_cap);
                setrlimit(RLIMIT_FSIZE, &cap);
            }
            std::string list;
            const int result = decompress(archive, target, "", list);
            setrlimit(RLIMIT_FSIZE, &saved);
            const testsupport::Tree after = snapshot(target, false);
            std::string text = result == 0 ? "ok\n" : "failed\n";
            if (result != 0)
                text += tree_diff(before, after);
            for (const auto& node : after)
                if (node.first.find(';') != std::string::npos)
                    text += "left: " + node.first + "\n";
            if (result == 0)
                text += read_file(target + "/keep") + " " + node_text(after, "link") + " " +
                        node_text(after, "d") + " " + node_text(after, "d/new") + " " + node_text(after, "empty") +
                        " " + read_file(target + "/dir/old");
            write_file(report, text);
            return 0;
        });
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(read_file(report), c.tail.empty() ? "ok\nnew l:fresh/a d f:n f:x changed" : "failed\n");
    }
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
// rules keep it safe. A refused archive's failure names the entry at fault, for the screen.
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
        std::string named = "";  // a refusal: the entry its failure names first
    };
    const std::vector<Case> cases = {
        {"dot-dot", {{"../outside/new", 'f', 0644, "x"}}, -1, "", "../outside/new"},
        {"dot-dot inside a path", {{"a/../../outside/secret", 'f', 0644, "x"}}, -1, "", "a/../../outside/secret"},
        {"absolute path lands inside", {{outside + "/secret", 'f', 0644, "x"}}, 0, outside.substr(1) + "/secret"},
        {"write through an absolute link", {{"esc", 'l', 0777, outside}, {"esc/secret", 'f', 0644, "x"}}, -1, "", "esc/secret"},
        {"write through a relative link", {{"esc", 'l', 0777, "../outside"}, {"esc/new", 'f', 0644, "x"}}, -1, "", "esc/new"},
        {"chain of links", {{"l2", 'l', 0777, ".."}, {"l1", 'l', 0777, "l2"}, {"l1/outside/secret", 'f', 0644, "x"}}, -1, "", "l1/outside/secret"},
        {"directory over a link", {{"esc", 'l', 0777, outside}, {"esc", 'd', 0755, ""}, {"esc/f", 'f', 0644, "x"}}, 0, "esc/f"},
        {"file over a link", {{"esc", 'l', 0777, outside + "/secret"}, {"esc", 'f', 0644, "x"}}, 0, "esc"},
        {"hard link to an outside file", {{"hl", 'h', 0644, outside + "/secret"}}, -1, "", "hl"},
        {"hard link with dot-dot", {{"hl", 'h', 0644, "../outside/secret"}}, -1, "", "hl"},
        {"hard link through a link", {{"esc", 'l', 0777, outside}, {"hl", 'h', 0644, "esc/secret"}}, -1, "", "hl"},
        {"link inside the target is followed", {{"real", 'd', 0755, ""}, {"sub", 'l', 0777, "real"}, {"sub/f", 'f', 0644, "x"}}, 0, "real/f"},
        {"absolute link inside the target is followed", {{"real", 'd', 0755, ""}, {"abs", 'l', 0777, target + "/real"}, {"abs/g", 'f', 0644, "x"}}, 0, "real/g"},
        // An ordinary user may make no device node.
        {"a device node", {{"dev/null", 'c', 0666, ""}}, -1, "", "dev/null"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = tmp.file("hostile" + std::to_string(n++) + ".tgz");
        ASSERT_TRUE(testsupport::write_tgz(archive, c.entries));
        Extracted got = extract_as_user(work, [&](std::string& list) {
            run_shell("rm -rf '" + target + "' '" + outside + "' && mkdir -p '" + outside + "/dir' && echo secret >'" +
                      outside + "/secret'");
            ArchiveUnpack unpack;
            int rc = unpack.extract(archive, target, "", list);
            write_file(work + "/failure", unpack.failure());
            if (rc == 0 && (rc = unpack.commit()) == 0)
                unpack.settle();
            return rc;
        });
        ASSERT_GE(got.rc, 0);
        EXPECT_EQ(got.rc == 0 ? 0 : -1, c.rc);
        if (!c.named.empty()) {
            EXPECT_EQ(read_file(work + "/failure").rfind(c.named + ": ", 0), 0u) << read_file(work + "/failure");
        }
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

// The data of a group of hard links comes with its last member, and goes only into a regular file:
// a pipe (or, for root, a device) the archive made first never takes it.
TEST(ArchiveExtract, HardLinkDataGoesOnlyIntoRegularFiles)
{
    TempDir tmp;
    const std::string work = tmp.file("work");
    const std::string archive = tmp.file("pipe.cpio");
    write_file(archive, newc_entry("pipe", S_IFIFO | 0644, 7, 2, "") + newc_entry("more", S_IFIFO | 0644, 7, 2, "data") +
                            newc_entry("TRAILER!!!", 0, 0, 1, ""));
    Extracted got = extract_as_user(work, [&](std::string& list) {
        alarm(30);  // a write into the pipe would wait for a reader for ever
        return decompress(archive, work + "/t", "", list);
    });
    EXPECT_EQ(got.rc, 1) << "the call fails, and returns";
    EXPECT_EQ(got.list, "pipe\nmore\n");
}

// A pax hard link that carries data, to a file already on disk that the archive does not hold:
// the file is never written in place. When a later entry fails, it is as it was (and so is its
// other name); when the archive is whole, the link and the target's name share a new file with the
// data, and the old file's other name keeps the old data.
TEST(ArchiveExtract, HardLinkDataNeverWritesAFileOnDiskInPlace)
{
    TempDir tmp;
    for (const bool bad_entry_after : {true, false}) {
        SCOPED_TRACE(bad_entry_after ? "a bad entry after the link" : "a whole archive");
        const std::string work = tmp.file(bad_entry_after ? "bad" : "whole");
        const std::string target = work + "/t";
        const std::string archive = work + ".tar";
        // The pax attributes make it a pax archive, where a hard link's data counts.
        std::string tar = tar_header("PaxHeaders/h", 'x', 10) + tar_data("10 size=8\n") +
                          tar_header("h", '1', 8, "victim") + tar_data("newdata\n");
        if (bad_entry_after)
            tar += tar_header("../bad", '0', 1) + tar_data("x");
        write_file(archive, tar + std::string(1024, '\0'));
        Extracted got = extract_as_user(work, [&](std::string& list) {
            run_shell("mkdir -p '" + target + "' && echo olddata > '" + target + "/victim' && ln '" + target +
                      "/victim' '" + target + "/other-name'");
            return decompress(archive, target, "", list);
        });
        EXPECT_EQ(got.rc, bad_entry_after ? 1 : 0);
        EXPECT_EQ(read_file(target + "/other-name"), "olddata\n") << "the old file is never written";
        if (bad_entry_after) {
            EXPECT_EQ(read_file(target + "/victim"), "olddata\n");
            EXPECT_NE(access((target + "/h").c_str(), F_OK), 0);
            const testsupport::Tree tree = snapshot(target, false);
            EXPECT_EQ(tree.size(), 3u) << tree_diff({}, tree);
        } else {
            EXPECT_EQ(read_file(target + "/victim"), "newdata\n");
            EXPECT_EQ(read_file(target + "/h"), "newdata\n");
            struct stat h;
            struct stat victim;
            ASSERT_EQ(stat((target + "/h").c_str(), &h), 0);
            ASSERT_EQ(stat((target + "/victim").c_str(), &victim), 0);
            EXPECT_EQ(h.st_ino, victim.st_ino) << "one file under both names";
        }
    }
}

// As root, a file capability is restored only where a set-id bit of the entry would stay: the
// archive names the running user as its owner, or the file's group as its group.
TEST(ArchiveExtract, FileCapabilitiesFollowTheSetIdRule)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "file capabilities are restored by root";
    TempDir tmp;
    // cap_net_raw, permitted and effective, in revision 2 of the kernel's format.
    const std::map<std::string, std::string> cap = {
        {"security.capability", std::string("\x01\x00\x00\x02\x00\x20\x00\x00", 8) + std::string(12, '\0')}};
    const std::string archive = tmp.file("caps.tgz");
    ASSERT_TRUE(testsupport::write_tgz(archive, {{"root", 'f', 0755, "x", 0, 0, cap},
                                                 {"user", 'f', 0755, "x", 4242, 4242, cap},
                                                 {"group", 'f', 0755, "x", 4242, 0, cap}}));
    std::string list;
    ASSERT_EQ(decompress(archive, tmp.file("t"), "", list), 0);
    auto capable = [&](const char* name) {
        return getxattr(tmp.file("t/" + std::string(name)).c_str(), "security.capability", nullptr, 0) > 0;
    };
    if (!capable("root"))
        GTEST_SKIP() << "this file system keeps no file capabilities";
    EXPECT_FALSE(capable("user")) << "another user's file gets no privilege";
    EXPECT_TRUE(capable("group")) << "its group is the file's: a set-group-id bit would stay";
}
