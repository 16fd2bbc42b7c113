// Configuration start-up: the facts of the run, "product.ini", and the strings export.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "../tools/cabwriter.h"
#include "config.h"
#include "env.h"
#include "log.h"
#include "log_fixture.h"
#include "session.h"
#include "store.h"
#include "test_support.h"

namespace {

using testsupport::TempDir;

std::string real(const std::string& p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Sets a process environment variable for the life of the object.
struct ScopedEnv {
    std::string name;
    bool had;
    std::string old;
    ScopedEnv(const char* n, const char* value) : name(n)
    {
        const char* v = getenv(n);
        had = v != nullptr;
        old = v ? v : "";
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~ScopedEnv()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// A package folder a/b/sub with the engine in sub, and a store holding `product_ini` (none when
// null) opened into the session.
struct Package {
    TempDir dir;
    session_t session;

    explicit Package(const char* product_ini)
    {
        mkdir(dir.file("a").c_str(), 0755);
        mkdir(dir.file("a/b").c_str(), 0755);
        mkdir(dir.file("a/b/sub").c_str(), 0755);
        cabwriter::StoreBuilder store;
        store.add("_internal_", "other.txt", "x");
        if (product_ini)
            store.add("_internal_", "product.ini", product_ini);
        testsupport::write_file(dir.file("install.cab"), store.build());
        EXPECT_EQ(store_read_header(&session, &session.cab, dir.file("install.cab").c_str()), 0);
    }
    std::string get(const char* name) { return env_get_string(&session, std::string(name)); }
};

} // namespace

TEST(Config, StartUpFactsAndProductIni)
{
    Package pkg("# comment\n\nA=1\r\nB=x=y\nC\nA=2\n KEY = value\nARCH=custom\nmy-name=v\n");
    std::string base = pkg.dir.file("a/b");
    ScopedEnv pwd("PWD", base.c_str());
    ScopedEnv proxy("https_proxy", "http://user:secret@proxy.example:3128");
    env_set_string(&pkg.session, "SCRIPT_NAME", "./sub/engine");

    LogCapture log;
    ASSERT_EQ(init_configuration(&pkg.session), 0);

    EXPECT_EQ(pkg.get("ENGINE_VERSION").rfind("Package id: l_kest_p_3.5.3.986, built ", 0), 0u);
    EXPECT_EQ(pkg.get("KEST_EXIT_CODE_CANCEL"), "4");
    EXPECT_EQ(pkg.get("ENGINE_BINARY"), "engine");
    EXPECT_EQ(pkg.get("KEST_PWD"), base);
    EXPECT_EQ(pkg.get("ENGINE_DIR"), real(base + "/sub"));
    EXPECT_EQ(pkg.get("PACKAGE_DIR"), real(pkg.dir.file("a")));
    EXPECT_EQ(pkg.get("CURRENT_DIR"), pkg.get("PACKAGE_DIR"));
    EXPECT_EQ(pkg.get("CONFIG_DIR"), real(base + "/sub") + "/..");
    EXPECT_EQ(pkg.get("KEST_PID"), std::to_string(getpid()));
    EXPECT_EQ(pkg.get("EUID"), std::to_string(geteuid()));
    EXPECT_FALSE(pkg.get("USER").empty());

    // product.ini: later lines win, nothing trimmed, "-" becomes "_", and it overrides start-up facts.
    EXPECT_EQ(pkg.get("A"), "2");
    EXPECT_EQ(pkg.get("B"), "x=y");
    EXPECT_TRUE(env_exists(&pkg.session, "C"));
    EXPECT_EQ(pkg.get("C"), "");
    EXPECT_EQ(pkg.get(" KEY "), " value");
    EXPECT_EQ(pkg.get("ARCH"), "custom");
    EXPECT_EQ(pkg.get("my_name"), "v");
    EXPECT_FALSE(env_exists(&pkg.session, "# comment"));

    std::string text = log.text();
    EXPECT_NE(text.find("init_configuration: save environment https_proxy=[HIDDEN]@proxy.example:3128"),
              std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("init_configuration: finished"), std::string::npos);
}

TEST(Config, ExistingLocationsStayAndFailures)
{
    {
        Package pkg("");
        std::string base = pkg.dir.file("a/b");
        ScopedEnv pwd("PWD", base.c_str());
        env_set_string(&pkg.session, "SCRIPT_NAME", "sub/engine");
        env_set_string(&pkg.session, "KEST_PWD", "/kept");
        env_set_string(&pkg.session, "PACKAGE_DIR", "/restored/pkg");
        ASSERT_EQ(init_configuration(&pkg.session), 0);
        EXPECT_EQ(pkg.get("KEST_PWD"), "/kept");
        EXPECT_EQ(pkg.get("ENGINE_DIR"), real(base + "/sub"));  // still made absolute against PWD
        EXPECT_EQ(pkg.get("PACKAGE_DIR"), "/restored/pkg");
        EXPECT_EQ(pkg.get("CURRENT_DIR"), "/restored/pkg");
    }
    {
        // No product.ini: everything else is set, the call fails, and "finished" is not logged.
        Package pkg(nullptr);
        env_set_string(&pkg.session, "SCRIPT_NAME", "/opt/x/engine");
        LogCapture log;
        EXPECT_EQ(init_configuration(&pkg.session), -1);
        EXPECT_EQ(pkg.get("ENGINE_BINARY"), "engine");
        EXPECT_FALSE(pkg.get("ARCH").empty());
        EXPECT_NE(log.text().find("load_product_info: can not find product.ini in store"), std::string::npos);
        EXPECT_EQ(log.text().find("init_configuration: finished"), std::string::npos);
    }
    {
        Package pkg("A=1\n");
        EXPECT_EQ(init_configuration(&pkg.session), -1);  // no SCRIPT_NAME
        EXPECT_FALSE(env_exists(&pkg.session, "ENGINE_BINARY"));
        EXPECT_FALSE(env_exists(&pkg.session, "A"));
    }
    EXPECT_EQ(init_configuration(nullptr), -1);
    EXPECT_EQ(load_product_info(nullptr), -1);
}

// The export is sourced by a shell: values come back exactly and nothing in them runs.
TEST(Config, StringsExportIsSafeToSource)
{
    TempDir dir;
    session_t session;
    const std::string marker = dir.file("ran");
    env_set_string(&session, "APOS", "it's");
    env_set_string(&session, "CMD", "$(echo\thi)");
    env_set_string(&session, "TICKS", "`touch " + marker + "`");
    env_set_string(&session, "MULTI", "one\nEOM\n$(touch\t" + marker + "\nthree'\\");
    env_set_string(&session, "REF", "${APOS}!");
    env_set_string(&session, "X__HIDE__Y", "secret");
    env_set_string_internal(&session.env, "bad.name", "v", true);
    env_set_string(&session, "__get_string__", dir.file("strings.sh"));

    ASSERT_EQ(configuration_get_strings(&session), 0);
    std::string text = testsupport::read_file(dir.file("strings.sh"));
    EXPECT_NE(text.find("LI_APOS='it'\\''s'\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("bad.name"), std::string::npos);

    const std::string check = dir.file("check.sh");
    testsupport::write_file(check,
                            "set -e\n. '" + dir.file("strings.sh") + "'\n"
                            "printf '%s' \"$LI_APOS\" > '" + dir.file("APOS") + "'\n"
                            "printf '%s' \"$LI_CMD\" > '" + dir.file("CMD") + "'\n"
                            "printf '%s' \"$LI_TICKS\" > '" + dir.file("TICKS") + "'\n"
                            "printf '%s' \"$LI_MULTI\" > '" + dir.file("MULTI") + "'\n"
                            "printf '%s' \"$LI_REF\" > '" + dir.file("REF") + "'\n");
    ASSERT_EQ(testsupport::run_shell("bash '" + check + "'"), 0);
    EXPECT_EQ(testsupport::read_file(dir.file("APOS")), "it's");
    EXPECT_EQ(testsupport::read_file(dir.file("CMD")), "hi");  // the engine's own expansion ran it
    EXPECT_EQ(testsupport::read_file(dir.file("TICKS")), "`touch " + marker + "`");
    EXPECT_EQ(testsupport::read_file(dir.file("MULTI")), "one\nEOM\n$(touch\t" + marker + "\nthree'\\");
    EXPECT_EQ(testsupport::read_file(dir.file("REF")), "it's!");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);

    env_set_string(&session, "__get_string__", "");
    EXPECT_EQ(configuration_get_strings(&session), -1);
    env_set_string(&session, "__get_string__", dir.file("missing/dir/out"));
    EXPECT_EQ(configuration_get_strings(&session), -1);
}

TEST(Config, PluginAdoptsLogThroughSession)
{
    TempDir dir;
    logging_state_t state{fopen(dir.file("shared.log").c_str(), "ab"), 1};
    ASSERT_NE(state.file, nullptr);
    session_t session;
    EXPECT_EQ(log_init(static_cast<session_t*>(nullptr)), -1);
    EXPECT_EQ(log_init(&session), -1);  // no log state yet
    session.log_state = &state;
    EXPECT_EQ(log_init(&session), 0);
    print_log("adopted line");
    EXPECT_NE(testsupport::read_file(dir.file("shared.log")).find("adopted line"), std::string::npos);
    log_disable();
    fclose(state.file);
}
