// A session with a package store of prerequisite definitions, fake system tools put first on PATH
// and small readers of the issue lists, for the prerequisite and installer-check tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../tools/cabwriter.h"
#include "env_fixture.h"
#include "prerequisites.h"
#include "store.h"
#include "strutil.h"

class PrereqFixture : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        const char* path = std::getenv("PATH");
        saved_path = path ? path : "";
        mkdir(dir.file("bin").c_str(), 0755);
        mkdir(dir.file("work").c_str(), 0700);
        base_properties();
    }

    // A fresh session in place of the current one, for one case of a table.
    void new_session()
    {
        SessionFixture::new_session();
        if (!HasFatalFailure())
            base_properties();
    }

    // The engine's own executable serves the shell runner's read-back, which file tests need.
    void base_properties()
    {
        const std::string exe = testsupport::engine_exe();
        set("ENGINE_DIR", exe.substr(0, exe.rfind('/')));
        set("ENGINE_BINARY", exe.substr(exe.rfind('/') + 1));
        set("KEST_SHELL", "bash");
        set("TEMP_FOLDER", dir.file("work"));
        set("KEST_PLATFORM", "Linux");
        set("ARCH", "MORVA64");
    }

    void TearDown() override
    {
        setenv("PATH", saved_path.c_str(), 1);
        SessionFixture::TearDown();
    }

    // Opens a store holding the given files of the container "_internal_" as the session's store.
    void open_store(const std::map<std::string, std::string>& files)
    {
        cabwriter::StoreBuilder store;
        for (const auto& file : files)
            store.add("_internal_", file.first, file.second);
        testsupport::write_file(dir.file("install.cab"), store.build());
        ASSERT_EQ(store_read_header(session.get(), &session->cab, dir.file("install.cab").c_str()), 0);
    }

    // A store with the main definition file (and more files), read by prerequisites_init.
    void load_definitions(const std::string& main, const std::map<std::string, std::string>& more = {})
    {
        std::map<std::string, std::string> files = more;
        files["prerequisites_prod_def.xml"] = main;
        open_store(files);
        ASSERT_EQ(prerequisites_init_data(session.get()), 0);
    }

    // Puts an executable shell script named `name` first on PATH.
    void fake_tool(const std::string& name, const std::string& body)
    {
        testsupport::write_file(dir.file("bin/" + name), "#!/bin/sh\n" + body, 0755);
        setenv("PATH", (dir.file("bin") + ":" + saved_path).c_str(), 1);
    }

    // Runs `body` in a forked child that is an ordinary user (65534 when the tests run as root),
    // handing it a folder of its own under shared_dir(), where it also leaves what it found.
    void as_ordinary_user(const std::function<void(const std::string& own)>& body)
    {
        chmod(dir.path().c_str(), 0755);
        mkdir(shared_dir().c_str(), 0777);
        chmod(shared_dir().c_str(), 01777);
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(3);
            std::string own = shared_dir() + "/run.XXXXXX";
            if (!mkdtemp(&own[0]))
                _exit(4);
            body(own);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string shared_dir() const { return dir.file("shared"); }

    std::vector<std::string> tokens(const char* list) { return splitString(get(list), ";"); }
    // The issues as "significance|short token|full token".
    std::vector<std::string> issues()
    {
        std::vector<std::string> sig = tokens("SIGNIFICANCE"), s = tokens("SHORT_DESC"), f = tokens("FULL_DESC");
        EXPECT_EQ(sig.size(), s.size());
        EXPECT_EQ(s.size(), f.size());
        std::vector<std::string> out;
        for (size_t i = 0; i < sig.size() && i < s.size() && i < f.size(); ++i)
            out.push_back(sig[i] + "|" + s[i] + "|" + f[i]);
        return out;
    }

    std::string saved_path;
};
