// A session that installs packages without the system tool as an ordinary user: the work folder
// (`work`) belongs to that user and holds the database ("db"), the temporary folder ("tmp") and the
// install targets; every install and removal runs in a child dropped to that user when the tests
// run as root (testsupport::as_ordinary_user), so only the engine's own rules keep other places
// safe. A child's provider state is lost when it ends: a removal in a later child finds its package
// in the database, as another run of the engine would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "contents.h"
#include "contents_files.h"
#include "env_fixture.h"
#include "fileops.h"
#include "test_support.h"
#include "tree_fixture.h"

class PackageFixture : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        work = dir.file("work");
        testsupport::give_to_ordinary_user(work);
        set("INSTALL_MODE", "NONRPM");
        set("NONRPM_DB_DIR", work + "/db");
        set("TEMP_FOLDER", work + "/tmp");
        const std::string exe = testsupport::engine_exe();
        set("ENGINE_DIR", get_dirname(exe));
        set("ENGINE_BINARY", get_basename(exe));
        set("KEST_SHELL", "bash");
    }
    void TearDown() override
    {
        contents_release_providers(session.get());
        SessionFixture::TearDown();
    }

    ContentsProvider* provider(const char* kind) { return ContentsProvider::create(session.get(), kind); }

    // Runs `step` as the ordinary user, as a run of its own (it tells the markers of earlier steps
    // from its own); its result comes back as an exit status (0-255, so -1 is 255).
    int as_user(const std::function<int()>& step)
    {
        return testsupport::as_ordinary_user([&] {
            contents_new_run();
            return step() & 0xff;
        });
    }
    // Removal as another run does it: the provider lists the database first.
    int uninstall_later(const char* kind, const std::string& name, const std::string& file)
    {
        ContentsProvider* p = provider(kind);
        return as_user([&] {
            p->reinitContents();
            return p->uninstallFile(name, file, "");
        });
    }

    std::string work;
};

// What a listing of the database should make of one record.
struct ListedItem {
    const char* name;
    const char* file;
    std::string location;
    const char* version;
    const char* summary;
};

// Compares the provider's items with the expected ones, in order.
inline void expect_listed(const std::vector<ContentsItem*>& items, const std::vector<ListedItem>& expected)
{
    for (std::size_t i = 0; i < expected.size() && i < items.size(); ++i) {
        SCOPED_TRACE(std::string(expected[i].name) + " " + expected[i].file);
        const ContentsItem* item = items[i];
        EXPECT_EQ(item->m_name, expected[i].name);
        EXPECT_EQ(item->m_file, expected[i].file);
        EXPECT_EQ(item->m_location, expected[i].location);
        EXPECT_EQ(item->m_version, expected[i].version);
        EXPECT_EQ(item->m_summary, expected[i].summary);
    }
}
