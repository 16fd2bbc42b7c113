// A session for the plug-in runners' tests: a scratch folder with the run's temporary folder "tmp"
// in it (TEMP_FOLDER), the log in "install.log" there, and the working directory put back after
// each test, since plug-ins move it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "env.h"
#include "log.h"
#include "session.h"
#include "store.h"
#include "test_support.h"

class PluginSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_dir = cwd();
        session.layer = nullptr;
        ASSERT_EQ(env_init(&session), 0);
        ASSERT_EQ(session_init_cdata(&session), 0);
        ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("tmp") + "'"), 0);
        env_set_string(&session, "TEMP_FOLDER", dir.file("tmp"));
        log_disable();
        ASSERT_EQ(log_init(dir.file("install.log").c_str(), nullptr), 0);
    }
    void TearDown() override
    {
        log_disable();
        ASSERT_EQ(chdir(start_dir.c_str()), 0);
    }

    static std::string cwd()
    {
        std::unique_ptr<char, decltype(&free)> path(getcwd(nullptr, 0), &free);
        return path ? path.get() : "";
    }
    std::string log() const { return testsupport::read_file(dir.file("install.log")); }

    // Packs the manifest lines into "install.cab" of the scratch folder with the tree's own packer
    // and reads its header into `into`.
    void pack_store(const std::string& manifest, cab_t& into)
    {
        testsupport::write_file(dir.file("manifest"), manifest);
        const std::string cabpack = std::string(ENGINE_BINARY_DIR) + "/cabpack";
        ASSERT_EQ(access(cabpack.c_str(), X_OK), 0) << "the cabpack tool must be built";
        ASSERT_EQ(testsupport::cabpack(dir.file("manifest"), dir.file("install.cab")), 0);
        ASSERT_EQ(store_read_header(nullptr, &into, dir.file("install.cab").c_str()), 0);
    }

    std::string start_dir;
    testsupport::TempDir dir;
    session_t session;
};

// Points TMPDIR at `dir` while it lives; the earlier value (or its absence) comes back on every
// way out of the test.
struct TmpdirOverride : testsupport::ScopedEnv {
    explicit TmpdirOverride(const std::string& dir) : ScopedEnv("TMPDIR", dir) {}
};
