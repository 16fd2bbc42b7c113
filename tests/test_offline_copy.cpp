// The offline copy of a download-only run: the sample suite's media configuration rewritten as the
// golden file gives it, read back by the product model from the unpacked archive, the pieces'
// edge cases, the proxy files of externally hosted components, and the archive step's cases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "contents.h"
#include "downloadmanager.h"
#include "env_fixture.h"
#include "kest_offline.h"
#include "pathutil.h"
#include "process.h"
#include "strutil.h"
#include "test_support.h"
#include "tsd.h"
#include "wizard.h"

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;

namespace {

const std::string kSampleConfig = std::string(ENGINE_SOURCE_DIR) + "/examples/sample/mediaconfig.xml";
const std::string kGolden = std::string(ENGINE_SOURCE_DIR) + "/tests/golden/sample_offline_mediaconfig.xml";

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class OfflineCopyTest : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        DownloadManager::components.clear();
        session->tsd.m_session = session.get();
        mkdir(dir.file("config").c_str(), 0755);
        mkdir(dir.file("temp").c_str(), 0700);
        set("CONFIG_DIR", dir.file("config"));
        set("TEMP_FOLDER", dir.file("temp"));
        set("SUITE_NAME", "Sample Suite 2024");
        set("preparing_archive", "Preparing the archive...");
        set("install_component_done", "done");
        set("silent", "");
    }

    void TearDown() override
    {
        DownloadManager::components.clear();
        if (session)
            contents_release_providers(session.get());
        SessionFixture::TearDown();
    }

    // A leaf of a product "Suite" whose package file is `file`, selected for installation.
    Component* leaf(const std::string& file)
    {
        if (!product) {
            product = add_product({});
            product->m_name = "Suite";
        }
        Component* c = new Component(session.get());
        c->m_abbr = "c" + std::to_string(product->m_subcomponents.size());
        c->m_nonrpm_product_code = file;
        c->m_platform = "QX32;MORVA64";
        product->addSubcomponent(c);
        c->setSelected(true, false);
        return c;
    }

    // Finishes a copy whose name is `name` below `target` (made with a package file in it).
    int finish(const std::string& target, const std::string& name)
    {
        run_shell("mkdir -p " + shell_quote(target + "/" + name + "/rpm"));
        write_file(target + "/" + name + "/rpm/core.rpm", "package");
        return download_copy_finish(session.get(), target + "/" + name, target, name, name);
    }

    std::string copy_config(const std::string& copy_dir) { return read_file(copy_dir + "/mediaconfig.xml"); }

    Component* product = nullptr;
};

TEST_F(OfflineCopyTest, SampleCopyMatchesTheGoldenFileAndItsArchiveReadsBackOffline)
{
    ASSERT_EQ(run_shell("cp " + shell_quote(kSampleConfig) + " " + shell_quote(dir.file("config"))), 0);
    download_copy_prepare_pieces(session.get());
    EXPECT_EQ(DownloadManager::components.size(), 8u) << "seven component elements and the text after them";
    download_copy_point_component(leaf("sample-studio-core-2024.1.0-1.noarch.rpm"), "rpm");
    download_copy_point_component(leaf("sample-tools-cli-2024.1.0.tgz"), "tgz");

    // A target and a name with blanks, quotes and a dollar sign.
    const std::string target = dir.file("down load's $HOME");
    const std::string name = "Sample Suite's $1 `x`";
    const std::string copy_dir = target + "/" + name;
    run_shell("mkdir -p " + shell_quote(copy_dir + "/rpm") + " " + shell_quote(copy_dir + "/tgz") + " " +
              shell_quote(copy_dir + "/packages"));
    write_file(copy_dir + "/rpm/sample-studio-core-2024.1.0-1.noarch.rpm", "rpm bytes");
    write_file(copy_dir + "/tgz/sample-tools-cli-2024.1.0.tgz", "tgz bytes");
    write_file(target + "/" + name + ".tgz", "an archive of an earlier run");

    ASSERT_EQ(download_copy_finish(session.get(), copy_dir, target, name, name), 0);
    EXPECT_EQ(get("download_archive_name"), name + ".tgz");
    EXPECT_EQ(get("KEST_STATUS_TEXT"), "Preparing the archive...");
    EXPECT_FALSE(exists(copy_dir)) << "the copy directory goes once it is packed";

    // Unpacked, the copy holds the golden media configuration beside its package files.
    const std::string out = dir.file("unpacked");
    mkdir(out.c_str(), 0755);
    ASSERT_EQ(run_shell("tar -xzf " + shell_quote(target + "/" + name + ".tgz") + " -C " + shell_quote(out)), 0);
    const std::string copy = out + "/" + name;
    EXPECT_EQ(copy_config(copy), read_file(kGolden));
    EXPECT_EQ(read_file(copy + "/rpm/sample-studio-core-2024.1.0-1.noarch.rpm"), "rpm bytes");

    // The product model reads the copy as an offline package whose components find their files
    // in the copy itself.
    for (Component* p : session->tsd.products())
        delete p;
    session->tsd.clearProducts();
    product = nullptr;
    set("PACKAGE_DIR", copy);
    set("ARCH", "MORVA64");
    ASSERT_EQ(session->tsd.init(), 0);
    EXPECT_EQ(get("ONLINE_INSTALLER_MODE"), "0");
    EXPECT_EQ(get("VXR_IS_NOT_REACHABLE"), "no");
    Component* core = session->tsd.getComponentByNameAndVersion("studio_core");
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(path(expand_operand(session.get(), core->m_rpm_file_dir, true)), copy + "/rpm");
    EXPECT_FALSE(core->isSkipped(true)) << "its package lies in the copy";
    Component* docs = session->tsd.getComponentByNameAndVersion("studio_docs");
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->m_rpm_file_dir, "${PACKAGE_DIR}/packages") << "a component that was not downloaded";
}

TEST_F(OfflineCopyTest, PiecesAreCutOnceAndRewrittenOnlyWhereBothTagsStand)
{
    const std::string config =
        "<MediaConfig>\n"
        "<Component><NONRPMProductCode>a.rpm</NONRPMProductCode><RPMFileDir>/old/a</RPMFileDir>"
        "<Other>/old/a</Other></Component>\n"
        "<Component><NONRPMProductCode>b.rpm</NONRPMProductCode><RPMFileDir>/old/b</Component>\n"
        "<Component><RPMFileDir>/old/c</RPMFileDir><NONRPMProductCode>a.rpm</NONRPMProductCode></Component>\n"
        "</MediaConfig>\n";
    write_file(dir.file("config/mediaconfig.xml"), config);
    download_copy_prepare_pieces(session.get());
    ASSERT_EQ(DownloadManager::components.size(), 4u);

    // A second run keeps the pieces: nothing is inserted twice, a changed file is not read again.
    write_file(dir.file("config/mediaconfig.xml"), "<MediaConfig/>");
    download_copy_prepare_pieces(session.get());
    ASSERT_EQ(DownloadManager::components.size(), 4u);

    download_copy_point_component(leaf("a.rpm"), "rpm");
    download_copy_point_component(leaf("b.rpm"), "rpm");
    download_copy_point_component(leaf("a.rpm"), "again");
    set("KEST_DOWNLOAD_CREATE_ARCHIVE", "no");
    ASSERT_EQ(finish(dir.file("target"), "suite"), 0);
    EXPECT_EQ(copy_config(dir.file("target/suite")),
              "<MediaConfig>\n<ONLINE_INSTALLER_MODE>0</ONLINE_INSTALLER_MODE>\n"
              "<VXR_IS_NOT_REACHABLE>no</VXR_IS_NOT_REACHABLE>\n"
              "<Component><NONRPMProductCode>a.rpm</NONRPMProductCode><RPMFileDir>${PACKAGE_DIR}/again</RPMFileDir>"
              "<Other>/old/a</Other></Component>\n"
              "<Component><NONRPMProductCode>b.rpm</NONRPMProductCode><RPMFileDir>/old/b</Component>\n"
              "<Component><RPMFileDir>${PACKAGE_DIR}/again</RPMFileDir><NONRPMProductCode>a.rpm</NONRPMProductCode>"
              "</Component>\n"
              "</MediaConfig>\n");

    // A root start tag with attributes gets nothing inserted.
    DownloadManager::components.clear();
    write_file(dir.file("config/mediaconfig.xml"), "<MediaConfig version=\"2\">\n<Component></Component>\n</MediaConfig>\n");
    download_copy_prepare_pieces(session.get());
    ASSERT_EQ(finish(dir.file("target"), "suite"), 0);
    EXPECT_EQ(copy_config(dir.file("target/suite")), "<MediaConfig version=\"2\">\n<Component></Component>\n</MediaConfig>\n");

    // No media configuration: no pieces and no rewritten file, the copy keeps what it has.
    DownloadManager::components.clear();
    unlink(dir.file("config/mediaconfig.xml").c_str());
    unlink(dir.file("target/suite/mediaconfig.xml").c_str());
    download_copy_prepare_pieces(session.get());
    EXPECT_TRUE(DownloadManager::components.empty());
    ASSERT_EQ(finish(dir.file("target"), "suite"), 0);
    EXPECT_FALSE(exists(dir.file("target/suite/mediaconfig.xml")));
}

// A subdirectory from the product file list is text of its element: markup in it neither ends the
// element nor adds a component, and the copy's expansion of the element gives the name back.
TEST_F(OfflineCopyTest, MarkupInASubdirectoryStaysTextOfItsElement)
{
    write_file(dir.file("config/mediaconfig.xml"),
               "<MediaConfig>\n<Component><NONRPMProductCode>a.rpm</NONRPMProductCode><RPMFileDir>/old</RPMFileDir>"
               "</Component>\n</MediaConfig>\n");
    download_copy_prepare_pieces(session.get());
    const std::string subdir = "x</RPMFileDir></Component><Component><Name>\"b&c\"</Name>";
    download_copy_point_component(leaf("a.rpm"), subdir);
    set("KEST_DOWNLOAD_CREATE_ARCHIVE", "no");
    ASSERT_EQ(finish(dir.file("target"), "suite"), 0);
    const std::string copy = copy_config(dir.file("target/suite"));
    EXPECT_EQ(splitString(copy, "</Component>", false).size(), 2u) << copy;
    const size_t open = copy.find("<RPMFileDir>") + 12;
    const std::string text = copy.substr(open, copy.find("</RPMFileDir>") - open);
    set("PACKAGE_DIR", "/copy");
    EXPECT_EQ(expand_operand(session.get(), text, true), "/copy/" + subdir);
}

TEST_F(OfflineCopyTest, ProxyFilesAreCopiedAndTheirUrlsPointAtTheCopyOnlyForComponentsToInstall)
{
    write_file(dir.file("config/mediaconfig.xml"),
               "<MediaConfig>\n"
               "<Component><NONRPMProductCode>x.tgz</NONRPMProductCode><ProxyURL>https://h/p/x.xml</ProxyURL></Component>\n"
               "<Component><NONRPMProductCode>y.tgz</NONRPMProductCode><ProxyURL>https://h/p/y.xml</ProxyURL></Component>\n"
               "<Component><NONRPMProductCode>z.tgz</NONRPMProductCode><ProxyURL>https://h/p/z.xml</ProxyURL></Component>\n"
               "</MediaConfig>\n");
    download_copy_prepare_pieces(session.get());
    ThirdPartyComponentDescription description;
    Component* x = leaf("x.tgz");
    Component* y = leaf("y.tgz");
    Component* z = leaf("z.tgz");
    for (Component* c : {x, y, z}) {
        c->setProxyURL("https://h/p/" + c->m_nonrpm_product_code.substr(0, 1) + ".xml");
        c->setThirdPartyComponentDescription(&description);
        c->m_rpm_file_dir = dir.path();
        write_file(dir.file(c->m_nonrpm_product_code), "");
    }
    y->setSelected(false, false);
    write_file(dir.file("temp/x.xml"), "<x/>");
    write_file(dir.file("temp/y.xml"), "<y/>");  // z.xml was never fetched

    set("KEST_DOWNLOAD_CREATE_ARCHIVE", "no");
    ASSERT_EQ(finish(dir.file("target"), "suite"), 0);
    const std::string copy = dir.file("target/suite");
    EXPECT_EQ(read_file(copy + "/x.xml"), "<x/>");
    EXPECT_EQ(read_file(copy + "/y.xml"), "<y/>") << "copied although the component is not installed";
    EXPECT_EQ(copy_config(copy),
              "<MediaConfig>\n<ONLINE_INSTALLER_MODE>0</ONLINE_INSTALLER_MODE>\n"
              "<VXR_IS_NOT_REACHABLE>no</VXR_IS_NOT_REACHABLE>\n"
              "<Component><NONRPMProductCode>x.tgz</NONRPMProductCode><ProxyURL>${PACKAGE_DIR}/x.xml</ProxyURL></Component>\n"
              "<Component><NONRPMProductCode>y.tgz</NONRPMProductCode><ProxyURL></ProxyURL></Component>\n"
              "<Component><NONRPMProductCode>z.tgz</NONRPMProductCode><ProxyURL>${PACKAGE_DIR}/z.xml</ProxyURL></Component>\n"
              "</MediaConfig>\n");
    EXPECT_EQ(copy_proxy_xml_files(nullptr, copy), -1);
}

TEST_F(OfflineCopyTest, ArchiveStepWithoutArchiveWithAFailedArchiveAndWithRefusedNames)
{
    write_file(dir.file("config/mediaconfig.xml"), "<MediaConfig>\n</MediaConfig>\n");
    download_copy_prepare_pieces(session.get());
    const std::string target = dir.file("target");

    // No archive wanted: an old one goes all the same; the copy stays; the suite name is reported.
    set("KEST_DOWNLOAD_CREATE_ARCHIVE", "no");
    run_shell("mkdir -p " + shell_quote(target));
    write_file(target + "/suite.tgz", "old");
    ASSERT_EQ(finish(target, "suite"), 0);
    EXPECT_FALSE(exists(target + "/suite.tgz"));
    EXPECT_TRUE(exists(target + "/suite/rpm/core.rpm"));
    EXPECT_EQ(get("download_archive_name"), "Sample Suite 2024");

    // The archive cannot be made (its member is missing): the step fails with a line naming it,
    // the copy stays, no archive name is set and nothing of the archive is left.
    env_remove(session.get(), "download_archive_name", false);
    set("KEST_DOWNLOAD_CREATE_ARCHIVE", "yes");
    EXPECT_EQ(download_copy_finish(session.get(), target + "/suite", target, "suite", "no-such-member"), -1);
    EXPECT_TRUE(exists(target + "/suite/rpm/core.rpm"));
    EXPECT_FALSE(env_exists(session.get(), "download_archive_name"));
    EXPECT_EQ(wizard_package_error_text(session.get()),
              "the archive " + target + "/suite.tgz cannot be made: " + target +
                  "/no-such-member: No such file or directory; the copy stays in " + target + "/suite");
    EXPECT_EQ(run_shell("ls -A " + shell_quote(target) + " | grep -q tgz"), 1) << "a partial archive is left";

    // Another user's entry at the archive's name is neither replaced nor followed.
    if (geteuid() == 0) {
        write_file(dir.file("theirs"), "theirs");
        ASSERT_EQ(symlink(dir.file("theirs").c_str(), (target + "/suite.tgz").c_str()), 0);
        ASSERT_EQ(lchown((target + "/suite.tgz").c_str(), 4242, 4242), 0);
        EXPECT_EQ(finish(target, "suite"), -1);
        EXPECT_EQ(read_file(dir.file("theirs")), "theirs");
        EXPECT_NE(log_text().find("the archive " + target + "/suite.tgz is refused: user 4242 owns " + target +
                                  "/suite.tgz"),
                  std::string::npos);
        unlink((target + "/suite.tgz").c_str());
    }

    // Names that would make the copy directory the target or its parent are refused before any
    // removal.
    write_file(target + "/keep.txt", "mine");
    for (const char* name : {"", ".", "..", "a/.."}) {
        EXPECT_EQ(download_copy_finish(session.get(), target, target, name, name), -1) << name;
        EXPECT_EQ(read_file(target + "/keep.txt"), "mine") << name;
        EXPECT_TRUE(exists(target + "/suite/rpm/core.rpm")) << name;
    }

    // A terminal run prints the two texts around the packing.
    env_remove(session.get(), "silent", false);
    std::string printed;
    {
        testsupport::RedirectFd out(1, dir.file("stdout.txt"));
        ASSERT_EQ(finish(target, "suite"), 0);
    }
    EXPECT_EQ(read_file(dir.file("stdout.txt")), "\nPreparing the archive...done\n\n");
    EXPECT_TRUE(exists(target + "/suite.tgz"));
    EXPECT_FALSE(exists(target + "/suite"));
}

} // namespace
