// A test whose log goes to a private file in its own scratch folder, read back where a message
// matters.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log.h"
#include "test_support.h"

class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_disable();
        ASSERT_EQ(log_init(log_path().c_str(), nullptr), 0);
    }
    void TearDown() override { log_disable(); }

    std::string log_path() const { return dir.file("engine.log"); }
    std::string log_text() const { return testsupport::read_file(log_path()); }
    // Empties the log so that a test looks only at what follows.
    void clear_log() { testsupport::write_file(log_path(), ""); }

    testsupport::TempDir dir;
};
