// SIGTERM and SIGHUP held back while a step lives, and the run's own files an end by them removes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "termination.h"
#include "test_support.h"

namespace {

using testsupport::TempDir;
using testsupport::write_file;

volatile sig_atomic_t g_not_held = 0;

// What the main program's handler does first; a signal that is not held back is only counted.
void handler(int signum)
{
    if (!termination_defer(signum))
        g_not_held = signum;
}

class Termination : public testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = handler;
        sigfillset(&action.sa_mask);
        for (int signum : {SIGTERM, SIGHUP})
            sigaction(signum, &action, &m_saved[signum == SIGTERM ? 0 : 1]);
        termination_set_end([this](int signum) { m_ended.push_back(signum); });
        g_not_held = 0;
    }
    void TearDown() override
    {
        termination_set_end(nullptr);
        termination_keep_files(false);
        sigaction(SIGTERM, &m_saved[0], nullptr);
        sigaction(SIGHUP, &m_saved[1], nullptr);
    }

    std::vector<int> m_ended;
    struct sigaction m_saved[2];
};

// Nested holds: the first signal waits for the outermost release and is handed on once; a later
// one changes nothing; outside a hold the handler decides itself.
TEST_F(Termination, SignalWaitsForTheOutermostHold)
{
    {
        termination_hold outer;
        {
            termination_hold inner;
            raise(SIGTERM);
            raise(SIGHUP);
            EXPECT_EQ(termination_pending(), SIGTERM);
        }
        EXPECT_TRUE(m_ended.empty()) << "ended by an inner release";
    }
    EXPECT_EQ(m_ended, std::vector<int>{SIGTERM});
    EXPECT_EQ(termination_pending(), 0);
    EXPECT_EQ(g_not_held, 0);

    { termination_hold quiet; }
    EXPECT_EQ(m_ended.size(), 1u) << "a hold without a signal ends nothing";
    raise(SIGHUP);
    EXPECT_EQ(g_not_held, SIGHUP);
}

// Registered files go, forgotten ones and unregistered ones stay; a registered folder goes after
// the files registered in it, unless something else is left there; a run that keeps its temporary
// files keeps them.
TEST_F(Termination, RegisteredFilesAreRemoved)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("copies").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("held").c_str(), 0700), 0);
    for (const char* name : {"progress", "handover", "forgotten", "other", "copies/a", "held/b", "held/unregistered"})
        write_file(dir.file(name), "x");
    termination_add_file(dir.file("copies"));
    termination_add_file(dir.file("copies/a"));
    termination_add_file(dir.file("held"));
    termination_add_file(dir.file("held/b"));
    termination_add_file(dir.file("progress"));
    termination_add_file(dir.file("handover"));
    termination_add_file(dir.file("handover"));
    termination_add_file(dir.file("forgotten"));
    termination_forget_file(dir.file("forgotten"));

    termination_keep_files(true);
    termination_remove_files();
    EXPECT_EQ(access(dir.file("progress").c_str(), F_OK), 0) << "kept on request";
    termination_keep_files(false);
    termination_remove_files();
    for (const char* name : {"progress", "handover", "copies", "held/b"})
        EXPECT_NE(access(dir.file(name).c_str(), F_OK), 0) << name;
    for (const char* name : {"forgotten", "other", "held/unregistered"})
        EXPECT_EQ(access(dir.file(name).c_str(), F_OK), 0) << name;
    for (const char* name : {"progress", "handover", "copies", "copies/a", "held", "held/b"})
        termination_forget_file(dir.file(name));
}

} // namespace
