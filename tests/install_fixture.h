// A session with a suite of components served by the "scripted" test provider
// (tests/plugins/scripted_provider.cpp): packages under packages/, install directory target/, and
// the installer data directory in the run's temporary folder (KEST_PLATFORM empty), so that
// nothing is written outside the test's own folder whoever runs it.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "contents.h"
#include "env_fixture.h"
#include "strutil.h"
#include "test_support.h"
#include "tsd.h"

class InstallFixture : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("tmp") + "' '" + dir.file("packages") + "' '" +
                                         dir.file("target") + "'"),
                  0);
        ASSERT_EQ(testsupport::run_shell("cp '" + std::string(TEST_PLUGIN_DIR) + "/scripted_provider.so' '" +
                                         dir.file("tmp/scripted") + "'"),
                  0);
        session->tsd.m_session = session.get();  // as the products-list initialisation leaves it
        set("TEMP_FOLDER", dir.file("tmp"));
        set("tmp_dir", dir.file("tmp"));
        set("KEST_PLATFORM", "");
        set("SUITE_GUID", "suite-guid");
        set("silent", "");
        set("install_component_error", "Failed: ");
        // What the component-upgrade record keeps, as a package names it (the loops write it).
        set("__SILENT_INSTALL_PARAMS", "KEST_INSTALL_DIR");
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        m_cwd = cwd;
        struct sigaction current;
        sigaction(SIGINT, nullptr, &current);
        m_sigint = current;
    }

    void TearDown() override
    {
        if (!m_cwd.empty())
            (void)chdir(m_cwd.c_str());
        sigaction(SIGINT, &m_sigint, nullptr);
        if (session)
            contents_release_providers(session.get());
        SessionFixture::TearDown();
    }

    // A product; its leaves come from `leaf`.
    Component* product(const std::string& name = "Suite")
    {
        Component* p = new Component(session.get());
        p->m_name = name;
        p->m_abbr = "suite";
        session->tsd.addProduct(p);
        return p;
    }

    // A selected leaf whose package "<abbr>.tgz" holds the directory "<abbr>/" and its file
    // "<abbr>/file", installed into target/ by the scripted provider under the product code <abbr>.
    Component* leaf(Component* parent, const std::string& abbr, std::vector<Component*> depends_on = {})
    {
        Component* c = new Component(session.get());
        c->m_abbr = abbr;
        c->m_name = "leaf " + abbr;
        c->m_platform = "QX32;MORVA64";
        c->m_rpm_file_dir = dir.file("packages");
        c->m_nonrpm_product_code = abbr + ".tgz";
        c->m_rpm_product_code = abbr;
        c->m_install_dir = dir.file("target");
        testsupport::write_file(dir.file("packages/" + c->m_nonrpm_product_code), abbr + "/\n" + abbr + "/file\n");
        c->setType("scripted");
        if (!depends_on.empty())
            c->m_dependencies.push_back(depends_on);
        parent->addSubcomponent(c);
        c->setSelected(true, false);
        return c;
    }

    bool installed_on_disk(const std::string& abbr) const
    {
        return access(dir.file("target/" + abbr + "/file").c_str(), F_OK) == 0;
    }

    // The provider calls so far, in order.
    std::vector<std::string> journal() { return splitString(get("SCRIPTED_JOURNAL"), ";"); }

    // The usage-statistics members so far (the property is a comma-separated list of members, each
    // ending in "}").
    std::vector<std::string> statistics()
    {
        std::vector<std::string> members;
        std::string text = get("KEST_USER_STAT_UNITS_RETCODES");
        size_t start = 0;
        for (size_t end; (end = text.find("\"},", start)) != std::string::npos; start = end + 3)
            members.push_back(text.substr(start, end + 2 - start));
        if (start < text.size())
            members.push_back(text.substr(start));
        return members;
    }

    // The SIGINT disposition now.
    static void (*sigint_disposition())(int)
    {
        struct sigaction current;
        sigaction(SIGINT, nullptr, &current);
        return current.sa_handler;
    }

    std::string settings_file() const { return dir.file("tmp/settings/suite-guid"); }
    std::string marker_file() const { return dir.file("tmp/markers/suite-guid"); }

private:
    std::string m_cwd;
    struct sigaction m_sigint {};
};
