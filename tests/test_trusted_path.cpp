// The link rule: a walk follows a link only when root or the engine's user made it in a folder
// nobody else can write (or a sticky one), makes the folders that are missing, and gives the path
// it reached without links; and the check that nobody else can change a folder or the way to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pathutil.h"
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
        const char* acl = nullptr;  // entries of the holding folder's ACL (setfacl -m)
    };
    const std::vector<Case> cases = {
        {"an own link in an own folder", 0, 0, 0755, true},
        {"an own link in a sticky folder everyone may write", 0, 0, 01777, true},
        {"another user's link", 4242, 0, 0755, false},
        {"an own link in another user's folder", 0, 4242, 0755, false},
        {"an own link in a folder everyone may write", 0, 0, 0777, false},
        {"an own link in a sticky folder of another user", 0, 4242, 01777, false},
        {"an own link in a folder whose ACL lets another user write", 0, 0, 0755, false, "u:4242:rwx"},
        {"an own link in a folder whose ACL lets another user read", 0, 0, 0755, true, "u:4242:r-x"},
    };
    int n = 0;
    bool without_acls = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = tmp.file("c" + std::to_string(n++));
        ASSERT_EQ(run_shell("mkdir -p '" + base + "/holder' '" + base + "/there'"), 0);
        const std::string link = base + "/holder/link";
        ASSERT_EQ(symlink((base + "/there").c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        ASSERT_EQ(chown((base + "/holder").c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_EQ(chmod((base + "/holder").c_str(), c.folder_mode), 0);
        if (c.acl && !testsupport::set_acl(base + "/holder", c.acl)) {
            without_acls = true;
            continue;
        }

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
    if (without_acls)
        GTEST_SKIP() << "the file system keeps no ACLs: the ACL cases were left out";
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
        {"a folder whose ACL lets another user write", "mkdir -p d/copy && setfacl -m u:4242:rwx d",
         "/d can be written by user 4242"},
        {"a folder whose ACL lets another group write", "mkdir -p d/copy && setfacl -m g:4343:rwx d/copy",
         "/d/copy can be written by group 4343"},
        {"a folder whose ACL mask holds back another user's writes",
         "mkdir -p d/copy && setfacl -m u:4242:rwx,m::r-x d/copy", ""},
    };
    int n = 0;
    bool without_acls = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = tmp.file("c" + std::to_string(n++));
        ASSERT_EQ(run_shell("mkdir -p '" + base + "/d'"), 0);
        // Where the file system keeps no ACLs, the ACL cases are left out.
        const bool acl = std::string(c.shell).find("setfacl") != std::string::npos;
        if (acl && !(testsupport::set_acl(base + "/d", "u:4242:r") && run_shell("setfacl -b '" + base + "/d'") == 0)) {
            without_acls = true;
            continue;
        }
        ASSERT_EQ(run_shell("cd '" + base + "' && " + c.shell), 0);
        std::string why;
        const trusted_path_result rc = trusted_path_private(base + "/d/copy", why);
        if (!*c.refused) {
            EXPECT_EQ(rc, TRUSTED_PATH_OK) << why;
        } else {
            EXPECT_EQ(rc, TRUSTED_PATH_REFUSED);
            EXPECT_EQ(why, base + c.refused);
        }
    }
    if (without_acls)
        GTEST_SKIP() << "the file system keeps no ACLs: the ACL cases were left out";
}

// A ".." climbs out of the folder the levels before it lead to, as the system reads the name, and
// is never cut against the level written before it: through a link that the rule follows, to where
// it leads; a link the rule does not follow stops the walk (another user's run follows it, as the
// system does); a level that is missing leaves nothing to climb out of, and the name leads nowhere.
// The one name of the folder (trusted_path_resolve) follows every link the rule follows, in any
// run, and keeps the levels still missing as they are named.
TEST(TrustedPath, ADotDotClimbsFromWhereTheLevelsBeforeItLead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "links of another user are made by root";
    TempDir tmp;
    const std::string base = tmp.file("t");
    ASSERT_EQ(run_shell("mkdir -p '" + base + "/a/b' '" + base + "/shared' && chmod 1777 '" + base + "/shared' && ln -s '" +
                        base + "/a/b' '" + base + "/own' && ln -s '" + base + "/a/b' '" + base +
                        "/shared/theirs' && chown -h 4242:4242 '" + base + "/shared/theirs'"),
              0);
    struct Case {
        const char* what;
        std::string name;
        bool rule;
        std::string named;  // "" when refused
        std::string failed = "";  // why it leads nowhere
        std::string resolved = "";  // the one name, "" as named; refused or failed as the climb
    };
    const std::vector<Case> cases = {
        {"no climb: the name as it is", base + "/own/x/", true, base + "/own/x/", "", base + "/a/b/x"},
        {"through an own link", base + "/own/../x", true, base + "/a/x"},
        {"through an own link, then a link kept in the name", base + "/a/../own/y", true, base + "/own/y", "",
         base + "/a/b/y"},
        {"two climbs", base + "/own/../../a/.././c", true, base + "/c"},
        {"a missing level", base + "/missing/../x", true, "", "cannot open " + base + "/missing: No such file or directory"},
        {"a missing level, in another user's run", base + "/a/missing/../../x", false, "",
         "cannot open " + base + "/a/missing: No such file or directory"},
        {"through another user's link", base + "/shared/theirs/../x", true, ""},
        {"above the root", "/../" + base.substr(1) + "/x", true, base + "/x"},
    };
    // The one name follows no link of another user's, whoever's run it is.
    std::string resolved;
    std::string why;
    EXPECT_EQ(trusted_path_resolve(base + "/shared/theirs/x", resolved, why), TRUSTED_PATH_REFUSED);
    EXPECT_EQ(why, base + "/shared/theirs is a symbolic link of user 4242");
    std::string climbed;
    EXPECT_EQ(trusted_path_climb(base + "/shared/theirs/../x", climbed, why, false), TRUSTED_PATH_OK)
        << "another user's run climbs through it";
    EXPECT_EQ(climbed, base + "/a/x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string named;
        std::string why;
        const trusted_path_result rc = trusted_path_climb(c.name, named, why, c.rule);
        if (!c.failed.empty()) {
            EXPECT_EQ(rc, TRUSTED_PATH_FAILED);
            EXPECT_EQ(why, c.failed);
        } else if (c.named.empty()) {
            EXPECT_EQ(rc, TRUSTED_PATH_REFUSED);
            EXPECT_EQ(why, base + "/shared/theirs is a symbolic link of user 4242");
        } else {
            EXPECT_EQ(rc, TRUSTED_PATH_OK) << why;
            EXPECT_EQ(named, c.named);
        }
        std::string one;
        std::string reason;
        EXPECT_EQ(trusted_path_resolve(c.name, one, reason), rc);
        if (rc == TRUSTED_PATH_OK)
            EXPECT_EQ(one, c.resolved.empty() ? path_as_named(c.named) : c.resolved);
        else
            EXPECT_EQ(reason, why);
    }
}
