// Dump text, the root property file (save, restore, hostile files) and KEST_ENV_DUMP.
#include "env_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

class DumpTest : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        set("tmp_dir", dir.path());
    }
    std::string root_file() const { return dir.file("morva.kest.root.env_file"); }

    // A fresh session that reads the same root file.
    std::unique_ptr<session_t> reader()
    {
        auto s = std::make_unique<session_t>();
        env_set_string(s.get(), "tmp_dir", dir.path().c_str());
        return s;
    }
};

TEST_F(DumpTest, DumpFormatOrderHiddenAndLayer)
{
    set("B", "2#x\ny");
    set("A", "");
    set("S__HIDE__", "secret");
    layer_t layer;
    env_set_string_internal(&layer.properties, "A", "layer", false);
    session->layer = &layer;
    std::string dump = env_dump(session.get(), 0);
    session->layer = nullptr;
    EXPECT_EQ(dump, "A#\nB#2#x\ny\ntmp_dir#" + dir.path() + "\nA#layer\n");
    EXPECT_EQ(env_dump(nullptr, 0), "");
}

TEST_F(DumpTest, MediaBlockInModeOne)
{
    Component* product = add_product({"a.b", "c"});
    product->m_subcomponents[1]->setSelected(true, false);
    session->env.clear();
    std::string dump = env_dump(session.get(), 1);
    EXPECT_EQ(dump, "KEST_MEDIA#a_b;c\n"
                    "KEST_MEDIA_a_b_selected#0\nKEST_MEDIA_a_b_installed#0\nKEST_MEDIA_a_b_skipped#0\n"
                    "KEST_MEDIA_c_selected#1\nKEST_MEDIA_c_installed#0\nKEST_MEDIA_c_skipped#0\n");
    EXPECT_EQ(env_dump(session.get(), 2), "");

    // Restoring it selects and unselects components and leaves a plain KEST_MEDIA behind.
    product->m_subcomponents[0]->setSelected(true, false);
    product->m_subcomponents[1]->setSelected(false, false);
    set("KEST_ENV_DUMP", dump);
    EXPECT_EQ(env_restore(session.get()), 0);
    EXPECT_FALSE(product->m_subcomponents[0]->getSelected());
    EXPECT_TRUE(product->m_subcomponents[1]->getSelected());
    EXPECT_TRUE(env_exists(session.get(), "KEST_MEDIA"));
    EXPECT_EQ(get("KEST_MEDIA"), "a_b;c");
    EXPECT_FALSE(env_exists(session.get(), "KEST_MEDIA_c_installed"));
}

TEST_F(DumpTest, SaveAndRestoreRoundTrip)
{
    set("PLAIN", "v");
    set("MULTI", "line1\nline2\n\nline4");
    set("ENDS_NL", "x\n");
    set("HASHY", "a#b#c");
    set("BROKEN", "a\nNAME#b");
    set("EMPTY", "");
    set("zz_last_nl", "z\n");
    set("PW__HIDE__", "pw");
    ASSERT_EQ(env_save(session.get()), 0);

    struct stat st;
    ASSERT_EQ(lstat(root_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testsupport::read_file(root_file()).find("pw"), std::string::npos);

    auto back = reader();
    ASSERT_EQ(env_restore(back.get()), 0);
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {
        {"PLAIN", "v"},       {"MULTI", "line1\nline2\n\nline4"}, {"ENDS_NL", "x\n"},
        {"HASHY", "a#b#c"},   {"BROKEN", "a"},                    {"NAME", "b"},
        {"EMPTY", ""},        {"zz_last_nl", "z"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(env_exists(back.get(), c.name)) << c.name;
        EXPECT_EQ(env_get_string(back.get(), c.name), c.value) << c.name;
    }
    EXPECT_FALSE(env_exists(back.get(), "PW__HIDE__"));
    EXPECT_TRUE(testsupport::read_file(root_file()).size() > 0); // left in place

    // Saving again replaces the file.
    set("PLAIN", "w");
    ASSERT_EQ(env_save(session.get()), 0);
    EXPECT_NE(testsupport::read_file(root_file()).find("PLAIN#w\n"), std::string::npos);
}

TEST_F(DumpTest, RestoreLineRulesFromKestEnvDump)
{
    set("KEST_ENV_DUMP", "orphan\n"
                         "A#1\n"
                         "more\n"
                         "#comment\n"
                         "ignored\n"
                         "\n"
                         "B-C#first\n"
                         "second\n"
                         "LAST#t\n"
                         "\n");
    ASSERT_EQ(env_restore(session.get()), 0);
    EXPECT_EQ(get("A"), "1\nmore");
    EXPECT_FALSE(env_exists(session.get(), "orphan"));
    EXPECT_FALSE(env_exists(session.get(), "ignored"));
    // The continuation reads B-C (absent) and stores under B_C without the first line.
    EXPECT_EQ(get("B_C"), "\nsecond");
    EXPECT_EQ(get("LAST"), "t\n");
}

TEST_F(DumpTest, LayerValueWinsWhenRestoredWithoutLayer)
{
    set("X", "session");
    layer_t layer;
    env_set_string_internal(&layer.properties, "X", "layer", false);
    session->layer = &layer;
    ASSERT_EQ(env_save(session.get()), 0);
    session->layer = nullptr;
    auto back = reader();
    env_restore(back.get());
    EXPECT_EQ(env_get_string(back.get(), "X"), "layer");
}

TEST_F(DumpTest, SaveNeverWritesThroughAPlantedLink)
{
    std::string victim = dir.file("victim");
    testsupport::write_file(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), root_file().c_str()), 0);
    set("V", "1");
    ASSERT_EQ(env_save(session.get()), 0);
    EXPECT_EQ(testsupport::read_file(victim), "keep");
    struct stat st;
    ASSERT_EQ(lstat(root_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // No temporary directory: nothing is written at "/morva.kest.root.env_file".
    session_t none;
    EXPECT_EQ(env_save(&none), 0);
    EXPECT_NE(access("/morva.kest.root.env_file", F_OK), 0);
    EXPECT_EQ(env_save(nullptr), -1);
}

TEST_F(DumpTest, RestoreRefusesUntrustedFilesAndFallsBack)
{
    std::string target = dir.file("elsewhere");
    testsupport::write_file(target, "EVIL#1\n", 0600);
    struct Case {
        const char* what;
        std::function<int()> plant;
    } cases[] = {
        {"group-writable", [&] {
             testsupport::write_file(root_file(), "EVIL#1\n");
             return chmod(root_file().c_str(), 0620);
         }},
        {"world-writable", [&] {
             testsupport::write_file(root_file(), "EVIL#1\n");
             return chmod(root_file().c_str(), 0602);
         }},
        {"symlink", [&] { return symlink(target.c_str(), root_file().c_str()); }},
        {"fifo", [&] { return mkfifo(root_file().c_str(), 0600); }},
        {"directory", [&] { return mkdir(root_file().c_str(), 0700); }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.plant(), 0) << c.what;
        auto back = reader();
        env_set_string(back.get(), "KEST_ENV_DUMP", "GOOD#1\n");
        EXPECT_EQ(env_restore(back.get()), 0) << c.what;
        EXPECT_FALSE(env_exists(back.get(), "EVIL")) << c.what;
        EXPECT_EQ(env_get_string(back.get(), "GOOD"), "1") << c.what;
        if (unlink(root_file().c_str()) != 0)
            rmdir(root_file().c_str());
    }
    EXPECT_EQ(env_restore(nullptr), -1);
}

// Run as root, the file of another user is read only when that user owns the TEMP_FOLDER of the
// command line (the caller of the elevated re-run).
TEST_F(DumpTest, RestoreTrustsAnotherOwnerOnlyThroughTheTempFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other users";
    const uid_t other = 4242;
    struct Case {
        const char* temp_folder_owner;  // "none" when TEMP_FOLDER is not set
        bool trusted;
    } cases[] = {
        {"none", false},
        {"other", true},
        {"third", false},
    };
    for (const Case& c : cases) {
        testsupport::write_file(root_file(), "FROM_USER#1\n", 0600);
        ASSERT_EQ(chown(root_file().c_str(), other, other), 0);
        auto back = reader();
        std::string folder = dir.file("tf");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        if (std::string(c.temp_folder_owner) != "none") {
            uid_t owner = std::string(c.temp_folder_owner) == "other" ? other : other + 1;
            ASSERT_EQ(chown(folder.c_str(), owner, owner), 0);
            env_set_string(back.get(), "TEMP_FOLDER", folder.c_str());
        }
        EXPECT_EQ(env_restore(back.get()), 0) << c.temp_folder_owner;
        EXPECT_EQ(env_exists(back.get(), "FROM_USER"), c.trusted) << c.temp_folder_owner;
        unlink(root_file().c_str());
        rmdir(folder.c_str());
    }
}

TEST(CastTest, ReadsDecimalAddressLikeAtoll)
{
    env_t env;
    std::string text = "  " + std::to_string(reinterpret_cast<intptr_t>(&env)) + "junk";
    EXPECT_EQ(castStringToEnvPointer(text), &env);
    EXPECT_EQ(castStringToEnvPointer("abc"), nullptr);
    EXPECT_EQ(castStringToEnvPointer(static_cast<const char*>(nullptr)), nullptr);
}

} // namespace
