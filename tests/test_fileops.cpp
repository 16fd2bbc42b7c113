/*
 * Exercises the file helpers from fileops.h on real files: path text, permission strings,
 * creating, probing, writing, copying, moving and removing. Nearly all tests share one fixture,
 * which hands out an empty scratch folder, pins the umask and sends the log to a file that the
 * test can search afterwards. A typical test builds a small tree, calls a helper, then checks
 * three things: the return code, what is on disk and, where it matters, the logged message. Many
 * trees hold a symlink or a hostile name where a plain entry would be expected, with a "victim" or
 * "outside" file whose content shows whether the helper followed it. Flush order is checked
 * through observer hooks that are global to fileops, so a test that sets one has to clear it
 * again.
 */
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::as_ordinary_user;

namespace {

// Each test gets a scratch folder and its own log file, read back where a message matters.
class FileOps : public ::testing::Test {
protected:
    // The umask belongs to the whole process, so the old one is kept for TearDown. With 022 in
    // force the expected modes can be written as constants: a file made with 0666 ends as 0644, a
    // folder made with 0775 as 0755.
    void SetUp() override
    {
        log_init(logdir.file("t.log").c_str(), nullptr);
        old_umask = ::umask(022);
    }
    void TearDown() override
    {
        ::umask(old_umask);
        log_disable();
    }
    // Reads the whole log afresh on each call. Messages pile up during a test, so a search can
    // also match a line logged by an earlier step of the same test.
    std::string log_text() const { return read_file(logdir.file("t.log")); }
    std::string p(const std::string& name) const { return dir.file(name); }
    // Makes missing parent folders first, so a test can name a deep path such as "tree/a/b/file"
    // without preparing it.
    void put(const std::string& name, const std::string& text, int mode = 0644) const
    {
        std::filesystem::create_directories(std::filesystem::path(p(name)).parent_path());
        testsupport::write_file(p(name), text, mode);
    }
    // Uses lstat, so a link reports its own mode and not its target's. The mask keeps the
    // permission, setuid, setgid and sticky bits and drops the file type. A missing entry gives 0,
    // which fails a comparison with any real mode expected here.
    static mode_t mode_of(const std::string& file)
    {
        struct stat st;
        return ::lstat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static std::string link_target(const std::string& link)
    {
        char buf[4096];
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
    }

    // The log lives in a folder of its own, so it does not turn up among the entries a test
    // creates and lists.
    TempDir dir;
    TempDir logdir;
    mode_t old_umask = 0;
};

TEST(PathText, DirnameBasenameExtension)
{
    struct Case {
        const char* in;
        const char* dirname;
        const char* basename;
        const char* extension;
    };
    // The table fixes some uneven results that callers may see: "/usr/lib" gives "/usr" but the
    // relative "usr/lib" gives "usr/" with its slash. A backslash separates as well. The extension
    // is whatever follows the last dot of the whole path, so "/x.log/file" yields "log/file".
    const Case cases[] = {
        {"/usr", "/", "usr", ""},
        {"/usr/lib", "/usr", "lib", ""},
        {"usr/lib", "usr/", "lib", ""},
        {"usr/", "usr/", "", ""},
        {"/", "/", "", ""},
        {"name", "", "name", ""},
        {"a\\b\\c.txt", "a\\b", "c.txt", "txt"},
        {"/x.log/file", "/x.log", "file", "log/file"},
        {"/a/b.tar.gz", "/a", "b.tar.gz", "gz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_dirname(c.in), c.dirname) << c.in;
        EXPECT_EQ(get_basename(c.in), c.basename) << c.in;
        EXPECT_EQ(getExtension(c.in), c.extension) << c.in;
    }
    // Each space gets its own backslash; the double space becomes two escaped ones and is not
    // folded into one.
    EXPECT_EQ(escape_path("a b  c"), "a\\ b\\ \\ c");
}

TEST_F(FileOps, PathLengthLimits)
{
    auto component = [](std::size_t n) { return std::string(n, 'c'); };
    // 16 components of 255 bytes plus separators fill exactly 4096 bytes.
    std::string exact;
    // Each round adds a slash and 255 bytes, so 16 rounds give 16 * 256 = 4096, the longest length
    // accepted.
    for (int i = 0; i < 16; ++i)
        exact += "/" + component(255);
    ASSERT_EQ(exact.size(), 4096u);
    EXPECT_EQ(is_valid_path_length(exact), 1);
    // The extra byte makes the path 4097 long and also stretches its last component to 256. The
    // message searched for next is the one about the whole path.
    EXPECT_EQ(is_valid_path_length(exact + "x"), 0);
    EXPECT_NE(log_text().find("is_valid_path_length: file path too long"), std::string::npos);

    // Here the total is far below the limit; the 256-byte component alone, second from the end,
    // causes the refusal.
    EXPECT_EQ(is_valid_path_length("/a/" + component(256) + "/b"), 0);
    EXPECT_NE(log_text().find("is_valid_path_length: file name too long [" + component(256) + "]"), std::string::npos);

    // A long component higher up than the last 16 is not examined; a trailing separator ends
    // the walk at once.
    std::string deep = "/" + component(256);
    // Sixteen short components push the long one to seventeenth place from the end, just out of
    // reach of the walk.
    for (int i = 0; i < 16; ++i)
        deep += "/d";
    EXPECT_EQ(is_valid_path_length(deep), 1);
    EXPECT_EQ(is_valid_path_length("/" + component(256) + "/"), 1);
}

TEST_F(FileOps, OctalPermissionText)
{
    struct Case {
        const char* in;
        int value;
    };
    // The text is read as octal: "755" is 7*64 + 5*8 + 5 = 493. Trailing line ends and blanks are
    // accepted, and so are many leading zeros. One bad digit spoils the whole string, so "19"
    // gives 0 and not 1, and a value too large for the result gives 0 too.
    const Case cases[] = {
        {"755", 493}, {"0644", 420}, {"750\n", 488}, {"644 \r\n", 420}, {"7", 7},
        {"7a5", 0},   {"8", 0},      {"19", 0},      {"", 0},           {"00000000000000000000755", 493},
        {"77777777777777777777777", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(oct_string2dec(c.in), c.value) << c.in;
    // A null pointer is allowed and gives 0. Since 0 is also the answer for bad text, the result
    // alone does not tell a caller what was wrong; the log line does.
    EXPECT_EQ(oct_string2dec(nullptr), 0);
    EXPECT_NE(log_text().find("Incorrect permissions string: 7a5"), std::string::npos);
}

TEST_F(FileOps, FolderCreate)
{
    EXPECT_EQ(folder_create(p("a/b/c"), 0755), 0);
    EXPECT_TRUE(is_dir(p("a/b/c")));
    EXPECT_EQ(folder_create(p("a/b/c"), 0755), 0);  // already there
    put("file", "x");
    EXPECT_EQ(folder_create(p("file"), 0755), 0);  // an entry of that name exists
    // A plain file passes as "already there" when it is the last component, but it can't serve as
    // a parent.
    EXPECT_EQ(folder_create(p("file/sub"), 0755), -1);

    EXPECT_EQ(folder_create_protected("/"), -1);
    EXPECT_EQ(folder_create_protected("a"), -1);
    EXPECT_NE(log_text().find("folder_create_protected: provided name a is too short"), std::string::npos);
    EXPECT_EQ(folder_create_protected(p("xy/")), 0);
    EXPECT_EQ(mode_of(p("xy")), 0755u);

    // The engine's own folders: each one made has exactly its mode, and its name is flushed in its
    // parent, outermost first, before a record can go in; what stood there is not flushed again.
    std::vector<std::string> flushed;
    // The lambda holds a reference to the local vector, so the observer has to be cleared before
    // that vector goes out of scope. Steps other than folder flushes are ignored.
    fileops_set_flush_observer([&flushed](flush_step step, const std::string& name) {
        if (step == flush_step::dir)
            flushed.push_back(name);
    });
    // Under 077 a plain mkdir with 0755 would leave 0700. Finding 0755 below proves that the mode
    // is set without regard to the umask.
    const mode_t old_mask = umask(077);
    EXPECT_EQ(folder_create_exact(p("a/own/records/"), 0755), 0);
    umask(old_mask);
    fileops_set_flush_observer(nullptr);
    // "a" exists from the first lines of the test, so only "own" and "records" are made. Their
    // parents "a" and "a/own" are flushed in that order; the folder holding "a" is not.
    EXPECT_EQ(flushed, (std::vector<std::string>{p("a"), p("a/own")}));
    EXPECT_EQ(mode_of(p("a/own")), 0755u);
    EXPECT_EQ(mode_of(p("a/own/records")), 0755u);

    // What it made goes again, deepest first, each where it was made: a folder on the way that
    // another user swapped for a link (in a folder everyone may write, not sticky) leads nowhere.
    std::vector<std::string> made;
    // The third argument collects the folders this call made, here m, m/x and m/x/y, and
    // remove_made_dirs empties the list again. That lets the same vector be used for the next
    // round.
    ASSERT_EQ(folder_create(p("m/x/y"), 0755, made), 0);
    remove_made_dirs(made);
    EXPECT_FALSE(is_dir(p("m")));
    EXPECT_TRUE(made.empty());
    if (geteuid() != 0)
        return;  // a link of another user's is made by root
    ASSERT_EQ(folder_create(p("w"), 0777), 0);
    // folder_create goes through the umask, which would leave 0755, so the write permission for
    // everyone has to be set separately.
    ASSERT_EQ(chmod(p("w").c_str(), 0777), 0);
    ASSERT_EQ(folder_create(p("w/x/y"), 0755, made), 0);
    ASSERT_EQ(folder_create(p("elsewhere/y"), 0755), 0);
    // After the swap the recorded path w/x/y leads through the link to elsewhere/y, an empty
    // folder that a plain rmdir by path would delete. The folder really made now sits at w/old/y
    // and stays as well.
    ASSERT_EQ(rename(p("w/x").c_str(), p("w/old").c_str()), 0);
    ASSERT_EQ(symlink(p("elsewhere").c_str(), p("w/x").c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and give away the
    // "elsewhere" folder.
    ASSERT_EQ(lchown(p("w/x").c_str(), 4242, 4242), 0);
    remove_made_dirs(made);
    EXPECT_TRUE(is_dir(p("elsewhere/y"))) << "root's folder where the link leads stays";
    EXPECT_TRUE(is_dir(p("w/old/y")));
}

TEST_F(FileOps, EntryTests)
{
    put("f", "12345");
    ASSERT_EQ(::symlink(p("f").c_str(), p("lf").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path().c_str(), p("ld").c_str()), 0);
    ASSERT_EQ(::symlink(p("missing").c_str(), p("dangling").c_str()), 0);
    struct Case {
        const char* name;
        int dir, file, link;
    };
    // is_dir and is_file follow links while is_link looks at the entry itself. So "lf" is both
    // file and link, "ld" both folder and link, and a dangling link is nothing but a link.
    const Case cases[] = {
        {"f", 0, 1, 0}, {"lf", 0, 1, 1}, {"ld", 1, 0, 1}, {"dangling", 0, 0, 1}, {"missing", 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_dir(p(c.name)), c.dir) << c.name;
        EXPECT_EQ(is_file(p(c.name)), c.file) << c.name;
        EXPECT_EQ(is_link(p(c.name)), c.link) << c.name;
    }
    EXPECT_TRUE(is_dir(dir.path()));
    // The size is that of the target's five bytes, not of the link. An error gives -1, which keeps
    // it apart from an empty file.
    EXPECT_EQ(file_size(p("lf")), 5);
    EXPECT_EQ(file_size(p("missing")), -1);
    EXPECT_EQ(file_size(""), -1);
}

TEST_F(FileOps, IsWritableLeavesTheFileAlone)
{
    put("f", "content");
    EXPECT_EQ(is_writable(p("f")), 1);
    EXPECT_EQ(read_file(p("f")), "content");
    EXPECT_EQ(is_writable(p("missing")), 0);
    EXPECT_EQ(is_writable(dir.path()), 1);
    // The scratch folder is opened to others by the chmod that follows. Without search permission
    // there, an ordinary user could reach none of the entries and the answers would say nothing
    // about their own modes.
    ASSERT_EQ(folder_create(p("ro"), 0555), 0);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(p("ro").c_str(), 0555);
    put("ro_file", "x", 0444);
    put("rw_file", "x", 0666);
    // Root passes write checks whatever the mode bits say, so these three questions are asked as
    // an ordinary user.
    EXPECT_EQ(as_ordinary_user([&] { return is_writable(p("ro")); }), 0);
    EXPECT_EQ(as_ordinary_user([&] { return is_writable(p("ro_file")); }), 0);
    EXPECT_EQ(as_ordinary_user([&] { return is_writable(p("rw_file")); }), 1);
}

TEST_F(FileOps, IsExecutableProbe)
{
    // A directory name the shell would otherwise interpret.
    std::string odd = p("it's a $(touch pwned) `x` dir");
    ASSERT_EQ(folder_create(odd, 0755), 0);
    EXPECT_EQ(is_executable(odd, "probe"), 1);
    EXPECT_TRUE(dir_contents(odd, "").empty()) << "the probe script must be removed";
    // A command run by a shell would create "pwned" in the current directory of the process, which
    // need not be the scratch folder, so both places are checked.
    EXPECT_FALSE(file_exists(p("pwned")));
    EXPECT_FALSE(file_exists("pwned"));

    EXPECT_EQ(is_executable(p("missing"), "probe"), 0);
    // An empty probe name is accepted, but a name that would climb out of the folder is refused.
    // The listing of the parent shows that no probe was left there.
    EXPECT_EQ(is_executable(odd, ""), 1);
    EXPECT_EQ(is_executable(odd, "../probe"), 0);
    EXPECT_TRUE(dir_contents(dir.path(), "probe").empty());
    put("plain", "x");
    ::chmod(p("plain").c_str(), 0755);
    EXPECT_EQ(is_executable(p("plain"), "probe"), 1);  // not a directory: only the permission test
}

TEST_F(FileOps, IsExecutableIgnoresAPlantedProbe)
{
    // Someone plants "probe" as a link to a file of theirs and a script that fails: neither is
    // written through nor run.
    put("victim", "keep me");
    ASSERT_EQ(folder_create(p("tmp"), 0777), 0);
    ASSERT_EQ(::symlink(p("victim").c_str(), p("tmp/probe").c_str()), 0);
    put("tmp/probe2", "#!/bin/sh\nexit 1\n", 0777);
    // Both calls answer 1 although "probe2" would exit with 1 if it were run, so the result comes
    // from a file of the helper's own. The checks below show that the planted entries are neither
    // changed nor removed.
    EXPECT_EQ(is_executable(p("tmp"), "probe"), 1);
    EXPECT_EQ(is_executable(p("tmp"), "probe2"), 1);
    EXPECT_EQ(read_file(p("victim")), "keep me");
    EXPECT_EQ(link_target(p("tmp/probe")), p("victim"));
    EXPECT_EQ(read_file(p("tmp/probe2")), "#!/bin/sh\nexit 1\n");
}

TEST_F(FileOps, IsExecutableWithoutSearchPermission)
{
    // Mode 0666 on a folder grants reading and writing but no search, so an ordinary user can't
    // create or reach an entry inside it.
    ASSERT_EQ(folder_create(p("closed"), 0755), 0);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(p("closed").c_str(), 0666);
    EXPECT_EQ(as_ordinary_user([&] { return is_executable(p("closed"), "probe"); }), 0);
    EXPECT_TRUE(dir_contents(p("closed"), "").empty());
}

TEST_F(FileOps, WriteFile)
{
    // The third argument is a byte count, where 0 stands for the whole text. Counts below zero or
    // beyond the text's length are refused before the file is opened for truncation: "h" is still
    // there after both failures.
    EXPECT_EQ(write_file(p("a"), "hello", 0), 0);
    EXPECT_EQ(read_file(p("a")), "hello");
    EXPECT_EQ(write_file(p("a"), "hi", 1), 0);  // truncates, writes the first byte
    EXPECT_EQ(read_file(p("a")), "h");
    EXPECT_EQ(mode_of(p("a")), 0644u);  // 0666 through the umask
    EXPECT_EQ(write_file(p("a"), "hi", 3), -1);
    EXPECT_EQ(write_file(p("a"), "hi", -1), -1);
    EXPECT_EQ(read_file(p("a")), "h");
    EXPECT_EQ(write_file(p("missing/a"), "x", 0), -1);
    EXPECT_NE(log_text().find("Can't write file \"" + p("missing/a") + "\": No such file or directory\n"),
              std::string::npos);
}

TEST_F(FileOps, WriteFileRefusesAPlantedLink)
{
    put("victim", "keep me");
    ASSERT_EQ(::symlink(p("victim").c_str(), p("settings").c_str()), 0);
    EXPECT_EQ(write_file(p("settings"), "evil", 0), -1);
    EXPECT_EQ(read_file(p("victim")), "keep me");
    // Opening a dangling link with plain creation would make the file it names, so the absence of
    // "new" matters as much as the error code.
    ASSERT_EQ(::symlink(p("new").c_str(), p("dangling").c_str()), 0);
    EXPECT_EQ(write_file(p("dangling"), "evil", 0), -1);
    EXPECT_FALSE(file_exists(p("new")));
}

// The keep-the-old-mode path is covered through IniDb; here the given mode, a planted link and a
// failure that must leave the target and no temporary file behind.
TEST_F(FileOps, FileReplace)
{
    put("victim", "keep me");
    ASSERT_EQ(::symlink(p("victim").c_str(), p("secret").c_str()), 0);
    // Unlike write_file, which refuses a link, this call succeeds: the new file takes over the
    // name, the link is gone and its target is untouched.
    EXPECT_TRUE(file_replace(p("secret"), "new", 0600));
    EXPECT_EQ(read_file(p("victim")), "keep me");
    EXPECT_FALSE(is_link(p("secret")));
    EXPECT_EQ(read_file(p("secret")), "new");
    EXPECT_EQ(mode_of(p("secret")), 0600u);

    put("d/old", "old");
    ASSERT_EQ(::mkdir(p("d/dir").c_str(), 0755), 0);
    EXPECT_FALSE(file_replace(p("d/dir"), "x", 0600));  // rename over a directory fails
    // "old" and "dir" are the two entries expected; a temporary file left behind by the failed
    // rename would make it three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p("d")), {}), 2);
    EXPECT_FALSE(file_replace(p("missing/a"), "x"));
    EXPECT_NE(log_text().find("file_replace: can't create a temporary file beside " + p("missing/a")),
              std::string::npos);
}

// A step's flushes gathered: where its folders share a file system whose journal commits in order,
// the flushes made meanwhile wait (nothing is flushed, the files' data only written back) and one
// journal commit ("file ") ends the batch, or a sync of that file system stands for it; a flush on
// another file system commits the batch's changes first. Folders on two file systems, or on one
// without such a commit, gather nothing: each flush is made at once.
TEST_F(FileOps, AStepsFlushesGatherIntoOneWhereItsFileSystemCommitsInOrder)
{
    // One scenario: "journal" is the answer forced on the question whether the file system commits
    // in order, "folders" is what the batch is opened with, and "seen" lists the flushes expected,
    // in order.
    struct Case {
        const char* what;
        bool journal;
        std::vector<std::string> folders;
        std::function<void()> step;
        std::vector<std::string> seen;
    };
    // A failed ASSERT inside the lambda returns from the lambda only; the scenario itself goes on.
    const auto replace = [this] { ASSERT_TRUE(file_replace(p("a/record"), "x\n", 0644)); };
    // /proc is a file system of its own, so a folder there is sure to differ from the scratch
    // folder's.
    const std::string proc = "/proc/self";
    // In the first scenario two replacements would need a file and a folder flush each, four in
    // all, but a single "file " with an empty name is seen. One of its folders does not exist yet,
    // and that does not prevent gathering. The last two scenarios show the flushes of a
    // replacement made at once: the data first, then the folder.
    const Case cases[] = {
        {"one file system, commits in order", true, {p("a"), p("b/not-yet")},
         [&] { replace(); replace(); }, {"file "}},
        {"the file system synced meanwhile", true, {p("a")},
         [&] {
             replace();
             unique_fd a(::open(p("a").c_str(), O_RDONLY | O_DIRECTORY));
             flush_fs(a.get(), "a");
         },
         {"fs a"}},
        {"a flush on another file system", true, {p("a")},
         [&] {
             // The pending changes are committed before the other file system is flushed, and
             // nothing is left for the end of the batch, so no second "file " follows.
             replace();
             unique_fd other(::open(proc.c_str(), O_RDONLY | O_DIRECTORY));
             flush_dir(other.get(), "other");
         },
         {"file ", "dir other"}},
        {"two file systems", true, {p("a"), proc},
         [&] { replace(); }, {"file " + p("a/record."), "dir " + p("a")}},
        {"no commit in order", false, {p("a")},
         [&] { replace(); }, {"file " + p("a/record."), "dir " + p("a")}},
    };
    ASSERT_EQ(::mkdir(p("a").c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool journal = c.journal;
        // Forcing the answer makes the result independent of the file system the tests happen to
        // run on.
        fileops_set_journal_answer([journal](int) { return journal; });
        std::vector<std::string> seen;
        fileops_set_flush_observer([&seen](flush_step step, const std::string& name) {
            if (step != flush_step::rename && step != flush_step::unlink)
                seen.push_back(std::string(step == flush_step::file ? "file " : step == flush_step::dir ? "dir " : "fs ") +
                               name);
        });
        {
            // The batch ends with this inner block, and its closing commit is made there. The
            // hooks must stay set until then, or the last event would be missed.
            const flush_batch batch(c.folders);
            c.step();
        }
        fileops_set_flush_observer(nullptr);
        fileops_set_journal_answer(nullptr);
        // A temporary file's name ends in six random characters.
        for (std::string& event : seen)
            if (event.size() > 7 && event.compare(0, 5, "file ") == 0 && event[event.size() - 7] == '.')
                event.erase(event.size() - 6);
        // A name such as "record.Ab12Cd" has been cut to "record." by now, while the bare "file "
        // of a journal commit is too short for the trim and stays whole.
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(read_file(p("a/record")), "x\n");
    }
}

TEST_F(FileOps, FileCopySizesModesAndParents)
{
    // The sizes lie on both sides of 4096 and include an empty file and a multiple with a short
    // rest, where a loop copying in blocks is most likely to go wrong.
    for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 3u * 4096u + 5u}) {
        std::string data(size, '\0');
        // The pattern starts with a zero byte and runs through values above 127, so content
        // treated as text would not survive.
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>(i * 7);
        // 0751 has no bit that the umask 022 clears, so the copy has to carry exactly the same
        // mode.
        put("src", data, 0751);
        std::string to = p("deep/er/dst" + std::to_string(size));
        ASSERT_EQ(file_copy(p("src"), to, false, false), 0) << size;
        EXPECT_EQ(read_file(to), data) << size;
        EXPECT_EQ(mode_of(to), 0751u) << size;
    }
    EXPECT_EQ(mode_of(p("deep/er")), 0755u);  // 0775 through the umask
    // Only the first round, with size 0, finds the parent missing, which is why the message names
    // dst0.
    EXPECT_NE(log_text().find("file_copy: parent directory for " + p("deep/er/dst0") + " doesn't exist. Create it."),
              std::string::npos);
    EXPECT_EQ(file_copy(p("missing"), p("x"), false, false), -1);
    EXPECT_FALSE(file_exists(p("x")));
}

TEST_F(FileOps, FileCopySkipOverwriteAndSelf)
{
    put("src", "new");
    put("dst", "old");
    // A skipped copy counts as success, so 0 does not mean that the destination now equals the
    // source.
    EXPECT_EQ(file_copy(p("src"), p("dst"), true, false), 0);
    EXPECT_EQ(read_file(p("dst")), "old");
    EXPECT_EQ(file_copy(p("src"), p("dst"), false, false), 0);
    EXPECT_EQ(read_file(p("dst")), "new");

    // The same file under the same text, another text, or a hard link is never truncated.
    EXPECT_EQ(file_copy(p("src"), p("src"), false, false), 0);
    EXPECT_EQ(file_copy(p("src"), dir.path() + "/./src", false, false), 0);
    // A hard link has a path with nothing in common with the source's, so comparing names can't
    // detect it; the two have to be recognised as one file. Opening the destination with
    // truncation would empty the source before it was read.
    ASSERT_EQ(::link(p("src").c_str(), p("hard").c_str()), 0);
    EXPECT_EQ(file_copy(p("src"), p("hard"), false, false), 0);
    EXPECT_EQ(read_file(p("src")), "new");
}

TEST_F(FileOps, FileCopyRefusesAPlantedLinkAtTheDestination)
{
    put("src", "payload");
    put("victim", "keep me");
    ASSERT_EQ(::symlink(p("victim").c_str(), p("dst").c_str()), 0);
    EXPECT_EQ(file_copy(p("src"), p("dst"), false, false), -1);
    EXPECT_EQ(read_file(p("victim")), "keep me");
    EXPECT_NE(log_text().find("file_copy: can't open file " + p("dst") + " for writing"), std::string::npos);
}

TEST_F(FileOps, FileCopyOfLinks)
{
    // The target does not exist and contains a space: the link is copied as text, without being
    // resolved.
    ASSERT_EQ(::symlink("../some target", p("lnk").c_str()), 0);
    EXPECT_EQ(file_copy(p("lnk"), p("copy"), false, false), 0);
    EXPECT_EQ(link_target(p("copy")), "../some target");
    // Onto an existing entry, and into a missing directory (links get no parent created).
    EXPECT_EQ(file_copy(p("lnk"), p("copy"), false, false), -1);
    EXPECT_NE(log_text().find("link_create: symlink " + p("copy") + "->../some target failed 0"), std::string::npos);
    EXPECT_EQ(file_copy(p("lnk"), p("nodir/copy"), false, false), -1);
    EXPECT_NE(log_text().find("link_create: directory " + p("nodir") + " doesn't exist"), std::string::npos);
    // The last argument, 1, makes link_create build the missing parent, which file_copy does not
    // ask for when it copies a link.
    EXPECT_EQ(link_create(p("nodir/copy"), "t", 1), 0);
    EXPECT_EQ(link_target(p("nodir/copy")), "t");
    EXPECT_EQ(link_copy(p("missing"), p("x")), -1);
}

TEST_F(FileOps, FileMove)
{
    put("src", "data", 0600);
    // The missing folder "sub" is created on the way, and the mode 0600 moves with the file.
    EXPECT_EQ(file_move(p("src"), p("sub/dst")), 0);
    EXPECT_FALSE(file_exists(p("src")));
    EXPECT_EQ(read_file(p("sub/dst")), "data");
    EXPECT_EQ(mode_of(p("sub/dst")), 0600u);
    EXPECT_EQ(file_move(p("src"), p("other")), -1);
}

TEST_F(FileOps, DirCopyBannedExtensionAndCollectedPaths)
{
    put("s/a.log", "1");
    put("s/b.log.1", "2");
    put("s/c.LOG", "3");
    ASSERT_EQ(folder_create(p("s/d.log"), 0755), 0);
    put("s/d.log/plain", "4");
    ASSERT_EQ(folder_create(p("s/empty"), 0755), 0);
    std::vector<std::string> copied;
    // The ban compares the text after the last dot, with case: "a.log" is skipped, "b.log.1" and
    // "c.LOG" are copied. It applies to files only, so "d.log" is entered. An empty folder leaves
    // no trace in the destination.
    EXPECT_EQ(dir_copy(p("s"), p("d"), false, "log", &copied), 0);
    // Directory entries come in no fixed order, so the collected paths are sorted before they are
    // compared.
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{p("d/b.log.1"), p("d/c.LOG"), p("d/d.log/plain")}));
    EXPECT_FALSE(file_exists(p("d/a.log")));
    EXPECT_FALSE(file_exists(p("d/empty")));
    EXPECT_NE(log_text().find("file_copy: skip, extention is banned: " + p("s/a.log")), std::string::npos);

    // skip_existing keeps what is there; dir_copy_except_extension overwrites.
    put("s/c.LOG", "changed");
    bool skip = true;
    // With an empty ban "a.log" is copied now as well, while the "3" already in place wins over
    // the changed source.
    EXPECT_EQ(dir_copy(p("s"), p("d"), skip, "", nullptr), 0);
    EXPECT_EQ(read_file(p("d/c.LOG")), "3");
    EXPECT_EQ(dir_copy_except_extension(p("s"), p("d"), "", nullptr), 0);
    EXPECT_EQ(read_file(p("d/c.LOG")), "changed");
    EXPECT_EQ(read_file(p("d/a.log")), "1");
}

TEST_F(FileOps, DirCopyStopsAtTheFirstFailure)
{
    // The link's destination already exists, so its copy fails; a single-entry source keeps the
    // walk order out of the picture.
    ASSERT_EQ(folder_create(p("s/sub"), 0755), 0);
    ASSERT_EQ(::symlink("t", p("s/sub/lnk").c_str()), 0);
    put("d/sub/lnk", "there");
    std::vector<std::string> copied;
    EXPECT_EQ(dir_copy(p("s"), p("d"), false, "", &copied), -1);
    // A path is collected after its copy succeeded; the entry that failed is not in the list.
    EXPECT_TRUE(copied.empty());
    // A link into a directory that doesn't exist yet fails too: a link's parent isn't created.
    EXPECT_EQ(dir_copy(p("s"), p("fresh"), false, "", &copied), -1);
}

TEST_F(FileOps, DirCopyDoesNotDescendIntoAPlantedLink)
{
    put("s/conf/x.ini", "payload");
    ASSERT_EQ(folder_create(p("elsewhere"), 0755), 0);
    ASSERT_EQ(folder_create(p("d"), 0755), 0);
    // Copying s/conf/x.ini by path would go through this link and drop the file in "elsewhere".
    ASSERT_EQ(::symlink(p("elsewhere").c_str(), p("d/conf").c_str()), 0);
    EXPECT_EQ(dir_copy(p("s"), p("d"), false, "", nullptr), -1);
    EXPECT_TRUE(dir_contents(p("elsewhere"), "").empty());
}

TEST_F(FileOps, ShellDirCopyTakesNamesLiterally)
{
    std::string src = p("it's \"a\" $(touch pwned) dir");
    put("it's \"a\" $(touch pwned) dir/visible", "v");
    put("it's \"a\" $(touch pwned) dir/.hidden", "h");
    put("it's \"a\" $(touch pwned) dir/sub/deep", "d", 0700);
    std::string dst = p("dest $HOME 'x'");
    ASSERT_EQ(folder_create(dst, 0755), 0);
    EXPECT_EQ(dir_copy(src, dst), 0);
    EXPECT_EQ(read_file(dst + "/visible"), "v");
    EXPECT_EQ(read_file(dst + "/sub/deep"), "d");
    EXPECT_EQ(mode_of(dst + "/sub/deep"), 0700u);
    EXPECT_FALSE(file_exists(dst + "/.hidden"));
    EXPECT_FALSE(file_exists(p("pwned")));
    EXPECT_FALSE(file_exists("pwned"));
    // A source given with its "/*" already, and a failing copy.
    ASSERT_EQ(folder_create(p("second"), 0755), 0);
    EXPECT_EQ(dir_copy(src + "/*", p("second")), 0);
    EXPECT_EQ(read_file(p("second/visible")), "v");
    EXPECT_NE(dir_copy(p("missing"), dst), 0);
}

TEST_F(FileOps, BulkDirCopyKeepsTimesAndNeverWritesThroughALink)
{
    put("s/conf.ini", "new");
    put("s/sub/deep", "d", 0750);
    ASSERT_EQ(::symlink("conf.ini", p("s/alias").c_str()), 0);
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p("s/sub/deep").c_str(), past, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, p("s/sub").c_str(), past, 0), 0);
    put("outside/secret", "keep");
    ASSERT_EQ(folder_create(p("d"), 0755), 0);
    // This link sits where conf.ini will be copied. Writing through it would overwrite the file
    // outside; the checks below expect it to be replaced by a regular file instead.
    ASSERT_EQ(::symlink(p("outside/secret").c_str(), p("d/conf.ini").c_str()), 0);

    EXPECT_EQ(dir_copy(p("s"), p("d")), 0);
    EXPECT_EQ(read_file(p("outside/secret")), "keep");
    EXPECT_FALSE(is_link(p("d/conf.ini")));
    EXPECT_EQ(read_file(p("d/conf.ini")), "new");
    EXPECT_EQ(link_target(p("d/alias")), "conf.ini");
    EXPECT_EQ(mode_of(p("d/sub/deep")), 0750u);
    // Creating "deep" in the copied folder updates that folder's own time, so the old time of
    // "sub" can survive only if it is set after the contents are in place.
    for (const char* name : {"d/sub/deep", "d/sub"}) {
        struct stat st;
        ASSERT_EQ(::stat(p(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << name;
    }

    // A link where a folder belongs is not entered; the other entries are copied still.
    ASSERT_EQ(folder_create(p("d2"), 0755), 0);
    ASSERT_EQ(::symlink(p("outside").c_str(), p("d2/sub").c_str()), 0);
    // The error is reported, yet conf.ini arrives. That differs from the form with more arguments,
    // which stops at its first failure.
    EXPECT_NE(dir_copy(p("s"), p("d2")), 0);
    EXPECT_FALSE(file_exists(p("outside/deep")));
    EXPECT_EQ(read_file(p("d2/conf.ini")), "new");
}

TEST_F(FileOps, RemoveFile)
{
    EXPECT_EQ(remove_file("", 1), -1);
    // The second argument turns a missing file into success; an empty path stays an error even
    // then.
    EXPECT_EQ(remove_file(p("missing"), 1), 0);
    EXPECT_EQ(remove_file(p("missing"), 0), -1);
    EXPECT_NE(log_text().find("remove_file: can't delete file \"" + p("missing") + "\": No such file or directory\n"),
              std::string::npos);
    put("target", "keep");
    ASSERT_EQ(::symlink(p("target").c_str(), p("lnk").c_str()), 0);
    EXPECT_EQ(remove_file(p("lnk"), 0), 0);
    EXPECT_FALSE(is_link(p("lnk")));
    EXPECT_EQ(read_file(p("target")), "keep");
}

TEST_F(FileOps, RemoveDirNeverLeavesTheTree)
{
    put("outside/precious", "keep");
    put("tree/a/b/file", "x");
    put("tree/.hidden", "x");
    ASSERT_EQ(::symlink(p("outside").c_str(), p("tree/a/to_outside").c_str()), 0);
    ASSERT_EQ(::symlink(p("outside/precious").c_str(), p("tree/to_file").c_str()), 0);
    ASSERT_EQ(::symlink(p("nowhere").c_str(), p("tree/dangling").c_str()), 0);
    // Links inside the tree are removed as entries, including the dangling one, and hidden files
    // go too.
    EXPECT_EQ(remove_dir(p("tree")), 0);
    EXPECT_FALSE(file_exists(p("tree")));
    EXPECT_EQ(read_file(p("outside/precious")), "keep");

    // The top itself a link, with or without a trailing slash: nothing behind it is touched.
    ASSERT_EQ(::symlink(p("outside").c_str(), p("top").c_str()), 0);
    EXPECT_EQ(remove_dir(p("top")), -1);
    // With a trailing slash the system resolves the link to its folder, so this form needs its own
    // check: a test of the path as given would see a directory.
    EXPECT_EQ(remove_dir(p("top") + "/"), -1);
    EXPECT_EQ(read_file(p("outside/precious")), "keep");

    EXPECT_EQ(remove_dir(p("missing")), -1);
    EXPECT_NE(log_text().find("remove_file: can't delete directory \"" + p("missing") + "\""), std::string::npos);
}

TEST_F(FileOps, RemoveDirIfEmpty)
{
    // Three answers are possible: 1 when there is nothing of that name, 0 when the folder was
    // removed and -1 when it was left.
    EXPECT_EQ(remove_dir_if_empty(p("missing"), 0), 1);

    ASSERT_EQ(folder_create(p("real"), 0755), 0);
    ASSERT_EQ(::symlink(p("real").c_str(), p("lnk").c_str()), 0);
    EXPECT_EQ(remove_dir_if_empty(p("lnk"), 0), -1);
    EXPECT_EQ(remove_dir_if_empty(p("lnk") + "/", 1), -1);
    EXPECT_TRUE(is_link(p("lnk")));
    EXPECT_TRUE(is_dir(p("real")));
    EXPECT_NE(log_text().find("remove_dir_if_empty: " + p("lnk") + ": this is a symlink"), std::string::npos);

    put("full/f", "x");
    EXPECT_EQ(remove_dir_if_empty(p("full"), 0), -1);
    EXPECT_EQ(remove_dir_if_empty(p("full"), 1), -1);
    EXPECT_EQ(read_file(p("full/f")), "x");

    ASSERT_EQ(folder_create(p("t/a/b"), 0755), 0);
    ASSERT_EQ(folder_create(p("t/c"), 0755), 0);
    EXPECT_EQ(remove_dir_if_empty(p("t"), 0), -1);
    // Without recursion the empty subfolders count as content. With it they are removed first,
    // which leaves "t" empty.
    EXPECT_EQ(remove_dir_if_empty(p("t"), 1), 0);
    EXPECT_FALSE(file_exists(p("t")));

    // Recursion leaves a link to a directory outside the tree and what it points to.
    ASSERT_EQ(folder_create(p("u/v"), 0755), 0);
    ASSERT_EQ(folder_create(p("outside/empty"), 0755), 0);
    ASSERT_EQ(::symlink(p("outside").c_str(), p("u/out").c_str()), 0);
    // A failure does not undo what was done: "u" stays because of the link in it, but its empty
    // subfolder "v" is already gone.
    EXPECT_EQ(remove_dir_if_empty(p("u"), 1), -1);
    EXPECT_FALSE(file_exists(p("u/v")));
    EXPECT_TRUE(is_dir(p("outside/empty")));
}

TEST_F(FileOps, RemoveEmptyDirTree)
{
    ASSERT_EQ(folder_create(p("root/a/b/c"), 0755), 0);
    put("root/keep", "x");
    // The second path is where the climb stops, and it is kept itself. Starting there removes
    // nothing, and in the next call "root/a" stays although it has become empty.
    remove_empty_dir_tree(p("root/a/b/c"), p("root/a/b/c"));
    EXPECT_TRUE(is_dir(p("root/a/b/c")));
    remove_empty_dir_tree(p("root/a/b/c"), p("root/a"));
    EXPECT_FALSE(file_exists(p("root/a/b")));
    EXPECT_TRUE(is_dir(p("root/a")));
    // Without a stop it climbs until a directory can't be removed.
    ASSERT_EQ(folder_create(p("root/x/y"), 0755), 0);
    // "root/x/y" and "root/x" are removed, then "root" holds other entries and ends the climb.
    remove_empty_dir_tree(p("root/x/y"), "");
    EXPECT_FALSE(file_exists(p("root/x")));
    EXPECT_TRUE(is_dir(p("root")));
    remove_empty_dir_tree(p("root/keep"), p("root"));
    EXPECT_NE(log_text().find("remove_empty_dir_tree: not a dir"), std::string::npos);
}

TEST_F(FileOps, RemoveFsEntry)
{
    put("f", "x");
    ASSERT_EQ(folder_create(p("empty"), 0755), 0);
    put("full/f", "x");
    ASSERT_EQ(::symlink(p("full").c_str(), p("lnk").c_str()), 0);
    // One entry of each kind: a file, an empty folder, a full folder, a link to a folder and a
    // missing name. The full folder has to stay, also when it is reached through the link, of
    // which only the link itself goes.
    for (const char* name : {"f", "empty", "full", "lnk", "missing"})
        remove_fs_entry(p(name));
    EXPECT_FALSE(file_exists(p("f")));
    EXPECT_FALSE(file_exists(p("empty")));
    EXPECT_FALSE(is_link(p("lnk")));
    EXPECT_EQ(read_file(p("full/f")), "x");
}

} // namespace
