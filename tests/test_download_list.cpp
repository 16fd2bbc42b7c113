// The download list written for a program outside the engine: its exact text against a golden
// file, which components it lists, URL joins, directory names by platform, and its failures.
#include <gtest/gtest.h>

#include <string>

#include "downloadmanager.h"
#include "env_fixture.h"
#include "kest.h"
#include "test_support.h"
#include "webchannel.h"

using testsupport::read_file;

namespace {

class DownloadListTest : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        DownloadManager::clearQueue();
        webChannel = QORUSecureWebChannelCreate();
        testsupport::write_file(dir.file("product.xml"),
                                "<product>\n"
                                "  <file name=\"core.rpm\" path=\"rpm\" size=\"1024\" cksum=\"aa11\"/>\n"
                                "  <file name=\"docs.tgz\" path=\"extra/tgz\" size=\"77\" cksum=\"x\"/>\n"
                                "  <file name=\"tools.rpm\" path=\"rpm\" size=\"9\"/>\n"
                                "  <file name=\"group.rpm\" size=\"5\"/>\n"
                                "  <file name=\"product.rpm\" size=\"3\"/>\n"
                                "  <file name=\"inner.rpm\" size=\"4\"/>\n"
                                "</product>\n");
        ASSERT_EQ(DownloadManager::init(session.get(), dir.file("product.xml"), "${WEBCHANNEL_BASE}", "/pkg"), 0);
        // An MD5 record, with characters a list reader must get unchanged.
        session->download_list[1].m_cksum = "b&2<";
        session->download_list[1].m_cksum_alg = "md5";

        set("ONLINE_INSTALLER_MODE", "1");  // the packages are in the product file list, not here
        set("PRODUCT_ID", "suite");
        set("BASE", "/srv");
        set("KEST_DOWNLOAD_DIR_DEFAULT", "${BASE}/dl");
        set("download_url", "https://mirror.example/${REL}");
        set("REL", "2024");
        set("WEBCHANNEL_BASE", "https://mirror.example/2024");
        set("CURRENT_DIR", "/media/suite-1.0");
        set("PACKAGE_DIR", "/media/suite-1.0");
        set("download_list", dir.file("list.xml"));
    }

    void TearDown() override
    {
        DownloadManager::clearQueue();
        QORUSecureWebChannelDestroy(webChannel);
        webChannel = nullptr;
        g_session = nullptr;
        DownloadManager::m_session = nullptr;
        SessionFixture::TearDown();
    }

    Component* leaf(Component* parent, const char* file, bool selected)
    {
        auto* c = new Component(session.get());
        c->m_abbr = file;
        c->m_nonrpm_product_code = file;
        c->m_rpm_file_dir = "${PACKAGE_DIR}/rpm";
        c->m_platform = "QX32;MORVA64";
        parent->addSubcomponent(c);
        c->setSelected(selected, false);
        return c;
    }

    // Two products: the first lists core, docs, an unselected tools and a component the product
    // file list does not know; the second a group (not a leaf) whose own file is listed, while the
    // product's own file never is.
    void model()
    {
        Component* first = add_product({});
        leaf(first, "core.rpm", true);
        leaf(first, "docs.tgz", true);
        leaf(first, "tools.rpm", false);
        leaf(first, "unknown.rpm", true);
        Component* second = add_product({});
        second->m_nonrpm_product_code = "product.rpm";
        auto* group = new Component(session.get());
        group->m_nonrpm_product_code = "group.rpm";
        second->addSubcomponent(group);
        leaf(group, "inner.rpm", true);
    }

    // The url elements of the written list, in order.
    std::vector<std::string> urls()
    {
        std::vector<std::string> out;
        std::string text = read_file(dir.file("list.xml"));
        for (size_t at = text.find("<url>"); at != std::string::npos; at = text.find("<url>", at + 1))
            out.push_back(text.substr(at + 5, text.find("</url>", at) - at - 5));
        return out;
    }
};

TEST_F(DownloadListTest, WritesTheSelectedComponentsAsTheGoldenFileAndQueuesThem)
{
    model();
    ASSERT_EQ(kest_prepare_download_list(session.get()), 0) << log_text();
    EXPECT_EQ(read_file(dir.file("list.xml")), read_file(ENGINE_SOURCE_DIR "/tests/golden/download_list.xml"));
    EXPECT_EQ(get("download_dir"), "/srv/dl");

    // The listed files wait in the queue, bound for the list directory; nothing was fetched.
    ASSERT_EQ(DownloadManager::getTotalDownloadCount(), 3);
    EXPECT_EQ(DownloadManager::m_files[0].destination(), "/srv/dl/suite/rpm/core.rpm");
    EXPECT_EQ(DownloadManager::m_files[2].m_component, nullptr);

    // A second run rewrites the same text and queues the files again.
    testsupport::write_file(dir.file("list.xml"), "old text that is longer than nothing");
    ASSERT_EQ(kest_prepare_download_list(session.get()), 0);
    EXPECT_EQ(read_file(dir.file("list.xml")), read_file(ENGINE_SOURCE_DIR "/tests/golden/download_list.xml"));
    EXPECT_EQ(DownloadManager::getTotalDownloadCount(), 6);
}

TEST_F(DownloadListTest, OneSlashJoinsTheDownloadUrlAndTheSubdirectory)
{
    Component* product = add_product({});
    leaf(product, "core.rpm", true);
    leaf(product, "group.rpm", true);  // no subdirectory
    struct Case {
        const char* download_url;
        const char* core;
        const char* group;
    };
    for (const Case& c : {Case{"https://m.example/x", "https://m.example/x/rpm/core.rpm", "https://m.example/x/group.rpm"},
                          Case{"https://m.example/x/", "https://m.example/x/rpm/core.rpm", "https://m.example/x//group.rpm"},
                          Case{"", "rpm/core.rpm", "/group.rpm"}}) {
        SCOPED_TRACE(c.download_url);
        set("download_url", c.download_url);
        ASSERT_EQ(kest_prepare_download_list(session.get()), 0);
        EXPECT_EQ(urls(), (std::vector<std::string>{c.core, c.group}));
    }
}

TEST_F(DownloadListTest, ListDirectoryByPlatformAndPackageName)
{
    Component* product = add_product({});
    leaf(product, "core.rpm", true);
    struct Case {
        const char* platform;
        const char* product_id;
        const char* download_only_dir;  // kept as given in a download-only run
        const char* target;
    };
    set("SCRIPT_NAME", "/media/Suite.app/engine/bin/../x/install.sh");
    for (const Case& c : {Case{"Mac", "P", nullptr, "/srv/dl/P.app/rpm/core.rpm"},
                          Case{"Mac", "", nullptr, "/srv/dl/Suite.app/rpm/core.rpm"},
                          Case{"Linux", "", "/mine", "/mine/Suite.app/rpm/core.rpm"}}) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.product_id);
        set("KEST_PLATFORM", c.platform);
        set("PRODUCT_ID", c.product_id);
        if (c.download_only_dir) {
            set("download_only", "1");
            set("download_dir", c.download_only_dir);
        }
        ASSERT_EQ(kest_prepare_download_list(session.get()), 0);
        std::string text = read_file(dir.file("list.xml"));
        EXPECT_NE(text.find(std::string("<target>") + c.target + "</target>"), std::string::npos) << text;
    }
}

TEST_F(DownloadListTest, NothingSelectedGivesTheFrameAndFailuresLeaveNoFile)
{
    Component* product = add_product({});
    leaf(product, "core.rpm", false);
    ASSERT_EQ(kest_prepare_download_list(session.get()), 0);
    EXPECT_EQ(read_file(dir.file("list.xml")),
              "<process>\n\t<execute>\n\t\t<module>/media/suite-1.0/install.sh</module>\n\t\t<arguments></arguments>"
              "\n\t</execute>\n</process>\n");

    EXPECT_EQ(kest_prepare_download_list(nullptr), -1);
    set("download_list", "");
    clear_log();
    EXPECT_EQ(kest_prepare_download_list(session.get()), -1);
    EXPECT_NE(log_text().find("kest_prepare_download_list: started"), std::string::npos);
    EXPECT_EQ(get("download_dir"), "/srv/dl");

    // A directory in the list's place, and a link planted at its name: nothing is written.
    set("download_list", dir.path());
    EXPECT_EQ(kest_prepare_download_list(session.get()), -1);
    EXPECT_NE(log_text().find("kest_prepare_download_list: can't open file for writing"), std::string::npos);
    testsupport::write_file(dir.file("victim"), "keep");
    ASSERT_EQ(testsupport::run_shell("ln -s victim '" + dir.file("link.xml") + "'"), 0);
    set("download_list", dir.file("link.xml"));
    EXPECT_EQ(kest_prepare_download_list(session.get()), -1);
    EXPECT_EQ(read_file(dir.file("victim")), "keep");
}

} // namespace
