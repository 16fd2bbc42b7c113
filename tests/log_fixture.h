// Logs going to a private file in a scratch folder, read back where a message matters: for a whole
// test (LoggedTest) or for the life of an object (LogCapture).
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

struct LogCapture {
    testsupport::TempDir dir;
    std::string file = dir.file("engine.log");
    LogCapture() { log_init(file.c_str(), nullptr); }
    ~LogCapture() { log_disable(); }
    std::string text() const { return testsupport::read_file(file); }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
};
