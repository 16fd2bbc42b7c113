// The product list fitted to the machine: the install directory derived from a peer installation,
// the flags the configuration action publishes, and the final directory of every component; with
// the sample suite, a second installation that follows the first one's directory and a changed
// directory that moves every component.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "contents.h"
#include "env_fixture.h"
#include "kest.h"
#include "sample_suite.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"

namespace {

using Properties = std::vector<std::pair<const char*, const char*>>;

// Base for the tests below, which build a product list by hand or load one and then read back what
// the actions published in the session and in the log.
class ProductsListTest : public SessionFixture {
protected:
    void TearDown() override
    {
        // The providers are released through the session, so this has to come before the base
        // class tears down; the check covers a test that ended up without a session.
        if (session)
            contents_release_providers(session.get());
        SessionFixture::TearDown();
    }

    // The pairs hold bare pointers. The c_str() of a temporary in the caller's braces lasts until
    // this call returns, but a Properties variable built from temporaries would be left dangling.
    void set_all(const Properties& properties)
    {
        for (const auto& p : properties)
            set(p.first, p.second);
    }

    bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }

    size_t log_count(const std::string& text)
    {
        const std::string log = log_text();
        size_t count = 0;
        // The search resumes one character after each match, so overlapping occurrences count
        // separately.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }
};

TEST_F(ProductsListTest, SubdirectoryLevels)
{
    // Once a separator is present, names are counted: "a/b" gives 2, and outer separators add
    // nothing, so "/a/b/" is 2 as well. A lone name without a separator gives 0, while separators
    // without a name still give 1.
    const std::pair<const char*, int> cases[] = {
        {"", 0},    {"a", 0},     {"a/", 1},      {"/a", 1},      {"a/b", 2},
        {"/a/b/", 2}, {"a/b/c", 3}, {"a\\b", 1}, {"/", 1}, {"//", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subdirNestingLevel(c.first, "/"), c.second) << c.first;
}

// The number of levels in the peer's subdirectory decides how many trailing names are cut from the
// peer's directory, and what remains replaces KEST_INSTALL_DIR.
TEST_F(ProductsListTest, InstallDirectoryFromAPeerInstallation)
{
    struct Case {
        const char* name;
        Properties given;
        const char* install_dir;     // expected KEST_INSTALL_DIR
        const char* install_subdir;  // expected KEST_INSTALL_SUBDIR
    };
    // "suite_2020/linux" counts two levels, so "/opt/morva/suite_2020/linux" becomes "/opt/morva".
    // "suite_2020" counts none, so only the doubled slash goes. With X=p the global "${X}/a/b"
    // expands to "p/a/b", three levels, which turns "/s/p/a/b" into "/s", and the expanded text is
    // what KEST_INSTALL_SUBDIR then holds. Only an own installation does this: for a coexisting
    // one the global value keeps its reference.
    const Case cases[] = {
        {"a coexisting installation loses the levels of its subdirectory",
         {{"SXS_PEER_DIR", "/opt/morva/suite_2020/linux"}, {"SXS_PEER_SUBDIR", "suite_2020/linux"},
          {"KEST_INSTALL_DIR", "/home/u/chosen"}},
         "/opt/morva", ""},
        {"a subdirectory without a separator strips nothing",
         {{"SXS_PEER_DIR", "/opt/morva//suite_2020"}, {"SXS_PEER_SUBDIR", "suite_2020"}}, "/opt/morva/suite_2020",
         ""},
        {"an own installation with an empty subdirectory takes the global one, expanded",
         {{"KEST_SELF_PEER_DIR", "/s/p/a/b"}, {"KEST_SELF_PEER_SUBDIR", ""}, {"X", "p"},
          {"KEST_INSTALL_SUBDIR", "${X}/a/b"}},
         "/s", "p/a/b"},
        {"an own installation wins over a coexisting one",
         {{"SXS_PEER_DIR", "/coex/sub"}, {"SXS_PEER_SUBDIR", "/sub"}, {"KEST_SELF_PEER_DIR", "/self/studio"},
          {"KEST_SELF_PEER_SUBDIR", "/studio"}},
         "/self", ""},
        {"a coexisting installation never takes the global subdirectory",
         {{"SXS_PEER_DIR", "/coex/a/b"}, {"KEST_INSTALL_SUBDIR", "${X}/a/b"}}, "/coex/a/b", "${X}/a/b"},
        {"no peer: the directory stays, even empty", {{"KEST_INSTALL_DIR", ""}}, "", ""},
        {"a peer without a directory leaves the chosen one",
         {{"SXS_PEER_DIR", ""}, {"SXS_PEER_SUBDIR", "/a"}, {"KEST_INSTALL_DIR", "/chosen"}}, "/chosen", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own session, or the peer properties of an earlier case would decide
        // the result of a later one.
        new_session();
        set_all(c.given);
        EXPECT_EQ(set_kest_install_dir_and_dirname(session.get()), 0);
        EXPECT_EQ(get("KEST_INSTALL_DIR"), c.install_dir);
        EXPECT_EQ(get("KEST_INSTALL_SUBDIR"), c.install_subdir);
        EXPECT_FALSE(env_exists(session.get(), "SILENT_ERROR_LOCK_DIR")) << "not a silent run";
    }
}

TEST_F(ProductsListTest, SilentRunNotesTheLockOnce)
{
    const char* const line = "The product is already installed to /opt/x and the directory is locked";
    set_all({{"silent", ""}, {"SXS_PEER_DIR", "/opt/x"}, {"KEST_MODE", "install"}});
    set_kest_install_dir_and_dirname(session.get());
    // Repeated on purpose: a user or an action may reach this step twice, and the count of 1 below
    // covers both calls.
    set_kest_install_dir_and_dirname(session.get());
    EXPECT_EQ(get("SILENT_ERROR_LOCK_DIR"), "yes");
    EXPECT_EQ(log_count(line), 1u);

    new_session();
    // The log is emptied along with the session change, so that the zero below counts only what
    // the uninstall writes.
    clear_log();
    set_all({{"silent", ""}, {"SXS_PEER_DIR", "/opt/x"}, {"KEST_MODE", "uninstall"}});
    set_kest_install_dir_and_dirname(session.get());
    // An uninstall still adopts the peer's directory; it is only the lock note that belongs to an
    // install.
    EXPECT_EQ(get("KEST_INSTALL_DIR"), "/opt/x");
    EXPECT_FALSE(env_exists(session.get(), "SILENT_ERROR_LOCK_DIR"));
    EXPECT_EQ(log_count(line), 0u);
}

TEST_F(ProductsListTest, ConfigurationFlagsByMode)
{
    // The installer data directory is the temporary folder (KEST_PLATFORM empty).
    const std::pair<const char*, bool> modes[] = {
        {"install", false}, {"modify", true}, {"repair", true}, {"uninstall", true}, {nullptr, true}};
    // The second value tells whether KEST_INSTALL_DIR_UNDEFINED is expected when no directory is
    // given. Only "install" does without the flag; a null mode leaves KEST_MODE unset and behaves
    // like the maintenance modes.
    for (const auto& m : modes) {
        SCOPED_TRACE(m.first ? m.first : "no mode");
        new_session();
        if (m.first)
            set("KEST_MODE", m.first);
        // Leftovers of an earlier calculation are planted here, so that the checks below can tell
        // a value that was reset from one that was never written.
        set_all({{"TEMP_FOLDER", dir.path().c_str()}, {"KEST_PLATFORM", ""}, {"TOTAL_REQUIRED_DISK_SPACE", "stale"},
                 {"KEST_SPACE_REQUIREMENT_DIR", "/x;"}, {"KEST_SPACE_REQUIREMENT_SIZE", "1;"},
                 {"KEST_SPACE_REQUIREMENT_MESSAGE", "K;"}});
        ASSERT_EQ(kest_configure_products_list(session.get()), 0);
        EXPECT_EQ(env_exists(session.get(), "KEST_INSTALL_DIR_UNDEFINED"), m.second);
        // No product was added to this session, hence the empty list is reported even though
        // initialisation counts as done.
        EXPECT_EQ(get("EMPTY_TSD_LIST"), "yes");
        EXPECT_EQ(get("TSD_INIT_DONE"), "yes");
        // Joining the three lists gives an empty string only if each of them was cleared.
        EXPECT_EQ(get("KEST_SPACE_REQUIREMENT_DIR") + get("KEST_SPACE_REQUIREMENT_SIZE") +
                      get("KEST_SPACE_REQUIREMENT_MESSAGE"),
                  "");
        // Only an uninstallation leaves the space totals alone.
        EXPECT_EQ(get("TOTAL_REQUIRED_DISK_SPACE"), m.first && std::string(m.first) == "uninstall" ? "stale" : "0");
    }

    // A directory given: not undefined. A flag already set stays as it is.
    new_session();
    set_all({{"KEST_MODE", "modify"}, {"KEST_INSTALL_DIR", "/opt/x"}, {"TSD_INIT_DONE", "no"},
             {"TEMP_FOLDER", dir.path().c_str()}, {"KEST_PLATFORM", ""}});
    ASSERT_EQ(kest_configure_products_list(session.get()), 0);
    EXPECT_FALSE(env_exists(session.get(), "KEST_INSTALL_DIR_UNDEFINED"));
    EXPECT_EQ(get("TSD_INIT_DONE"), "no");
    // Neither a GUID nor the markers folder exists at this point.
    EXPECT_FALSE(env_exists(session.get(), "KEST_MARKER_GUID_FILE_EXISTS"));

    // The suite's marker file; an empty GUID names no marker, though the markers folder exists.
    ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("markers") + "'"), 0);
    // The file is named after the GUID and has no content: its existence alone is the mark.
    testsupport::write_file(dir.file("markers/guid-1"), "");
    set("SUITE_GUID", "");
    // With an empty GUID the path looked for is "markers/" itself, which exists, so a plain
    // existence test would wrongly report a marker.
    ASSERT_EQ(kest_configure_products_list(session.get()), 0);
    EXPECT_FALSE(env_exists(session.get(), "KEST_MARKER_GUID_FILE_EXISTS"));
    EXPECT_TRUE(logged("looking for marker file in " + dir.file("markers/")));
    set("SUITE_GUID", "guid-1");
    // The same session is configured again, so the marker has to be looked up on each call and not
    // remembered from the first.
    ASSERT_EQ(kest_configure_products_list(session.get()), 0);
    EXPECT_EQ(get("KEST_MARKER_GUID_FILE_EXISTS"), "yes");

    EXPECT_EQ(kest_configure_products_list(nullptr), -1);
}

TEST_F(ProductsListTest, ComponentDirectoriesFollowTheCurrentValues)
{
    // The three leaves cover the sources of a directory: a1 has nothing of its own and takes "/a"
    // from its product, a2 has both values itself, and b1 takes the directory of its product but
    // the global subdirectory.
    Component* first = add_product({"a1", "a2"});
    first->m_install_subdir = "/a";
    Component* a2 = first->m_subcomponents[1];
    a2->m_install_dir = "${HOME}/own";
    a2->m_install_subdir = "/own";
    Component* second = add_product({"b1"});
    second->m_install_dir = "${HOME}/tools";
    session->tsd.m_session = session.get();
    // KEST_INSTALL_DIR contains a reference that must come through untouched, unlike the "${HOME}"
    // in the directories of the media.
    set_all({{"HOME", "/home/u"}, {"KEST_INSTALL_SUBDIR", "/global"}, {"KEST_INSTALL_DIR", "${X}/first"}});

    auto dirs = [&] {
        std::string out;
        // The bar keeps directory and subdirectory apart, so a value that landed in the wrong half
        // shows up.
        for (Component* leaf : session->tsd.components())
            out += leaf->m_abbr + "=" + leaf->m_install_dir + "|" + leaf->m_install_subdir + ";";
        return out;
    };
    EXPECT_EQ(kest_set_components_dirs(session.get()), 0);
    EXPECT_EQ(dirs(), "a1=${X}/first|/a;a2=/home/u/own|/own;b1=/home/u/tools|/global;")
        << "the install directory as it stands, a media directory expanded";

    // Going back and changing the values: every leaf follows, whatever it was given before.
    set_all({{"HOME", "/home/v"}, {"KEST_INSTALL_SUBDIR", "/other"}, {"KEST_INSTALL_DIR", "/second"}});
    EXPECT_EQ(kest_set_components_dirs(session.get()), 0);
    // The first pass overwrote a2's directory with "/home/u/own". Getting "/home/v/own" now is
    // possible only if the pass starts from the media value again.
    EXPECT_EQ(dirs(), "a1=/second|/a;a2=/home/v/own|/own;b1=/home/v/tools|/other;");
    EXPECT_EQ(a2->mediaInstallDir(), "${HOME}/own");
    // a1 had no media directory, and this must stay empty after two passes: the "/second" it was
    // given would otherwise pass for its own and stop it following KEST_INSTALL_DIR.
    EXPECT_EQ(first->m_subcomponents[0]->mediaInstallDir(), "");
}

// The sample suite served by the "scripted" test provider, which keeps what it installed in a
// state file, so that a later session finds it as a later run of the engine would.
class SampleInstallTest : public ProductsListTest {
protected:
    // Called again after each new_session(). The state file lies in the test's directory and not
    // in the session, which is how a second load sees the packages of the first.
    void load()
    {
        ASSERT_EQ(load_sample_suite(session.get(), dir), 0);
        // Copied once: a library may not change under a session that has it loaded.
        ASSERT_EQ(testsupport::run_shell("test -e '" + dir.file("tmp/scripted") + "' || cp '" +
                                         std::string(TEST_PLUGIN_DIR) + "/scripted_provider.so' '" +
                                         dir.file("tmp/scripted") + "'"),
                  0);
        for (Component* leaf : session->tsd.components()) {
            // The type equals the name of the library copied into tmp_dir, whatever package kind
            // the suite gives the leaf.
            leaf->setType("scripted");
            leaf->m_size = 1;  // keeps the install loop's space probe small
        }
        // Split at the last slash: "/x/bin/engine" would give "/x/bin" and "engine".
        const std::string exe = testsupport::engine_exe();
        set_all({{"KEST_MODE", "install"}, {"SCRIPTED_STATE", dir.file("state").c_str()}, {"KEST_PLATFORM", ""},
                 {"tmp_dir", dir.file("tmp").c_str()}, {"silent", ""}, {"KEST_SHELL", "bash"}});
        set("ENGINE_DIR", exe.substr(0, exe.rfind('/')));
        set("ENGINE_BINARY", exe.substr(exe.rfind('/') + 1));
    }

    // The pointer belongs to the current session's model, so it must not be kept across
    // new_session().
    Component* leaf(const char* abbr) { return session->tsd.getComponentByNameAndVersion(abbr); }

    // "<abbr>=<directory>" of every leaf, as the install loop will join them.
    std::string leaf_dirs()
    {
        std::string out;
        // Nothing is put between the two parts; the subdirectory brings its own leading slash.
        for (Component* c : session->tsd.components())
            out += c->m_abbr + "=" + c->m_install_dir + c->m_install_subdir + ";";
        return out;
    }

    // The installed packages the provider keeps: "<name>:<file>:<location>" lines.
    std::vector<std::string> state() { return splitString(testsupport::read_file(dir.file("state")), "\n"); }
};

TEST_F(SampleInstallTest, SecondInstallationFollowsTheFirst)
{
    const std::string first = dir.file("first");
    load();
    set("KEST_INSTALL_DIR", first);
    ASSERT_EQ(kest_configure_products_list(session.get()), 0);
    ASSERT_EQ(kest_set_components_dirs(session.get()), 0);
    ASSERT_EQ(kest_install_selected_products(session.get()), 0) << log_text();
    // Four of the seven leaves are selected by default. The model lists the samples before the
    // runtime, but the runtime is installed first.
    const std::vector<std::string> installed = {  // in dependency order
        "sample-studio-core:sample-studio-core-2024.1.0-1.noarch.rpm:" + first + "/studio",
        "sample-studio-runtime:sample-studio-runtime-2024.1.0-1.noarch.rpm:" + first + "/studio",
        "sample-studio-samples:sample-studio-samples-2024.1.0.tgz:" + first + "/studio",
        "sample-tools-cli:sample-tools-cli-2024.1.0.tgz:" + first + "/tools",
    };
    ASSERT_EQ(state(), installed);

    // A later run, which would offer another directory, and also wants the documentation.
    new_session();
    load();
    set("KEST_INSTALL_DIR", dir.file("second"));
    ASSERT_EQ(kest_configure_products_list(session.get()), 0);
    // The directory offered by this run gives way to the one where the installed packages were
    // found.
    EXPECT_EQ(get("KEST_INSTALL_DIR"), first);
    EXPECT_EQ(get("LOCK_INSTALL_DIR"), "yes");
    EXPECT_EQ(get("SILENT_ERROR_LOCK_DIR"), "yes");
    EXPECT_EQ(get("KEST_MARKER_GUID_FILE_EXISTS"), "yes") << "the first run left its marker";
    EXPECT_EQ(get("KEST_SPACE_REQUIREMENT_DIR"), "") << "nothing left to install";

    ASSERT_EQ(kest_check_install_location(session.get()), 0);
    EXPECT_EQ(get("INSTALL_DIR_PASSED"), "yes") << get("INSTALL_DIR_ERROR_MESSAGE");
    EXPECT_EQ(get("CONTINUE_WITH_INSTALLDIR_OVERWRITE"), "yes") << "the locked directory exists";

    // The configuration totalled the space without this leaf, so the calculation has to be
    // repeated after selecting it.
    leaf("studio_docs")->setSelected(true, false);
    ASSERT_EQ(kest_calculate_require_disk_space(session.get()), 0);
    // The tools directory is absent because components already installed need no space.
    EXPECT_EQ(get("KEST_SPACE_REQUIREMENT_DIR"), first + "/studio;");
    ASSERT_EQ(kest_set_components_dirs(session.get()), 0);
    ASSERT_EQ(kest_install_selected_products(session.get()), 0) << log_text();
    // The journal is a property of the new session and shows that the four installed packages were
    // not installed a second time.
    EXPECT_EQ(get("SCRIPTED_JOURNAL"), "install sample-studio-docs");
    std::vector<std::string> now = installed;
    now.push_back("sample-studio-docs:sample-studio-docs-2024.1.0.tgz:" + first + "/studio");
    EXPECT_EQ(state(), now);
    // A failing access() proves that the rejected directory was never created.
    EXPECT_NE(access(dir.file("second").c_str(), F_OK), 0);
}

TEST_F(SampleInstallTest, ChangedDirectoryMovesEveryComponent)
{
    const std::string a = dir.file("a"), b = dir.file("b");
    load();
    set("KEST_INSTALL_DIR", a);
    ASSERT_EQ(kest_configure_products_list(session.get()), 0);
    ASSERT_EQ(kest_set_components_dirs(session.get()), 0);
    // Unselected leaves get a directory too, so all seven appear here.
    const std::string in_a = leaf_dirs();
    EXPECT_EQ(in_a, "studio_core=" + a + "/studio;studio_samples=" + a + "/studio;studio_docs=" + a +
                        "/studio;studio_runtime=" + a + "/studio;studio_profiler=" + a + "/studio;tools_cli=" + a +
                        "/tools;tools_accel=" + a + "/tools;");

    // The user goes back to the directory dialog and chooses another one.
    set("KEST_INSTALL_DIR", b);
    // At this moment the leaves still hold directories under a. The result under b shows that the
    // calculation works from KEST_INSTALL_DIR and not from what an earlier pass left in them.
    ASSERT_EQ(kest_calculate_require_disk_space(session.get()), 0);
    // Each directory is named once, however many components share it.
    EXPECT_EQ(get("KEST_SPACE_REQUIREMENT_DIR"), b + "/studio;" + b + "/tools;");
    ASSERT_EQ(kest_set_components_dirs(session.get()), 0);
    EXPECT_EQ(leaf_dirs(), replaceAllSubstrings(in_a, a + "/", b + "/"));
    ASSERT_EQ(kest_install_selected_products(session.get()), 0) << log_text();
    // The location is the last field, so b has to start right after the last colon; if b is
    // missing, find() gives npos and the comparison fails. An empty state would pass this loop
    // unnoticed, which the count after it rules out.
    for (const std::string& line : state())
        EXPECT_EQ(line.find(":" + b + "/"), line.rfind(':')) << line;
    EXPECT_EQ(state().size(), 4u);
    EXPECT_NE(access(a.c_str(), F_OK), 0) << "nothing went to the first choice";

    // Going back once more, before the configuration: the installed components are found again in
    // their directory, though every leaf now holds its final one.
    set("KEST_INSTALL_DIR", dir.file("c"));
    // The leaves now hold b as their own directory, and the installed packages must still be
    // matched there, so b wins over the newly chosen c.
    ASSERT_EQ(kest_configure_products_list(session.get()), 0);
    EXPECT_EQ(get("KEST_INSTALL_DIR"), b);
}

} // namespace
