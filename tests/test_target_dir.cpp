// The target directory layer: removal and pruning stay below the directory, links are removed
// themselves, never what they point to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "target_dir.h"
#include "test_support.h"

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;

TEST(TargetDir, RemoveAndPruneStayInside)
{
    TempDir tmp;
    const std::string t = tmp.file("t");
    ASSERT_EQ(run_shell("cd '" + tmp.path() + "' && mkdir -p t/a/b/c t/keep out && echo s > out/secret && "
                        "echo f > t/a/b/c/f && echo k > t/keep/k && ln -s ../out t/esc && ln -s ../out/secret t/lnk && "
                        "ln -s a/b t/inner"),
              0);
    TargetDir dir;
    std::string why;
    ASSERT_EQ(dir.open(t, false, why), 0) << why;

    struct Case {
        const char* rel;
        int rc;
    };
    const Case cases[] = {
        {"../out/secret", -1},  // ".." refused
        {"esc/secret", -1},     // through a link leading outside
        {"lnk", 0},             // the link goes, its target stays
        {"missing/x", 1},
        {"keep", -1},           // a directory that is not empty stays
        {"", -1},               // never the directory itself
        {"inner/c/f", 0},       // a link inside the directory is followed
    };
    for (const Case& c : cases)
        EXPECT_EQ(dir.remove(c.rel, why), c.rc) << c.rel;
    EXPECT_EQ(read_file(tmp.file("out/secret")), "s\n");
    struct stat st;
    EXPECT_NE(lstat(tmp.file("t/lnk").c_str(), &st), 0);

    // Pruning removes the emptied directories upwards, never a link and never the directory itself.
    dir.prune("a/b/c/f");
    EXPECT_NE(lstat(tmp.file("t/a").c_str(), &st), 0);
    EXPECT_EQ(lstat(t.c_str(), &st), 0);
    dir.prune("esc/x/y");
    EXPECT_EQ(lstat(tmp.file("t/esc").c_str(), &st), 0);
    EXPECT_EQ(lstat(tmp.file("out").c_str(), &st), 0);
}

namespace {

// "DEV:INO" of the entry, never followed.
std::string inode_of(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "0:0";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

} // namespace

// The journal of a killed unpacking, undone by a later run: each case is the state a kill left
// (made by shell lines in the directory) and the journal lines written up to it; what stood there
// before comes back, what the unpacking made goes, and what it did not make stays.
TEST(TargetDir, UndoJournalPutsBackWhatStoodThere)
{
    struct Case {
        const char* what;
        const char* state;                  // shell lines run in the directory
        std::vector<std::string> journal;   // "@NAME" stands for the inode of NAME after `state`
        const char* expected;               // shell test that must hold afterwards
    };
    const Case cases[] = {
        {"a second name kept, the new file not yet moved",
         "echo old > f && ln f 'f;00000001' && echo new > 'f;00000002'",
         {"s f;00000002", "i @f;00000002 f\tf;00000002", "k f\tf;00000001"},
         "[ \"$(cat f)\" = old ] && [ \"$(ls | wc -l)\" = 1 ]"},
        {"a second name kept, the new file moved over the old",
         "echo old > 'f;00000001' && echo new > f",
         {"s f;00000002", "i @f f\tf;00000002", "k f\tf;00000001"},
         "[ \"$(cat f)\" = old ] && [ \"$(ls | wc -l)\" = 1 ]"},
        {"a file moved aside for a folder the unpacking made",
         "echo old > 'd;00000001' && mkdir d",
         {"a d\td;00000001", "d d"},
         "[ \"$(cat d)\" = old ] && [ \"$(ls | wc -l)\" = 1 ]"},
        {"a name found taken is not ours",
         "echo theirs > 'g;00000003' && echo ours > 'g;00000004'",
         {"s g;00000003", "x g;00000003", "s g;00000004"},
         "[ \"$(cat 'g;00000003')\" = theirs ] && [ \"$(ls | wc -l)\" = 1 ]"},
        {"a link exchanged with the old one",
         "ln -s old 'l;00000005' && ln -s new l",
         {"s l;00000005", "i @l l\tl;00000005"},
         "[ \"$(readlink l)\" = old ] && [ \"$(ls | wc -l)\" = 1 ]"},
        {"a folder mode changed",
         "mkdir -m 0700 m",
         {"m 755 m"},
         "[ \"$(stat -c %a m)\" = 755 ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string t = tmp.file("t");
        ASSERT_EQ(run_shell("mkdir '" + t + "' && cd '" + t + "' && " + c.state), 0);
        std::vector<std::string> lines;
        for (std::string line : c.journal) {
            const size_t at = line.find('@');
            if (at != std::string::npos) {
                const size_t end = line.find(' ', at);
                line.replace(at, end - at, inode_of(t + "/" + line.substr(at + 1, end - at - 1)));
            }
            lines.push_back(line);
        }
        TargetDir dir;
        std::string why;
        ASSERT_EQ(dir.open(t, false, why), 0) << why;
        std::vector<std::string> problems;
        dir.undo_journal(lines, problems);
        EXPECT_TRUE(problems.empty()) << problems.front();
        EXPECT_EQ(run_shell("cd '" + t + "' && " + c.expected), 0) << run_shell("ls -la '" + t + "' >&2");
    }
}
