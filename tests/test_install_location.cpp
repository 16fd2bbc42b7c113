// The install-location check: the outcome table of the directory check (run as an ordinary user),
// what a check leaves behind for the next one, and the nearest existing ancestor of a location.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kest.h"
#include "prereq_fixture.h"
#include "wizard.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

class InstallLocation : public PrereqFixture {
protected:
    // The string-table texts of the rejections, as a package's string tables would set them.
    void messages()
    {
        const char* const keys[][2] = {
            {"err_msg_dir_abs", "ABS"},        {"err_msg_root_dir", "ROOT"},
            {"err_msg_dir_space", "SPACE"},    {"err_msg_bad_sym", "SYM"},
            {"err_msg_long_path", "LONG"},     {"err_msg_dir_invalid_characters", "INVALID"},
            {"err_msg_dir_perm", "PERM"},      {"err_msg_dir_access", "ACCESS"},
            {"err_msg_dir_file", "FILE"},      {"err_msg_dir_exists", "EXISTS"},
            {"wrn_msg_dir_exists", "exists: ${KEST_INSTALL_DIR}"},
        };
        for (const auto& key : keys)
            set(key[0], key[1]);
    }
    std::string state(const char* name) { return env_exists(session.get(), name) ? get(name) : "-"; }
};

struct Case {
    const char* name;
    std::string location;  // "@D@" stands for the folder of the run
    std::vector<std::pair<std::string, std::string>> properties;
    bool download;          // through kest_check_loc with download_only defined, else kest_check_install_location
    const char* passed;     // INSTALL_DIR_PASSED afterwards, "-" for absent
    std::string message;    // INSTALL_DIR_ERROR_MESSAGE afterwards, "-" for absent
    std::string value;      // the property under test afterwards
    std::string existing;   // KEST_INSTALL_EXISTING_DIR afterwards, "-" for absent
    std::string printed = "";
};

// Each case runs in a child that is an ordinary user (65534 when the tests run as root), in a
// folder of its own holding: exists/ (a folder), ro/ (read and searched only), file (a regular
// file) and slowsh (a shell that outlives any file test's time-out).
TEST_F(InstallLocation, OutcomesOfTheDirectoryCheck)
{
    const std::string long_name(256, 'n');
    const std::vector<Case> cases = {
        {"missing, under a writable folder", "@D@/new/app", {}, false, "yes", "-", "@D@/new/app", "@D@"},
        {"missing, from the home folder", "~/new", {{"HOME", "@D@"}}, false, "yes", "-", "@D@/new", "@D@"},
        {"unwritable", "@D@/ro/app", {}, false, "-", "PERM", "@D@/ro/app", "@D@/ro"},
        {"unwritable, silent: the write target follows",
         "@D@/ro/app", {{"silent", ""}, {"KEST_INSTALL_SUBDIR", "/sub"}, {"KEST_INNER_INSTALL_SUBDIR", "/in"}},
         false, "-", "PERM\n@D@/ro/app/sub/in", "@D@/ro/app", "@D@/ro"},
        {"a write test killed at its time-out", "@D@/new",
         {{"KEST_SHELL", "@D@/slowsh"}, {"KEST_SHELLEXEC_TIMEOUT", "0.3"}}, false, "-", "ACCESS", "@D@/new", "@D@"},
        {"too long", "@D@/" + long_name, {}, false, "-", "LONG", "@D@/" + long_name, "-"},
        {"relative", "rel/app", {{"KEST_PWD", "@D@"}}, false, "-", "ABS", "rel/app", "-"},
        {"empty", "", {}, false, "-", "ABS", "", "-"},
        {"the root, forbidden", "//", {{"KEST_INSTALLATION_TO_ROOT_FORBIDDEN", "yes"}}, false, "-", "ROOT", "//", "-"},
        {"the root, allowed but not writable", "/", {}, false, "-", "PERM", "/", "/"},
        {"a blank", "@D@/my app", {}, false, "-", "SPACE", "@D@/my app", "-"},
        {"a character outside the allowed set", "@D@/app+1", {}, false, "-", "SYM", "@D@/app+1", "-"},
        {"a forbidden character, after the path is rewritten", "@D@//app.1",
         {{"KEST_PATH_FORBIDDEN_CHARS", "#."}}, false, "-", "INVALID", "@D@/app.1", "@D@"},
        {"a file in the folder's place", "@D@/file", {}, false, "-", "FILE", "@D@/file", "@D@/file"},
        {"a file in the folder's place, with a subdirectory", "@D@/file", {{"KEST_INSTALL_SUBDIR", "/sub"}}, false,
         "-", "FILE", "@D@/file", "@D@/file"},
        {"an existing folder, interactive", "@D@/exists", {}, false, "yes", "-", "@D@/exists", "@D@/exists"},
        {"an existing folder, silent", "@D@/exists", {{"silent", "1"}}, false, "-", "EXISTS", "@D@/exists",
         "@D@/exists"},
        {"an existing folder, silent, overwrite agreed", "@D@/exists",
         {{"silent", "1"}, {"CONTINUE_WITH_INSTALLDIR_OVERWRITE", "yes"}}, false, "yes", "-", "@D@/exists",
         "@D@/exists", "exists: @D@/exists\n\n"},
        {"an existing folder fixed by an installed product", "@D@/exists",
         {{"silent", "1"}, {"LOCK_INSTALL_DIR", "yes"}}, false, "yes", "-", "@D@/exists", "@D@/exists"},
        {"an existing folder below a missing subdirectory", "@D@/exists",
         {{"silent", "1"}, {"KEST_INSTALL_SUBDIR", "/sub"}}, false, "yes", "-", "@D@/exists", "@D@/exists"},
        {"download folder: no lock", "@D@/exists",
         {{"silent", "1"}, {"LOCK_INSTALL_DIR", "yes"}, {"download_only", ""}}, true, "-", "EXISTS", "@D@/exists",
         "@D@/exists"},
        {"download folder: no subdirectories", "@D@/exists", {{"silent", "1"}, {"KEST_INSTALL_SUBDIR", "/sub"},
         {"download_only", "no"}}, true, "-", "EXISTS", "@D@/exists", "@D@/exists"},
        {"download folder: the root allowed", "/",
         {{"KEST_INSTALLATION_TO_ROOT_FORBIDDEN", "yes"}, {"download_only", "yes"}}, true, "-", "PERM", "/", "/"},
    };

    const std::string results = shared_dir() + "/results";
    as_ordinary_user([&](const std::string& own) {
        mkdir((own + "/work").c_str(), 0700);
        mkdir((own + "/exists").c_str(), 0755);
        mkdir((own + "/ro").c_str(), 0555);
        write_file(own + "/file", "x");
        write_file(own + "/slowsh", "#!/bin/sh\nsleep 5\n", 0755);
        std::string out;
        for (const Case& c : cases) {
            new_session();
            set("TEMP_FOLDER", own + "/work");
            messages();
            for (const auto& p : c.properties)
                set(p.first, replaceAllSubstrings(p.second, "@D@", own));
            const char* name = c.download ? "download_dir" : "KEST_INSTALL_DIR";
            if (c.download)
                set("KEST_INSTALL_DIR", "untouched");
            set(name, replaceAllSubstrings(c.location, "@D@", own));

            fflush(stdout);
            const int saved = dup(1);
            const int printed = open((own + "/printed").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(printed, 1);
            close(printed);
            const int rc = c.download ? kest_check_loc(session.get()) : kest_check_install_location(session.get());
            fflush(stdout);
            dup2(saved, 1);
            close(saved);

            std::string line = std::to_string(rc) + "|" + state("INSTALL_DIR_PASSED") + "|" +
                               state("INSTALL_DIR_ERROR_MESSAGE") + "|" + get(name) + "|" +
                               state("KEST_INSTALL_EXISTING_DIR") + "|" + read_file(own + "/printed") + "|" +
                               state("KEST_FS_CHECK") + "|" + (c.download ? get("KEST_INSTALL_DIR") : "untouched");
            out += replaceAllSubstrings(line, own, "@D@") + '\x1e';
        }
        write_file(results, out);
    });
    const std::vector<std::string> got = splitString(read_file(results), "\x1e");
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got[i], "0|" + std::string(c.passed) + "|" + c.message + "|" + c.value + "|" + c.existing + "|" +
                              c.printed + "|-|untouched");
    }
}

// A check starts from nothing: what an earlier check or a layer left is gone, and the lock's
// agreement to overwrite stays.
TEST_F(InstallLocation, EachCheckStartsAfresh)
{
    messages();
    mkdir(dir.file("app").c_str(), 0755);
    set("KEST_INSTALL_DIR", dir.file("app"));
    set("LOCK_INSTALL_DIR", "yes");
    EXPECT_EQ(kest_check_install_location(session.get()), 0);
    EXPECT_EQ(state("INSTALL_DIR_PASSED"), "yes");
    EXPECT_EQ(state("CONTINUE_WITH_INSTALLDIR_OVERWRITE"), "yes");

    layer_t layer;
    session->layer = &layer;
    set("INSTALL_DIR_PASSED", "yes");
    set("INSTALL_DIR_ERROR_MESSAGE", "old");
    set("KEST_INSTALL_DIR", "relative");
    EXPECT_EQ(kest_check_install_location(session.get()), 0);
    EXPECT_EQ(state("INSTALL_DIR_PASSED"), "-");
    EXPECT_EQ(state("INSTALL_DIR_ERROR_MESSAGE"), "ABS");
    session->layer = nullptr;
    EXPECT_EQ(state("INSTALL_DIR_PASSED"), "-") << "gone from the session's own map too";

    set("LOCK_INSTALL_DIR", "no");
    set("KEST_INSTALL_DIR", dir.file("app"));
    EXPECT_EQ(kest_check_install_location(session.get()), 0);
    EXPECT_EQ(state("INSTALL_DIR_PASSED"), "yes");
    EXPECT_EQ(state("INSTALL_DIR_ERROR_MESSAGE"), "-");
    EXPECT_EQ(state("CONTINUE_WITH_INSTALLDIR_OVERWRITE"), "yes");
}

// A root run unpacks the packages and runs their scriptlets in the install folder: one that another
// user (4242) owns or can write, or a folder on the way to it, is refused with the line naming it
// (a folder of theirs made beforehand, where links of theirs would wait for the scriptlets' writes);
// root's own folder, there or to be made below a sticky folder shared with others, passes. The
// folder is checked as it is named, as an answer file or the command line gives it: a link of
// theirs to a folder of root's, or a ".." after it (which climbs out of where the link leads), is
// refused; a ".." after root's own link climbs from where it leads, and that folder is the one used,
// and a ".." after a missing level leads nowhere. Write access an ACL gives them counts as the mode
// bits do, and so does a default ACL that would give it them on what root makes there.
TEST_F(InstallLocation, RootRefusesAFolderAnotherUserCanSteer)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's folders are made with chown, which needs root";
    const std::string shared = dir.file("shared");
    const std::string theirs = shared + "/theirs";
    const std::string open = dir.file("open");
    const std::string acl = dir.file("aclsuite");
    ASSERT_EQ(testsupport::run_shell("cd '" + dir.path() + "' && mkdir -m 1777 shared && mkdir -m 777 open && "
                                     "mkdir -p own/inner aclsuite shared/theirs && chown 4242:4242 shared/theirs && "
                                     "ln -s '" + dir.file("own") + "' shared/inst && ln -s '" + dir.file("own/inner") +
                                     "' shared/c && chown -h 4242:4242 shared/inst shared/c && ln -s '" +
                                     dir.file("own/inner") + "' mine"),
              0);
    const std::string inherited = dir.file("inherited");
    ASSERT_EQ(mkdir(inherited.c_str(), 0755), 0);
    const bool acls = testsupport::set_acl(acl, "u:4242:rwx") && testsupport::set_acl(inherited, "d:u:4242:rwx");
    struct Case {
        const char* what;
        std::string folder;
        bool download;  // the download folder of a download-only run
        std::string who;  // why it is refused; "" when it passes
        std::string used = "";  // the folder the property holds once it passes, when not `folder`
    };
    std::vector<Case> cases = {
        {"root's own folder", dir.file("own"), false, ""},
        {"a missing folder in a sticky one", shared + "/suite", false, ""},
        {"a folder of theirs", theirs, false, "user 4242 owns " + theirs},
        {"below a folder of theirs", theirs + "/suite", false, "user 4242 owns " + theirs},
        {"a folder everyone can write", open, false, "every user can write " + open},
        {"a download folder shared as /tmp is", shared, true, ""},
        {"a download folder of theirs", theirs, true, "user 4242 owns " + theirs},
        {"their link to a folder of root's", shared + "/inst", false, shared + "/inst is a symbolic link of user 4242"},
        {"a climb out of their link", shared + "/c/../kroot", false, shared + "/c is a symbolic link of user 4242"},
        {"a climb out of root's own link", dir.file("mine/../suite"), false, "", dir.file("own/suite")},
        {"a climb out of a missing level", dir.file("own/missing/../suite"), false,
         "cannot open " + dir.file("own/missing") + ": No such file or directory"},
    };
    if (acls) {
        cases.push_back({"a folder whose ACL lets them write", acl, false, "user 4242 can write " + acl});
        // What root makes there inherits the default ACL as its own: they could write it.
        const std::string by_default = "user 4242 can write what is made in " + inherited + " (its default ACL)";
        cases.push_back({"a folder whose default ACL lets them write", inherited, false, by_default});
        cases.push_back({"below a folder whose default ACL lets them write", inherited + "/suite/lib", false, by_default});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        new_session();
        messages();
        if (c.download)
            set("download_only", "yes");
        const std::string name = c.download ? "download_dir" : "KEST_INSTALL_DIR";
        set(name, c.folder);
        EXPECT_EQ(c.download ? kest_check_loc(session.get()) : kest_check_install_location(session.get()), 0);
        EXPECT_EQ(state("INSTALL_DIR_PASSED"), c.who.empty() ? "yes" : "-");
        EXPECT_EQ(state("INSTALL_DIR_ERROR_MESSAGE"),
                  c.who.empty() ? "-"
                                : "the " + std::string(c.download ? "download" : "install") + " folder " + c.folder +
                                      " is refused: " + c.who);
        if (!c.used.empty()) {
            EXPECT_EQ(get(name), c.used);
        }
    }
    EXPECT_NE(access((theirs + "/suite").c_str(), F_OK), 0) << "nothing is made in their folder";
    if (!acls)
        GTEST_SKIP() << "the file system keeps no ACLs: the ACL case was left out";
}

TEST_F(InstallLocation, NearestExistingAncestor)
{
    mkdir(dir.file("a").c_str(), 0755);
    write_file(dir.file("a/file"), "");
    set("KEST_PWD", dir.path());
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("a/b/c/"), dir.file("a")},
        {dir.file("a//./"), dir.file("a/")},  // normalised, the final slash kept
        {dir.file("a/file/x"), dir.file("a/file")},
        {"/" + std::string(300, 'x') + "/y", "/"},
        {"a/missing/x", dir.file("a")},  // relative to the working folder at start-up
        {"", dir.path() + "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        set_root_dir(session.get(), c.first);
        EXPECT_EQ(get("KEST_INSTALL_EXISTING_DIR"), c.second);
    }
}

} // namespace
