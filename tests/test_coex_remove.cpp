// Removing the installed products the coexistence rules and the dialog selected: the products' own
// uninstall programs (found through "cached_uninstaller.db") and the providers' removal, the status
// and outcome lines per product, the stop at the first failure and the next attempt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "coex_fixture.h"
#include "fileops.h"
#include "process.h"
#include "strutil.h"

namespace {

// The line printed after each product's outcome, 80 characters long.
const std::string kDashes(80, '-');

// Fixture of the removal tests. select() loads the rules and marks what is to go, and act() runs
// the removal and returns its output. The provider notes each removal in `removals` and answers
// with the value in `results` for the file name, where non-zero is a failure; program() and ran()
// do the same for uninstall programs.
class RemovalTest : public CoexFixture {
protected:
    void SetUp() override
    {
        CoexFixture::SetUp();
        if (HasFatalFailure())
            return;
        // Without a platform the installer data directory is the temporary folder.
        set("TEMP_FOLDER", dir.file("data"));
        // The tests write cached_uninstaller.db into this folder.
        ASSERT_EQ(folder_create(dir.file("data/settings"), 0755), 0);
        set("uninstalling_currently_installed", "Removing");
        set("install_component_done", "done.");
        set("install_component_failed", "failed.");
        a = provider("a");
    }

    // Claims the items with the rules and lets the dialog's start pre-select the required ones.
    void select(const std::string& rules)
    {
        // An ASSERT here returns to the test, not out of it; a failed load therefore skips the
        // walk but not the rest of the test.
        ASSERT_EQ(load_rules(rules), 0);
        ASSERT_EQ(coex_diag_init(session.get()), 0);
    }

    // An uninstall program that records its arguments in `dir`/ran-<tag> and exits with `status`.
    std::string program(const std::string& path, const std::string& tag, int status = 0, int mode = 0755)
    {
        // echo writes a line end even without arguments, so "\n" means run once with none, while
        // an empty result means not run. Output is appended, so a second run would show as a
        // second line.
        testsupport::write_file(path,
                                "#!/bin/sh\necho \"$@\" >> " + shell_quote(dir.file("ran-" + tag)) + "\nexit " +
                                    std::to_string(status) + "\n",
                                mode);
        // The mode given when a file is created is cut by the umask, for example 0775 to 0755
        // under 022. The explicit chmod sets the exact bits, which the root test depends on.
        chmod(path.c_str(), static_cast<mode_t>(mode));
        return path;
    }

    std::string ran(const std::string& tag) { return testsupport::read_file(dir.file("ran-" + tag)); }

    TableProvider* a = nullptr;
};

// Runs the removal four times over the same items: up to the first failure, a failed retry, a
// successful retry, and a run with nothing left to do. Each step relies on the selections the one
// before left behind.
TEST_F(RemovalTest, OwnProgramsAndProvidersUntilTheFirstFailure)
{
    // A location with blanks, a dollar sign and a quote; the program lies in the subdirectory the
    // cache names for the package.
    const std::string odd = dir.file("opt/p one's $x");
    ASSERT_EQ(folder_create(odd + "/sub", 0755), 0);
    program(odd + "/sub/uninstall.sh", "one");
    // Exit status 3 makes this removal fail. The path is absolute, so the package needs no
    // location.
    const std::string broken = program(dir.file("broken.sh"), "broken", 3);
    testsupport::write_file(dir.file("data/settings/cached_uninstaller.db"), "one-1.rpm=/sub\nother.rpm=/elsewhere\n");
    set("MODE_WORD", "quick");

    // Removal follows this order. The hidden packages stand between the two of "Two Pack", which
    // shows that a product's later package is removed in its own turn but under the first one's
    // status line.
    ContentsItem* conditional = a->add("cond-1.rpm", "Conditional");
    ContentsItem* one = a->add("one-1.rpm", "Product One", odd, "1.0");
    ContentsItem* twoA = a->add("two-a.rpm", "Two Pack");
    ContentsItem* hidden1 = a->add("hid-1.rpm", "Hidden One");
    ContentsItem* hidden2 = a->add("hid-2.rpm", "Hidden Two");
    ContentsItem* twoB = a->add("two-b.rpm", "Two Pack");
    ContentsItem* bad = a->add("bad-1.rpm", "Broken", "", "3.0");
    ContentsItem* after = a->add("after-1.rpm", "After");
    ContentsItem* optional = a->add("opt-1.rpm", "Left Alone");
    // The raw string is closed and reopened around the path of the broken program. The condition
    // on "cond" is false because that item has no version.
    select(R"(<coex>
      <filter rpm_name="^cond"><action uninstall="required" condition="${COEX_VERSION} = 9"/></filter>
      <filter rpm_name="^one"><action uninstall="required" run="uninstall.sh" options="--mode ${MODE_WORD}"/></filter>
      <filter rpm_name="^two"><action uninstall="required"/></filter>
      <filter rpm_name="^hid"><action uninstall="required" show="no"/></filter>
      <filter rpm_name="^bad"><action uninstall="required" run=")" + broken + R"("/></filter>
      <filter rpm_name="^after"><action uninstall="required"/></filter>
      <filter rpm_name="^opt"><action uninstall="optional"/></filter>
    </coex>)");
    set("KEST_COEX_FAILED", "from before");

    std::string out;
    ASSERT_EQ(act(out), -1);
    // One status line per product (the hidden products share group -1: only the first gets one).
    EXPECT_EQ(out, "Removing Product One... done.\n" + kDashes + "\nRemoving Two Pack... done.\n" + kDashes +
                       "\nRemoving Hidden One... done.\n" + kDashes + "\nRemoving Broken... \nRemoving Broken: failed.\n" +
                       kDashes + "\n");
    EXPECT_EQ(ran("one"), "--mode quick\n");
    EXPECT_EQ(ran("broken"), "\n");
    // Product One and Broken have a program of their own and do not reach the provider.
    EXPECT_EQ(a->removals, (std::vector<std::string>{"two-a|two-a.rpm|", "hid-1|hid-1.rpm|", "hid-2|hid-2.rpm|",
                                                     "two-b|two-b.rpm|"}));
    EXPECT_EQ(get("KEST_COEX_FAILED"), "Broken");
    EXPECT_EQ(get("KEST_COEX_SCRIPT"), shell_quote(broken));
    // The exit code belongs to silent runs with an answer file, and this run is not silent.
    EXPECT_FALSE(env_exists(session.get(), "KEST_EXIT_CODE"));
    // The digits follow the order in which the items were added: 1 for the false condition, five
    // zeros for removed packages, -1 for the failure, 1 for the product not reached and 0 for the
    // optional one.
    EXPECT_EQ(std::to_string(conditional->m_selected) + std::to_string(one->m_selected) +
                  std::to_string(twoA->m_selected) + std::to_string(hidden1->m_selected) +
                  std::to_string(hidden2->m_selected) + std::to_string(twoB->m_selected) +
                  std::to_string(bad->m_selected) + std::to_string(after->m_selected) +
                  std::to_string(optional->m_selected),
              "100000-110")
        << "a false condition keeps the selection; the failed product is marked; the rest waits";
    EXPECT_NE(log_text().find("coex_diag_act: internal subdir from cached_uninstaller.db for 'one-1.rpm' is '/sub'"),
              std::string::npos);
    // The command is built from the location, the cached "/sub" and the program name, then quoted
    // as one word, so the blanks, the quote and the dollar sign reach the shell unchanged.
    EXPECT_NE(log_text().find("coex_diag_act: uninstall command is [" + shell_quote(odd + "/sub/uninstall.sh") + "]"),
              std::string::npos);
    EXPECT_NE(log_text().find("coex_diag_act: can't delete item bad-1"), std::string::npos);

    // The next attempt goes through the failed product's provider, without a status line; a
    // provider that fails too stops the action again.
    a->removals.clear();
    // The -1 left by the first attempt is what sends this product to its provider instead of its
    // program; 7 makes the provider fail as well.
    a->results["bad-1.rpm"] = 7;
    ASSERT_EQ(act(out), -1);
    EXPECT_EQ(out, "\nRemoving Broken: failed.\n" + kDashes + "\n");
    EXPECT_EQ(a->removals, (std::vector<std::string>{"bad-1|bad-1.rpm|"}));
    EXPECT_EQ(bad->m_selected, -1);
    EXPECT_EQ(ran("broken"), "\n") << "the program is not run again";

    // With the provider succeeding, Broken is removed without output and the walk reaches After
    // for the first time.
    a->results["bad-1.rpm"] = 0;
    ASSERT_EQ(act(out), 0);
    EXPECT_EQ(out, "Removing After... done.\n" + kDashes + "\n");
    // The list was not cleared in between, so bad-1 appears twice: the failed attempt and the
    // successful one.
    EXPECT_EQ(a->removals, (std::vector<std::string>{"bad-1|bad-1.rpm|", "bad-1|bad-1.rpm|", "after-1|after-1.rpm|"}));
    EXPECT_EQ(bad->m_selected, 0);
    EXPECT_FALSE(env_exists(session.get(), "KEST_COEX_FAILED"));
    EXPECT_EQ(get("COEX_VERSION"), "") << "set for every item, the last one has none";

    // Nothing left to do: removed products are not removed again.
    a->removals.clear();
    // "Conditional" is still selected, but its condition is false again, so it is passed over
    // without output and without an error.
    ASSERT_EQ(act(out), 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(a->removals.empty());
    EXPECT_EQ(ran("one"), "--mode quick\n");
}

// One good and one failing product under three front ends: what is printed, and what is left in
// the properties for the front end to show.
TEST_F(RemovalTest, StatusAndFailureByFrontEnd)
{
    struct Case {
        const char* what;
        std::map<std::string, std::string> props;
        std::string printed;
        std::string status;
        std::string description;
        std::string exit_code;
    };
    // A graphical run prints nothing and gets a description with markup. Silent runs print the
    // failure but no status lines, not even for Good. The exit code 2 is set when "silent" names a
    // file, not when it is empty.
    const Case cases[] = {
        {"graphical", {{"gui", "1"}}, "", "Removing Bad &... ", "Removing <b>Bad &</b> failed.<br>", "<unset>"},
        {"silent without a file", {{"silent", ""}}, "\nRemoving Bad &: failed.\n" + kDashes + "\n", "Removing Bad &... ",
         "<unset>", "<unset>"},
        {"silent with a file", {{"silent", "answers.cfg"}}, "\nRemoving Bad &: failed.\n" + kDashes + "\n",
         "Removing Bad &... ", "<unset>", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        providers.clear();
        a = provider("a");
        // Good is removed first, so a status text naming "Bad &" shows that the property follows
        // the current product.
        a->add("good-1.rpm", "Good");
        a->add("bad-1.rpm", "Bad &");
        a->results["bad-1.rpm"] = 1;
        // The cases share one session, so properties left by the case before have to go first; the
        // checks depend on which of them exist.
        for (const char* name : {"gui", "silent", "KEST_STATUS_TEXT", "INSTALLATION_ERROR_DESCRIPTION", "KEST_EXIT_CODE"})
            env_remove(session.get(), name, false);
        for (const auto& entry : c.props)
            set(entry.first, entry.second);
        select(R"(<coex><filter rpm_name="."><action uninstall="required"/></filter></coex>)");
        std::string out;
        ASSERT_EQ(act(out), -1);
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(get("KEST_STATUS_TEXT"), c.status);
        // Tells an absent property from an empty one, which get() alone would not show.
        auto value = [&](const char* name) { return env_exists(session.get(), name) ? get(name) : "<unset>"; };
        EXPECT_EQ(value("INSTALLATION_ERROR_DESCRIPTION"), c.description);
        EXPECT_EQ(value("KEST_EXIT_CODE"), c.exit_code);
        EXPECT_EQ(get("KEST_COEX_FAILED"), "Bad &");
    }
}

// The programs in the table are not expected to exist. With the switch set, a missing one counts
// as removed, so the path that was tried can be read from the log.
TEST_F(RemovalTest, WhereTheProgramIsLookedFor)
{
    struct Case {
        const char* what;
        std::string run;
        std::string location;
        std::string cached;  // value in the cache for the package, "" for none
        std::string program;
    };
    // The path is location, cached value, "/" and program, joined without further separators:
    // "/opt/p" + "-x" + "/" + "bin/remove" gives "/opt/p-x/bin/remove". An absolute program uses
    // neither the location nor the cached value.
    const Case cases[] = {
        {"below the location and the cached subdirectory", "uninstall.sh", "/opt/p", "/sub", "/opt/p/sub/uninstall.sh"},
        {"directly below the location without a cached value", "uninstall.sh", "/opt/p", "", "/opt/p/uninstall.sh"},
        {"the cached value is appended as it stands", "bin/${TOOL_NAME}", "/opt/p", "-x", "/opt/p-x/bin/remove"},
        {"an absolute program as written", "/usr/lib/p/remove.sh", "/opt/p", "/sub", "/usr/lib/p/remove.sh"},
    };
    set("TOOL_NAME", "remove");
    set("KEST_AUTOUNINSTALL_IGNORE_MISSING", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        providers.clear();
        a = provider("a");
        a->add("p-1.rpm", "P", c.location);
        // The file is written in each case, if need be empty, so that the entry of the case before
        // does not apply.
        testsupport::write_file(dir.file("data/settings/cached_uninstaller.db"),
                                c.cached.empty() ? std::string() : "p-1.rpm=" + c.cached + "\n");
        // The action stands directly under the root without a filter and still claims the package.
        select(R"(<coex><action uninstall="required" run=")" + c.run + R"("/></coex>)");
        // The log is emptied so that the search below finds this case's command and not an earlier
        // one.
        clear_log();
        std::string out;
        ASSERT_EQ(act(out), 0) << "a missing program counts as removed";
        EXPECT_EQ(out, "Removing P... done.\n" + kDashes + "\n");
        EXPECT_NE(log_text().find("coex_diag_act: uninstall command is ['" + c.program + "']"), std::string::npos)
            << log_text();
    }

    // Without the switch a missing program is a failed removal.
    env_remove(session.get(), "KEST_AUTOUNINSTALL_IGNORE_MISSING", false);
    // The cache still maps p-1.rpm to "/sub" from the last case, which makes no difference here:
    // nothing exists below this location.
    providers.clear();
    a = provider("a");
    a->add("p-1.rpm", "P", dir.file("nowhere"));
    select(R"(<coex><action uninstall="required" run="uninstall.sh"/></coex>)");
    std::string out;
    EXPECT_EQ(act(out), -1);
    // The provider is no fallback within the same attempt; it takes over on the next one, once the
    // product is marked as failed.
    EXPECT_TRUE(a->removals.empty());
}

// Root runs a product's uninstall program only when no one but its owner can change it.
TEST_F(RemovalTest, RootRefusesProgramsOthersCanChange)
{
    // The skip ends the test here, and a run by another user is reported as skipped rather than
    // passed.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct Case {
        int mode;
        int result;
    };
    // 0775 gives write access to the group and 0757 to others, so both are refused; 0755 and 0700
    // leave it to the owner and the program runs.
    const Case cases[] = {{0775, -1}, {0757, -1}, {0755, 0}, {0700, 0}};
    for (const Case& c : cases) {
        // The mode is traced in decimal: 0775 appears as 509.
        SCOPED_TRACE(c.mode);
        providers.clear();
        a = provider("a");
        // program() appends to this record, so the one from the case before is removed to keep the
        // check on a single run.
        remove_file(dir.file("ran-prog"), 1);
        const std::string prog = program(dir.file("prog.sh"), "prog", 0, c.mode);
        a->add("p-1.rpm", "P");
        select(R"(<coex><action uninstall="required" run=")" + prog + R"("/></coex>)");
        clear_log();
        std::string out;
        EXPECT_EQ(act(out), c.result);
        EXPECT_EQ(ran("prog"), c.result == 0 ? "\n" : "");
        // The comparison makes the log line a condition in both directions: present when the
        // program was refused, absent when it ran.
        EXPECT_EQ(log_text().find("coex_diag_act: " + prog + " is writable by group or others, not run as root") !=
                      std::string::npos,
                  c.result != 0);
    }
}

// Optional products start unselected, so the action succeeds without doing anything. It still
// clears the old failure and walks the items, which leaves COEX_VERSION at the last one's "2.0".
TEST_F(RemovalTest, NothingSelected)
{
    a->add("x-1.rpm", "X", "", "1.0");
    a->add("y-1.rpm", "Y", "", "2.0");
    select(R"(<coex><action uninstall="optional"/></coex>)");
    set("KEST_COEX_FAILED", "old");
    std::string out;
    EXPECT_EQ(act(out), 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(a->removals.empty());
    EXPECT_FALSE(env_exists(session.get(), "KEST_COEX_FAILED"));
    EXPECT_EQ(get("COEX_VERSION"), "2.0");
    EXPECT_EQ(coex_diag_act(nullptr), -1);
}

} // namespace
