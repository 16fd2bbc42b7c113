// Client records of shared components in "shared.db": clients added and removed as whole entries,
// one record per version or one for an exclusive component, the file and its directory going with
// the last client.
#include <gtest/gtest.h>

#include <string>

#include "model_fixture.h"

namespace {

class SharedComponentsTest : public ModelFixture {
protected:
    void SetUp() override
    {
        ModelFixture::SetUp();
        if (HasFatalFailure())
            return;
        // An unknown platform keeps the installer data directory in TEMP_FOLDER.
        set("TEMP_FOLDER", dir.file("data"));
        product(1, {{"abc"}, {"abc2"}});
        shared = c("abc");
        shared->m_version = "1.0";
        shared->m_rpm_product_release = "5";
    }

    std::string db_file() { return dir.file("data/db/shared.db"); }
    std::string db() { return testsupport::read_file(db_file()); }
    bool exists(const std::string& path) { return testsupport::run_shell("test -e '" + path + "'") == 0; }

    // Runs addRef or release as the given client.
    int as(const char* client, int (Component::*call)())
    {
        shared->m_shared = client;
        return (shared->*call)();
    }

    Component* shared = nullptr;
};

TEST_F(SharedComponentsTest, ClientsAreWholeEntries)
{
    struct Step {
        const char* client;
        int (Component::*call)();
        int result;
        const char* file;
    };
    const Step steps[] = {
        {"suiteA", &Component::addRef, 1, "abc.1.0.5:suiteA\n"},
        {"suiteB", &Component::addRef, 2, "abc.1.0.5:suiteA;suiteB\n"},
        {"suiteA", &Component::addRef, 2, "abc.1.0.5:suiteA;suiteB\n"},
        // A client named inside another client's name is a client of its own.
        {"suite", &Component::addRef, 3, "abc.1.0.5:suiteA;suiteB;suite\n"},
        {"suite", &Component::clients, 3, "abc.1.0.5:suiteA;suiteB;suite\n"},
        {"suite", &Component::release, 2, "abc.1.0.5:suiteA;suiteB\n"},
        {"nobody", &Component::release, 2, "abc.1.0.5:suiteA;suiteB\n"},
        {"suiteA", &Component::release, 1, "abc.1.0.5:suiteB\n"},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(as(step.client, step.call), step.result) << step.client;
        EXPECT_EQ(db(), step.file) << step.client;
    }
    EXPECT_TRUE(logged("Component::clients: abc.1.0.5: 3"));

    // The last client takes the file and the emptied directory with it.
    EXPECT_EQ(as("suiteB", &Component::release), 0);
    EXPECT_FALSE(exists(db_file()));
    EXPECT_FALSE(exists(dir.file("data/db")));
    EXPECT_EQ(as("suiteB", &Component::release), 0);
    EXPECT_EQ(as("suiteB", &Component::clients), 0);
}

// A "shared.db" the engine refuses (others can write it, a link at its name) is never taken for an
// empty one: no client is added or released (-1), and the other suites' clients stay as they are.
TEST_F(SharedComponentsTest, ARefusedRecordKeepsEveryClient)
{
    const std::string others = "abc.1.0.5:suiteB;suiteC\nzzz.2:suiteD\n";
    testsupport::write_file(dir.file("elsewhere"), others);
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link at its name" : "others can write it");
        testsupport::run_shell("rm -f '" + db_file() + "' && mkdir -p '" + dir.file("data/db") + "'");
        if (link)
            ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), db_file().c_str()), 0);
        else
            testsupport::write_file(db_file(), others, 0666);
        if (!link) {
            ASSERT_EQ(chmod(db_file().c_str(), 0666), 0);
        }
        EXPECT_EQ(as("suiteA", &Component::addRef), -1);
        EXPECT_EQ(as("suiteB", &Component::release), -1) << "the package stays";
        EXPECT_EQ(db(), others);
        EXPECT_EQ(testsupport::read_file(dir.file("elsewhere")), others);
    }
}

TEST_F(SharedComponentsTest, RecordsPerVersionOrOneForAnExclusiveComponent)
{
    Component* other = c("abc2");
    other->m_abbr = "abc";
    other->m_version = "2.0";
    other->m_rpm_product_release = "1";
    other->m_shared = "suiteB";
    EXPECT_EQ(as("suiteA", &Component::addRef), 1);
    EXPECT_EQ(other->addRef(), 1);
    EXPECT_EQ(db(), "abc.1.0.5:suiteA\nabc.2.0.1:suiteB\n");

    // Releasing one record keeps the other line, the file and the directory.
    EXPECT_EQ(other->release(), 0);
    EXPECT_EQ(db(), "abc.1.0.5:suiteA\n");
    EXPECT_EQ(as("suiteA", &Component::release), 0);

    // Exclusive: one line for every version, and the count finds it.
    shared->m_exclusive = "+";
    other->m_exclusive = "+";
    EXPECT_EQ(as("suiteA", &Component::addRef), 1);
    EXPECT_EQ(other->addRef(), 2);
    EXPECT_EQ(db(), "abc:suiteA;suiteB\n");
    EXPECT_EQ(other->clients(), 2);

    // Another database in the directory keeps it when the file goes.
    testsupport::write_file(dir.file("data/db/other.db"), "x");
    EXPECT_EQ(other->release(), 1);
    EXPECT_EQ(as("suiteA", &Component::release), 0);
    EXPECT_FALSE(exists(db_file()));
    EXPECT_TRUE(exists(dir.file("data/db/other.db")));
}

TEST_F(SharedComponentsTest, ClientTextIsExpandedAndUnsharedComponentsTakeNoPart)
{
    set("SUITE", "studio");
    EXPECT_EQ(as("${SUITE}-$(echo 2)", &Component::addRef), 1);
    EXPECT_EQ(db(), "abc.1.0.5:studio-2\n");
    EXPECT_EQ(as("${SUITE}-$(echo 2)", &Component::release), 0);

    EXPECT_EQ(as("", &Component::addRef), 0);
    EXPECT_EQ(as("", &Component::release), 0);
    EXPECT_EQ(as("", &Component::clients), -1);
    EXPECT_FALSE(exists(dir.file("data/db")));
}

} // namespace
