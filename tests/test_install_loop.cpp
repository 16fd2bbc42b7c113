// The install and uninstall loops over a suite served by the scripted test provider: order, the
// failure answers with their rollback, the exit codes, progress for a graphical front end and the
// release of shared components.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "actions.h"
#include "install_fixture.h"
#include "kest.h"
#include "session.h"
#include "trust.h"

namespace {

using Journal = std::vector<std::string>;

class InstallLoop : public InstallFixture {
protected:
    // Suite with a, b and c; c needs a. Dependency order: a, c, b.
    void SetUp() override
    {
        InstallFixture::SetUp();
        if (HasFatalFailure())
            return;
        suite = product();
        a = leaf(suite, "a");
        b = leaf(suite, "b");
        c = leaf(suite, "c", {a});
    }

    // The suite installed by the engine itself, and the run a repair from the model's start.
    void installed_for_repair()
    {
        set("INSTALL_MODE", "NONRPM");
        ASSERT_EQ(kest_install_selected_products(session.get()), 0);
        mark_installed();
        set("KEST_MODE", "repair");
        session->tsd.m_install_cursor = 0;
    }

    // What the product model knows once the suite is installed.
    void mark_installed()
    {
        for (Component* leaf : session->tsd.components())
            leaf->setInstalled(true);
    }

    Component* suite = nullptr;
    Component* a = nullptr;
    Component* b = nullptr;
    Component* c = nullptr;
};

TEST_F(InstallLoop, InstallsInDependencyOrderThenRemovesInReverse)
{
    ASSERT_EQ(actions_init(session.get()), 0);
    set("KEST_EXIT_CODE", "4");  // a cancel code left from before is no failure
    set("INSTALL_MODE", "NONRPM");
    EXPECT_EQ(actions_execute(session.get(), "kest_install_selected_products"), 0);
    EXPECT_EQ(journal(), (Journal{"install a", "install c", "install b"}));
    EXPECT_TRUE(installed_on_disk("a") && installed_on_disk("b") && installed_on_disk("c"));
    EXPECT_EQ(get("KEST_EXIT_CODE"), "0");
    EXPECT_EQ(get("KEST_TOTAL_PROGRESS"), "3");
    EXPECT_EQ(get("KEST_TOTAL_COMPONENTS"), "0");  // a silent terminal run shows no component
    EXPECT_EQ(session->tsd.m_install_cursor, 3);
    EXPECT_EQ(statistics().size(), 3u);
    EXPECT_TRUE(env_exists_internal(&session->env, "KEST_USER_STAT_INSTALL_TIME"));
    EXPECT_EQ(testsupport::read_file(settings_file()), "INSTALL_MODE=NONRPM\nROOT_INSTALLATION=\n");
    EXPECT_TRUE(access(marker_file().c_str(), F_OK) == 0);
    EXPECT_EQ(sigint_disposition(), SIG_DFL);  // the interactive disposition is back

    // Installed a second time: nothing left to install, nothing installed.
    mark_installed();
    set("SCRIPTED_JOURNAL", "");
    EXPECT_EQ(kest_install_selected_products(session.get()), 0);
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(get("KEST_TOTAL_PROGRESS"), "0");

    set("KEST_MODE", "uninstall");
    EXPECT_EQ(actions_execute(session.get(), "kest_uninstall_selected_products"), 0);
    EXPECT_EQ(journal(), (Journal{"uninstall b", "uninstall c", "uninstall a"}));
    EXPECT_FALSE(installed_on_disk("a") || installed_on_disk("b") || installed_on_disk("c"));
    EXPECT_EQ(get("KEST_EXIT_CODE"), "0");
    EXPECT_EQ(get("KEST_CURRENT_PROGRESS"), "3");        // published in terminal runs too
    EXPECT_EQ(get("KEST_TOTAL_PROGRESS"), "0");         // the totals only in graphical runs
    EXPECT_TRUE(env_exists_internal(&session->env, "KEST_USER_STAT_UNINSTALL_TIME"));
}

// A repair of the engine's own packages removes each component before it installs it again, once
// it has checked that it can install them all and recorded them: the record names every component
// until its end.
TEST_F(InstallLoop, RepairOfPayloadInstallsRemovesFirst)
{
    ASSERT_NO_FATAL_FAILURE(installed_for_repair());
    set("SCRIPTED_JOURNAL", "");
    b->setSelected(false, false);
    c->setSelected(false, false);
    const std::string record = dir.file("tmp/settings/suite-guid.reinstall");
    std::string recorded;
    env_subscribe(session.get(), "SCRIPTED_JOURNAL",
                  [&](const std::string&, const std::string&, void*) {
                      if (recorded.empty())
                          recorded = testsupport::read_file(record);
                      return 0;
                  },
                  nullptr, "test");
    EXPECT_EQ(kest_install_selected_products(session.get()), 0);
    EXPECT_EQ(journal(), (Journal{"uninstall a (changed config files stay)", "install a"}))
        << "the install that follows keeps the %config files the user changed";
    EXPECT_EQ(recorded, "a\t" + dir.file("target") + "\n") << "recorded before the removal";
    EXPECT_NE(access(record.c_str(), F_OK), 0) << "the repair is done";
    EXPECT_TRUE(kest_removed_not_put_back(session.get()).empty());
}

// A repair that could not install again all it would remove removes nothing, and says why: a
// component too large for the disk, a package file that cannot be read.
TEST_F(InstallLoop, ARepairThatCannotInstallEverythingAgainRemovesNothing)
{
    ASSERT_NO_FATAL_FAILURE(installed_for_repair());
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> mend;
        const char* why;
    };
    const Case cases[] = {
        {"no room", [&] { c->m_size = INT_MAX; }, [&] { c->m_size = 0; }, "there is not enough free space in "},
        {"no package", [&] { ASSERT_EQ(chmod(dir.file("packages/b.tgz").c_str(), 0), 0); },
         [&] { chmod(dir.file("packages/b.tgz").c_str(), 0644); }, "the package file "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (std::string(k.what) == "no package" && geteuid() == 0)
            continue;  // root reads any file
        k.spoil();
        set("SCRIPTED_JOURNAL", "");
        session->tsd.m_install_cursor = 0;
        EXPECT_EQ(kest_install_selected_products(session.get()), -1);
        EXPECT_TRUE(journal().empty()) << "nothing removed";
        EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
        EXPECT_NE(get("install_failed_text").find(k.why), std::string::npos) << get("install_failed_text");
        EXPECT_NE(access(dir.file("tmp/settings/suite-guid.reinstall").c_str(), F_OK), 0) << "nothing recorded";
        k.mend();
    }
    EXPECT_TRUE(installed_on_disk("a") && installed_on_disk("b") && installed_on_disk("c"));
}

// A repair whose install of a removed component fails keeps it in its record and names it; the
// next repair's model counts it as installed again (though its package is gone) and installs it
// without removing anything.
TEST_F(InstallLoop, ARepairCutShortIsFinishedByTheNextRepair)
{
    ASSERT_NO_FATAL_FAILURE(installed_for_repair());
    set("SCRIPTED_JOURNAL", "");
    set("SCRIPTED_INSTALL_CODE_a", "152");
    EXPECT_EQ(kest_install_selected_products(session.get()), -1);
    EXPECT_EQ(journal(), (Journal{"uninstall a (changed config files stay)", "install a"}));
    EXPECT_EQ(kest_removed_not_put_back(session.get()), std::vector<std::string>{"leaf a"});
    // A failed install leaves nothing of the package (the scripted provider keeps it: it goes here).
    session->providers.front()->uninstallFile("a", "a.tgz", "");
    const std::string record = testsupport::read_file(dir.file("tmp/settings/suite-guid.reinstall"));
    for (const char* abbr : {"a", "c", "b"})
        EXPECT_NE(record.find(std::string(abbr) + "\t" + dir.file("target") + "\n"), std::string::npos) << record;

    // The next run: a was not installed again. A uses no folder of its own (the package fixed none).
    env_remove(session.get(), "SCRIPTED_INSTALL_CODE_a", false);
    a->setInstalled(false);
    a->setSelected(false, true);
    a->m_install_dir.clear();
    kest_resume_reinstall(session.get());
    EXPECT_TRUE(a->getInstalled(0) && a->getSelected());
    set("SCRIPTED_JOURNAL", "");
    set("KEST_EXIT_CODE", "0");
    session->tsd.m_install_cursor = 0;
    EXPECT_EQ(kest_install_selected_products(session.get()), 0);
    EXPECT_EQ(journal(), (Journal{"install a", "uninstall c (changed config files stay)", "install c",
                                  "uninstall b (changed config files stay)", "install b"}));
    EXPECT_TRUE(installed_on_disk("a"));
    EXPECT_NE(access(dir.file("tmp/settings/suite-guid.reinstall").c_str(), F_OK), 0) << "the repair is done";
}

// A component whose POSTIN failed in an earlier run counts as not installed, so that a run
// installs it again; a modify that drops it removes it instead, and the record has nothing left.
TEST_F(InstallLoop, AModifyThatDropsAComponentWhosePostinFailedRemovesIt)
{
    ASSERT_NO_FATAL_FAILURE(installed_for_repair());
    const std::string record = dir.file("tmp/settings/suite-guid.reinstall");
    testsupport::write_file(record, "b\tPOSTIN\t" + dir.file("target") + "\n");
    // The next run.
    for (const char* list : {KEST_RUN_POSTIN_RAN, KEST_RUN_HANDED_OVER, KEST_RUN_RECORDED})
        set(list, "");
    set("KEST_MODE", "modify");
    kest_resume_reinstall(session.get());
    ASSERT_FALSE(b->getInstalled(0)) << "b is to install again";
    b->setSelected(false, false);
    set("SCRIPTED_JOURNAL", "");
    EXPECT_EQ(kest_install_selected_products(session.get()), 0);
    EXPECT_EQ(kest_uninstall_selected_products(session.get()), 0);
    EXPECT_EQ(journal(), (Journal{"uninstall b"}));
    EXPECT_FALSE(installed_on_disk("b"));
    EXPECT_NE(access(record.c_str(), F_OK), 0) << testsupport::read_file(record);
}

// A run killed while it wrote the reinstall record (before its first removal) leaves the record's
// temporary file and no record; the next run, which finds the suite whole, removes it at the
// normal end of its install loop, and so it does beside a record it keeps.
TEST_F(InstallLoop, TheLoopsEndRemovesATemporaryReinstallRecordACutLeft)
{
    ASSERT_NO_FATAL_FAILURE(installed_for_repair());
    set("KEST_MODE", "install");
    const std::string record = dir.file("tmp/settings/suite-guid.reinstall");
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "beside a record" : "no record");
        testsupport::write_file(record + ".Ab12Cd", "a\t" + dir.file("target") + "\n");
        if (kept)
            testsupport::write_file(record, "gone\t" + dir.file("target") + "\n");
        session->tsd.m_install_cursor = 0;
        EXPECT_EQ(kest_install_selected_products(session.get()), 0);
        EXPECT_NE(access((record + ".Ab12Cd").c_str(), F_OK), 0) << "the temporary record stays";
        EXPECT_NE(access(record.c_str(), F_OK), 0) << "a component this package does not have";
    }
}

// The sequence's road after a failed component: ask, then run the action again with the answer.
struct AnswerCase {
    const char* answer;
    const char* abort_text;  // the string table's word for abort
    bool reset_exit_code;    // the sequence sets KEST_EXIT_CODE to "0" before running again
    Journal second_run;      // provider calls of the run with the answer
    const char* exit_code;
    const char* rollback;    // KEST_ROLLBACK afterwards ("" undefined)
};

// Names the case in test listings.
void PrintTo(const AnswerCase& k, std::ostream* os)
{
    *os << k.answer << (k.reset_exit_code ? " after a reset" : "");
}

class FailureAnswer : public InstallLoop, public testing::WithParamInterface<AnswerCase> {};

TEST_P(FailureAnswer, FollowsTheAnswer)
{
    const AnswerCase& k = GetParam();
    set("abort", k.abort_text);
    set("rollback_progress_title", "Rolling back");
    set("SCRIPTED_POSTIN_c", "1");
    EXPECT_EQ(kest_install_selected_products(session.get()), -1);
    EXPECT_EQ(journal(), (Journal{"install a", "install c"}));
    EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
    EXPECT_EQ(get("install_failed_text"), "Failed: c.tgz");
    EXPECT_EQ(session->tsd.m_install_cursor, 1);
    EXPECT_EQ(sigint_disposition(), SIG_IGN);  // stays ignored until a run ends normally
    EXPECT_FALSE(access(settings_file().c_str(), F_OK) == 0);

    set("SCRIPTED_POSTIN_c", "0");
    set("SCRIPTED_JOURNAL", "");
    set("KEST_INSTALL_FAILURE_ANSWER", k.answer);
    if (k.reset_exit_code)
        set("KEST_EXIT_CODE", "0");
    EXPECT_EQ(kest_install_selected_products(session.get()), 0);
    EXPECT_EQ(journal(), k.second_run);
    EXPECT_EQ(get("KEST_EXIT_CODE"), k.exit_code);
    EXPECT_EQ(get("KEST_ROLLBACK"), k.rollback);
    EXPECT_EQ(sigint_disposition(), SIG_DFL);
    if (*k.rollback == 0) {
        EXPECT_TRUE(installed_on_disk("a") && installed_on_disk("b") && installed_on_disk("c"));
        EXPECT_TRUE(access(settings_file().c_str(), F_OK) == 0);
        return;
    }
    EXPECT_FALSE(access(settings_file().c_str(), F_OK) == 0);
    EXPECT_EQ(get("KEST_ROLLBACK_INSTALL"), "yes");
    EXPECT_EQ(get("install_progress_title"), "Rolling back");
    EXPECT_EQ(get("FULL_UNINSTALL"), "yes");

    // The sequence then runs the uninstall action: everything this run handed to the provider goes
    // (c, whose scriptlet failed, too), and nothing it never reached (b).
    set("SCRIPTED_JOURNAL", "");
    EXPECT_EQ(kest_uninstall_selected_products(session.get()), 0);
    EXPECT_EQ(journal(), (Journal{"uninstall c", "uninstall a"}));
    EXPECT_FALSE(installed_on_disk("a") || installed_on_disk("c"));
    EXPECT_EQ(get("KEST_ROLLBACK"), "2");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailureAnswer,
    // Gone on past the failed component, the loop ends with the warning code, never success.
    testing::Values(AnswerCase{"ignore", "", false, {"install b"}, "3", ""},
                    AnswerCase{"retry", "", true, {"install c", "install b"}, "0", ""},
                    AnswerCase{"abort", "", false, {}, "2", "2"},
                    AnswerCase{"Abbrechen", "Abbrechen", false, {}, "2", "2"},
                    // A retry with the failure's "2" still there starts a rollback in the handshake.
                    AnswerCase{"retry", "", false, {}, "2", "2"}));

// A component for which the disk has no room is never handed to its provider: answered "abort",
// the rollback removes only what the run installed before it (a), not the component itself nor
// one the loop never reached (b), and the folder the space probe was made for goes again.
TEST_F(InstallLoop, ARollbackAfterADiskFullFailureRemovesOnlyWhatWasInstalled)
{
    c->m_install_subdir = "c-folder";
    c->m_size = INT_MAX;
    EXPECT_EQ(kest_install_selected_products(session.get()), -1);
    EXPECT_EQ(journal(), (Journal{"install a"}));
    EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
    EXPECT_NE(access(dir.file("target/c-folder").c_str(), F_OK), 0) << "the probe's folder is gone";

    set("SCRIPTED_JOURNAL", "");
    set("KEST_INSTALL_FAILURE_ANSWER", "abort");
    EXPECT_EQ(kest_install_selected_products(session.get()), 0);
    EXPECT_EQ(get("KEST_ROLLBACK_INSTALL"), "yes");
    EXPECT_EQ(kest_uninstall_selected_products(session.get()), 0);
    EXPECT_EQ(journal(), (Journal{"uninstall a"}));
    EXPECT_FALSE(installed_on_disk("a"));
}

struct EntryCase {
    const char* entry;
    bool undo_rollback;
    Journal installed;
    const char* exit_code;
    const char* rollback;
};

// Names the case in test listings.
void PrintTo(const EntryCase& k, std::ostream* os)
{
    *os << "entry " << k.entry << (k.undo_rollback ? " after ignore" : "");
}

class EntryCode : public InstallLoop, public testing::WithParamInterface<EntryCase> {};

TEST_P(EntryCode, IsKeptApartFromTheComponents)
{
    const EntryCase& k = GetParam();
    set("KEST_EXIT_CODE", k.entry);
    if (k.undo_rollback)
        set("KEST_UNDO_ROLLBACK", "1");
    EXPECT_EQ(kest_install_selected_products(session.get()), 0);
    EXPECT_EQ(journal(), k.installed);
    EXPECT_EQ(get("KEST_EXIT_CODE"), k.exit_code);
    EXPECT_EQ(get("KEST_ROLLBACK"), k.rollback);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, EntryCode,
    testing::Values(
        // A warning left from before marks no component failed; it is put back at the end.
        EntryCase{"3", false, {"install a", "install c", "install b"}, "3", ""},
        EntryCase{"1", false, {"install a", "install c", "install b"}, "0", ""},
        // An error left from before starts a rollback before the first component...
        EntryCase{"2", false, {}, "2", "2"},
        // ...unless an ignore answer came first.
        EntryCase{"2", true, {"install a", "install c", "install b"}, "2", ""}));

TEST_F(InstallLoop, FailuresUnderARollbackStateDoNotStopTheLoop)
{
    set("KEST_ROLLBACK", "2");
    set("SCRIPTED_INSTALL_CODE_a", "2");  // warning
    set("SCRIPTED_POSTIN_c", "1");        // error
    EXPECT_EQ(kest_install_selected_products(session.get()), 0);
    EXPECT_EQ(journal(), (Journal{"install a", "install c", "install b"}));
    EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
    EXPECT_EQ(get("install_failed_text"), "Failed: c.tgz");
    EXPECT_FALSE(access(settings_file().c_str(), F_OK) == 0);
}

TEST_F(InstallLoop, GraphicalProgress)
{
    Component* hidden = leaf(suite, "h");
    hidden->m_invisible = 1;
    set("gui", "1");
    set("SHOW_PRODUCT_NAME", "yes");
    set("install_progress_text", "Installing ");
    set("uninstall_progress_text", "Removing ");
    std::vector<std::string> shown;
    env_subscribe(session.get(), "KEST_STATUS_TEXT",
                  [&shown](const std::string&, const std::string& value, void*) {
                      shown.push_back(value);
                      return 0;
                  },
                  nullptr, "test");

    EXPECT_EQ(kest_install_selected_products(session.get()), 0);
    EXPECT_EQ(get("KEST_TOTAL_PROGRESS"), "4");
    EXPECT_EQ(get("KEST_TOTAL_COMPONENTS"), "3");
    EXPECT_EQ(get("KEST_CURRENT_PROGRESS"), "4");
    EXPECT_EQ(get("KEST_CURRENT_COMPONENT"), "3");
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown.front(), "Installing Suite: leaf a");

    mark_installed();
    set("KEST_MODE", "uninstall");
    shown.clear();
    set("SCRIPTED_UNINSTALL_CODE_b", "1");
    EXPECT_EQ(kest_uninstall_selected_products(session.get()), 0);
    EXPECT_EQ(get("KEST_TOTAL_PROGRESS"), "4");
    EXPECT_EQ(get("KEST_TOTAL_COMPONENTS"), "3");
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown.back(), "Removing Suite: leaf a");
    EXPECT_EQ(get("KEST_EXIT_CODE"), "3");  // a failed removal is a warning of the run
}

TEST_F(InstallLoop, UninstallKeepsAWorseCodeAndCancelOnlyUnderRollback)
{
    mark_installed();
    set("KEST_MODE", "uninstall");
    set("SCRIPTED_UNINSTALL_CODE_a", "1");
    struct Case {
        const char* entry;
        const char* rollback;  // "" undefined
        const char* exit_code;
    };
    const Case cases[] = {
        {"", "", "3"},
        {"2", "", "2"},
        {"4", "", "3"},
        {"4", "2", "4"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.entry) + " " + k.rollback);
        env_remove(session.get(), "KEST_ROLLBACK", false);
        if (*k.rollback)
            set("KEST_ROLLBACK", k.rollback);
        set("KEST_EXIT_CODE", k.entry);
        // The provider forgets removed packages: reinstall a so that its removal fails again.
        ASSERT_EQ(session->providers.front()->installFile(dir.file("packages/a.tgz"), dir.file("target"), "a"), 0);
        EXPECT_EQ(kest_uninstall_selected_products(session.get()), 0);
        EXPECT_EQ(get("KEST_EXIT_CODE"), k.exit_code);
    }
}

TEST_F(InstallLoop, SharedComponentsReleaseOnlyWhatTheyRemove)
{
    for (Component* leaf : {a, b})
        leaf->m_shared = "this-suite";
    Component other(session.get());  // another suite's record of a
    other.m_abbr = "a";
    other.m_shared = "other-suite";
    // The other suite is installed, by an engine that keeps no use records: its clients count.
    ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("tmp/settings") + "' '" + dir.file("tmp/markers") + "'"), 0);
    testsupport::write_file(dir.file("tmp/settings/other-guid"), "INSTALL_MODE=NONRPM\n");
    testsupport::write_file(dir.file("tmp/markers/other-guid"), "");

    EXPECT_EQ(kest_install_selected_products(session.get()), 0);
    EXPECT_EQ(a->clients(), 1);
    EXPECT_EQ(b->clients(), 1);
    other.addRef();
    EXPECT_EQ(a->clients(), 2);

    // Uninstall c and a; b is kept. a's package stays for the other suite; b keeps its entry.
    mark_installed();
    set("KEST_MODE", "uninstall");
    b->setSelected(false, false);
    set("SCRIPTED_JOURNAL", "");
    EXPECT_EQ(kest_uninstall_selected_products(session.get()), 0);
    EXPECT_EQ(journal(), (Journal{"uninstall c"}));
    EXPECT_EQ(a->clients(), 1);  // only the other suite's entry is left
    EXPECT_EQ(b->clients(), 1);
    EXPECT_TRUE(installed_on_disk("a") && installed_on_disk("b"));
}

// A shared client name holding ";" (the separator of a record's clients) is a mistake of the package
// that names the component, found before anything is installed; a client record that cannot be
// written ends the run before the component is installed.
TEST_F(InstallLoop, AClientNameThatCannotBeRecordedInstallsNothingMore)
{
    set("SUITE_NAME", "Orca;Pike");
    a->m_shared = "${SUITE_NAME}";
    EXPECT_EQ(kest_install_selected_products(session.get()), -1);
    EXPECT_EQ(journal(), Journal{});
    EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
    EXPECT_EQ(get("KEST_PACKAGE_ERROR"), "mediaconfig.xml: the component leaf a has Shared \"${SUITE_NAME}\", which "
                                         "gives the client name \"Orca;Pike\": a client name holds no \";\"");
    EXPECT_NE(access(dir.file("tmp/db/shared.db").c_str(), F_OK), 0);

    // The database folder's place taken by a file: shared.db cannot be written.
    env_remove(session.get(), "KEST_PACKAGE_ERROR", true);
    set("KEST_EXIT_CODE", "0");
    a->m_shared = "this-suite";
    testsupport::write_file(dir.file("tmp/db"), "");
    session->tsd.m_install_cursor = 0;
    EXPECT_EQ(kest_install_selected_products(session.get()), -1);
    EXPECT_EQ(journal(), Journal{});
    EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
}

// A package another installed suite's use record names stays, in an uninstall and in a modify that
// unselects its component: this suite gives it up, its own client entry too unless the other suite
// recorded the same client under the same key. A use record of a suite that is not installed (no
// settings file, or no marker: its removal has begun) keeps nothing. The suite's use record names
// what it installed, and loses what the run removed or gave up.
TEST_F(InstallLoop, APackageAnotherInstalledSuiteUsesStays)
{
    struct Case {
        const char* what;
        const char* mode;
        const char* other_files;    // the other suite's files beside its use record: "settings marker"
        const char* other_client;  // the client the other suite recorded for a ("" none)
        bool a_stays;
        const char* clients_after;  // a's clients in "shared.db" after the run
    };
    const Case cases[] = {
        {"no Shared value", "uninstall", "settings marker", "", true, ""},
        {"another client", "uninstall", "settings marker", "other-suite", true, "other-suite"},
        {"the same client", "uninstall", "settings marker", "this-suite", true, "this-suite"},
        {"a modify", "modify", "settings marker", "other-suite", true, "other-suite"},
        {"the other suite not installed", "uninstall", "", "", false, ""},
        // Its client entry is no installed suite's: it goes, and the package with it.
        {"the other suite's removal begun", "uninstall", "settings", "other-suite", false, ""},
    };
    const std::string settings = dir.file("tmp/settings");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        set("KEST_MODE", "install");
        env_remove(session.get(), "KEST_RUN_REMOVED", true);
        for (Component* leaf : {a, b, c}) {
            leaf->m_shared = *k.other_client ? "this-suite" : "";
            leaf->setInstalled(installed_on_disk(leaf->m_abbr));
            leaf->setSelected(true, false);
        }
        set("SUITE_NAME", "This Suite");
        session->tsd.m_install_cursor = 0;
        ASSERT_EQ(kest_install_selected_products(session.get()), 0);
        const std::string uses = testsupport::read_file(settings + "/suite-guid.uses");
        EXPECT_EQ(uses.substr(0, uses.find('\n') + 1), "suite\tThis Suite\n");
        const std::string line = std::string("package\tscripted\t\ta\t") + (*k.other_client ? "a..\tthis-suite" : "\t");
        ASSERT_NE(uses.find(line + "\n"), std::string::npos) << uses;

        // The other suite: its use record names a (with its own client), its settings file says it
        // is installed.
        const std::string other_client = k.other_client;
        testsupport::write_file(settings + "/other-guid.uses",
                                "suite\tOther Suite\npackage\tscripted\t\ta\t" +
                                    (other_client.empty() ? "\t" : "a..\t" + other_client) + "\n");
        if (std::string(k.other_files).find("settings") != std::string::npos)
            testsupport::write_file(settings + "/other-guid", "INSTALL_MODE=NONRPM\n");
        if (std::string(k.other_files).find("marker") != std::string::npos)
            testsupport::write_file(dir.file("tmp/markers/other-guid"), "");
        Component other(session.get());
        other.m_abbr = "a";
        other.m_shared = other_client;
        other.addRef();

        mark_installed();
        set("KEST_MODE", k.mode);
        if (std::string(k.mode) == "modify")
            a->setSelected(false, false);
        set("SCRIPTED_JOURNAL", "");
        testing::internal::CaptureStdout();
        EXPECT_EQ(kest_uninstall_selected_products(session.get()), 0);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(installed_on_disk("a"), k.a_stays);
        EXPECT_EQ(said.find("leaf a stays installed: Other Suite uses it too.\n") != std::string::npos, k.a_stays)
            << said;
        EXPECT_EQ(get("KEST_EXIT_CODE"), "0");
        EXPECT_NE((";" + get("KEST_RUN_REMOVED")).find(";a;"), std::string::npos) << "no longer this suite's";
        const std::string db = "\n" + testsupport::read_file(dir.file("tmp/db/shared.db"));
        const size_t at = db.find("\na..:");
        EXPECT_EQ(at == std::string::npos ? std::string() : db.substr(at + 5, db.find('\n', at + 1) - at - 5),
                  k.clients_after)
            << db;
        if (k.a_stays) {
            EXPECT_EQ(testsupport::read_file(settings + "/suite-guid.uses").find("\ta\t"), std::string::npos)
                << "given up";
        }

        // Taken away for the next case.
        other.release();
        testsupport::run_shell("rm -f '" + settings + "'/other-guid* '" + dir.file("tmp/markers/other-guid") + "' '" +
                               dir.file("tmp/db/shared.db") + "'");
        set("KEST_MODE", "uninstall");
        mark_installed();
        for (Component* leaf : {a, b, c})
            leaf->setInstalled(installed_on_disk(leaf->m_abbr));
        kest_uninstall_selected_products(session.get());
    }
}

// The client entries of "shared.db" follow the installed suites: an install drops the entry of a
// suite that is not installed, and once its version of a package is in place the other installed
// suites' clients of the package move to that version's record.
TEST_F(InstallLoop, ClientEntriesFollowTheInstalledSuites)
{
    a->m_shared = "this-suite";
    a->m_version = "1.1";
    ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("tmp/settings") + "' '" + dir.file("tmp/markers") + "' '" +
                                     dir.file("tmp/db") + "'"),
              0);
    testsupport::write_file(dir.file("tmp/settings/other-guid"), "INSTALL_MODE=NONRPM\n");
    testsupport::write_file(dir.file("tmp/markers/other-guid"), "");
    testsupport::write_file(dir.file("tmp/settings/other-guid.uses"),
                            "suite\tOther Suite\npackage\tscripted\t\ta\ta.1.0.\tother-suite\n");
    testsupport::write_file(dir.file("tmp/db/shared.db"), "a.1.0.:other-suite;gone-suite\nz.1.:someone\n");
    ASSERT_EQ(kest_install_selected_products(session.get()), 0);
    EXPECT_EQ(testsupport::read_file(dir.file("tmp/db/shared.db")), "a.1.1.:this-suite;other-suite\nz.1.:someone\n")
        << "another component's record stays as it is";
}

// Another suite's settings file that cannot be looked at (a loop of links: stat fails with ELOOP)
// may be an installed suite that uses a package: the removal is refused before anything goes,
// never taken for no suite.
TEST_F(InstallLoop, AnotherSuitesSettingsThatCannotBeLookedAtStopTheRemoval)
{
    ASSERT_EQ(kest_install_selected_products(session.get()), 0);
    const std::string settings = dir.file("tmp/settings");
    testsupport::write_file(settings + "/other-guid.uses", "suite\tOther Suite\npackage\tscripted\t\ta\t\t\n");
    ASSERT_EQ(symlink((settings + "/other-guid").c_str(), (settings + "/other-guid").c_str()), 0);
    mark_installed();
    set("KEST_MODE", "uninstall");
    set("SCRIPTED_JOURNAL", "");
    EXPECT_EQ(kest_uninstall_selected_products(session.get()), -1);
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(installed_on_disk("a") && installed_on_disk("b") && installed_on_disk("c"));
    EXPECT_NE(trust_refused_record().find("can not read " + settings + "/other-guid: "), std::string::npos)
        << trust_refused_record();
}

} // namespace
