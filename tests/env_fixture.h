// A session with its log going to a private file (LoggedTest), and a small product tree for
// computed properties.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "contents.h"
#include "env.h"
#include "log_fixture.h"
#include "session.h"
#include "test_support.h"
#include "trust.h"

class SessionFixture : public LoggedTest {
protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        if (HasFatalFailure())
            return;
        // The run's checked and held folders start afresh with the session, as in a new run.
        tempfolder_reset();
        session = std::make_unique<session_t>();
        ASSERT_EQ(env_init(session.get()), 0);
        ASSERT_EQ(session_init_cdata(session.get()), 0);
    }

    void TearDown() override
    {
        if (session) {
            session->layer = nullptr;
            contents_release_providers(session.get());
            tsd_release_model(session.get());
        }
        tempfolder_reset();
        LoggedTest::TearDown();
    }

    // Adds a product with one leaf per abbreviation and returns it. Each leaf is available here: it
    // names both platforms and its package file "<abbr>.rpm" exists in the test's folder.
    Component* add_product(std::initializer_list<const char*> abbrs)
    {
        Component* product = new Component(session.get());
        product->m_name = "product";
        for (const char* abbr : abbrs) {
            Component* leaf = new Component(session.get());
            leaf->m_abbr = abbr;
            leaf->m_name = std::string("leaf ") + abbr;
            leaf->m_platform = "QX32;MORVA64";
            leaf->m_rpm_file_dir = dir.path();
            leaf->m_nonrpm_product_code = std::string(abbr) + ".rpm";
            testsupport::write_file(dir.file(leaf->m_nonrpm_product_code), "");
            product->addSubcomponent(leaf);
        }
        session->tsd.addProduct(product);
        return product;
    }

    // Drops the session with its providers, dependency map and products, and starts a new one, as
    // a later run of the engine starts afresh.
    void new_session()
    {
        contents_release_providers(session.get());
        tsd_release_dependencies(session.get());
        for (Component* product : session->tsd.products())
            delete product;
        session->tsd.clearProducts();
        session = std::make_unique<session_t>();
        ASSERT_EQ(env_init(session.get()), 0);
        ASSERT_EQ(session_init_cdata(session.get()), 0);
    }

    std::string get(const std::string& name) { return env_get_string(session.get(), name); }
    int set(const std::string& name, const std::string& value) { return env_set_string(session.get(), name, value); }

    std::unique_ptr<session_t> session;
};
