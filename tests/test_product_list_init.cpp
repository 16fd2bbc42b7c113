// The product-list initialisation actions: what "kest_init" prepares for each run kind, the
// install mode, the fresh model read by "kest_init_products_list" (the old one destroyed with what
// pointed at it), the cached uninstaller subdirectory and the product file list of online runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"
#include "contents.h"
#include "env_fixture.h"
#include "kest.h"
#include "process.h"
#include "sample_suite.h"
#include "tsd.h"

namespace {

using testsupport::write_file;

class ProductListInit : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        session->tsd.m_session = session.get();
        const char* old = std::getenv("PATH");
        saved_path = old ? old : "";
        ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("bin") + "' '" + dir.file("rpmdb") + "'"), 0);
    }
    void TearDown() override
    {
        setenv("PATH", saved_path.c_str(), 1);
        if (session) {
            tsd_release_model(session.get());
            contents_release_providers(session.get());
        }
        SessionFixture::TearDown();
    }
    bool has(const char* name) { return env_exists(session.get(), name); }
    bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }

    // An rpm tool in front of PATH that keeps its database in `dbpath` (what it says for
    // "--eval %{_dbpath}") and answers for its own package with `status`.
    void fake_rpm(int status, const std::string& dbpath = "")
    {
        write_file(dir.file("bin/rpm"), "#!/bin/sh\necho \"$@\" >> '" + dir.file("rpm.calls") + "'\n" +
                                            "[ \"$1\" = --eval ] && { echo '" +
                                            (dbpath.empty() ? dir.file("rpmdb") : dbpath) + "'; exit 0; }\nexit " +
                                            std::to_string(status) + "\n");
        ASSERT_EQ(chmod(dir.file("bin/rpm").c_str(), 0755), 0);
        setenv("PATH", (dir.file("bin") + ":" + saved_path).c_str(), 1);
    }
    bool rpm_called() { return access(dir.file("rpm.calls").c_str(), F_OK) == 0; }

    std::string saved_path;
};

TEST_F(ProductListInit, InitPreparesByRunKind)
{
    const std::string arch = get_arch();
    const std::string my_arch = arch == "x86_64" || arch == "amd64" ? "32e" : "32";
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> properties;
        bool banner;
        bool location;
    };
    const Case cases[] = {
        {"interactive install", {}, true, true},
        {"interactive modify stops early", {{"KEST_MODE", "modify"}}, true, false},
        {"silent uninstall goes on", {{"KEST_MODE", "uninstall"}, {"silent", ""}}, false, true},
        {"front end", {{"gui", "1"}}, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (const char* name : {"KEST_MODE", "silent", "gui", "MY_ARCH", "KEST_INSTALL_EXISTING_DIR",
                                 "KEST_CLEAN_INSTALLDIR", "IS_RPM"})
            env_remove(session.get(), name, true);
        unlink(dir.file("rpm.calls").c_str());
        fake_rpm(0);
        for (const auto& property : k.properties)
            set(property.first, property.second);
        set("init_pls_wait_desc", "Wait please");
        set("KEST_DEFAULT_INSTALL_DIR_ROOT", dir.file("opt") + "/$(echo suite)");
        set("KEST_DEFAULT_INSTALL_DIR_NONROOT", dir.file("home") + "/$(echo suite)");
        set("KEST_INSTALL_SUBDIR", "/sub");
        set("INSTALLER_PRESENT", "no");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(kest_init(session.get()), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("Wait please\n") != std::string::npos, k.banner) << out;
        EXPECT_EQ(err.find("\x1b[2J\x1b[1;1H") != std::string::npos, k.banner);
        EXPECT_EQ(get("MY_ARCH"), my_arch);
        // An install and a silent run ask the rpm tool (nothing is recorded here); an interactive
        // uninstall or modify leaves IS_RPM to the product list (below).
        const bool asks = get("KEST_MODE").empty() || has("silent");
        EXPECT_EQ(get("IS_RPM"), asks ? "yes" : "");
        EXPECT_EQ(rpm_called(), asks);
        if (k.location) {
            const std::string base = user_is_root() ? dir.file("opt") : dir.file("home");
            EXPECT_EQ(get("KEST_INSTALL_EXISTING_DIR"), dir.path());
            EXPECT_EQ(get("KEST_CLEAN_INSTALLDIR"), base + "/suite/sub");
        } else {
            EXPECT_FALSE(has("KEST_INSTALL_EXISTING_DIR"));
            EXPECT_FALSE(has("KEST_CLEAN_INSTALLDIR"));
        }
    }
}

TEST_F(ProductListInit, InitProbesTheRpmToolAndTheCleanDirectory)
{
    // An existing directory with its subdirectories is not marked for clean-up.
    ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("opt/sub") + "' '" + dir.file("home/sub") + "'"), 0);
    set("KEST_DEFAULT_INSTALL_DIR_ROOT", dir.file("opt"));
    set("KEST_DEFAULT_INSTALL_DIR_NONROOT", dir.file("home"));
    set("KEST_INSTALL_SUBDIR", "/sub");
    set("silent", "");
    set("ignore_marker_file", "");

    fake_rpm(1);
    EXPECT_EQ(kest_init(session.get()), 0);
    EXPECT_FALSE(has("KEST_CLEAN_INSTALLDIR"));
    EXPECT_EQ(get("IS_RPM"), "no") << "the tool does not know its own package";
    EXPECT_TRUE(rpm_called());
    EXPECT_TRUE(logged("kest_init: rpm_command 1"));
    EXPECT_FALSE(has("INSTALLER_PRESENT")) << "no detection with ignore_marker_file";

    // A tool without its database folder (Debian's rpm keeps one in each home) is not asked for its
    // package: it would make the folder.
    fake_rpm(0, dir.file("no-rpmdb"));
    ASSERT_EQ(unlink(dir.file("rpm.calls").c_str()), 0);
    EXPECT_EQ(kest_init(session.get()), 0);
    EXPECT_EQ(get("IS_RPM"), "no");
    EXPECT_EQ(testsupport::read_file(dir.file("rpm.calls")), "--eval %{_dbpath}\n--eval %{_dbpath}\n")
        << "asked twice: one \"no\" is not enough";

    // NONRPM asks no rpm tool.
    fake_rpm(0);
    ASSERT_EQ(unlink(dir.file("rpm.calls").c_str()), 0);
    set("INSTALL_MODE", "NONRPM");
    EXPECT_EQ(kest_init(session.get()), 0);
    EXPECT_EQ(get("IS_RPM"), "no");
    EXPECT_FALSE(rpm_called());
}

// The probe decides the back-end a first install records for the suite's life: one fault of the
// tool (an error line, or a "no" from a database it read in place of its own) decides nothing.
TEST_F(ProductListInit, OneFaultOfTheRpmProbeDecidesNothing)
{
    set("silent", "");
    set("ignore_marker_file", "");
    struct Case {
        const char* what;
        const char* first;  // the first query of its own package
        const char* later;  // every later one
        const char* is_rpm;
    };
    const Case cases[] = {
        {"an error line and 0, then yes", "echo 'error: SELECT: database disk image is malformed' >&2; exit 0",
         "exit 0", "yes"},
        {"an error line and 1, then yes", "echo 'error: cannot open Packages index' >&2; exit 1", "exit 0", "yes"},
        {"no once, then yes", "exit 1", "exit 0", "yes"},
        {"no twice", "exit 1", "exit 1", "no"},
    };
    for (const Case& c : cases) {
        write_file(dir.file("asked"), "");
        write_file(dir.file("bin/rpm"), "#!/bin/sh\n[ \"$1\" = --eval ] && { echo '" + dir.file("rpmdb") +
                                            "'; exit 0; }\n"
                                            "if [ -s '" + dir.file("asked") + "' ]; then " + c.later + "; fi\n"
                                            "echo x > '" + dir.file("asked") + "'\n" + c.first + "\n");
        ASSERT_EQ(chmod(dir.file("bin/rpm").c_str(), 0755), 0);
        setenv("PATH", (dir.file("bin") + ":" + saved_path).c_str(), 1);
        EXPECT_EQ(kest_init(session.get()), 0) << c.what;
        EXPECT_EQ(get("IS_RPM"), c.is_rpm) << c.what;
    }
}

TEST_F(ProductListInit, InstallModeFromUserRpmToolAndSharedInstall)
{
    ASSERT_EQ(load_sample_suite(session.get(), dir), 0);
    struct Case {
        const char* is_root;
        const char* is_rpm;
        bool shared;
        const char* given;
        const char* mode;
    };
    const Case cases[] = {
        {"yes", "yes", false, "", "RPM"},      {"no", "yes", false, "", "NONRPM"},
        {"yes", "yes", true, "", "NONRPM"},    {"yes", "no", false, "", "NONRPM"},
        {"yes", "no", false, "RPM", "NONRPM"}, {"no", "yes", false, "RPM", "RPM"},
        {"yes", "", false, "", "RPM"},
    };
    for (const Case& k : cases) {
        set("IS_ROOT", k.is_root);
        set("INSTALL_MODE", k.given);
        if (*k.is_rpm)
            set("IS_RPM", k.is_rpm);
        else
            env_remove(session.get(), "IS_RPM", true);
        if (k.shared)
            set("SHARED_INSTALL", "");
        else
            env_remove(session.get(), "SHARED_INSTALL", true);
        EXPECT_EQ(kest_init_products_list(session.get()), 0);
        EXPECT_EQ(get("INSTALL_MODE"), k.mode) << k.is_root << k.is_rpm << k.shared << k.given;
    }

    // A media configuration that cannot be read fails after the mode is decided.
    set("INSTALL_MODE", "");
    set("PACKAGE_DIR", dir.file("none"));
    set("CONFIG_DIR", dir.file("none"));
    EXPECT_EQ(kest_init_products_list(session.get()), -1);
    EXPECT_EQ(get("INSTALL_MODE"), "RPM");
    EXPECT_EQ(kest_init_products_list(nullptr), -1);
}

// An uninstall, modify or repair takes the INSTALL_MODE the suite's settings file recorded at its
// installation over the one this run would decide, and IS_RPM with it (the rpm tool's back-end
// asks the tool for its database only); without a record naming a mode it asks the tool as an
// install does. An install leaves the
// decision as it is.
TEST_F(ProductListInit, MaintenanceRunsTakeTheRecordedInstallMode)
{
    ASSERT_EQ(load_sample_suite(session.get(), dir), 0);
    set("KEST_PLATFORM", "Other");  // the installer data directory is then TEMP_FOLDER
    set("TEMP_FOLDER", dir.file("data"));
    const std::string settings = dir.file("data/settings/5f1c2e1a-0b7d-4c11-9a2e-5a3b1e000001");
    ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("data/settings") + "'"), 0);
    struct Case {
        const char* mode;
        const char* is_rpm;  // the rpm tool's answer: what an install's "kest_init" found
        const char* record;  // nullptr: no settings file
        const char* expected;
        bool asks;           // whether the rpm tool is started
        const char* is_rpm_after;
        mode_t record_mode = 0644;                    // others can write a record of 0666
        uid_t record_owner = 0;                       // 0: the engine's user
    };
    const Case cases[] = {
        {"uninstall", "yes", "INSTALL_MODE=NONRPM\nROOT_INSTALLATION=yes\n", "NONRPM", false, "no"},
        {"modify", "yes", "INSTALL_MODE=NONRPM\r\n", "NONRPM", false, "no"},
        // The rpm tool is asked for its database only (one without it refuses the run: the
        // rpm-tool suite's EveryCommandNamesTheDatabaseTheProbeFound).
        {"repair", "yes", "INSTALL_MODE=RPM\n", "RPM", true, "yes"},
        // An install over the installed suite (an upgrade, either version's media) keeps its back-end.
        {"install", "yes", "INSTALL_MODE=NONRPM\n", "NONRPM", false, "no"},
        {"uninstall", "yes", nullptr, "RPM", true, "yes"},
        {"uninstall", "no", nullptr, "NONRPM", true, "no"},
        {"uninstall", "yes", "INSTALL_MODE=rpm; rm -rf /\n", "RPM", true, "yes"},
        // A record someone else could have written is not read: the run decides as without one.
        {"uninstall", "no", "INSTALL_MODE=RPM\n", "NONRPM", true, "no", 0666},
        {"uninstall", "no", "INSTALL_MODE=RPM\n", "NONRPM", true, "no", 0644, 4242},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.mode) + " " + (k.record ? k.record : "(no record)"));
        set("KEST_MODE", k.mode);
        set("IS_ROOT", "yes");
        const bool install = std::string(k.mode) == "install";
        if (install)
            set("IS_RPM", k.is_rpm);
        else
            env_remove(session.get(), "IS_RPM", true);
        fake_rpm(std::string(k.is_rpm) == "yes" ? 0 : 1);
        unlink(dir.file("rpm.calls").c_str());
        set("INSTALL_MODE", "");
        unlink(settings.c_str());
        if (k.record)
            write_file(settings, k.record, static_cast<int>(k.record_mode));
        if (k.record && k.record_owner != 0) {
            if (geteuid() != 0)
                continue;
            ASSERT_EQ(chown(settings.c_str(), k.record_owner, k.record_owner), 0);
        }
        EXPECT_EQ(kest_init_products_list(session.get()), 0);
        EXPECT_EQ(get("INSTALL_MODE"), k.expected);
        EXPECT_EQ(get("IS_RPM"), k.is_rpm_after);
        EXPECT_EQ(rpm_called(), k.asks);
    }
    EXPECT_TRUE(logged("kest_init_products_list: INSTALL_MODE NONRPM, as the suite's installation recorded (not RPM)"));
    EXPECT_TRUE(logged(settings + " is not used: every user can write " + settings));
}

// A run over a suite recorded with the rpm tool whose tool leads to no database of its own (here:
// it does not answer for its package) is refused before anything changes, unless it reads no rpm
// database (a download-only run). A tool whose answers agree only after faulted probes is no
// refusal.
TEST_F(ProductListInit, ARunOverAnRpmSuiteWhoseToolHasNoDatabaseIsRefused)
{
    ASSERT_EQ(load_sample_suite(session.get(), dir), 0);
    const std::string asked = dir.file("asked");
    struct Case {
        const char* what;
        std::string tool; // the stand-in rpm's answer for its package, the probe's Nth in $n
        bool download_only;
        int result;
    };
    const Case cases[] = {
        {"no database", "exit 1", false, -1},
        {"no database, a download-only run", "exit 1", true, 0},
        {"yes, no, yes, no, yes, yes", "[ $((n % 2)) = 1 ] || [ $n -ge 5 ]", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set("KEST_PLATFORM", "Other");
        set("TEMP_FOLDER", dir.file("data"));
        ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("data/settings") + "' '" + dir.file("rpmdb") + "'"),
                  0);
        write_file(dir.file("data/settings/5f1c2e1a-0b7d-4c11-9a2e-5a3b1e000001"), "INSTALL_MODE=RPM\n");
        set("KEST_MODE", "uninstall");
        set("IS_ROOT", "yes");
        set("INSTALL_MODE", "");
        env_remove(session.get(), "IS_RPM", true);
        env_remove(session.get(), "KEST_RPM_TOOL_ASKED", true);
        if (c.download_only)
            set("download_only", "yes");
        else
            env_remove(session.get(), "download_only", true);
        write_file(asked, "");
        write_file(dir.file("bin/rpm"), "#!/bin/sh\n[ \"$1\" = --eval ] && { echo '" + dir.file("rpmdb") +
                                            "'; exit 0; }\necho x >> '" + asked + "'\nn=$(wc -l < '" + asked +
                                            "')\n" + c.tool + "\n");
        ASSERT_EQ(chmod(dir.file("bin/rpm").c_str(), 0755), 0);
        setenv("PATH", (dir.file("bin") + ":" + saved_path).c_str(), 1);
        EXPECT_EQ(kest_init_products_list(session.get()), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(logged("the suite is installed with the rpm tool (INSTALL_MODE RPM), but the rpm tool "
                               "answers from no database of its own"));
        }
        EXPECT_EQ(get("IS_RPM"), "yes");
    }
}

// A silent uninstall or modify sets IS_RPM in "kest_init" already, from the INSTALL_MODE the suite's
// settings file recorded (the suite's GUID read from the media configuration, before the model),
// and asks the rpm tool for its package only when nothing is recorded (for its database when the
// rpm tool's back-end is recorded); the product list keeps what it found and asks nothing again.
TEST_F(ProductListInit, SilentMaintenanceInitTakesTheRecordedInstallMode)
{
    ASSERT_EQ(load_sample_suite(session.get(), dir), 0);
    env_remove(session.get(), "SUITE_GUID", true);
    set("KEST_PLATFORM", "Other");  // the installer data directory is then TEMP_FOLDER
    set("TEMP_FOLDER", dir.file("data"));
    set("silent", "");
    set("ignore_marker_file", "");
    set("KEST_DEFAULT_INSTALL_DIR_ROOT", dir.file("opt"));
    set("KEST_DEFAULT_INSTALL_DIR_NONROOT", dir.file("home"));
    const std::string settings = dir.file("data/settings/5f1c2e1a-0b7d-4c11-9a2e-5a3b1e000001");
    ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("data/settings") + "'"), 0);
    struct Case {
        const char* mode;
        const char* record;  // nullptr: no settings file
        int rpm_answer;      // the rpm tool's answer for its own package
        const char* is_rpm;
        bool asks;
    };
    const Case cases[] = {
        {"uninstall", "INSTALL_MODE=NONRPM\n", 0, "no", false},
        {"modify", "INSTALL_MODE=RPM\n", 0, "yes", true},
        {"uninstall", nullptr, 0, "yes", true},
        {"modify", nullptr, 1, "no", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.mode) + " " + (k.record ? k.record : "(no record)"));
        set("KEST_MODE", k.mode);
        set("IS_ROOT", "yes");
        set("INSTALL_MODE", "");
        env_remove(session.get(), "IS_RPM", true);
        env_remove(session.get(), "SUITE_GUID", true);
        fake_rpm(k.rpm_answer);
        unlink(dir.file("rpm.calls").c_str());
        unlink(settings.c_str());
        if (k.record)
            write_file(settings, k.record);
        EXPECT_EQ(kest_init(session.get()), 0);
        EXPECT_EQ(get("IS_RPM"), k.is_rpm);
        EXPECT_EQ(rpm_called(), k.asks);
        unlink(dir.file("rpm.calls").c_str());
        EXPECT_EQ(kest_init_products_list(session.get()), 0);
        EXPECT_EQ(get("IS_RPM"), k.is_rpm);
        EXPECT_EQ(get("INSTALL_MODE"), std::string(k.is_rpm) == "yes" ? "RPM" : "NONRPM");
        EXPECT_FALSE(rpm_called()) << "asked once a run";
    }
}

TEST_F(ProductListInit, AFreshModelReplacesTheOldOne)
{
    ASSERT_EQ(load_sample_suite(session.get(), dir), 0);
    kest_configure_products_list(session.get());
    // What a plug-in keeps about the old records is dropped with them.
    Component* old_leaf = session->tsd.components().front();
    std::vector<Component*> installers{old_leaf};
    session_add_cdata(session.get(), &installers, "KEST_YUM_INSTALLERS");
    session->tsd.m_install_cursor = 3;

    ASSERT_EQ(kest_init_products_list(session.get()), 0);
    EXPECT_TRUE(installers.empty());
    EXPECT_EQ(session_get_cdata(session.get(), "KEST_DEPENDENCIES"), nullptr) << "the reverse map went";
    EXPECT_EQ(session->tsd.m_install_cursor, 0);
    EXPECT_EQ(session->tsd.products().size(), 2u);
    EXPECT_EQ(session->tsd.components().size(), 7u);
    EXPECT_TRUE(logged("Component::~Component: removing <studio_core>"));
    // The new model works.
    kest_configure_products_list(session.get());
    EXPECT_EQ(kest_reindex_products_list(session.get()), 0);
    session_delete_cdata(session.get(), "KEST_YUM_INSTALLERS");
}

TEST_F(ProductListInit, UninstallerSubdirectoryAndProductFileList)
{
    ASSERT_EQ(load_sample_suite(session.get(), dir), 0);
    set("ENGINE_DIR", dir.file("pkg/setup/engine"));
    set("package_error_desc", "${package} is damaged");

    // Without a cached entry the subdirectory is the component's own.
    EXPECT_EQ(kest_init_products_list(session.get()), 0);
    EXPECT_EQ(get("KEST_SUITE_UNINSTALL_SUBDIR"), "/tools");
    ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("tmp/settings") + "'"), 0);
    write_file(dir.file("tmp/settings/cached_uninstaller.db"),
               "other.tgz=/x\nsample-tools-accel-2024.1.0.tgz=/cache/2024\n");
    EXPECT_EQ(kest_init_products_list(session.get()), 0);
    EXPECT_EQ(get("KEST_SUITE_UNINSTALL_SUBDIR"), "/tools/cache/2024");

    // Online: a missing list is only logged; one that cannot be parsed stops with the raw message.
    set("ONLINE_INSTALLER_MODE", "1");
    EXPECT_EQ(kest_init_products_list(session.get()), 0);
    EXPECT_FALSE(has("KEST_STARTUP_ERROR"));
    write_file(dir.file("pkg/product.xml"), "<ProductXML><File");
    EXPECT_EQ(kest_init_products_list(session.get()), -1);
    EXPECT_EQ(get("KEST_STARTUP_ERROR"), "${package} is damaged");
    env_remove(session.get(), "KEST_STARTUP_ERROR", true);
    set("ONLINE_INSTALLER_MODE", "0");
    EXPECT_EQ(kest_init_products_list(session.get()), 0) << "outside online mode the list is not read";
    set("THIRD_PARTY_COMPONENTS", "online");
    EXPECT_EQ(kest_init_products_list(session.get()), -1);

    // No products: no uninstaller, the subdirectory stays as it was.
    env_remove(session.get(), "THIRD_PARTY_COMPONENTS", true);
    write_file(dir.file("pkg/mediaconfig.xml"), "<MediaConfig><Name>Empty</Name></MediaConfig>");
    EXPECT_EQ(kest_init_products_list(session.get()), 0);
    EXPECT_TRUE(session->tsd.products().empty());
    EXPECT_EQ(get("KEST_SUITE_UNINSTALL_SUBDIR"), "/tools/cache/2024");
}

} // namespace
