/*
 * Runs the file-system helpers against real files, directories and links: listing, copying,
 * reading, existence checks, partition lookup, free space and temporary entries. The fixture gives
 * a test one directory for its data and another for its log, so listing the data directory never
 * shows the log file. A typical test builds its files with put(), calls the helper, then checks
 * both the result and the text the call left in the log. The log grows throughout a test, so
 * checks about a single call compare it with a copy taken just before. The path-text helpers at
 * the end need neither directory and run without the fixture.
 */
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "process.h"
#include "strutil.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

using testsupport::read_file;
using testsupport::TempDir;
using Names = std::vector<std::string>;

namespace {

class FsInfo : public ::testing::Test {
protected:
    // Both directories are members, so they exist before SetUp runs and are destroyed only after
    // TearDown. Logging is therefore switched off while its directory is still there.
    void SetUp() override { log_init(logdir.file("t.log").c_str(), nullptr); }
    void TearDown() override { log_disable(); }
    std::string log_text() const { return read_file(logdir.file("t.log")); }
    std::string p(const std::string& name) const { return dir.file(name); }
    // Parent directories are made first, so put("d/sub/x", "") alone is enough to create d and
    // d/sub.
    void put(const std::string& name, const std::string& text) const
    {
        std::filesystem::create_directories(std::filesystem::path(p(name)).parent_path());
        testsupport::write_file(p(name), text);
    }
    // Directory order is unspecified, so listings are compared sorted. The argument is a copy,
    // which leaves the caller's list as it was.
    static Names sorted(Names v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }

    TempDir dir;
    TempDir logdir;
};

// The count includes the descriptor that the listing of /proc/self/fd itself holds open. Only the
// difference between two calls means anything, since that extra one is in both.
std::size_t open_descriptors()
{
    auto first = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(first, std::filesystem::directory_iterator()));
}

TEST_F(FsInfo, DirContents)
{
    put("d/Alpha.txt", "");
    put("d/beta.TXT", "");
    put("d/sub/x", "");
    // The link's target does not exist, yet its name must be listed: entries are reported without
    // being resolved.
    ASSERT_EQ(::symlink("nowhere", p("d/link.txt").c_str()), 0);
    EXPECT_EQ(sorted(dir_contents(p("d"), "")), (Names{"Alpha.txt", "beta.TXT", "link.txt", "sub"}));
    // Extra slashes at the end are harmless, and the filter is a case-sensitive substring: ".txt"
    // keeps "Alpha.txt" and "link.txt" but drops "beta.TXT".
    EXPECT_EQ(sorted(dir_contents(p("d") + "//", ".txt")), (Names{"Alpha.txt", "link.txt"}));
    EXPECT_EQ(dir_contents(p("d"), "alpha"), Names{});
    // A regular file and a missing path both give an empty list, the same answer as an empty
    // directory.
    EXPECT_EQ(dir_contents(p("d/Alpha.txt"), ""), Names{});
    EXPECT_EQ(dir_contents(p("missing"), ""), Names{});
    // x is a regular file, so the system itself would reject "x/..". Getting the content of d/sub
    // shows that ".." is resolved in the path's text before the directory is opened.
    EXPECT_EQ(dir_contents(p("d/sub/x") + "/..", ""), Names{"x"});
}

TEST_F(FsInfo, DirContentsRecursively)
{
    put("t/ae", "");
    put("t/keep/be", "");
    put("t/keep/deeper/ce", "");
    put("t/skip/de", "");
    std::filesystem::create_directories(p("t/empty"));
    // The entry already present must survive, because results are appended to the caller's list.
    // The directory "empty" adds nothing, since only non-directories are reported.
    Names out{"already"};
    dir_contents_recursively(p("t"), out, "", "");
    EXPECT_EQ(sorted(out), (Names{"/ae", "/keep/be", "/keep/deeper/ce", "/skip/de", "already"}));

    // The filter applies at every level: "skip" doesn't hold "e", so "de" inside it is not seen.
    out.clear();
    dir_contents_recursively(p("t"), out, "pre", "e");
    EXPECT_EQ(sorted(out), (Names{"pre/ae", "pre/keep/be", "pre/keep/deeper/ce"}));
}

TEST_F(FsInfo, DirContentsRecursivelyEndsOnALinkLoop)
{
    put("t/sub/f", "");
    // "up" points back to t, which is still being listed when the walk meets it. Such a link is
    // neither entered nor reported; following it would give /sub/up/sub/up and so on without end.
    ASSERT_EQ(::symlink(p("t").c_str(), p("t/sub/up").c_str()), 0);
    ASSERT_EQ(::symlink("sub", p("t/side").c_str()), 0);
    Names out;
    dir_contents_recursively(p("t"), out, "", "");
    // "side" leads to a directory not being listed at that moment, so it is listed through it.
    EXPECT_EQ(sorted(out), (Names{"/side/f", "/sub/f"}));
}

TEST_F(FsInfo, CopyDirFilesByList)
{
    put("s/a", "1");
    put("s/sub/b", "2");
    put("d/a", "old");
    // The existing d/a is overwritten, and d/sub is created on the way because the list names a
    // file below it.
    EXPECT_EQ(copy_dir_files_by_list(p("s"), p("d"), {"a", "sub/b"}), 0);
    EXPECT_EQ(read_file(p("d/a")), "1");
    EXPECT_EQ(read_file(p("d/sub/b")), "2");
    EXPECT_EQ(copy_dir_files_by_list(p("s"), p("d"), {}), 0);
    // The list is worked through in order and the first failure ends it: "missing" fails, so "a"
    // is never copied although it exists in the source.
    EXPECT_EQ(copy_dir_files_by_list(p("s"), p("e"), {"missing", "a"}), -1);
    EXPECT_FALSE(file_exists(p("e/a")));
}

TEST_F(FsInfo, ReadContentOfTextFile)
{
    struct Case {
        const char* text;
        Names lines;
    };
    // A newline ends a line rather than separating two, so "a\nb\n" and "a\nb" both give two lines
    // and "\n" gives one empty line. Carriage returns stay part of the line.
    const Case cases[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\r\nb\r\n", {"a\r", "b\r"}},
        {"\n", {""}},
    };
    for (const Case& c : cases) {
        put("f", c.text);
        EXPECT_EQ(readContentOfTextFile(p("f")), c.lines) << c.text;
    }
    // A missing file returns the same empty list as an empty file; only the warning in the log
    // tells them apart.
    EXPECT_EQ(readContentOfTextFile(p("missing")), Names{});
    EXPECT_NE(log_text().find("WARN : readContentOfTextFile: cannot read content of file " + p("missing")),
              std::string::npos);
}

TEST_F(FsInfo, ReadBeginOfTextFile)
{
    put("f", "abcdef");
    // The caller owns the returned array and must release it with delete[], which
    // unique_ptr<char[]> does.
    std::unique_ptr<char[]> all(readBeginOfTextFile(p("f"), 6));
    EXPECT_EQ(std::string(all.get(), 6), "abcdef");
    std::unique_ptr<char[]> some(readBeginOfTextFile(p("f"), 2));
    EXPECT_EQ(std::string(some.get(), 2), "ab");

    // Asking for 7 bytes of a 6-byte file gives an empty string, not the 6 bytes that exist.
    // Failures return an allocated empty string rather than null, so the result can be read
    // without a null check.
    std::unique_ptr<char[]> too_many(readBeginOfTextFile(p("f"), 7));
    EXPECT_STREQ(too_many.get(), "");
    EXPECT_NE(log_text().find("readBeginOfTextFile: cannot read first [7] bytes from [" + p("f") +
                              "], file size is [6]"),
              std::string::npos);

    std::unique_ptr<char[]> missing(readBeginOfTextFile(p("missing"), 1));
    EXPECT_STREQ(missing.get(), "");
    EXPECT_NE(log_text().find("readBeginOfTextFile: cannot read file [" + p("missing") + "]"), std::string::npos);
    EXPECT_NE(log_text().find("file size is [-1]"), std::string::npos);
    std::unique_ptr<char[]> negative(readBeginOfTextFile(p("f"), -1));
    EXPECT_STREQ(negative.get(), "");
}

TEST_F(FsInfo, GetFile)
{
    put("empty", "");
    // Starts at a value the call cannot produce for an empty file, so the 0 checked below must
    // have been written by get_file.
    long long size = 99;
    char* buf = get_file(p("empty"), 0, &size);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(size, 0);
    // This buffer is released with free(), unlike the arrays from readBeginOfTextFile.
    std::free(buf);

    // The zero byte in the middle means the length has to come from size. The terminator at
    // buf[size] is extra and not counted.
    std::string data("a\0b\nc", 5);
    put("bin", data);
    buf = get_file(p("bin"), 0, &size);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(size)), data);
    EXPECT_EQ(buf[size], '\0');
    std::free(buf);

    // Files whose size reads 0 still come whole.
    buf = get_file("/proc/self/status", 1, &size);
    ASSERT_NE(buf, nullptr);
    EXPECT_GT(size, 0);
    std::free(buf);

    // With 1 as second argument, a missing file and a directory return null and leave the log
    // untouched; with 0 the reason is logged. An empty path is logged even with 1.
    std::string before = log_text();
    EXPECT_EQ(get_file(p("missing"), 1, nullptr), nullptr);
    EXPECT_EQ(get_file(dir.path(), 1, nullptr), nullptr);
    EXPECT_EQ(log_text(), before);
    EXPECT_EQ(get_file(p("missing"), 0, nullptr), nullptr);
    EXPECT_NE(log_text().find("Can't read file \"" + p("missing") + "\": No such file or directory\n"),
              std::string::npos);
    EXPECT_EQ(get_file("", 1, nullptr), nullptr);
    EXPECT_NE(log_text().find("get_file: path is empty"), std::string::npos);
}

TEST_F(FsInfo, FileExists)
{
    put("f", "");
    // The link itself exists but its target does not. The check follows links, so the answer is 0,
    // and passing true logs the reason.
    ASSERT_EQ(::symlink(p("gone").c_str(), p("dangling").c_str()), 0);
    EXPECT_EQ(file_exists(p("f")), 1);
    EXPECT_EQ(file_exists(dir.path()), 1);
    EXPECT_EQ(file_exists(p("dangling"), true), 0);
    EXPECT_NE(log_text().find("file_exists: \"" + p("dangling") + "\": No such file or directory"), std::string::npos);
    std::string before = log_text();
    EXPECT_EQ(file_exists(p("missing")), 0);
    EXPECT_EQ(log_text(), before);
}

TEST_F(FsInfo, PartitionOfAPath)
{
    std::string mount = getFilePartition(dir.path());
    ASSERT_FALSE(mount.empty());
    EXPECT_EQ(dir.path().rfind(mount, 0), 0u) << "the mount point is an ancestor: " << mount;
    // None of these names exist, so the answer comes from the nearest existing ancestor, here the
    // test directory.
    EXPECT_EQ(getFilePartition(p("missing/deeper/file")), mount);
    EXPECT_EQ(getFilePartition("/"), "/");

    // A name the shell would otherwise interpret: only df runs.
    std::string odd = p("it's $(touch pwned) `touch pwned2` -x;dir");
    std::filesystem::create_directories(odd);
    EXPECT_EQ(getFilePartition(odd + "/file"), mount);
    EXPECT_FALSE(file_exists(p("pwned")));
    // A relative touch would create its file in the working directory of the test, so that place
    // is checked as well as the data directory.
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FALSE(file_exists("pwned2"));
    EXPECT_NE(log_text().find("getFilePartition: partition for file '" + odd + "/file' is '" + mount + "'"),
              std::string::npos);
}

TEST_F(FsInfo, PartitionIsWhatTheLoggedCommandPrints)
{
    // The answer is what the logged pipeline prints, run through the shell, for every kind of
    // place: a folder, missing names below it, the root, other file systems, a name with blanks
    // and one beginning with "-".
    std::filesystem::create_directories(p("with blanks  and\ttab"));
    std::filesystem::create_directories(p("-n"));
    for (const std::string& place : {dir.path(), p("missing/deeper"), std::string("/"), std::string("/proc/self"),
                                     std::string("/dev/shm"), p("with blanks  and\ttab"), p("-n")}) {
        // The log already holds the commands of earlier places; cutting off this prefix leaves
        // only what the current call wrote.
        const std::string before = log_text();
        const std::string answer = getFilePartition(place);
        const std::string logged = log_text().substr(before.size());
        const std::string marker = "getFilePartition: command is '";
        const size_t at = logged.find(marker);
        ASSERT_NE(at, std::string::npos) << place;
        const size_t begin = at + marker.size();
        // The command may contain quotes of its own, so its end is the quote followed by a
        // newline, not the first quote found.
        const std::string command = logged.substr(begin, logged.find("'\n", begin) - begin);
        EXPECT_EQ(answer, trimSpaces(get_command_output(command))) << place;
    }
}

TEST_F(FsInfo, PartitionFreeSpace)
{
    long long free_mb = getPartitionFreeSpace(p("missing/below"));
    EXPECT_GT(free_mb, 0);
    EXPECT_NE(log_text().find("getPartitionFreeSpace: getting information about free space in '" + dir.path() + "'"),
              std::string::npos);
    EXPECT_NE(log_text().find("getPartitionFreeSpace: result is '" + std::to_string(free_mb) + "' MB"),
              std::string::npos);
}

TEST_F(FsInfo, RelativePathWithAMissingFirstComponentEndsItsWalk)
{
    const std::string rel = "no_such_component_9f3a/x/y";
    // If this name existed in the working directory, the walk would end there and the test would
    // prove nothing.
    ASSERT_FALSE(file_exists("no_such_component_9f3a"));
    // Going up from a relative path never reaches "/", so the walk has to stop at the first
    // component. It then reports 0 MB free and an empty partition instead of looping.
    EXPECT_EQ(getPartitionFreeSpace(rel), 0);
    EXPECT_NE(log_text().find("free space in 'no_such_component_9f3a/' directory"), std::string::npos);
    EXPECT_EQ(getFilePartition(rel), "");
}

TEST_F(FsInfo, TempEntries)
{
    // The mask is fixed so that the mode of the created parents is predictable: 0777 without 022
    // is 0755. It applies to the whole process, hence the restore at the end.
    mode_t old_umask = ::umask(022);
    std::size_t fds = open_descriptors();
    std::set<std::string> made;
    std::string a_file, a_folder;
    for (int i = 0; i < 5; ++i) {
        std::string file = temp_fs_entry(p("new/parents/f_XXXXXX"), false);
        // Only the six X characters are replaced, so the length must not change.
        ASSERT_EQ(file.size(), p("new/parents/f_XXXXXX").size());
        EXPECT_NE(file.substr(file.size() - 6), "XXXXXX");
        EXPECT_TRUE(is_file(file));
        EXPECT_EQ(read_file(file), "");
        EXPECT_TRUE(made.insert(file).second);
        a_file = file;
        std::string folder = temp_fs_entry(p("d_XXXXXX"), true);
        EXPECT_TRUE(is_dir(folder));
        EXPECT_TRUE(dir_contents(folder, "").empty());
        EXPECT_TRUE(made.insert(folder).second);
        a_folder = folder;
    }
    // Five files and five folders were made, so a descriptor left open for any of them would show
    // up here.
    EXPECT_EQ(open_descriptors(), fds);
    struct stat st;
    ASSERT_EQ(::stat(p("new/parents").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(a_file.c_str(), &st), 0);
    // Temporary files are private to their owner whatever the mask allows, and so are folders,
    // with 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(a_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::umask(old_umask);
}

TEST_F(FsInfo, TempEntryFailures)
{
    // The name must end in six X characters: this one has none and the next has five. The third,
    // 4106 characters long, exceeds what Linux accepts as a path, and the last has a regular file
    // as its parent.
    EXPECT_EQ(temp_fs_entry(p("no_suffix"), false), "");
    EXPECT_EQ(temp_fs_entry(p("XXXXX"), true), "");
    EXPECT_EQ(temp_fs_entry(p(std::string(4100, 'a') + "XXXXXX"), true), "");
    put("file", "");
    EXPECT_EQ(temp_fs_entry(p("file/XXXXXX"), true), "");
    EXPECT_EQ(dir_contents(dir.path(), ""), Names{"file"}) << "nothing left behind";
    EXPECT_NE(log_text().find("ERROR : temp_fs_entry:"), std::string::npos);
}

TEST(PathTextTests, CutExtensionAndRelative)
{
    struct Case {
        const char* in;
        const char* cut;
        int relative;
    };
    // The cut is made at the last dot anywhere in the text, even inside a directory name:
    // "x.d/file" becomes "x", while "/a/b.tar.gz" loses only ".gz". Only a leading "/" makes a
    // path absolute, so "~/x", "C:/x" and the empty string count as relative.
    const Case cases[] = {
        {"", "", 1},           {"/", "/", 0},          {"/a/b.tar.gz", "/a/b.tar", 0}, {"x.d/file", "x", 1},
        {"~/x", "~/x", 1},     {"\\a", "\\a", 1},      {"C:/x", "C:/x", 1},            {"noext", "noext", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cutExtension(c.in), c.cut) << c.in;
        EXPECT_EQ(path_is_relative(c.in), c.relative) << c.in;
    }
}

} // namespace
