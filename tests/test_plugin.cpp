#include "plugin.h"

#include "env.h"
#include "fsinfo.h"
#include "log.h"
#include "session.h"
#include "store.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string kProbe = std::string(TEST_PLUGIN_DIR) + "/plugin_probe.so";

std::string cwd()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_dir = cwd();
        session.layer = nullptr;
        ASSERT_EQ(env_init(&session), 0);
        ASSERT_EQ(session_init_cdata(&session), 0);
        ASSERT_EQ(run_shell("mkdir -p '" + dir.file("tmp") + "'"), 0);
        env_set_string(&session, "TEMP_FOLDER", dir.file("tmp"));
        env_set_string(&session, "PROBE_IN", "in");
        log_disable();
        ASSERT_EQ(log_init(dir.file("install.log").c_str(), nullptr), 0);
    }
    void TearDown() override
    {
        plugin_close_all(&session);
        log_disable();
        ASSERT_EQ(chdir(start_dir.c_str()), 0);
    }

    size_t handles()
    {
        auto* list = static_cast<plugin_handles_t*>(session_get_cdata(&session, "KEST_PLUGIN_HANDLES"));
        return list ? list->size() : 0;
    }
    int run(const char* file, const char* component, const char* func, cab_t* store = nullptr)
    {
        plugin_t plugin;
        plugin.file = file;
        plugin.component = component;
        plugin.func = func;
        return plugin_run(&session, store, &plugin);
    }
    std::string log() { return read_file(dir.file("install.log")); }

    std::string start_dir;
    TempDir dir;
    session_t session;
};

TEST_F(PluginTest, LibraryFromTheStoreIsCalledThroughATemporaryCopy)
{
    // Packed by the tree's own packer.
    write_file(dir.file("manifest"), "_internal_ plugin_probe.so " + kProbe + " 755\n");
    const std::string cabpack = std::string(ENGINE_BINARY_DIR) + "/cabpack";
    ASSERT_EQ(access(cabpack.c_str(), X_OK), 0) << "the cabpack tool must be built";
    ASSERT_EQ(run_shell("'" + cabpack + "' '" + dir.file("manifest") + "' '" + dir.file("install.cab") + "'"), 0);
    cab_t store;
    ASSERT_EQ(store_read_header(nullptr, &store, dir.file("install.cab").c_str()), 0);

    EXPECT_EQ(run("plugin_probe.so", "_internal_", "probe_set", &store), 7);
    EXPECT_EQ(env_get_string(&session, "PROBE_RAN"), "in!");
    EXPECT_NE(log().find("plugin_run: library is \"" + dir.file("tmp") + "/li_plugin_c."), std::string::npos);
    // The copy is gone after the call; the handle stays recorded.
    EXPECT_TRUE(dir_contents(dir.file("tmp"), "li_plugin_c").empty());
    EXPECT_EQ(handles(), 1u);

    // A library loaded twice is recorded twice.
    EXPECT_EQ(run("plugin_probe.so", "_internal_", "probe_set", &store), 7);
    EXPECT_EQ(handles(), 2u);

    // A name the store does not hold gives an empty copy that cannot be loaded.
    EXPECT_EQ(run("missing.so", "_internal_", "probe_set", &store), -1);
    EXPECT_EQ(handles(), 2u);
}

TEST_F(PluginTest, LibraryFromTheLayerFolderWithSoAdded)
{
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("tmp/lay") + "' && cp '" + kProbe + "' '" + dir.file("tmp/lay") + "/'"),
              0);
    layer_t layer;
    layer.id = "lay";
    session.layer = &layer;
    EXPECT_EQ(run("plugin_probe", "", "probe_set"), 7);
    session.layer = nullptr;
    // The engine stays in the layer's folder.
    EXPECT_EQ(cwd(), dir.file("tmp/lay"));
    EXPECT_EQ(env_get_string_internal(&layer.properties, "PWD"), dir.file("tmp/lay"));
    EXPECT_EQ(env_get_string_internal(&layer.properties, "PROBE_RAN"), "in!");
}

TEST_F(PluginTest, LibraryBesideTheEngine)
{
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("eng") + "' && cp '" + kProbe + "' '" + dir.file("eng") + "/'"), 0);
    env_set_string(&session, "ENGINE_DIR", dir.file("eng"));
    EXPECT_EQ(run("plugin_probe", nullptr, "probe_set"), 7);

    // A file of exactly the given name wins over the name with ".so".
    write_file(dir.file("eng/plugin_probe"), "not a library");
    EXPECT_EQ(run("plugin_probe", nullptr, "probe_set"), -1);
    EXPECT_EQ(handles(), 1u);
}

TEST_F(PluginTest, FailuresGiveMinusOneWithTheirLogLines)
{
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("eng/sub") + "' && cp '" + kProbe + "' '" + dir.file("eng/sub") + "/'"),
              0);

    // No layer, no container and no ENGINE_DIR.
    EXPECT_EQ(run("plugin_probe", "", "probe_set"), -1);
    EXPECT_NE(log().find("plugin_run: eng_dir is null"), std::string::npos);

    env_set_string(&session, "ENGINE_DIR", dir.file("eng"));
    // Subdirectories are allowed.
    EXPECT_EQ(run("sub/plugin_probe.so", nullptr, "probe_set"), 7);

    struct {
        const char* file;
        const char* func;
        const char* line;
    } cases[] = {
        {"sub/plugin_probe.so", "no_such_function", "undefined symbol: no_such_function"},
        {"sub/missing.so", "probe_set", "missing.so: cannot open shared object file"},
        {"sub/plugin_probe.so", "probe_throw_invalid", "plugin_run: invalid argument: bad thing"},
        {"sub/plugin_probe.so", "probe_throw_other", "plugin_run: unexpected exception"},
        {"/etc/passwd", "probe_set", "plugin_run: invalid argument: unsafe library name \"/etc/passwd\""},
        {"../eng/sub/plugin_probe.so", "probe_set", "unsafe library name \"../eng/sub/plugin_probe.so\""},
        {"sub/../../eng/sub/plugin_probe.so", "probe_set", "unsafe library name"},
        {"sub/plugin_probe.so", nullptr, "parameter is NULL in function plugin_run"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.file, nullptr, c.func), -1) << c.file;
        EXPECT_NE(log().find(c.line), std::string::npos) << c.line;
    }
    EXPECT_EQ(plugin_run(&session, nullptr, nullptr), -1);
    EXPECT_EQ(plugin_run(nullptr, nullptr, nullptr), -1);
    // Only the successful call left a handle; no temporary copy stays behind.
    EXPECT_EQ(handles(), 1u);
    EXPECT_TRUE(dir_contents(dir.file("tmp"), "li_plugin_c").empty());
}

TEST_F(PluginTest, EmptyTempFolderUsesTheSystemTemporaryDirectory)
{
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("eng") + "' && cp '" + kProbe + "' '" + dir.file("eng") + "/'"), 0);
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("systmp") + "'"), 0);
    const char* old_tmpdir = getenv("TMPDIR");
    std::string saved = old_tmpdir ? old_tmpdir : "";
    setenv("TMPDIR", dir.file("systmp").c_str(), 1);
    env_set_string(&session, "TEMP_FOLDER", "");
    env_set_string(&session, "ENGINE_DIR", dir.file("eng"));
    EXPECT_EQ(run("plugin_probe", nullptr, "probe_set"), 7);
    if (old_tmpdir)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_TRUE(dir_contents("/", "li_plugin_c").empty());
    EXPECT_TRUE(dir_contents(dir.file("systmp"), "li_plugin_c").empty());
}

} // namespace
