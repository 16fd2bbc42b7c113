// A session with its log going to a private file, and a small product tree for computed properties.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "env.h"
#include "log.h"
#include "session.h"
#include "test_support.h"

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_disable();
        ASSERT_EQ(log_init(log_path().c_str(), nullptr), 0);
        session = std::make_unique<session_t>();
        ASSERT_EQ(env_init(session.get()), 0);
        ASSERT_EQ(session_init_cdata(session.get()), 0);
    }

    void TearDown() override
    {
        session->layer = nullptr;
        for (Component* product : session->tsd.products())
            delete product;
        session->tsd.clearProducts();
        log_disable();
    }

    std::string log_path() const { return dir.file("engine.log"); }
    std::string log_text() const { return testsupport::read_file(log_path()); }
    // Empties the log so that a test looks only at what follows.
    void clear_log() { testsupport::write_file(log_path(), ""); }

    // Adds a product with one leaf per abbreviation and returns it.
    Component* add_product(std::initializer_list<const char*> abbrs)
    {
        Component* product = new Component(session.get());
        product->m_name = "product";
        for (const char* abbr : abbrs) {
            Component* leaf = new Component(session.get());
            leaf->m_abbr = abbr;
            leaf->m_name = std::string("leaf ") + abbr;
            product->addSubcomponent(leaf);
        }
        session->tsd.addProduct(product);
        return product;
    }

    std::string get(const std::string& name) { return env_get_string(session.get(), name); }
    int set(const std::string& name, const std::string& value) { return env_set_string(session.get(), name, value); }

    testsupport::TempDir dir;
    std::unique_ptr<session_t> session;
};
