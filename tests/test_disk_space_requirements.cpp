// The engine's own disk-space requirements for the sample suite: install targets summed per
// directory, the download directory, the totals shown to the user, and the merge with what a
// package requests itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "contents.h"
#include "env_fixture.h"
#include "fsinfo.h"
#include "kest.h"
#include "sample_suite.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"

namespace {

const std::string kInstallKey = "prerequisite_no_space_install_location_error";
const std::string kDownloadKey = "prerequisite_no_space_download_location_error";

class DiskSpaceRequirementsTest : public SessionFixture {
protected:
    void TearDown() override
    {
        if (session) {
            contents_release_providers(session.get());
            tsd_release_dependencies(session.get());
        }
        SessionFixture::TearDown();
    }

    // The sample suite as an installation configures it: what it selects by default (the core,
    // its samples and runtime support, the command-line tools; not the documentation, the
    // professional-only profiler or the 64-bit accelerator).
    void configure(const std::string& install_dir)
    {
        ASSERT_EQ(load_sample_suite(session.get(), dir), 0);
        set("KEST_MODE", "install");
        set("KEST_INSTALL_DIR", install_dir);
        ASSERT_EQ(kest_configure_products_list(session.get()), 0);
    }

    std::string lists()
    {
        return get("KEST_SPACE_REQUIREMENT_DIR") + " | " + get("KEST_SPACE_REQUIREMENT_SIZE") + " | " +
               get("KEST_SPACE_REQUIREMENT_MESSAGE");
    }

    // Free megabytes are read at another moment than the engine's reading: other writers may
    // change them a little in between.
    void expect_available_of(const std::string& target)
    {
        const long long expected = getPartitionFreeSpace(getFilePartition(target));
        const long long shown = strtoint(get("TOTAL_AVAILABLE_DISK_SPACE"));
        EXPECT_NE(get("TOTAL_AVAILABLE_DISK_SPACE"), "");
        EXPECT_LT(std::llabs(shown - expected), 512) << target;
        EXPECT_EQ(get("TOTAL_AVAILABLE_DISK_SPACE_USER_FRIENDLY"),
                  Component::getUserFriendlySizeString(static_cast<int>(shown)));
    }
};

TEST_F(DiskSpaceRequirementsTest, SampleSuiteSummedPerDirectoryAndMerged)
{
    const std::string base = dir.path();
    configure(base);
    // studio: core 120 + samples 35 + runtime 8; tools: the command-line tools 15.
    EXPECT_EQ(lists(), base + "/studio;" + base + "/tools; | 163;15; | " + kInstallKey + "_;" + kInstallKey + "__;");
    EXPECT_EQ(get("TOTAL_REQUIRED_DISK_SPACE"), "178");
    EXPECT_EQ(get("TOTAL_REQUIRED_DOWNLOAD_DISK_SPACE"), "") << "an offline installation downloads nothing";
    expect_available_of(base);
    EXPECT_EQ(get("KEST_SPACE_REQUIREMENT_SIZE_REQUEST"), "") << "the engine's requests were merged";

    // The documentation joins the studio's target; a factor scales the total, not the entries.
    session->tsd.getComponentByNameAndVersion("studio_docs")->setSelected(true, false);
    set("TOTAL_REQUIRED_DISK_SPACE_MULT", "1.5");
    ASSERT_EQ(kest_calculate_require_disk_space(session.get()), 0);
    EXPECT_EQ(lists(), base + "/studio;" + base + "/tools; | 175;15; | " + kInstallKey + "_;" + kInstallKey + "__;");
    EXPECT_EQ(get("TOTAL_REQUIRED_DISK_SPACE"), "285");

    // A package's own request: a new key takes its place in key order, a known key is replaced.
    set("KEST_SPACE_REQUIREMENT_DIR_REQUEST", "/opt/extra;/opt/tools;");
    set("KEST_SPACE_REQUIREMENT_SIZE_REQUEST", "7;40;");
    set("KEST_SPACE_REQUIREMENT_MESSAGE_REQUEST", "extra_space_error;" + kInstallKey + "__;");
    ASSERT_EQ(kest_add_space_requirement(session.get()), 0);
    EXPECT_EQ(lists(), "/opt/extra;" + base + "/studio;/opt/tools; | 7;175;40; | extra_space_error;" + kInstallKey +
                           "_;" + kInstallKey + "__;");

    // An uninstallation computes nothing: the lists are only reset.
    new_session();
    ASSERT_EQ(load_sample_suite(session.get(), dir), 0);
    set("KEST_MODE", "uninstall");
    set("KEST_SPACE_REQUIREMENT_DIR_REQUEST", "/x;");
    set("KEST_SPACE_REQUIREMENT_SIZE_REQUEST", "1;");
    set("KEST_SPACE_REQUIREMENT_MESSAGE_REQUEST", "K;");
    ASSERT_EQ(kest_configure_products_list(session.get()), 0);
    EXPECT_EQ(lists(), " |  | ");
    EXPECT_FALSE(env_exists(session.get(), "TOTAL_REQUIRED_DISK_SPACE"));
    EXPECT_EQ(get("KEST_SPACE_REQUIREMENT_DIR_REQUEST"), "/x;") << "left for whoever merges next";
}

TEST_F(DiskSpaceRequirementsTest, DownloadsAndWhatTheRunInstalls)
{
    struct Case {
        const char* name;
        const char* online;          // ONLINE_INSTALLER_MODE
        const char* third_party;     // THIRD_PARTY_COMPONENTS
        bool install_type;           // INSTALL_TYPE defined
        bool download_only;
        bool download_dir;           // download_dir set
        long long core_bytes;        // the core's package still to download
        std::string expected;        // the three lists
        const char* total;           // TOTAL_REQUIRED_DISK_SPACE
        const char* download_total;  // TOTAL_REQUIRED_DOWNLOAD_DISK_SPACE
    };
    const std::string dl = dir.file("dl");
    const std::string installs = "/opt/a/tools;/opt/x/studio;";
    const std::string both = dl + ";" + installs + " | 4;15;163; | " + kDownloadKey + ";" + kInstallKey + "_;" +
                             kInstallKey + "__;";
    const Case cases[] = {
        {"online: the download key sorts first, then the targets in byte order", "1", "", true, false, true, 3145728,
         both, "178", "4"},
        {"online without an install type: the download only", "1", "", false, false, true, 3145728,
         dl + "; | 4; | " + kDownloadKey + ";", "", "4"},
        {"a download-only copy: the download only", "1", "", true, true, true, 3145728,
         dl + "; | 4; | " + kDownloadKey + ";", "", "4"},
        {"online third-party components outside online mode", "", "online", false, false, true, 3145728, both, "178",
         "4"},
        {"an exact megabyte counts one more", "1", "", true, false, true, 1048576,
         dl + ";" + installs + " | 2;15;163; | " + kDownloadKey + ";" + kInstallKey + "_;" + kInstallKey + "__;",
         "178", "2"},
        {"nothing to download", "1", "", true, false, true, 0,
         installs + " | 15;163; | " + kInstallKey + "_;" + kInstallKey + "__;", "178", ""},
        {"no download directory: the download is left out, the install targets stay", "1", "", true, false, false,
         3145728, installs + " | 15;163; | " + kInstallKey + "_;" + kInstallKey + "__;", "178", "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_session();
        clear_log();
        // The studio has a directory of its own; the tools go to the install directory.
        configure("/opt/a");
        session->tsd.products()[0]->m_install_dir = "/opt/x";
        session->tsd.getComponentByNameAndVersion("studio_core")->m_download_size = c.core_bytes;
        set("ONLINE_INSTALLER_MODE", c.online);
        set("THIRD_PARTY_COMPONENTS", c.third_party);
        if (c.install_type)
            set("INSTALL_TYPE", "");
        if (c.download_only)
            set("download_only", "yes");
        if (c.download_dir)
            set("download_dir", dl);
        ASSERT_EQ(kest_calculate_require_disk_space(session.get()), 0);
        EXPECT_EQ(lists(), c.expected);
        EXPECT_EQ(get("TOTAL_REQUIRED_DISK_SPACE"), c.total);
        EXPECT_EQ(get("TOTAL_REQUIRED_DOWNLOAD_DISK_SPACE"), c.download_total);
        if (*c.download_total) {
            EXPECT_EQ(get("TOTAL_REQUIRED_DOWNLOAD_DISK_SPACE_USER_FRIENDLY"),
                      Component::getUserFriendlySizeString(std::atoi(c.download_total)));
        }
        EXPECT_EQ(log_text().find("download_dir is empty") != std::string::npos, !c.download_dir);
        if (c.download_only)
            expect_available_of(dl);
    }

    // No install location at all: the available space is left as it was.
    new_session();
    configure("");
    set("TOTAL_AVAILABLE_DISK_SPACE", "before");
    ASSERT_EQ(kest_calculate_require_disk_space(session.get()), 0);
    EXPECT_EQ(get("TOTAL_AVAILABLE_DISK_SPACE"), "before");
}

} // namespace
