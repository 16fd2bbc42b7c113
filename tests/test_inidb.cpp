/*
 * Checks a small key and value store kept in a text file with one entry per line and a separator
 * chosen by the caller. The constructor loads what the file holds, setValue and purgeKey change
 * only the entries in memory, and nothing reaches the disk until save() writes them all in key
 * order. The tests follow that cycle and compare the file byte for byte. They also cover the cases
 * where loading or saving must be refused and the existing file must stay as it was.
 */
#include "inidb.h"

#include "fsinfo.h"
#include "log.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

class IniDbTest : public ::testing::Test {
protected:
    void SetUp() override { log_init(dir.file("install.log").c_str(), nullptr); }
    void TearDown() override { log_disable(); }
    bool logged(const std::string& text) const {
        return read_file(dir.file("install.log")).find(text) != std::string::npos;
    }
    // Holds the log as well as the databases. The failed-save test counts on this: it expects
    // exactly two names here, install.log and db.ini, and ls -A would also show a hidden temporary
    // file.
    TempDir dir;
};

TEST_F(IniDbTest, LoadsLinesAndSavesInKeyOrder)
{
    write_file(dir.file("db.ini"),
               "a:1\nb:2\na:3\nx:y:z\nno separator\n\n#a:b\nk:v\r\n:empty\nlast:line");
    IniDb db(dir.path(), "db.ini", ":");
    // Eleven lines give 8 entries: the line without a separator and the blank one are skipped,
    // while both "a" lines are kept.
    EXPECT_EQ(db.entries().size(), 8u);
    struct Case { const char* key; const char* value; };
    // Lines split at the first separator, so "x:y:z" has the value "y:z". A repeated key answers
    // with its first entry, "#" starts no comment, a carriage return stays in the value, keys are
    // case-sensitive, and a missing key reads as empty.
    for (const Case c : {Case{"a", "1"}, Case{"b", "2"}, Case{"x", "y:z"}, Case{"#a", "b"},
                         Case{"k", "v\r"}, Case{"", "empty"}, Case{"last", "line"},
                         Case{"missing", ""}, Case{"A", ""}})
        EXPECT_EQ(db.value(c.key), c.value) << c.key;

    // Removes both "a" entries, not just the first. An absent key also counts as success, but an
    // empty key is refused, so the ":empty" entry survives into the saved file.
    EXPECT_TRUE(db.purgeKey("a"));
    EXPECT_TRUE(db.purgeKey("never there"));
    EXPECT_FALSE(db.purgeKey(""));
    EXPECT_EQ(db.value("a"), "");
    ASSERT_TRUE(db.save());
    // Keys are in byte order, with the empty key first and "#a" before the letters. The last line
    // gains the newline it lacked.
    EXPECT_EQ(read_file(dir.file("db.ini")), ":empty\n#a:b\nb:2\nk:v\r\nlast:line\nx:y:z\n");

    IniDb again(dir.path(), "db.ini", ":");
    EXPECT_EQ(again.entries(), db.entries());
}

TEST_F(IniDbTest, SetValueAddsReplacesAndKeepsOrderOfEqualKeys)
{
    IniDb db(dir.path(), "db.ini", "=");
    EXPECT_TRUE(db.setValue("p", "1", true));   // new key with replace: added
    EXPECT_TRUE(db.setValue("p", "2", false));  // second entry after the first
    EXPECT_TRUE(db.setValue("p", "3", false));
    EXPECT_TRUE(db.setValue("a", "x=y", false));
    EXPECT_EQ(db.value("p"), "1");
    EXPECT_TRUE(db.setValue("p", "one", true));  // replaces the first only
    ASSERT_TRUE(db.save());
    // A value may contain the separator because loading splits at the first one: "a=x=y" reads
    // back as "a" with "x=y".
    EXPECT_EQ(read_file(dir.file("db.ini")), "a=x=y\np=one\np=2\np=3\n");

    // Values that would split into other entries on the next load are refused.
    EXPECT_FALSE(db.setValue("q", "1\ninjected=yes", false));
    EXPECT_FALSE(db.setValue("q\nr", "1", false));
    // Written out, this would be "q=r=1" and load again as key "q" with value "r=1".
    EXPECT_FALSE(db.setValue("q=r", "1", false));
    EXPECT_EQ(db.entries().size(), 4u);
}

TEST_F(IniDbTest, MissingFileAndDirectory)
{
    const std::string sub = dir.file("a/b");
    IniDb db(sub, "db.ini", ":");
    EXPECT_FALSE(db.exists());
    EXPECT_FALSE(file_exists(dir.file("a")));  // the constructor creates nothing
    EXPECT_TRUE(db.entries().empty());
    EXPECT_FALSE(db.load());
    EXPECT_TRUE(logged("IniDb::load(): cannot open file for reading: " + sub + "/db.ini"));

    db.setValue("k", "v", true);
    // save() creates both missing directory levels, a and a/b, before writing.
    ASSERT_TRUE(db.save());
    EXPECT_TRUE(db.exists());
    EXPECT_EQ(read_file(sub + "/db.ini"), "k:v\n");

    EXPECT_TRUE(db.purge());
    EXPECT_TRUE(logged("IniDb::purge(): removing filename: " + sub + "/db.ini"));
    EXPECT_FALSE(db.exists());
    EXPECT_EQ(db.value("k"), "v");  // the entries stay
    // The first purge deleted the file, so there is nothing left to remove and the second one
    // fails.
    EXPECT_FALSE(db.purge());
}

TEST_F(IniDbTest, FailedSaveReportsAndLeavesNoTemporary)
{
    // The file's name is taken by a directory: nothing can be renamed over it.
    ASSERT_EQ(mkdir(dir.file("db.ini").c_str(), 0755), 0);
    IniDb db(dir.path(), "db.ini", ":");
    db.setValue("k", "v", true);
    EXPECT_FALSE(db.save());
    EXPECT_TRUE(logged("IniDb::save(): " + dir.file("db.ini") + " is refused, not written"));
    // No temporary file is left behind.
    EXPECT_EQ(testsupport::run_shell("test $(ls -A '" + dir.path() + "' | wc -l) -eq 2"), 0);

    // A directory that cannot be created.
    write_file(dir.file("plain"), "x");
    // "plain" is a regular file, so no directory can be made below it and save() has to fail.
    IniDb blocked(dir.file("plain/sub"), "db.ini", ":");
    blocked.setValue("k", "v", true);
    EXPECT_FALSE(blocked.save());
}

// A file the engine refuses to read back (a link at its name, one that others can write) loads no
// entry and is never written over, through the link or in its place: what it holds stays.
TEST_F(IniDbTest, SaveNeverWritesOverARefusedFile)
{
    write_file(dir.file("victim"), "other:kept\n");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("db.ini").c_str()), 0);
    write_file(dir.file("open.ini"), "other:kept\n", 0666);
    // The mask may have removed write bits when the file was created, so the mode is set again
    // explicitly.
    ASSERT_EQ(chmod(dir.file("open.ini").c_str(), 0666), 0);
    for (const char* name : {"db.ini", "open.ini"}) {
        SCOPED_TRACE(name);
        IniDb db(dir.path(), name, ":");
        EXPECT_EQ(db.value("other"), "");
        db.setValue("k", "v", true);
        EXPECT_FALSE(db.save());
        EXPECT_EQ(read_file(dir.file(name)), "other:kept\n");
    }
    struct stat st;
    // lstat looks at the link itself; stat would follow it and describe the victim file.
    ASSERT_EQ(lstat(dir.file("db.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays where it was";
}

TEST_F(IniDbTest, SaveKeepsTheModeOfTheFileItReplaces)
{
    write_file(dir.file("private.db"), "a:1\n", 0600);
    IniDb db(dir.path(), "private.db", ":");
    db.setValue("b", "2", false);
    ASSERT_TRUE(db.save());
    struct stat st;
    ASSERT_EQ(stat(dir.file("private.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(dir.file("private.db")), "a:1\nb:2\n");

    // A new file has no earlier mode to keep, so the mask decides: 0666 without 027 is 0640. The
    // mask is put back before the assertion, so a failed save cannot leave it changed for later
    // tests.
    const mode_t old_mask = umask(027);
    IniDb fresh(dir.path(), "fresh.db", ":");
    fresh.setValue("k", "v", true);
    const bool saved = fresh.save();
    umask(old_mask);
    ASSERT_TRUE(saved);
    ASSERT_EQ(stat(dir.file("fresh.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(IniDbTest, LongerSeparatorIsMatchedWhole)
{
    write_file(dir.file("db"), "a::b:c\nd:e\n");
    IniDb db(dir.path(), "db", "::");
    // A single ":" is ordinary text here: "a::b:c" splits only at "::", and "d:e" has no separator
    // and is skipped.
    EXPECT_EQ(db.value("a"), "b:c");
    EXPECT_EQ(db.entries().size(), 1u);
}

}  // namespace
