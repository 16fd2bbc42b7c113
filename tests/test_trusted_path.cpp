// The link rule: a walk follows a link only when root or the engine's user made it in a folder
// nobody else can write (or a sticky one), makes the folders that are missing, and gives the path
// it reached without links; and the check that nobody else can change a folder or the way to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "trusted_path.h"

using testsupport::run_shell;
using testsupport::TempDir;

TEST(TrustedPath, LinksAreFollowedOnlyWhereNobodyElseCanHavePutThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "links and folders of another user are made by root";
    TempDir tmp;
    struct Case {
        const char* what;
        uid_t link_owner;
        uid_t folder_owner;
        mode_t folder_mode;
        bool followed;
    };
    const std::vector<Case> cases = {
        {"an own link in an own folder", 0, 0, 0755, true},
        {"an own link in a sticky folder everyone may write", 0, 0, 01777, true},
        {"another user's link", 4242, 0, 0755, false},
        {"an own link in another user's folder", 0, 4242, 0755, false},
        {"an own link in a folder everyone may write", 0, 0, 0777, false},
        {"an own link in a sticky folder of another user", 0, 4242, 01777, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = tmp.file("c" + std::to_string(n++));
        ASSERT_EQ(run_shell("mkdir -p '" + base + "/holder' '" + base + "/there'"), 0);
        const std::string link = base + "/holder/link";
        ASSERT_EQ(symlink((base + "/there").c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        ASSERT_EQ(chown((base + "/holder").c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_EQ(chmod((base + "/holder").c_str(), c.folder_mode), 0);

        std::string real;
        std::string why;
        std::vector<std::string> made;
        unique_fd dir;
        const trusted_path_result rc = trusted_path_open(link + "/new/deeper", real, why, &dir, &made, 0750);
        if (c.followed) {
            ASSERT_EQ(rc, TRUSTED_PATH_OK) << why;
            EXPECT_EQ(real, base + "/there/new/deeper") << "the path reached, without the link";
            EXPECT_EQ(made, (std::vector<std::string>{base + "/there/new", base + "/there/new/deeper"}));
            struct stat st;
            ASSERT_EQ(fstat(dir.get(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0750u) << "whatever the umask";
        } else {
            EXPECT_EQ(rc, TRUSTED_PATH_REFUSED);
            EXPECT_EQ(why.find(link + " is a symbolic link"), 0u) << why;
            EXPECT_TRUE(made.empty());
            EXPECT_NE(access((base + "/there/new").c_str(), F_OK), 0) << "nothing made where it leads";
        }
    }
}

TEST(TrustedPath, PrivateFoldersAndTheWayToThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "folders of another user are made by root";
    TempDir tmp;
    struct Case {
        const char* what;
        const char* shell;  // run in the case's folder, which holds "d"
        const char* refused;  // the start of why, below the case's folder; "" when the folder passes
    };
    const std::vector<Case> cases = {
        {"own folders", "mkdir -p d/copy", ""},
        {"an own folder in a sticky folder everyone may write", "mkdir -p d/copy && chmod 1777 d", ""},
        {"another user's folder in a sticky folder", "mkdir -p d/copy && chmod 1777 d && chown 4242 d/copy",
         "/d/copy belongs to user 4242"},
        {"an own folder in another user's folder", "mkdir -p d/copy && chown 4242 d", "/d belongs to user 4242"},
        {"an own folder in a folder everyone may write", "mkdir -p d/copy && chmod 0777 d",
         "/d can be written by every user"},
        {"a folder another group may write", "mkdir -p d/copy && chgrp 4242 d/copy && chmod 0775 d/copy",
         "/d/copy can be written by group 4242"},
        {"a sticky folder everyone may write itself", "mkdir -p d/copy && chmod 1777 d/copy",
         "/d/copy can be written by every user"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = tmp.file("c" + std::to_string(n++));
        ASSERT_EQ(run_shell("mkdir '" + base + "' && cd '" + base + "' && " + c.shell), 0);
        std::string why;
        const trusted_path_result rc = trusted_path_private(base + "/d/copy", why);
        if (!*c.refused) {
            EXPECT_EQ(rc, TRUSTED_PATH_OK) << why;
        } else {
            EXPECT_EQ(rc, TRUSTED_PATH_REFUSED);
            EXPECT_EQ(why, base + c.refused);
        }
    }
}
