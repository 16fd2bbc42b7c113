// The target directory layer: removal and pruning stay below the directory, links are removed
// themselves, never what they point to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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
