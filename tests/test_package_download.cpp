// The package download before the install loop and the download-only copy, against a loopback
// download service: the sample suite downloaded and installed by the install loop, the failure
// answers, the copy's archive installed offline, the folders a copy may and may not empty, and the
// files of externally hosted components.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "actions.h"
#include "downloadmanager.h"
#include "fileops.h"
#include "held_folder.h"
#include "install_fixture.h"
#include "kest.h"
#include "loopback_server.h"
#include "sample_suite.h"
#include "session.h"
#include "tree_fixture.h"
#include "webchannel.h"

using testsupport::Fault;
using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;

namespace {

using Journal = std::vector<std::string>;

// A small suite "a", "b", "c" (c needs a) of the scripted provider's kind.
const char* const kSuite = R"(<MediaConfig>
  <Name>Suite</Name>
  <Product id="1" platform="QX32;MORVA64">
    <Name>Suite</Name>
    <Component id="1" platform="QX32;MORVA64"><Name>A</Name><Abbr>a</Abbr><Type>scripted</Type>
      <RPMProductCode>a</RPMProductCode><RPMFileDir>${PACKAGE_DIR}/pkgs</RPMFileDir>
      <NONRPMProductCode>a.tgz</NONRPMProductCode><Data>1</Data><Selected>1</Selected></Component>
    <Component id="2" platform="QX32;MORVA64"><Name>B</Name><Abbr>b</Abbr><Type>scripted</Type>
      <RPMProductCode>b</RPMProductCode><RPMFileDir>${PACKAGE_DIR}/pkgs</RPMFileDir>
      <NONRPMProductCode>b.tgz</NONRPMProductCode><Data>1</Data><Selected>1</Selected></Component>
    <Component id="3" platform="QX32;MORVA64" depend="1.1"><Name>C</Name><Abbr>c</Abbr><Type>scripted</Type>
      <RPMProductCode>c</RPMProductCode><RPMFileDir>${PACKAGE_DIR}/pkgs</RPMFileDir>
      <NONRPMProductCode>c.tgz</NONRPMProductCode><Data>1</Data><Selected>1</Selected></Component>
  </Product>
</MediaConfig>
)";

class PackageDownload : public InstallFixture {
protected:
    void SetUp() override
    {
        InstallFixture::SetUp();
        if (HasFatalFailure())
            return;
        DownloadManager::clearQueue();
        DownloadManager::components.clear();
        webChannel = QORUSecureWebChannelCreate();
        ASSERT_EQ(run_shell("mkdir -p '" + dir.file("pkg") + "'"), 0);
        set("PACKAGE_DIR", dir.file("pkg"));
        set("CONFIG_DIR", dir.file("pkg"));
        set("SCRIPT_NAME", dir.file("pkg/engine/bin/install.sh"));
        set("ONLINE_INSTALLER_MODE", "1");
        set("WEBCHANNEL_BASE", server.url("/base"));
        set("KEST_DOWNLOAD_DIR_DEFAULT", dir.file("dl"));
        set("PRODUCT_ID", "suite");
            set("MY_ARCH", "32e");
        set("silent", "1");  // no terminal output unless a test asks
    }

    void TearDown() override
    {
        DownloadManager::clearQueue();
        DownloadManager::components.clear();
        if (webChannel)
            QORUSecureWebChannelDestroy(webChannel);
        webChannel = nullptr;
        g_session = nullptr;
        DownloadManager::m_session = nullptr;
        InstallFixture::TearDown();
    }

    // Serves `file` (the scripted provider's entries "<abbr>/" and "<abbr>/file") below
    // <base>/<subdir>/ and lists it in the product file list with its size and checksum.
    void publish(const std::string& file, const std::string& abbr, const std::string& subdir)
    {
        const std::string body = abbr + "/\n" + abbr + "/file\n";
        server.put("/base/" + subdir + "/" + file, body);
        write_file(dir.file("digest.tmp"), body);
        product_list += "  <file name=\"" + file + "\" path=\"" + subdir + "\" size=\"" +
                        std::to_string(body.size()) + "\" cksum=\"" +
                        webchannel_file_digest(dir.file("digest.tmp"), "sha256") + "\"/>\n";
    }

    // Reads the product file list and the media configuration of pkg/.
    void load(const std::string& mediaconfig)
    {
        read_product_list();
        load_model(mediaconfig, dir.file("pkg"));
    }

    void read_product_list()
    {
        write_file(dir.file("product.xml"), "<product>\n" + product_list + "</product>\n");
        ASSERT_EQ(DownloadManager::init(session.get(), dir.file("product.xml"), "${WEBCHANNEL_BASE}",
                                        dir.file("pkg")),
                  0);
    }

    // Reads the media configuration as the package's, gives every leaf the install directory
    // target/ and the scripted kind, and configures the model.
    void load_model(const std::string& mediaconfig, const std::string& package_dir)
    {
        write_file(package_dir + "/mediaconfig.xml", mediaconfig);
        set("PACKAGE_DIR", package_dir);
        set("CONFIG_DIR", package_dir);
        ASSERT_EQ(session->tsd.init(), 0) << log_text();
        for (Component* leaf : session->tsd.components()) {
            leaf->setType("scripted");
            leaf->m_install_dir = dir.file("target");
        }
        ASSERT_EQ(kest_configure_products_list(session.get()), 0);
    }

    Component* component(const std::string& abbr)
    {
        for (Component* leaf : session->tsd.components())
            if (leaf->m_abbr == abbr)
                return leaf;
        ADD_FAILURE() << "no component " << abbr;
        return nullptr;
    }

    bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }

    testsupport::HttpServer server;
    std::string product_list;
};

// The sample suite as an online package: nothing but the product file list beside it; its
// packages come from the service with their checksums, and the install loop installs them from
// the download directory.
TEST_F(PackageDownload, SampleSuiteInstallsFromTheService)
{
    for (const char* file : kSamplePackages) {
        std::string abbr = file;
        abbr = abbr.substr(0, abbr.find("-2024"));
        publish(file, abbr, "packages");
    }
    load(read_file(kSampleSource + "/mediaconfig.xml"));
    set("KEST_EXIT_CODE", "4");  // a cancel left from before

    ASSERT_EQ(actions_init(session.get()), 0);
    ASSERT_EQ(actions_execute(session.get(), "kest_download_rpms"), 0) << log_text();
    const std::string copy = dir.file("dl/suite");
    EXPECT_EQ(get("download_target"), dir.file("dl"));
    EXPECT_EQ(get("download_dir"), dir.file("dl"));
    EXPECT_EQ(get("KEST_EXIT_CODE"), "0");
    EXPECT_EQ(get("KEST_DOWNLOAD_FAILED"), "no");
    // What the selection installs is downloaded; what it leaves out is not.
    for (const char* file : {"sample-studio-core-2024.1.0-1.noarch.rpm", "sample-studio-samples-2024.1.0.tgz",
                             "sample-studio-runtime-2024.1.0-1.noarch.rpm", "sample-tools-cli-2024.1.0.tgz"})
        EXPECT_EQ(run_shell("test -s '" + copy + "/packages/" + file + "'"), 0) << file;
    for (const char* file : {"sample-studio-docs-2024.1.0.tgz", "sample-studio-profiler-2024.1.0.tgz",
                             "sample-tools-accel-2024.1.0.tgz"})
        EXPECT_NE(run_shell("test -e '" + copy + "/packages/" + file + "'"), 0) << file;
    EXPECT_EQ(component("studio_core")->m_rpm_file_dir, copy + "/packages");

    set("INSTALL_MODE", "NONRPM");
    ASSERT_EQ(actions_execute(session.get(), "kest_install_selected_products"), 0) << log_text();
    EXPECT_EQ(journal(), (Journal{"install sample-studio-core", "install sample-studio-runtime",
                                  "install sample-studio-samples", "install sample-tools-cli"}));
    EXPECT_TRUE(installed_on_disk("sample-studio-core") && installed_on_disk("sample-tools-cli"));
    EXPECT_EQ(get("KEST_EXIT_CODE"), "0");
}

// A failed file, then the sequence's answer in a second run of the action.
struct AnswerCase {
    const char* answer;
    const char* ignore_text;      // the string table's word for ignore
    bool repair_service;          // the service serves b again before the second run
    int result;                   // of the second run
    const char* failed;           // KEST_DOWNLOAD_FAILED afterwards
    Journal installed;            // what the install loop installs afterwards ({} when not run)
    const char* log_line;         // a line the second run leaves
    const char* absent_line;      // and one it does not ("" none)
};

// Names the case in test listings.
void PrintTo(const AnswerCase& k, std::ostream* os)
{
    *os << k.answer << (k.repair_service ? " to a repaired service" : "");
}

class DownloadAnswer : public PackageDownload, public testing::WithParamInterface<AnswerCase> {};

TEST_P(DownloadAnswer, FollowsTheAnswer)
{
    const AnswerCase& k = GetParam();
    for (const char* abbr : {"a", "b", "c"})
        publish(std::string(abbr) + ".tgz", abbr, "pkgs");
    load(kSuite);
    set("silent", "");
    set("VERBOSE_INSTALL", "");
    set("gui", "1");  // a graphical front end: no terminal output
    set("ignore", k.ignore_text);
    server.fault("/base/pkgs/b.tgz", Fault::NotFound);

    EXPECT_EQ(kest_download_rpms(session.get()), 0);  // interactive: the sequence asks
    EXPECT_EQ(get("KEST_DOWNLOAD_FAILED"), "yes");
    EXPECT_EQ(get("KEST_FAILED_DOWNLOAD_FILE_URL"), "${WEBCHANNEL_BASE}/pkgs/b.tgz");

    if (k.repair_service)
        server.fault("/base/pkgs/b.tgz", Fault::None);
    set("KEST_DOWNLOAD_FAILURE_ANSWER", k.answer);
    clear_log();
    EXPECT_EQ(kest_download_rpms(session.get()), k.result);
    EXPECT_EQ(get("KEST_DOWNLOAD_FAILED"), k.failed);
    EXPECT_TRUE(logged(k.log_line)) << k.log_line;
    if (*k.absent_line) {
        EXPECT_FALSE(logged(k.absent_line)) << k.absent_line;
    }
    if (k.result != 0) {
        EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
        return;
    }
    set("INSTALL_MODE", "NONRPM");
    ASSERT_EQ(kest_install_selected_products(session.get()), 0) << log_text();
    EXPECT_EQ(journal(), k.installed);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DownloadAnswer,
    testing::Values(
        AnswerCase{"retry", "ignore", true, 0, "no", {"install a", "install c", "install b"},
                   "DownloadManager::retryDownload: started", ""},
        // The translated word counts; the failed file's component is dropped.
        AnswerCase{"Ignorieren", "Ignorieren", false, 0, "no", {"install a", "install c"},
                   "DownloadManager::ignoreFailedDownload: ignored downloading file 'b.tgz'", ""},
        AnswerCase{"abort", "ignore", false, -1, "yes", {},
                   "kest_download_rpms: user aborted installation after download failure.", ""},
        // Letter case matters: an answer no choice names downloads afresh.
        AnswerCase{"Retry", "ignore", true, 0, "no", {"install a", "install c", "install b"},
                   "DownloadManager::execute: started", "DownloadManager::retryDownload"}));

TEST_F(PackageDownload, FailedDownloadInASilentRunFailsTheAction)
{
    publish("a.tgz", "a", "pkgs");
    publish("b.tgz", "b", "pkgs");
    publish("c.tgz", "c", "pkgs");
    load(kSuite);
    server.fault("/base/pkgs/c.tgz", Fault::WrongBytes);  // the checksum finds it
    set("KEST_EXIT_CODE", "3");
    EXPECT_EQ(kest_download_rpms(session.get()), -1);
    EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
    EXPECT_EQ(get("KEST_DOWNLOAD_FAILED"), "yes");
    EXPECT_NE(run_shell("test -e '" + dir.file("dl/suite/pkgs/c.tgz") + "'"), 0);
}

// A root run's download folder that was still missing when the run set it (below /tmp, say) may
// have been made by another user (4242) since: nothing is downloaded into theirs. Root's own is made
// and held before the first download, so that nobody can make it first.
TEST_F(PackageDownload, RootDownloadsNothingIntoAFolderAnotherUserMade)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's folders are made with chown, which needs root";
    for (const char* abbr : {"a", "b", "c"})
        publish(std::string(abbr) + ".tgz", abbr, "pkgs");
    load(kSuite);
    ASSERT_EQ(run_shell("cd '" + dir.path() + "' && mkdir -m 1777 shared && mkdir -m 777 shared/theirs && "
                        "chown 4242:4242 shared/theirs"),
              0);
    for (const char* folder : {"shared/theirs", "shared/ours"}) {
        SCOPED_TRACE(folder);
        const bool theirs = std::string(folder) == "shared/theirs";
        DownloadManager::clearQueue();
        set("KEST_DOWNLOAD_DIR_DEFAULT", dir.file(folder));
        set("KEST_DOWNLOAD_FAILED", "no");
        EXPECT_EQ(kest_download_rpms(session.get()), theirs ? -1 : 0) << log_text();
        EXPECT_EQ(get("KEST_DOWNLOAD_FAILED"), theirs ? "yes" : "no");
        EXPECT_EQ(run_shell("test -e '" + dir.file(std::string(folder) + "/suite/pkgs/a.tgz") + "'") == 0, !theirs);
        EXPECT_EQ(logged("the download folder " + dir.file(folder) + " is refused: user 4242 owns " +
                         dir.file(folder)),
                  theirs);
    }
}

// A root run's download-only copy into a folder everyone may write (sticky, as /tmp is), where
// another user (4242) put something first at a name the copy makes: the copy's folder, its
// archive, an entry of a copy that goes straight into the folder. Root writes only into what it
// made: nothing where their link leads changes, and the run fails with a line naming the entry. A
// copy that cannot be made whole (a write that fails) fails the run too, with no archive.
TEST_F(PackageDownload, RootDownloadOnlyCopyWritesOnlyIntoWhatItMade)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's entries are made with chown, which needs root";
    for (const char* abbr : {"a", "b", "c"})
        publish(std::string(abbr) + ".tgz", abbr, "pkgs");
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("pkg/engine") + "' && echo engine > '" + dir.file("pkg/engine/install") +
                        "' && mkdir -m 755 '" + dir.file("victim") + "' && echo keep > '" + dir.file("victim/file") + "'"),
              0);
    load(kSuite);
    set("download_only", "1");
    const std::string shared = dir.file("shared");
    const std::string theirs = " && chown -h 4242:4242 ";
    struct Case {
        const char* what;
        std::string plant;  // shell commands, in the shared folder
        const char* archive; // KEST_DOWNLOAD_CREATE_ARCHIVE
        std::string line;   // why the run fails; "" when it goes through
        const char* fault = "";  // the copy whose write fails (EIO)
    };
    const std::string victim = dir.file("victim");
    const std::vector<Case> cases = {
        {"root's own copy", "", "yes", ""},
        {"their link at the copy's folder", "ln -s '" + victim + "' suite" + theirs + "suite", "yes",
         "the copy folder " + shared + "/suite is refused: " + shared + "/suite is a symbolic link of user 4242"},
        {"their folder at the copy's folder", "mkdir -m 777 suite && ln -s '" + victim + "' suite/pkgs" + theirs +
             "suite suite/pkgs", "yes", "the copy folder " + shared + "/suite is refused: user 4242 owns " + shared + "/suite"},
        {"their link at the archive", "ln -s '" + victim + "/file' suite.tgz" + theirs + "suite.tgz", "yes",
         "the archive " + shared + "/suite.tgz is refused: user 4242 owns " + shared + "/suite.tgz"},
        {"their link at an entry of a copy without archive", "ln -s '" + victim + "' engine" + theirs + "engine", "no",
         "the download-only copy is not whole: " + shared + "/engine: an entry of user 4242 stands at its name"},
        {"a write of the copy that fails", "", "yes",
         "the download-only copy is not whole: " + shared + "/suite/engine/install: Input/output error",
         "/suite/engine/install"},
    };
    const testsupport::Tree before = testsupport::snapshot(victim, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        held_folder_reset();
        DownloadManager::clearQueue();
        ASSERT_EQ(run_shell("rm -rf '" + shared + "' && mkdir -m 1777 '" + shared + "'" +
                            (c.plant.empty() ? "" : " && cd '" + shared + "' && " + c.plant)),
                  0);
        const std::string fault = c.fault;
        fileops_set_fault_injector([&fault](flush_step step, const std::string& name) {
            return !fault.empty() && step == flush_step::write && name.size() >= fault.size() &&
                           name.compare(name.size() - fault.size(), fault.size(), fault) == 0
                       ? EIO
                       : 0;
        });
        set("download_dir", shared);
        set("KEST_DOWNLOAD_CREATE_ARCHIVE", c.archive);
        set("KEST_DOWNLOAD_FAILED", "no");
        set("KEST_EXIT_CODE", "0");
        clear_log();
        EXPECT_EQ(kest_download_rpms(session.get()), c.line.empty() ? 0 : -1) << log_text();
        fileops_set_fault_injector(nullptr);
        EXPECT_EQ(get("KEST_EXIT_CODE"), c.line.empty() ? "0" : "2");
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(c.line)) << log_text();
            EXPECT_NE(run_shell("test -f '" + shared + "/suite.tgz' && ! test -L '" + shared + "/suite.tgz'"), 0)
                << "no archive of a failed copy";
        } else {
            EXPECT_EQ(run_shell("tar -tzf '" + shared + "/suite.tgz' | grep -qx './suite/pkgs/b.tgz'"), 0);
        }
        EXPECT_EQ(testsupport::tree_diff(before, testsupport::snapshot(victim, false)), "");
    }
}

// Records of the product file list that are not remote, and components without records.
TEST_F(PackageDownload, LocalUrlsAreUsedWhereTheyLie)
{
    publish("a.tgz", "a", "pkgs");
    read_product_list();
    // b's record points at a local path; c has none, its package lies in the package directory.
    DownloadManager::FileToDownload local;
    local.m_filename = "b.tgz";
    local.m_url = "/mnt/repo/rpm/b.tgz";
    session->download_list.push_back(local);
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("pkg/pkgs") + "'"), 0);
    write_file(dir.file("pkg/pkgs/c.tgz"), "c/\n");
    load_model(kSuite, dir.file("pkg"));
    set("KEST_EXIT_CODE", "4");
    EXPECT_EQ(kest_download_rpms(session.get()), 0) << log_text();
    EXPECT_EQ(DownloadManager::getTotalDownloadCount(), 1);
    EXPECT_EQ(component("a")->m_rpm_file_dir, dir.file("dl/suite") + "/pkgs");
    EXPECT_EQ(component("b")->m_rpm_file_dir, "/mnt/repo/rpm");
    EXPECT_TRUE(logged("kest_download_rpms: url /mnt/repo/rpm/b.tgz is local -- do not download"));
    EXPECT_TRUE(logged("kest_download_rpms: cannot find record for file with name 'c.tgz'"));
}

// A download-only run: the package directory copied, the packages fetched into the copy, its
// media configuration rewritten and the copy packed; the archive unpacks to a package that
// installs without the service.
TEST_F(PackageDownload, DownloadOnlyArchiveInstallsOffline)
{
    for (const char* abbr : {"a", "b", "c"})
        publish(std::string(abbr) + ".tgz", abbr, "pkgs");
    write_file(dir.file("pkg/install.sh"), "#!/bin/sh\n", 0755);
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("pkg/engine") + "' && echo engine > '" + dir.file("pkg/engine/install") + "'"), 0);
    load(kSuite);
    set("download_only", "1");
    set("download_dir", dir.file("my downloads"));
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("my downloads/suite") + "' && echo old > '" +
                        dir.file("my downloads/suite/stale") + "' && echo mine > '" + dir.file("my downloads/keep") + "'"),
              0);

    ASSERT_EQ(kest_download_rpms(session.get()), 0) << log_text();
    EXPECT_EQ(get("download_archive_name"), "suite.tgz");
    EXPECT_EQ(get("download_target"), dir.file("my downloads"));
    EXPECT_NE(run_shell("test -e '" + dir.file("my downloads/suite") + "'"), 0);  // packed and removed
    EXPECT_EQ(read_file(dir.file("my downloads/keep")), "mine\n");

    ASSERT_EQ(run_shell("mkdir '" + dir.file("unpacked") + "' && tar -xzf '" + dir.file("my downloads/suite.tgz") +
                        "' -C '" + dir.file("unpacked") + "'"),
              0);
    const std::string copy = dir.file("unpacked/suite");
    EXPECT_EQ(read_file(copy + "/engine/install"), "engine\n");
    EXPECT_NE(run_shell("test -e '" + copy + "/stale'"), 0);  // the copy started empty
    EXPECT_EQ(read_file(copy + "/pkgs/b.tgz"), "b/\nb/file\n");
    const std::string rewritten = read_file(copy + "/mediaconfig.xml");
    EXPECT_NE(rewritten.find("<ONLINE_INSTALLER_MODE>0</ONLINE_INSTALLER_MODE>"), std::string::npos) << rewritten;

    // The copy as a package of its own, with no service: the model reads the rewritten file and
    // the install loop installs from the copy.
    for (Component* product : session->tsd.products())
        delete product;
    session->tsd.clearProducts();
    tsd_release_dependencies(session.get());
    QORUSecureWebChannelDestroy(webChannel);
    webChannel = nullptr;
    env_remove(session.get(), "download_only", true);
    env_remove(session.get(), "ONLINE_INSTALLER_MODE", true);
    session->download_list.clear();
    load_model(rewritten, copy);
    EXPECT_EQ(get("ONLINE_INSTALLER_MODE"), "0");
    set("INSTALL_MODE", "NONRPM");
    ASSERT_EQ(kest_install_selected_products(session.get()), 0) << log_text();
    EXPECT_EQ(journal(), (Journal{"install a", "install c", "install b"}));
    EXPECT_TRUE(installed_on_disk("a") && installed_on_disk("b") && installed_on_disk("c"));
}

// The download-only archive hands nobody what they could not read before: the run's answer files
// and its log (which the walk-through's way of running keeps in the package folder) stay out of
// the copy and its archive, and the archive may be read by others only when every entry it holds
// may be (a file they may read, a folder they may read and search, and every folder on the way to
// it from "/" one they may search), else it is 0600.
TEST_F(PackageDownload, DownloadOnlyArchiveHandsNobodyWhatTheyCouldNotRead)
{
    publish("a.tgz", "a", "pkgs");
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("pkg/engine") + "' && echo engine > '" + dir.file("pkg/engine/install") +
                        "' && chmod 755 '" + dir.file("pkg/engine") + "' && chmod 644 '" + dir.file("pkg/engine/install") + "'"),
              0);
    load(kSuite);
    set("download_only", "1");
    set("download_dir", dir.file("dl"));
    // The answers, with a secret, as the administrator keeps them; the run's log beside them (the
    // log this test writes, under a second name).
    write_file(dir.file("pkg/silent.cfg"), "ACCEPT_EULA=accept\nPROXY_PASSWORD=secret\n", 0600);
    write_file(dir.file("pkg/answers.cfg"), "KEST_INSTALL_DIR=/opt/x\n", 0600);
    set("silent", dir.file("pkg/silent.cfg"));
    set("duplicate", dir.file("pkg/answers.cfg"));
    ASSERT_EQ(link(log_path().c_str(), dir.file("pkg/install.log").c_str()), 0);
    struct Case {
        const char* what;
        const char* mode;  // chmod of an entry of the package, "" for none
        const char* entry;
        mode_t archive;
    };
    const Case cases[] = {
        {"every entry readable by others", "", "", 0644},
        {"a file only its owner reads", "600", "pkg/engine/install", 0600},
        {"a folder only its owner enters", "700", "pkg/engine", 0600},
        {"the package folder in a folder only its owner enters", "700", ".", 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        held_folder_reset();
        DownloadManager::clearQueue();
        ASSERT_EQ(run_shell("rm -rf '" + dir.file("dl") + "' && chmod 755 '" + dir.path() + "' '" + dir.file("pkg/engine") +
                            "' && chmod 644 '" +
                            dir.file("pkg/engine/install") + "'" +
                            (*c.mode ? " && chmod " + std::string(c.mode) + " '" + dir.file(c.entry) + "'" : "")),
                  0);
        ASSERT_EQ(kest_download_rpms(session.get()), 0) << log_text();
        struct stat st {};
        ASSERT_EQ(stat(dir.file("dl/suite.tgz").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.archive);
        EXPECT_EQ(run_shell("tar -tzf '" + dir.file("dl/suite.tgz") + "' > '" + dir.file("members") + "'"), 0);
        const std::string members = read_file(dir.file("members"));
        EXPECT_NE(members.find("./suite/engine/install\n"), std::string::npos) << members;
        for (const char* left_out : {"silent.cfg", "answers.cfg", "install.log"})
            EXPECT_EQ(members.find(left_out), std::string::npos) << members;
    }
}

// Which folder the first entry of a download-only run may empty.
TEST_F(PackageDownload, DownloadOnlyNeverEmptiesTheUsersFolder)
{
    publish("a.tgz", "a", "pkgs");
    load(kSuite);
    set("download_only", "1");
    set("ONLINE_INSTALLER_MODE", "0");  // packages come with the copied package directory
    write_file(dir.file("pkg/readme"), "package file");
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("dl") + "'"), 0);
    write_file(dir.file("dl/mine"), "user file");
    set("download_dir", dir.file("dl"));

    // No archive: the copy directory is the download folder itself.
    set("KEST_DOWNLOAD_CREATE_ARCHIVE", "no");
    EXPECT_EQ(kest_download_rpms(session.get()), 0) << log_text();
    EXPECT_EQ(read_file(dir.file("dl/mine")), "user file");
    EXPECT_EQ(read_file(dir.file("dl/readme")), "package file");
    EXPECT_TRUE(logged("is the download folder, not a copy directory of its own; it is not emptied"));
    EXPECT_EQ(get("download_archive_name"), "Suite");  // the suite's name from its media configuration

    // A name that climbs out of the download folder: the folder above is not emptied either.
    env_remove(session.get(), "KEST_DOWNLOAD_CREATE_ARCHIVE", true);
    set("download_dir", dir.file("dl/inner"));
    set("KEST_DOWNLOADED_ARCHIVE_NAME", "..");
    EXPECT_EQ(kest_download_rpms(session.get()), -1);  // and the archive name is refused
    EXPECT_EQ(read_file(dir.file("dl/mine")), "user file");

    // A copy directory that is the package directory: refused before anything is touched.
    set("download_dir", dir.path());
    set("KEST_DOWNLOADED_ARCHIVE_NAME", "pkg");
    EXPECT_EQ(kest_download_rpms(session.get()), -1);
    EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
    EXPECT_EQ(read_file(dir.file("pkg/readme")), "package file");
    EXPECT_TRUE(logged("holds the package being copied"));
    // One inside the package directory would be copied into itself: refused too, before a folder
    // is made for it when its name says so; where a link leads there, once the copy folder is held,
    // before anything is copied.
    ASSERT_EQ(symlink(dir.file("pkg").c_str(), dir.file("link").c_str()), 0);
    set("KEST_DOWNLOADED_ARCHIVE_NAME", "copy");
    for (const std::string& download_dir : {dir.file("pkg/sub"), dir.file("link/sub"), dir.file("link")}) {
        SCOPED_TRACE(download_dir);
        set("download_dir", download_dir);
        EXPECT_EQ(kest_download_rpms(session.get()), -1);
        EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
        EXPECT_EQ(run_shell("test \"$(find '" + dir.file("pkg") + "' -name readme | wc -l)\" = 1"), 0)
            << "the package copied into itself";
        EXPECT_TRUE(logged("lies inside the package " + dir.file("pkg") + " being copied"));
    }
    EXPECT_EQ(run_shell("rm -rf '" + dir.file("pkg/sub") + "' '" + dir.file("pkg/copy") + "'"), 0);
    set("download_dir", dir.file("pkg/sub"));
    EXPECT_EQ(kest_download_rpms(session.get()), -1);
    EXPECT_FALSE(testsupport::entry_exists(dir.file("pkg/sub"))) << "made before the refusal";

    // A directory the engine named below the folder is emptied on the first entry only, unless
    // KEST_KEEP_DOWNLOAD_DIR says to keep it.
    set("download_dir", dir.file("dl"));
    env_remove(session.get(), "KEST_DOWNLOADED_ARCHIVE_NAME", true);
    set("KEST_DOWNLOAD_CREATE_ARCHIVE", "yes");
    set("KEST_KEEP_DOWNLOAD_DIR", "yes");
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("dl/suite") + "'"), 0);
    write_file(dir.file("dl/suite/earlier"), "x");
    set("KEST_DOWNLOAD_FAILURE_ANSWER", "");
    EXPECT_EQ(kest_download_rpms(session.get()), 0);
    ASSERT_EQ(run_shell("tar -tzf '" + dir.file("dl/suite.tgz") + "' | grep -qx './suite/earlier'"), 0);
}

// The names of the copy by platform and settings (no components, so only the folders count).
TEST_F(PackageDownload, CopyDirectoryNames)
{
    load("<MediaConfig></MediaConfig>");
    struct Case {
        const char* platform;
        const char* product_id;
        const char* archive_name;
        const char* create_archive;
        const char* script;  // the launcher, two levels below the package directory
        const char* subdir;  // of the copy below dl/
    };
    for (const Case& c : {Case{"", "P", "A", "", "/m/pkg/x/y/install.sh", "A"},
                          Case{"Mac", "", "", "", "/m/Suite.app/x/y/install.sh", "Suite.app"},
                          Case{"Mac", "", "", "", "/m/app/x/y/install.sh", "app.app"},
                          Case{"", "P", "", "no", "/m/pkg/x/y/install.sh", ""},
                          Case{"Windows", "P", "", "", "/m/pkg/x/y/install.sh", ""}}) {
        SCOPED_TRACE(std::string(c.platform) + "/" + c.product_id + "/" + c.script);
        set("KEST_PLATFORM", c.platform);
        set("PRODUCT_ID", c.product_id);
        set("KEST_DOWNLOADED_ARCHIVE_NAME", c.archive_name);
        set("KEST_DOWNLOAD_CREATE_ARCHIVE", c.create_archive);
        set("SCRIPT_NAME", c.script);
        clear_log();
        EXPECT_EQ(kest_download_rpms(session.get()), 0);
        EXPECT_TRUE(logged(std::string("kest_download_rpms: subdir is '") + c.subdir + "'"));
        EXPECT_EQ(run_shell("test -d '" + dir.file("dl/") + c.subdir + "'"), 0);
    }
}

// Files of externally hosted components go to their own folder; a component the run does not
// install queues nothing.
TEST_F(PackageDownload, ExternallyHostedFiles)
{
    publish("a.tgz", "a", "pkgs");
    load(kSuite);
    server.put("/ext/tool.bin", "tool");
    server.put("/ext/lib.bin", "library");
    ThirdPartyComponentDescription& description = session->third_party.m_descriptions["a"];
    for (const char* name : {"tool.bin", "lib.bin"}) {
        DownloadManager::FileToDownload file;
        file.m_filename = name;
        file.m_url = server.url(std::string("/ext/") + name);
        file.m_subdirname = "bin";
        file.m_size = std::string(name) == "tool.bin" ? 4 : 7;
        description.m_files.push_back(file);
    }
    component("a")->setProxyURL("https://vendor.example/a.xml");
    component("a")->setThirdPartyComponentDescription(&description);
    component("c")->setProxyURL("https://vendor.example/c.xml");
    component("c")->setThirdPartyComponentDescription(&description);
    component("c")->setSelected(false, false);
    set("download_dir_3party", dir.file("vendor"));
    set("download_subdir_3party", "files");

    EXPECT_EQ(kest_download_rpms(session.get()), 0) << log_text();
    EXPECT_EQ(read_file(dir.file("vendor/files/bin/tool.bin")), "tool");
    EXPECT_EQ(read_file(dir.file("vendor/files/bin/lib.bin")), "library");
    EXPECT_EQ(DownloadManager::getTotalDownloadCount(), 3);  // a's package and its two files
    EXPECT_TRUE(logged("kest_download_rpms: download 2 3rd party files with total size 11 for component 'a'"));
}

// With no download folder at all (the online set-up refused the default one) the action fails
// before anything is queued or written: the components keep their package folders, and neither the
// package directory nor the root gets a file.
TEST_F(PackageDownload, NoDownloadFolderFailsWithoutWriting)
{
    publish("a.tgz", "a", "pkgs");
    load(kSuite);
    server.put("/ext/tool.bin", "tool");
    const std::string subdir = "kest-test-" + std::to_string(getpid());
    ThirdPartyComponentDescription& description = session->third_party.m_descriptions["a"];
    DownloadManager::FileToDownload file;
    file.m_filename = "tool.bin";
    file.m_url = server.url("/ext/tool.bin");
    file.m_subdirname = subdir;
    file.m_size = 4;
    description.m_files.push_back(file);
    component("a")->setProxyURL("https://vendor.example/a.xml");
    component("a")->setThirdPartyComponentDescription(&description);
    set("KEST_DOWNLOAD_DIR_DEFAULT", "");
    set("download_dir_3party", "");
    const testsupport::Tree package_files = testsupport::snapshot(dir.file("pkg"), false);
    const std::string before = component("a")->m_rpm_file_dir;

    for (const char* silent : {"1", ""}) {
        SCOPED_TRACE(*silent ? "silent" : "interactive");
        set("silent", silent);
        clear_log();
        EXPECT_EQ(kest_download_rpms(session.get()), -1);
        EXPECT_EQ(get("KEST_DOWNLOAD_FAILED"), "yes");
        EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
        EXPECT_TRUE(logged("kest_download_rpms: download_dir is empty: there is no download folder")) << log_text();
        EXPECT_FALSE(logged("kest_download_rpms: finished"));
    }
    EXPECT_EQ(DownloadManager::getTotalDownloadCount(), 0);
    EXPECT_EQ(server.requests("/base/pkgs/a.tgz") + server.requests("/ext/tool.bin"), 0);
    for (Component* leaf : session->tsd.components())
        EXPECT_EQ(leaf->m_rpm_file_dir, before) << leaf->m_abbr;
    EXPECT_EQ(testsupport::tree_diff(package_files, testsupport::snapshot(dir.file("pkg"), false)), "");
    EXPECT_NE(access(("/" + subdir).c_str(), F_OK), 0);
    EXPECT_NE(access("/pkgs", F_OK), 0);
}

} // namespace
