// Silent configuration files, the component-upgrade record and the component list check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "env_fixture.h"
#include "flush_order.h"
#include "fileops.h"
#include "fsinfo.h"
#include "cleanup.h"
#include "pathutil.h"
#include "silent.h"
#include "tsd.h"

namespace {

class Silent : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        set("KEST_PLATFORM", "Linux");
        set("HOME", dir.file("home"));
        set("KEST_MODE", "install");
        // As the product-list start-up leaves it: a model that belongs to the session.
        session->tsd.m_session = session.get();
        // Records go below the test's folder, never into the real installer data directory.
        set("KEST_CUSTOM_DB_DIR", dir.file("db"));
        set("KEST_INSTALL_EXISTING_DIR", dir.path());
    }

    std::string write_cfg(const std::string& text)
    {
        std::string file = dir.file("silent.cfg");
        testsupport::write_file(file, text);
        return file;
    }

    bool has(const std::string& name) { return env_exists(session.get(), name); }

    // A product whose last component is the uninstaller (abbreviation un, version 2021.1.0).
    void add_uninstaller()
    {
        Component* product = add_product({"a", "b", "un"});
        for (Component* leaf : product->m_subcomponents) {
            leaf->m_kind = 2;
            leaf->m_string_id = "id_" + leaf->m_abbr;
        }
        product->m_subcomponents.back()->m_version = "2021.1.0";
    }
};

} // namespace

TEST(SilentLine, SplitsAtTheFirstEqualsSign)
{
    struct Case {
        const char* line;
        bool ok;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"A=b", true, "A", "b"},
        {"URL=x=y", true, "URL", "x=y"},
        {"K==v", true, "K", "=v"},
        {"  A = b \r", true, "A ", " b"},
        {"KEY=", false, "", ""},
        {"=value", false, "", ""},
        {"no equals sign", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string name, value;
        EXPECT_EQ(silent_split_line(c.line, name, value), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(name, c.name) << c.line;
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

// The install folder stays as the file names it, a link in it included: the location check walks
// that name, and a link resolved here would hide whose it is.
TEST_F(Silent, LoadSkipsCommentsAndKeepsTheInstallDirAsNamed)
{
    std::string target = dir.file("target");
    mkdir(target.c_str(), 0755);
    ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
    set("silent", write_cfg("#comment\n\n   \nACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + dir.file("link") +
                            "/../target/./\r\nURL=http://h/?a=b\nADMIN_PASSWORD=s3cret\n"));
    ASSERT_EQ(load_silent_config(session.get(), false), 0);
    EXPECT_EQ(get("ACCEPT_EULA"), "accept");
    EXPECT_EQ(get("KEST_INSTALL_DIR"), dir.file("link") + "/../target/./");
    EXPECT_EQ(get("URL"), "http://h/?a=b");
    EXPECT_EQ(get("ADMIN_PASSWORD"), "s3cret");
    EXPECT_EQ(log_text().find("s3cret"), std::string::npos) << "a secret value reached the log";
}

// A relative install folder is taken from the working folder (KEST_PWD), as it is named, and "~" or
// "~/..." from the user's home (HOME); the location check then walks it. "~x" is the check's to
// read, and no line leaves the folder as it was.
TEST_F(Silent, ARelativeInstallFolderIsTakenFromTheWorkingFolder)
{
    set("KEST_PWD", "/work/here");
    set("HOME", "/home/u");
    const std::pair<const char*, const char*> cases[] = {
        {"target", "/work/here/target"},   {"./target", "/work/here/./target"},
        {"target/", "/work/here/target/"}, {"../up/t", "/work/here/../up/t"},
        {"~/suite", "/home/u/suite"},      {"~", "/home/u"},
        {"~x/suite", "~x/suite"},          {"/opt/suite", "/opt/suite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        set("silent", write_cfg(std::string("KEST_INSTALL_DIR=") + c.first + "\n"));
        ASSERT_EQ(load_silent_config(session.get(), false), 0);
        EXPECT_EQ(get("KEST_INSTALL_DIR"), c.second);
    }
    set("KEST_INSTALL_DIR", "kept");
    set("silent", write_cfg("ACCEPT_EULA=accept\n"));
    ASSERT_EQ(load_silent_config(session.get(), false), 0);
    EXPECT_EQ(get("KEST_INSTALL_DIR"), "kept") << "a file without the folder leaves it alone";
}

TEST_F(Silent, InvalidLineFailsTheLoadAndKeepsEarlierLines)
{
    for (const char* bad : {"KEY=", "=value", "  # not a comment", "plain"}) {
        set("silent", write_cfg(std::string("FIRST=1\n") + bad + "\nLATER=2\n"));
        env_remove(session.get(), "LATER", false);
        EXPECT_EQ(load_silent_config(session.get(), false), -1) << bad;
        EXPECT_EQ(get("FIRST"), "1");
        EXPECT_FALSE(has("LATER")) << bad;
    }
    EXPECT_NE(log_text().find("load_silent_config: incorrect line 'plain'"), std::string::npos);

    // For the screen: the line's number and text, a secret value masked.
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {"FIRST=1\n\n# answers\nCOMPONENTS=\n", "line 4 \"COMPONENTS=\""},
             {"plain\n", "line 1 \"plain\""},
             {"A=1\n  https://user:s3cret@host/ x\n", "line 2 \"https://user:[HIDDEN]@host/ x\""}}) {
        set("silent", write_cfg(c.first));
        std::string refused;
        EXPECT_EQ(load_silent_config(session.get(), false, &refused), -1) << c.first;
        EXPECT_EQ(refused, c.second + " is not NAME=VALUE with a name and a value");
    }
}

TEST_F(Silent, WhitelistAndNothingToLoad)
{
    set("WHITELIST_CONFIG_OPTIONS", "A;B");
    set("silent", write_cfg("A=1\nB=2\nC=3\n"));
    ASSERT_EQ(load_silent_config(session.get(), false), 0);
    EXPECT_EQ(get("A"), "1");
    EXPECT_EQ(get("B"), "2");
    EXPECT_FALSE(has("C"));
    EXPECT_NE(log_text().find("property C is not whitelisted"), std::string::npos);

    // No silent file and no product model: nothing happens.
    env_remove(session.get(), "silent", false);
    EXPECT_EQ(load_silent_config(session.get(), false), 0);
    EXPECT_FALSE(has("KEST_COMPONENT_UPGRADE_CONFIG_PATH"));
    // An unreadable file loads nothing and is no error.
    set("silent", dir.file("missing.cfg"));
    EXPECT_EQ(load_silent_config(session.get(), false), 0);
    EXPECT_EQ(load_silent_config(nullptr, false), -1);
}

TEST_F(Silent, DuplicateSaveWritesTheListedAnswersPrivately)
{
    std::string out = dir.file("answers.cfg");
    set("duplicate", out);
    set("__SILENT_INSTALL_PARAMS", "A:B:COMPONENTS:URL");
    set("A", "");
    set("B", "b");
    set("URL", "http://h/?x=y");
    set("COMPONENTS", "ignored");
    set("PRODUCTS_ABBR_TO_INSTALL", ";x;y");
    set("PRODUCTS_STRID_NOT_TO_INSTALL", ";z");
    ASSERT_EQ(save_silent_config(session.get()), 0);
    EXPECT_EQ(testsupport::read_file(out), "B=b\nURL=http://h/?x=y\nCOMPONENTS=;x;y\n");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // What was written loads back to the same values.
    set("B", "changed");
    set("silent", out);
    ASSERT_EQ(load_silent_config(session.get(), false), 0);
    EXPECT_EQ(get("B"), "b");
    EXPECT_EQ(get("URL"), "http://h/?x=y");
    EXPECT_EQ(get("COMPONENTS"), ";x;y");
}

TEST_F(Silent, SaveSkipsAnswersThatWouldNotReadBack)
{
    // A "#" after a blank is no comment, so the load sets a property named "#"; written back at the
    // start of a line it would read as a comment. A value with a line break would add a line.
    set("silent", write_cfg("\t#=\t\t?\nB=b\n"));
    ASSERT_EQ(load_silent_config(session.get(), false), 0);
    ASSERT_EQ(get("#"), "\t\t?");
    set("M", "x\nKEST_INSTALL_DIR=/elsewhere");
    set("R", "\ry\rz"); // a carriage return inside a value reads back unchanged

    std::string out = dir.file("answers.cfg");
    set("duplicate", out);
    set("__SILENT_INSTALL_PARAMS", "#:M:R:B");
    ASSERT_EQ(save_silent_config(session.get()), 0);
    EXPECT_EQ(testsupport::read_file(out), "R=\ry\rz\nB=b\n");

    set("KEST_INSTALL_DIR", "");
    set("R", "");
    set("silent", out);
    EXPECT_EQ(load_silent_config(session.get(), false), 0);
    EXPECT_EQ(get("KEST_INSTALL_DIR"), "");
    EXPECT_EQ(get("R"), "\ry\rz");
}

TEST_F(Silent, HiddenAnswersAreNeverSaved)
{
    add_uninstaller();
    set("__SILENT_INSTALL_PARAMS", "A:__HIDE__DB_PASSWORD:B");
    set("A", "a");
    set("B", "b");
    set("__HIDE__DB_PASSWORD", "sekret");
    set("SUITE_FAMILY", "fam");
    const std::string answers = dir.file("answers.cfg");
    const std::string record = silent_record_dir(session.get()) + "fam";
    for (const std::string& file : {answers, std::string()}) {
        set("duplicate", file); // empty: the component-upgrade record
        ASSERT_EQ(save_silent_config(session.get()), 0);
        const std::string text = testsupport::read_file(file.empty() ? record : file);
        EXPECT_EQ(text.find("sekret"), std::string::npos) << text;
        EXPECT_NE(text.find("A=a\nB=b\n"), std::string::npos) << text;
    }
}

TEST_F(Silent, SaveNeverWritesThroughALink)
{
    std::string victim = dir.file("victim");
    testsupport::write_file(victim, "keep\n");
    std::string out = dir.file("answers.cfg");
    ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
    set("duplicate", out);
    set("__SILENT_INSTALL_PARAMS", "B");
    set("B", "b");
    ASSERT_EQ(save_silent_config(session.get()), 0);
    EXPECT_EQ(testsupport::read_file(victim), "keep\n");
    EXPECT_FALSE(is_link(out));
    EXPECT_EQ(testsupport::read_file(out), "B=b\n");
}

// The answer file replaces only what the run's user made at its name: a file or a link of another
// user stays as it is, and the save fails with a line naming it.
TEST_F(Silent, SaveReplacesNothingAnotherUserMade)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's files are made with chown, which needs root";
    set("__SILENT_INSTALL_PARAMS", "B");
    set("B", "b");
    const std::string file = dir.file("theirs.cfg");
    const std::string link = dir.file("their-link.cfg");
    testsupport::write_file(file, "theirs\n");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(file.c_str(), 4242, 4242), 0);
    ASSERT_EQ(lchown(link.c_str(), 4242, 4242), 0);
    for (const std::string& at : {file, link}) {
        SCOPED_TRACE(at);
        set("duplicate", at);
        EXPECT_EQ(silent_duplicate_refusal(at), "the answer file " + at + " is refused: user 4242 owns " + at);
        EXPECT_EQ(save_silent_config(session.get()), -1);
        EXPECT_EQ(testsupport::read_file(file), "theirs\n");
        EXPECT_NE(log_text().find("user 4242 owns " + at), std::string::npos);
    }
    EXPECT_TRUE(is_link(link));
}

TEST_F(Silent, SaveFailuresAndSwitches)
{
    set("duplicate", dir.file("answers.cfg"));
    EXPECT_EQ(save_silent_config(session.get()), -1); // no __SILENT_INSTALL_PARAMS
    set("__SILENT_INSTALL_PARAMS", "A");
    set("duplicate", dir.file("no/such/dir/answers.cfg"));
    EXPECT_EQ(save_silent_config(session.get()), -1);
    EXPECT_NE(log_text().find("save_silent_config: can not open file"), std::string::npos);
    set("KEST_SKIP_SAVE_SILENT_CONFIG", "yes");
    EXPECT_EQ(save_silent_config(session.get()), 0);
    EXPECT_EQ(save_silent_config(nullptr), -1);
}

// The record's count is the installed suites that keep their answers there (their use records name
// it), this one while it stays installed: whatever count the run read, and however often a run
// repeats (an uninstall cut short after its count-down and run again, an install over an installed
// suite), it says what is installed.
TEST_F(Silent, RecordCountFollowsTheInstalledSuites)
{
    add_uninstaller();
    // The installer data folder (the use records' settings folder) below the test's folder too.
    set("KEST_PLATFORM", "");
    set("TEMP_FOLDER", dir.file("data"));
    set("SUITE_GUID", "this-guid");
    set("SUITE_FAMILY", "fam");  // a record several suites may keep on purpose
    set("__SILENT_INSTALL_PARAMS", "A:KEST_SUITE_FAMILY_INSTALLED_NUM");
    set("A", "a");
    set("KEST_SUITE_FAMILY_INSTALLED_NUM", "2");
    set("PRODUCTS_STRID_TO_INSTALL", ";id_a");
    set("PRODUCTS_STRID_NOT_TO_INSTALL", ";id_b");
    set("duplicate", "");
    const std::string record = silent_record_dir(session.get()) + "fam";
    auto count = [&]() {
        const std::string text = testsupport::read_file(record);
        const size_t at = text.find("KEST_SUITE_FAMILY_INSTALLED_NUM=");
        return at == std::string::npos ? std::string("(none)") : text.substr(at + 32, text.find('\n', at) - at - 32);
    };
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(save_silent_config(session.get()), 0);
        EXPECT_EQ(testsupport::read_file(record),
                  "A=a\nKEST_SUITE_FAMILY_INSTALLED_NUM=1\nCOMPONENTS=;id_a\nNOT_SELECTED_COMPONENTS=;id_b\n")
            << "install " << run + 1 << " of one suite";
    }

    // An install that finds the record takes only answers not given yet.
    env_remove(session.get(), "KEST_SUITE_FAMILY_INSTALLED_NUM", false);
    set("A", "given");
    ASSERT_EQ(load_silent_config(session.get(), false), 0);
    EXPECT_EQ(get("A"), "given");
    EXPECT_EQ(get("KEST_SUITE_FAMILY_INSTALLED_NUM"), "1");
    EXPECT_EQ(get("KEST_COMPONENT_UPGRADE_CONFIG_PATH"), record);

    // Another installed suite keeps its answers there too.
    const std::string settings = base_user_dir(session.get()) + "/settings";
    const std::string marker = base_user_dir(session.get()) + "/markers/other-guid";
    ASSERT_EQ(folder_create(settings, 0755), 0);
    ASSERT_EQ(folder_create(get_dirname(marker), 0755), 0);
    testsupport::write_file(settings + "/other-guid.uses", "suite\tOther Suite\nrecord\t" + record + "\n");
    testsupport::write_file(settings + "/other-guid", "INSTALL_MODE=NONRPM\n");
    testsupport::write_file(marker, "");
    ASSERT_EQ(save_silent_config(session.get()), 0);
    EXPECT_EQ(count(), "2");

    // Uninstalls leave this suite out, as often as they run; the record stays while the other suite
    // keeps it, and goes (with its emptied folder) at 0, the removal on disk before anything else
    // changes (a file system without a journal).
    set("KEST_MODE", "uninstall");
    for (int run = 0; run < 2; ++run) {
        set("KEST_SUITE_FAMILY_INSTALLED_NUM", "2");
        ASSERT_EQ(silent_count_down_record(session.get()), 0);
        EXPECT_EQ(count(), "1") << "uninstall " << run + 1;
    }
    unlink(marker.c_str());  // the other suite's removal has begun
    fileops_set_journal_answer([](int) { return false; });
    {
        testsupport::FlushRecorder seen;
        ASSERT_EQ(save_silent_config(session.get()), 0);
        EXPECT_EQ(seen.unflushed_unlinks(dir.path()), "");
    }
    fileops_set_journal_answer(nullptr);
    EXPECT_FALSE(file_exists(record));
    EXPECT_FALSE(is_dir(dir.file("db/component_upgrade"))) << "the emptied record folder goes";
    EXPECT_TRUE(is_dir(dir.file("db"))) << "the folders above it go only by the installation's folder record";
    EXPECT_EQ(get("KEST_MODE"), "uninstall");

    // The answer file of -d keeps the count the run has, raised by an install.
    set("KEST_MODE", "install");
    set("KEST_SUITE_FAMILY_INSTALLED_NUM", "2");
    set("duplicate", dir.file("answers.cfg"));
    ASSERT_EQ(save_silent_config(session.get()), 0);
    EXPECT_NE(testsupport::read_file(dir.file("answers.cfg")).find("KEST_SUITE_FAMILY_INSTALLED_NUM=3\n"), std::string::npos);
}

TEST_F(Silent, RecordNamesAndEmptyFamily)
{
    add_uninstaller();
    set("__SILENT_INSTALL_PARAMS", "A");
    set("A", "a");
    set("SUITE_FAMILY", "");
    EXPECT_EQ(save_silent_config(session.get()), 0);
    EXPECT_EQ(log_text().find("save params"), std::string::npos) << "an empty family writes nothing";

    set("SUITE_FAMILY", "fam");
    ASSERT_EQ(save_silent_config(session.get()), 0);
    EXPECT_EQ(testsupport::read_file(silent_record_dir(session.get()) + "fam"), "A=a\n");

    EXPECT_EQ(silent_record_dir(session.get()), dir.file("db") + "/component_upgrade/");
    set("KEST_CUSTOM_DB_DIR", "");
    EXPECT_EQ(silent_record_dir(session.get()), path(base_user_dir(session.get()) + "/component_upgrade/"));
}

// Without SUITE_FAMILY a suite never takes the record another installed suite keeps under the same
// name (its use record names it): it keeps its answers in one of its own, and keeps that one once
// its own use record names it. No uninstall deletes a record another installed suite keeps, whatever
// the counter says.
TEST_F(Silent, ASuiteNeverTakesOrDeletesAnotherInstalledSuitesRecord)
{
    add_uninstaller();
    // The installer data folder (the use records' settings folder) below the test's folder too.
    set("KEST_PLATFORM", "");
    set("TEMP_FOLDER", dir.file("data"));
    set("SUITE_GUID", "this-guid");
    set("__SILENT_INSTALL_PARAMS", "A");
    set("A", "a");
    set("duplicate", "");
    const std::string records = silent_record_dir(session.get());
    const std::string settings = base_user_dir(session.get()) + "/settings";
    const std::string marker = base_user_dir(session.get()) + "/markers/other-guid";
    ASSERT_EQ(folder_create(settings, 0755), 0);
    ASSERT_EQ(folder_create(get_dirname(marker), 0755), 0);
    ASSERT_EQ(folder_create(records, 0755), 0);
    // Installed: its settings file and marker are there.
    auto other_keeps = [&](const std::string& record, bool installed) {
        testsupport::write_file(settings + "/other-guid.uses", "suite\tOther Suite\nrecord\t" + record + "\n");
        if (installed) {
            testsupport::write_file(settings + "/other-guid", "INSTALL_MODE=NONRPM\n");
            testsupport::write_file(marker, "");
        } else {
            unlink((settings + "/other-guid").c_str());
        }
    };

    other_keeps(records + "un__2021", false);
    EXPECT_EQ(silent_record_file(session.get()), records + "un__2021") << "a suite that is not installed keeps none";
    other_keeps(records + "un__2021", true);
    EXPECT_EQ(silent_record_file(session.get()), records + "un__2021.this-guid");
    testsupport::write_file(records + "un__2021", "B=b\n");
    ASSERT_EQ(save_silent_config(session.get()), 0);
    EXPECT_EQ(testsupport::read_file(records + "un__2021"), "B=b\n");
    EXPECT_EQ(testsupport::read_file(records + "un__2021.this-guid"), "A=a\n");
    auto logged = [&](const std::string& text) { return log_text().find(text) != std::string::npos; };
    EXPECT_TRUE(logged("save_silent_config: the component-upgrade record un__2021 is Other Suite's; this suite keeps "
                       "its answers in un__2021.this-guid (SUITE_FAMILY names a record of the suite's own)"));
    env_remove(session.get(), "A", false);
    ASSERT_EQ(load_silent_config(session.get(), false), 0);
    EXPECT_EQ(get("A"), "a");

    // Named by this suite's use record, its own record stays its own once the other suite is gone.
    testsupport::write_file(settings + "/this-guid.uses",
                            "suite\tThis Suite\nrecord\t" + records + "un__2021.this-guid\n");
    other_keeps(records + "un__2021", false);
    EXPECT_EQ(silent_record_file(session.get()), records + "un__2021.this-guid");

    // One family on purpose: the uninstall that counts it down to 0 leaves it while the other suite
    // keeps it, and removes it once that suite is gone.
    unlink((settings + "/this-guid.uses").c_str());
    set("SUITE_FAMILY", "fam");
    ASSERT_EQ(save_silent_config(session.get()), 0);
    other_keeps(records + "fam", true);
    set("KEST_MODE", "uninstall");
    ASSERT_EQ(save_silent_config(session.get()), 0);
    EXPECT_TRUE(file_exists(records + "fam"));
    EXPECT_TRUE(logged("save_silent_config: " + records + "fam stays: Other Suite keeps its answers there too"));
    other_keeps(records + "fam", false);
    ASSERT_EQ(save_silent_config(session.get()), 0);
    EXPECT_FALSE(file_exists(records + "fam"));
}

TEST_F(Silent, ComponentVerification)
{
    add_uninstaller();
    set("invalid_components", "Unknown: ");
    struct Case {
        const char* list;
        bool valid;
        const char* invalid;
    };
    const Case cases[] = {
        {"", true, ""},
        {"ALL;DEFAULTS", true, ""},
        {";a;id_b;;", true, ""},
        {"a;a", true, ""},
        {"a;zz;b;yy", false, "Unknown: zz;yy"},
        {"A", false, "Unknown: A"},
    };
    for (const Case& c : cases) {
        set("KEST_STARTUP_ERROR", "${err_msg_tmp_dir_missing}");
        env_remove(session.get(), "KEST_EXIT_CODE", false);
        set("COMPONENTS", c.list);
        EXPECT_EQ(component_verification(session.get()), 0);
        EXPECT_EQ(get("TSD_INIT_DONE"), c.valid ? "yes" : "no") << c.list;
        if (c.valid) {
            EXPECT_FALSE(has("KEST_STARTUP_ERROR")) << c.list;
            EXPECT_FALSE(has("KEST_EXIT_CODE")) << c.list;
        } else {
            EXPECT_EQ(get("KEST_STARTUP_ERROR"), c.invalid) << c.list;
            EXPECT_EQ(get("KEST_EXIT_CODE"), "4") << c.list;
        }
    }
}

TEST_F(Silent, FillAbbrVarPublishesTheSelection)
{
    set("D", dir.path());
    set("tool_selection_custom_install_type", "custom");
    set("tool_selection_full_install_type", "full");
    Component* product = add_product({"a", "b", "c"});
    product->m_abbr = "prod";
    for (Component* leaf : product->m_subcomponents) {
        leaf->m_kind = 2;
        leaf->m_rpm_file_dir = "${D}";
        leaf->m_nonrpm_product_code = leaf->m_abbr + ".rpm";
        leaf->m_string_id = "id_" + leaf->m_abbr;
    }
    product->m_subcomponents[0]->setSelected(true, false);
    product->m_subcomponents[1]->setSelected(true, false);
    product->m_subcomponents[1]->m_kind = 0; // added by a plug-in: reports its parent's abbreviation
    ASSERT_EQ(kest_fill_abbr_var(session.get()), 0);
    EXPECT_EQ(get("PRODUCTS_ABBR_TO_INSTALL"), ";a;prod");
    EXPECT_EQ(get("PRODUCTS_RPMS_TO_INSTALL"), ";" + dir.file("a.rpm") + ";" + dir.file("b.rpm"));
    EXPECT_EQ(get("PRODUCTS_STRID_TO_INSTALL"), ";id_a;id_b");
    EXPECT_EQ(get("PRODUCTS_STRID_NOT_TO_INSTALL"), ";id_c");
    EXPECT_EQ(get("TSD_INSTALL_TYPE"), "custom");

    // Uninstall: an unselected leaf that is not installed keeps the removal full.
    set("KEST_MODE", "uninstall");
    ASSERT_EQ(kest_fill_abbr_var(session.get()), 0);
    EXPECT_EQ(get("TSD_INSTALL_TYPE"), "full");
    EXPECT_EQ(kest_fill_abbr_var(nullptr), -1);
}
