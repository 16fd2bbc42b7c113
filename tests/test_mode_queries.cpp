// The run-mode and front-end queries, the close-request handshake and the wait for Enter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "env_fixture.h"
#include "kest.h"
#include "session.h"

namespace {

// Checks how the text of session properties becomes a run mode, front-end flags, a rollback and a
// pause for Enter. The tests write properties through the fixture, pass the raw session pointer to
// the queries and compare the results or the properties left behind. SetUp points the session's
// model back at the session once the base fixture has built it. The tables share one session per
// test, so the loops overwrite or remove what the previous case left.
class ModeQueries : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so without this check
        // the next line could use a session that was never created.
        if (HasFatalFailure())
            return;
        session->tsd.m_session = session.get();
    }
};

TEST_F(ModeQueries, ModesAndFrontEndFlags)
{
    struct ModeCase {
        const char* value;
        int mode;
        bool uninstall_or_repair;
    };
    // The match is exact and case-sensitive: "Uninstall" and the unknown "upgrade" give 0, the
    // same as "install" and an empty value.
    const ModeCase modes[] = {{"", 0, false},         {"uninstall", 1, true}, {"modify", 2, false},
                              {"repair", 3, true},    {"install", 0, false},  {"Uninstall", 0, false},
                              {"upgrade", 0, false}};
    for (const ModeCase& k : modes) {
        set("KEST_MODE", k.value);
        EXPECT_EQ(get_kest_mode(session.get()), k.mode) << k.value;
        EXPECT_EQ(is_uninstall_repair_mode(session.get()), k.uninstall_or_repair) << k.value;
    }

    struct FlagCase {
        const char* value;
        bool on;
    };
    // Only "1" switches a flag on, so "yes" counts as off. Both properties get the same text,
    // which lets one table serve both queries.
    for (const FlagCase& k : {FlagCase{"1", true}, FlagCase{"yes", false}, FlagCase{"", false}}) {
        set("gui", k.value);
        set("ONLINE_INSTALLER_MODE", k.value);
        EXPECT_EQ(is_gui_mode(session.get()), k.on) << k.value;
        EXPECT_EQ(is_online_installer_mode(session.get()), k.on ? 1 : 0) << k.value;
    }
    // This has to run before the property is set below, because the same session is then expected
    // to give the opposite answer.
    EXPECT_FALSE(has_third_party_components(session.get()));
    set("THIRD_PARTY_COMPONENTS", "offline");
    EXPECT_TRUE(has_third_party_components(session.get()));
}

TEST_F(ModeQueries, HandshakeTurnsAnErrorIntoARollback)
{
    set("rollback_progress_title", "Rolling back");
    struct Case {
        const char* exit_code;
        const char* rollback;  // before; "" undefined
        bool undo;
        const char* rollback_after;
    };
    // Exit code 2 starts a rollback by setting "1", unless the undo property is defined or a
    // rollback value is already there. That value, "2", is kept, and exit code 3 starts nothing.
    const Case cases[] = {
        {"2", "", false, "1"},
        {"2", "", true, ""},
        {"3", "", false, ""},
        {"2", "2", false, "2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.exit_code) + " " + k.rollback + (k.undo ? " undo" : ""));
        // The first case leaves a rollback value and both titles behind; if they stayed, the
        // second case would look as if it had started a rollback too.
        for (const char* name : {"KEST_ROLLBACK", "KEST_UNDO_ROLLBACK", "install_progress_title", "uninstall_progress_title",
                                 "FULL_UNINSTALL"})
            env_remove(session.get(), name, false);
        if (*k.rollback)
            set("KEST_ROLLBACK", k.rollback);
        if (k.undo)
            set("KEST_UNDO_ROLLBACK", "1");
        set("KEST_EXIT_CODE", k.exit_code);
        EXPECT_EQ(kest_handle_close_request(session.get()), 0);
        EXPECT_EQ(get("KEST_CAN_CLOSE"), "0");
        EXPECT_EQ(get("KEST_ROLLBACK"), k.rollback_after);
        // Only "1" means this call began the rollback. The row that keeps "2" counts as not
        // started, so its titles must stay empty.
        const bool started = std::string(k.rollback_after) == "1";
        EXPECT_EQ(get("install_progress_title"), started ? "Rolling back" : "");
        EXPECT_EQ(get("uninstall_progress_title"), started ? "Rolling back" : "");
        EXPECT_EQ(get("FULL_UNINSTALL"), started ? "yes" : "");  // a model without products
    }
}

// The handshake waits while a close request is pending; another party sharing the session (here a
// thread) ends the wait by clearing the request or by starting a rollback.
TEST_F(ModeQueries, HandshakeWaitsForTheRequestToGo)
{
    struct Case {
        const char* mode;
        const char* can_close;
        const char* ending;  // the property the other party sets
    };
    // While waiting, modify publishes "-1" and repair publishes "1". The first row ends by
    // emptying the request, the second by setting a rollback while the request is still "1".
    for (const Case& k : {Case{"modify", "-1", "KEST_CLOSE_REQUEST"}, Case{"repair", "1", "KEST_ROLLBACK"}}) {
        SCOPED_TRACE(k.mode);
        set("KEST_MODE", k.mode);
        set("KEST_CLOSE_REQUEST", "1");
        // A rollback value already present would end the wait before the thread had played its
        // part.
        env_remove(session.get(), "KEST_ROLLBACK", false);
        std::string seen;
        std::thread other([&] {
            // The previous pass leaves "0" here, which neither row waits for, so the thread cannot
            // mistake an old value for the new one.
            while (get("KEST_CAN_CLOSE") != k.can_close)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            seen = get("KEST_CAN_CLOSE");
            set(k.ending, std::string(k.ending) == "KEST_ROLLBACK" ? "2" : "");
        });
        const auto start = std::chrono::steady_clock::now();
        kest_handle_close_request(session.get());
        // The thread writes seen and uses locals by reference, so it must be joined before seen is
        // read and before those locals go out of scope.
        other.join();
        EXPECT_EQ(seen, k.can_close);
        EXPECT_EQ(get("KEST_CAN_CLOSE"), "0");
        // Only a lower bound is checked: it shows that the call really waited, and a slow machine
        // cannot make it fail.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    }
}

TEST_F(ModeQueries, WaitForEnterReadsOneByteUnlessSkipped)
{
    set("to_continue_question", "Press Enter $(echo now)");
    // Two bytes tell the outcomes apart: a skipped wait leaves "xy", a wait that reads one byte
    // leaves "y".
    testsupport::write_file(dir.file("input"), "xy");
    const std::string out = dir.file("out");
    struct Case {
        const char* skip;  // a property defined, even empty
        const char* printed;
        const char* left;  // of the input
    };
    // Each of the three properties is enough alone to suppress both prompt and read. With none
    // defined, the command substitution in the question is expanded, so "$(echo now)" prints as
    // "now".
    const Case cases[] = {
        {"silent", "", "xy"},
        {"SKIP_PRESS_ENTER_IN_INSTALLATION", "", "xy"},
        {"SKIP_PRESS_ENTER_IN_UNINSTALLATION", "", "xy"},
        {"", "Press Enter now\n", "y"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.skip);
        for (const char* name : {"silent", "SKIP_PRESS_ENTER_IN_INSTALLATION", "SKIP_PRESS_ENTER_IN_UNINSTALLATION"})
            env_remove(session.get(), name, false);
        if (*k.skip)
            set(k.skip, "");
        std::string left;
        {
            // Standard input belongs to the whole test process, so a duplicate is kept to put it
            // back after the case.
            const int saved = dup(STDIN_FILENO);
            // Opening the file anew in each pass starts again at its first byte, whatever the last
            // case consumed.
            const int input = open(dir.file("input").c_str(), O_RDONLY);
            ASSERT_GE(input, 0);
            dup2(input, STDIN_FILENO);
            close(input);
            {
                // The inner block ends the redirection before the output file is read back.
                testsupport::RedirectFd redirect(STDOUT_FILENO, out);
                EXPECT_EQ(kest_wait_enter_key(session.get()), 0);
            }
            char rest[8];
            // Reading the raw descriptor shows where the call stopped. Had it read ahead through a
            // buffer, "y" would be gone as well.
            const ssize_t n = read(STDIN_FILENO, rest, sizeof rest);
            // An error gives -1 and end of file gives 0; both become an empty string instead of a
            // huge length.
            left.assign(rest, n > 0 ? static_cast<size_t>(n) : 0);
            dup2(saved, STDIN_FILENO);
            close(saved);
        }
        EXPECT_EQ(testsupport::read_file(out), k.printed);
        EXPECT_EQ(left, k.left);
    }
}

} // namespace
