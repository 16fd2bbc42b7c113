// The sample suite as an online package run by the engine program: nothing but the package's setup
// and its product file list on disk, the packages and the answer of the download service on a
// loopback server. The online install downloads the components to install, checks them against
// the list's checksums and installs them; a download-only run packs a copy that, unpacked, installs
// the suite with no service at all.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "sample_package.h"
#include "sample_suite.h"
#include "test_support.h"
#include "vxr_responder.h"
#include "walkthrough_package.h"
#include "webchannel.h"

namespace {

using samplepkg::contains;
using samplepkg::SamplePackage;
using testsupport::Fault;
using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;

// What COMPONENTS=DEFAULTS installs.
const char* const kDefaultPackages[] = {
    "sample-studio-core-2024.1.0-1.noarch.rpm", "sample-studio-samples-2024.1.0.tgz",
    "sample-studio-runtime-2024.1.0-1.noarch.rpm", "sample-tools-cli-2024.1.0.tgz"};
const char kDefaults[] = ";studio_core;studio_samples;studio_runtime;tools_cli";
const char kProductId[] = "sample_online";

// The environment of the engine: no proxy of the test machine between it and the loopback server.
const char kNoProxy[] = "-u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u no_proxy -u NO_PROXY";

class SampleOnline : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SAMPLE(pkg);
        // The service serves the built packages below <base>/packages, listed with sizes and
        // checksums in the product file list beside the package's setup folder.
        const std::string www = pkg.dir.file("www/base/packages");
        ASSERT_EQ(run_shell("mkdir -p '" + www + "' && cp '" + samplepkg::kBuilt + "/packages/'* '" + www + "/'"), 0);
        server.serve_dir(pkg.dir.file("www"));
        vxr.answer(kProductId, server.url("/base"));
        std::string list = "<product>\n";
        for (const char* file : kSamplePackages) {
            const std::string served = www + "/" + file;
            list += "  <file name=\"" + std::string(file) + "\" path=\"packages\" size=\"" +
                    std::to_string(read_file(served).size()) + "\" cksum=\"" + webchannel_file_digest(served, "sha256") +
                    "\"/>\n";
        }
        ASSERT_TRUE(pkg.move_package("pkg"));
        ASSERT_EQ(run_shell("rm -rf '" + pkg.dir.file("pkg/packages") + "'"), 0);
        write_file(pkg.dir.file("pkg/product.xml"), list + "</product>\n");
        ASSERT_TRUE(pkg.give_to_engine_user());
    }

    void answers(const std::string& extra)
    {
        write_file(pkg.dir.file("silent.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") +
                                                   "\nCOMPONENTS=DEFAULTS\nVXR_URL=" + vxr.url() + "\n" + extra);
        ASSERT_TRUE(pkg.give_to_engine_user());
    }

    int run(const std::string& extra_args = "", const std::string& env = "")
    {
        return pkg.run("--silent silent.cfg --PRODUCT_ID " + std::string(kProductId) + " " + pkg.options() + " " +
                           extra_args,
                       std::string(kNoProxy) + " " + env);
    }

    // The times a package was fetched (the reachability probe asks for the head of the list's
    // first file, which is no download).
    int downloads(const char* file)
    {
        int count = 0;
        for (const std::string& head : server.heads())
            count += head.rfind("GET /base/packages/" + std::string(file) + " ", 0) == 0;
        return count;
    }

    SamplePackage pkg;
    testsupport::HttpServer server;
    testsupport::VxrResponder vxr{server};
};

// The online install: the service names the root, the packages of the components to install are
// fetched (and only those), checked and installed by the install loop; a package whose bytes do
// not match the list's checksum stops the silent install before anything is installed.
TEST_F(SampleOnline, InstallsFromTheService)
{
    answers("");
    ASSERT_EQ(run(), 0) << pkg.out() << pkg.err();
    EXPECT_EQ(vxr.calls(), 1);
    for (const char* file : kSamplePackages) {
        const bool wanted = std::find(std::begin(kDefaultPackages), std::end(kDefaultPackages), std::string(file)) !=
                            std::end(kDefaultPackages);
        EXPECT_EQ(downloads(file), wanted ? 1 : 0) << file;
    }
    EXPECT_EQ(pkg.installed(), kDefaults);
    EXPECT_TRUE(contains(pkg.out(), "Sample Suite 1.0.0 installed into " + pkg.dir.file("target"))) << pkg.out();
    const std::string log = pkg.log();
    EXPECT_TRUE(contains(log, "key \"WEBCHANNEL_BASE\" with value \"" + server.url("/base") + "\"")) << log;
    EXPECT_TRUE(contains(log, "kest_install_selected_products: finish"));
}

TEST_F(SampleOnline, WrongChecksumStopsTheInstall)
{
    answers("");
    server.fault("/base/packages/sample-tools-cli-2024.1.0.tgz", Fault::WrongBytes);
    EXPECT_EQ(run(), 2) << pkg.out() << pkg.err();
    EXPECT_TRUE(contains(pkg.err(), "A package could not be downloaded")) << pkg.err();
    EXPECT_EQ(pkg.installed(), "");
    EXPECT_EQ(pkg.target_tree(), "");
}

// A termination signal while a package is being downloaded ends the run by that signal, and the
// partial file of the unfinished download is gone with it (SIGHUP takes the same way out).
TEST_F(SampleOnline, TerminationRemovesPartialDownloads)
{
    const std::string dl = pkg.dir.file("dl");
    ASSERT_EQ(run_shell("mkdir '" + dl + "'"), 0);
    answers("");
    // Half the package, then silence for longer than the test waits.
    server.fault("/base/packages/sample-tools-cli-2024.1.0.tgz", Fault::Stall);
    const std::string find_partial = "find '" + dl + "' -name '.*.part-*' | grep -q .";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
            unsetenv(name);
        _exit(samplepkg::exec_as_engine_user(
            pkg.dir.path(),
            {pkg.engine(), "--silent", pkg.dir.file("silent.cfg"), "--PRODUCT_ID", kProductId, "--tmp-dir",
             pkg.dir.file("tmp"), "--TEMP_FOLDER", pkg.dir.file("tmp/work"), "--download_dir", dl,
             "--ignore_marker_file"},
            {{"HOME", pkg.dir.file("home")}}, pkg.dir.file("out.txt")));
    }
    bool partial = false;
    for (int i = 0; i < 600 && !partial; ++i) {
        partial = run_shell(find_partial) == 0;
        if (!partial)
            usleep(100 * 1000);
    }
    EXPECT_TRUE(partial) << "the download never started: " << pkg.out();
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_NE(run_shell(find_partial), 0) << "a partial file is left";
    EXPECT_EQ(pkg.installed(), "");
}

// A download-only run into a folder everyone may write (sticky, as /tmp is), where another user
// made the copy's folder first: a link of theirs at it, or a folder of theirs holding a link where
// the copy goes. Neither link is followed: nothing is written where it leads, the run fails with
// a line naming the link, and no copy is reported as downloaded.
TEST_F(SampleOnline, DownloadOnlyNeverFollowsAnotherUsersLinkToTheCopy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's link is made by root";
    const std::string dl = pkg.dir.file("dl");
    const std::string victim = pkg.dir.file("victim");
    const std::string copy = dl + "/" + kProductId;
    struct Case {
        const char* what;
        std::string link;
        std::string shell;
    };
    const std::vector<Case> cases = {
        {"a link at the copy's folder", copy, "ln -s '" + victim + "' '" + copy + "'"},
        {"a link in their folder where the copy goes", copy + "/" + kProductId,
         "mkdir -m 0777 '" + copy + "' && chown 4242:4242 '" + copy + "' && ln -s '" + victim + "' '" + copy + "/" +
             kProductId + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answers("download_only=yes\n");
        ASSERT_EQ(run_shell("rm -rf '" + dl + "' '" + victim + "' && mkdir -m 1777 '" + dl + "' && mkdir '" + victim +
                            "' && chown 65534:65534 '" + victim + "' && " + c.shell),
                  0);
        ASSERT_EQ(lchown(c.link.c_str(), 4242, 4242), 0);
        pkg.forget_log();
        EXPECT_NE(run("--download_dir '" + dl + "'"), 0) << pkg.out() << pkg.err();
        EXPECT_FALSE(contains(pkg.out(), "packages downloaded")) << pkg.out();
        EXPECT_EQ(run_shell("[ -z \"$(ls -A '" + victim + "')\" ]"), 0) << "nothing written there";
        EXPECT_TRUE(contains(pkg.log(), c.link + " is a symbolic link of user 4242")) << pkg.log();
    }
}

// A download-only run packs the package with the downloaded packages into an archive; the archive
// unpacks to an offline package (its media configuration rewritten as the golden file shows) that
// installs the suite while the service sees no request at all.
TEST_F(SampleOnline, DownloadOnlyArchiveInstallsOffline)
{
    ASSERT_EQ(run_shell("mkdir '" + pkg.dir.file("dl") + "'"), 0);
    answers("download_only=yes\n");
    ASSERT_EQ(run("--download_dir '" + pkg.dir.file("dl") + "'"), 0) << pkg.out() << pkg.err();
    // Nothing went wrong, and the log warns of nothing.
    EXPECT_EQ(pkg.log().find(" - WARN : "), std::string::npos) << pkg.log();
    // The copy and its archive lie in the download folder's subfolder of the product.
    const std::string target = pkg.dir.file(std::string("dl/") + kProductId);
    const std::string archive = target + "/" + kProductId + ".tgz";
    EXPECT_TRUE(contains(pkg.out(), "Sample Suite packages downloaded: " + archive)) << pkg.out();
    EXPECT_EQ(pkg.target_tree(), "") << "a download-only run installs nothing";
    for (const char* file : kDefaultPackages)
        EXPECT_EQ(downloads(file), 1) << file;
    EXPECT_EQ(run_shell("ls -A '" + target + "' > '" + pkg.dir.file("dl.txt") + "'"), 0);
    EXPECT_EQ(read_file(pkg.dir.file("dl.txt")), std::string(kProductId) + ".tgz\n") << "only the archive stays";

    // Unpacked elsewhere, the copy is a package of its own.
    const std::string offline = pkg.dir.file("offline");
    ASSERT_EQ(run_shell("mkdir '" + offline + "' && tar -xzf '" + archive + "' -C '" + offline + "'"), 0);
    const std::string copy = offline + "/" + kProductId;
    std::string golden = read_file(ENGINE_SOURCE_DIR "/tests/golden/sample_offline_mediaconfig.xml");
    for (const char* dir : {"${PACKAGE_DIR}/rpm", "${PACKAGE_DIR}/tgz"})
        golden.replace(golden.find(dir), std::string(dir).size(), "${PACKAGE_DIR}/packages");
    EXPECT_EQ(read_file(copy + "/mediaconfig.xml"), golden);
    for (const char* file : kDefaultPackages)
        EXPECT_EQ(read_file(copy + "/packages/" + file), read_file(samplepkg::kBuilt + "/packages/" + file)) << file;

    const int requests_before = server.connections();
    const int calls_before = vxr.calls();
    pkg.package = "offline/" + std::string(kProductId);
    pkg.forget_log();
    answers("");
    ASSERT_EQ(run(), 0) << pkg.out() << pkg.err();
    EXPECT_EQ(pkg.installed(), kDefaults);
    EXPECT_EQ(server.connections(), requests_before) << "the offline copy asks the service nothing";
    EXPECT_EQ(vxr.calls(), calls_before);
    EXPECT_TRUE(contains(pkg.log(), "key \"ONLINE_INSTALLER_MODE\" with value \"0\""));
}

// A download-only run that meets a fault while it packs or tidies its copy never says the packages
// were downloaded: it ends with exit code 2 and the line naming what failed, or is killed while it
// writes the archive. The next run packs the copy whole, and only the archive stays (nothing of the
// copy, no half-written archive).
TEST_F(SampleOnline, DownloadOnlyFaultsEndTheRunAndTheNextRunPacksWhole)
{
    const std::string dl = pkg.dir.file("dl");
    const std::string copy = dl + "/" + kProductId + "/" + kProductId;
    const std::string archive = copy + ".tgz";
    struct Case {
        const char* what;
        std::string env;
        std::string said;  // "": the run is killed
    };
    const std::vector<Case> cases = {
        {"a folder of the copy cannot be read to its end", walkthrough::faulted_at("openat_in:" + copy + "/packages/.$:1:EIO"),
         "the archive " + archive + " cannot be made: " + copy + "/packages: Input/output error"},
        {"the packed copy cannot be removed", walkthrough::faulted_at("unlinkat:mediaconfig.xml$:1:EIO"),
         "the copy " + copy + " cannot be removed (see the log); its archive " + archive + " is whole"},
        {"a step after the archive is in place cannot write its script",
         walkthrough::faulted_at("openat:/shellexec_script$:3:EIO"), "; its archive " + archive + " is whole"},
        {"the run is killed while it writes the archive", walkthrough::killed_at("write:" + archive + ".:1"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run_shell("rm -rf '" + dl + "' && mkdir '" + dl + "'"), 0);
        answers("download_only=yes\n");
        pkg.forget_log();
        const int code = run("--download_dir '" + dl + "'", c.env);
        EXPECT_FALSE(contains(pkg.out(), "packages downloaded")) << pkg.out();
        if (c.said.empty()) {
            EXPECT_NE(code, 0);
            EXPECT_EQ(run_shell("ls -A '" + dl + "/" + kProductId + "' | grep -q '^" + kProductId + ".tgz[.]'"), 0)
                << "the killed run leaves its half-written archive";
        } else {
            EXPECT_EQ(code, 2) << pkg.out() << pkg.err();
            EXPECT_TRUE(contains(pkg.out() + pkg.err(), c.said)) << pkg.out() << pkg.err();
        }

        // Another user's file at a name such as a half-written archive takes is none of the run's.
        const std::string theirs = archive + ".Theirs";
        const bool planted = c.said.empty() && geteuid() == 0;
        if (planted) {
            write_file(theirs, "theirs");
            ASSERT_EQ(chown(theirs.c_str(), 4242, 4242), 0);
        }
        pkg.forget_log();
        ASSERT_EQ(run("--download_dir '" + dl + "'"), 0) << pkg.out() << pkg.err();
        EXPECT_EQ(run_shell("ls -A '" + dl + "/" + kProductId + "' > '" + pkg.dir.file("dl.txt") + "'"), 0);
        EXPECT_EQ(read_file(pkg.dir.file("dl.txt")),
                  std::string(kProductId) + ".tgz\n" + (planted ? std::string(kProductId) + ".tgz.Theirs\n" : ""))
            << "only the archive stays";
        if (planted) {
            EXPECT_EQ(read_file(theirs), "theirs");
        }
        const std::string offline = pkg.dir.file("offline");
        ASSERT_EQ(run_shell("rm -rf '" + offline + "' && mkdir '" + offline + "' && tar -xzf '" + archive + "' -C '" +
                            offline + "'"),
                  0);
        for (const char* file : kDefaultPackages)
            EXPECT_EQ(read_file(offline + "/" + kProductId + "/packages/" + file),
                      read_file(samplepkg::kBuilt + "/packages/" + file))
                << file;
    }
}

} // namespace
