#include "plugin.h"

#include "env.h"
#include "fsinfo.h"
#include "log.h"
#include "plugin_fixture.h"
#include "session.h"
#include "store.h"
#include "test_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "actions.h"
#include "fileops.h"
#include "xml.h"

using testsupport::engine_exe;
using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string kProbe = std::string(TEST_PLUGIN_DIR) + "/plugin_probe.so";

class PluginTest : public PluginSessionTest {
protected:
    void SetUp() override
    {
        PluginSessionTest::SetUp();
        env_set_string(&session, "PROBE_IN", "in");
    }
    void TearDown() override
    {
        plugin_close_all(&session);
        PluginSessionTest::TearDown();
    }

    size_t handles()
    {
        auto* list = static_cast<plugin_handles_t*>(session_get_cdata(&session, "KEST_PLUGIN_HANDLES"));
        return list ? list->size() : 0;
    }
    int run(const char* file, const char* component, const char* func, cab_t* store = nullptr)
    {
        plugin_t plugin;
        plugin.file = plugin_text(file);
        plugin.component = plugin_text(component);
        plugin.func = plugin_text(func);
        return plugin_run(&session, store, &plugin);
    }
};

TEST_F(PluginTest, LibraryFromTheStoreIsCalledThroughATemporaryCopy)
{
    cab_t store;
    pack_store("_internal_ plugin_probe.so " + kProbe + " 755\n", store);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(run("plugin_probe.so", "_internal_", "probe_set", &store), 7);
    EXPECT_EQ(env_get_string(&session, "PROBE_RAN"), "in!");
    EXPECT_NE(log().find("plugin_run: library is \"" + dir.file("tmp") + "/li_plugin_c."), std::string::npos);
    // The copy is gone after the call; the handle stays recorded.
    EXPECT_TRUE(dir_contents(dir.file("tmp"), "li_plugin_c").empty());
    EXPECT_EQ(handles(), 1u);

    // A library loaded twice is recorded twice.
    EXPECT_EQ(run("plugin_probe.so", "_internal_", "probe_set", &store), 7);
    EXPECT_EQ(handles(), 2u);

    // A name the store does not hold: nothing is copied or loaded.
    const size_t before = log().size();
    EXPECT_EQ(run("missing.so", "_internal_", "probe_set", &store), -1);
    EXPECT_EQ(handles(), 2u);
    EXPECT_EQ(log().find("plugin_run: library is", before), std::string::npos);
}

// A step names a library or a function that the package does not bring: a mistake of the package,
// which names the library as the store names it and the function. A library beside the engine
// is none of the package's, and a function that fails is no mistake.
TEST_F(PluginTest, WhatThePackageLacksIsNamedAsItsMistake)
{
    cab_t store;
    pack_store("_internal_ libacme.so " + kProbe + " 755\n", store);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("eng") + "' && cp '" + kProbe + "' '" + dir.file("eng") + "/'"), 0);
    env_set_string(&session, "ENGINE_DIR", dir.file("eng"));
    struct Case {
        const char* file;
        const char* component;
        const char* func;
        int result;
        const char* mistake;
    };
    const Case cases[] = {
        {"libacme.so", "_internal_", "probe_set", 7, ""},
        {"libacme.so", "_internal_", "probe_throw_invalid", -1, ""},
        {"libacme.so", "_internal_", "acme_entri", -1,
         "the function acme_entri, which the native plug-in libacme.so does not export"},
        {"libacme", "_internal_", "probe_set", -1,
         "the function probe_set of the native plug-in libacme (container \"_internal_\"), which the package store "
         "does not hold"},
        {"plugin_probe.so", nullptr, "acme_entri", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.func);
        plugin_t plugin;
        plugin.file = plugin_text(c.file);
        plugin.component = plugin_text(c.component);
        plugin.func = plugin_text(c.func);
        std::string mistake;
        EXPECT_EQ(plugin_run_step(&session, &store, &plugin, &mistake), c.result);
        EXPECT_EQ(mistake, c.mistake);
    }
    EXPECT_TRUE(dir_contents(dir.file("tmp"), "li_plugin_c").empty());
}

// The copy of a library is filled through the descriptor that made it. A copy that could not be
// made whole is never loaded, nor is anything else put at its name: here another user's library
// (the probe, which sets PROBE_RAN when it runs) takes the name between the steps, as a user who
// may write the folder could, while the store cannot give the library whole.
TEST_F(PluginTest, ACopyThatCouldNotBeMadeIsNeverLoaded)
{
    write_file(dir.file("real.so"), "not loaded in this test");
    cab_t store;
    pack_store("_internal_ libacme.so " + dir.file("real.so") + " 755\n", store);
    ASSERT_FALSE(HasFatalFailure());
    entry_t* library = nullptr;
    for (int i = 0; i <= store.count; ++i)
        if (store.items[i].name && std::string(store.items[i].name) == "libacme.so")
            library = &store.items[i];
    ASSERT_NE(library, nullptr);
    std::vector<std::string> seen;
    plugin_set_copy_hook([&](const std::string& path) {
        seen.push_back(path);
        unlink(path.c_str());
        EXPECT_EQ(symlink(kProbe.c_str(), path.c_str()), 0);
    });
    struct Case {
        const char* name;
        int64_t offset; // of the library's data in the store; -1: as packed
        const char* line;
    };
    const Case cases[] = {
        {"a store that cannot give the library", int64_t(1) << 40, "libacme.so cannot be read from the package store"},
        {"a copy whose name was taken over", -1, "was replaced, it is not loaded"},
    };
    const int64_t packed = library->store_offset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        library->store_offset = c.offset < 0 ? packed : c.offset;
        env_remove(&session, "PROBE_RAN", false);
        seen.clear();
        EXPECT_EQ(run("libacme.so", "_internal_", "probe_set", &store), -1);
        EXPECT_EQ(env_get_string(&session, "PROBE_RAN"), "") << "the other user's library ran";
        EXPECT_EQ(handles(), 0u);
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        for (const std::string& path : seen)
            unlink(path.c_str());
    }
    plugin_set_copy_hook(nullptr);
}

TEST_F(PluginTest, LibraryFromTheLayerFolderWithSoAdded)
{
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("tmp/lay") + "' && cp '" + kProbe + "' '" + dir.file("tmp/lay") + "/'"),
              0);
    char layer_id[] = "lay";
    layer_t layer;
    layer.id = layer_id;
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

    // No copy is made of a library beside the engine, so a temporary folder that cannot take one
    // does not matter.
    write_file(dir.file("not_a_folder"), "");
    env_set_string(&session, "TEMP_FOLDER", dir.file("not_a_folder"));
    EXPECT_EQ(run("plugin_probe.so", nullptr, "probe_set"), 7);
    EXPECT_EQ(handles(), 2u);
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
    // The copy of a library from the store is the one temporary file a call makes.
    cab_t store;
    pack_store("_internal_ plugin_probe.so " + kProbe + " 755\n", store);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("systmp") + "'"), 0);
    TmpdirOverride tmpdir(dir.file("systmp"));
    env_set_string(&session, "TEMP_FOLDER", "");
    EXPECT_EQ(run("plugin_probe.so", "_internal_", "probe_set", &store), 7);
    EXPECT_NE(log().find("plugin_run: library is \"" + dir.file("systmp") + "/li_plugin_c."), std::string::npos);
    EXPECT_TRUE(dir_contents("/", "li_plugin_c").empty());
    EXPECT_TRUE(dir_contents(dir.file("systmp"), "li_plugin_c").empty());
}

// A plug-in that declares the engine's interface itself, as a package maker writes one, links
// against the engine with every symbol bound at load and gets the results it was written for.
TEST_F(PluginTest, PluginBuiltFromTheDeclaredInterfaceLinksAndRuns)
{
    const std::string library = std::string(TEST_PLUGIN_DIR) + "/interface_probe.so";
    void* bound = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(bound, nullptr) << dlerror();
    dlclose(bound);

    session.log_state = &_g_logging_state;
    ASSERT_EQ(actions_init(&session), 0);
    session.sequences.items.emplace_back();
    session.sequences.items.back().set_file("probe.xml");
    document_t sequence_doc{nullptr, 0};
    session.sequences.items.back().document = &sequence_doc;
    session.current_sequence = 0;

    write_file(dir.file("probe.txt"), "hello");
    cab_t store;
    pack_store("_internal_ probe.txt " + dir.file("probe.txt") + "\n_internal_ interface_probe.so " + library + " 755\n",
               store);
    ASSERT_FALSE(HasFatalFailure());
    env_set_string(&session, "PROBE_STORE", dir.file("install.cab"));
    write_file(dir.file("probe.sh"), "probe_fn() { export LI_PROBE_SHELL=1; }\n");
    env_set_string(&session, "PROBE_SCRIPT", dir.file("probe.sh"));
    const std::string exe = engine_exe();
    env_set_string(&session, "ENGINE_DIR", get_dirname(exe));
    env_set_string(&session, "ENGINE_BINARY", get_basename(exe));
    env_set_string(&session, "KEST_SHELL", "bash");

    EXPECT_EQ(run("interface_probe.so", "_internal_", "probe_interface", &store), 0)
        << env_get_string(&session, "PROBE_FAILED") << "\n" << log();
    EXPECT_NE(log().find("probe_interface: started, log ready 1"), std::string::npos);
}

} // namespace
