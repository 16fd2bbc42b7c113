// The command-line parser and the help text.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tools/cabwriter.h"
#include "cmdline.h"
#include "env.h"
#include "log.h"
#include "session.h"
#include "store.h"
#include "test_support.h"

namespace {

// Owns both sessions, so the lookups below still work after parse() has returned. Parsed options
// are read from the command-line session, while RAW_CMD_LINE_ARGS is read from the main one.
struct Parsed {
    int rc = 0;
    std::string out;
    std::unique_ptr<session_t> main_session = std::make_unique<session_t>();
    std::unique_ptr<session_t> cmdline = std::make_unique<session_t>();

    bool has(const char* name) { return env_exists(cmdline.get(), std::string(name)); }
    std::string get(const char* name) { return env_get_string(cmdline.get(), std::string(name)); }
    // Existence is asked apart from the value because an empty or failed command line must leave
    // the property uncreated, not merely empty.
    bool has_raw() { return env_exists(main_session.get(), std::string("RAW_CMD_LINE_ARGS")); }
    std::string raw() { return env_get_string(main_session.get(), std::string("RAW_CMD_LINE_ARGS")); }
};

// Takes the arguments by value: argv holds writable pointers into these local strings, so they are
// valid only until this function returns.
std::unique_ptr<Parsed> parse(std::vector<std::string> args)
{
    auto result = std::make_unique<Parsed>();
    std::vector<char*> argv;
    // Slot 0 holds the program name, so the first real argument is the "arg 1" of the expected
    // messages.
    std::string program = "install";
    argv.push_back(&program[0]);
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    // The closing null is not counted: for two arguments argc is 3 while argv has four entries.
    argv.push_back(nullptr);
    // The capture encloses just the parser call, so out holds what the parser printed and nothing
    // else. GoogleTest allows one stdout capture at a time, so it has to be ended before the next
    // parse().
    testing::internal::CaptureStdout();
    result->rc = parse_command_line(result->main_session.get(), static_cast<int>(args.size() + 1), argv.data(),
                                    result->cmdline.get());
    result->out = testing::internal::GetCapturedStdout();
    return result;
}

struct AcceptCase {
    std::vector<std::string> args;
    std::map<std::string, std::string> props; // expected properties of the command-line session
    std::string raw;                          // expected RAW_CMD_LINE_ARGS
};

} // namespace

TEST(CmdlineParse, AcceptedForms)
{
    // Dashes in an option name become underscores, so --tmp-dir sets tmp_dir. The raw text gets
    // "name=value#" per option, or "name#" without a value; "--download-url=" keeps its equals
    // sign and gives "download_url=#". A following word is taken as the value unless it is a known
    // option: "--lang -x" stores "-x", but "--lang -s" leaves lang empty and sets silent. After
    // --query the next option gets a prefix, so --lang=de becomes query_lang, while the raw text
    // still says "lang=de#" and omits query.
    const std::vector<AcceptCase> cases = {
        {{"-s", "/tmp/a.cfg"}, {{"silent", "/tmp/a.cfg"}}, "silent=/tmp/a.cfg#"},
        {{"-t", "/var/tmp"}, {{"tmp_dir", "/var/tmp"}}, "tmp_dir=/var/tmp#"},
        {{"-h"}, {{"help", ""}}, "help#"},
        {{"--tmp-dir=/x"}, {{"tmp_dir", "/x"}}, "tmp_dir=/x#"},
        {{"--tmp-dir", "/x"}, {{"tmp_dir", "/x"}}, "tmp_dir=/x#"},
        {{"--lang=en-US"}, {{"lang", "en-US"}}, "lang=en-US#"},
        {{"--log_file=a=b"}, {{"log_file", "a=b"}}, "log_file=a=b#"},
        {{"--lang", "-x"}, {{"lang", "-x"}}, "lang=-x#"},
        {{"--lang", "-"}, {{"lang", "-"}}, "lang=-#"},
        {{"--lang", "-s"}, {{"lang", ""}, {"silent", ""}}, "lang#silent#"},
        {{"--lang", "--version"}, {{"lang", ""}, {"version", ""}}, "lang#version#"},
        {{"--download-url="}, {{"download_url", ""}}, "download_url=#"},
        {{"--query", "--lang=de", "--silent"}, {{"query", ""}, {"query_lang", "de"}, {"silent", ""}}, "lang=de#silent#"},
        {{"--nosuchopt", "value", "-v"}, {{"version", ""}}, "version#"},
        {{"-sfoo", "-v"}, {{"version", ""}}, "version#"},
    };
    for (const AcceptCase& c : cases) {
        auto p = parse(c.args);
        // Reads args[0] unconditionally, so a row needs at least one argument; the empty command
        // line is tested separately.
        std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(p->rc, 0) << label;
        EXPECT_EQ(p->raw(), c.raw) << label;
        // Together with the lookups below, equal sizes prove that the session holds exactly the
        // expected properties and no extra one.
        EXPECT_EQ(p->cmdline->env.size(), c.props.size()) << label;
        for (const auto& prop : c.props) {
            EXPECT_TRUE(p->has(prop.first.c_str())) << label << ": " << prop.first;
            EXPECT_EQ(p->get(prop.first.c_str()), prop.second) << label << ": " << prop.first;
        }
    }
}

TEST(CmdlineParse, MessagesOfDroppedAndIgnoredArguments)
{
    // An unknown long option takes the following word with it: there is one message, and "value"
    // is not reported as a stray argument.
    auto dropped = parse({"--nosuchopt", "value"});
    EXPECT_EQ(dropped->rc, 0);
    EXPECT_EQ(dropped->out, "Incorrect command-line argument: nosuchopt \n");
    EXPECT_FALSE(dropped->has("nosuchopt"));

    // The name before the equals sign is empty, hence the two spaces in the message: one before
    // the missing name and one after it.
    auto empty_name = parse({"--=x"});
    EXPECT_EQ(empty_name->rc, 0);
    EXPECT_EQ(empty_name->out, "Incorrect command-line argument:  \n");

    // A short option with text attached is not split into -s and a value. It and the stray word
    // are each reported with their position, and parsing still succeeds.
    auto ignored = parse({"-sfoo", "x"});
    EXPECT_EQ(ignored->rc, 0);
    EXPECT_EQ(ignored->out, "Incorrect command-line argument: arg 1, key -sfoo, ignoring\n"
                            "Incorrect command-line argument: arg 2, key x, ignoring\n");
}

TEST(CmdlineParse, MalformedArgumentsStopParsing)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Short options are case-sensitive, so -S fails where -s is accepted. The reported position
    // includes a separate value: "--9lang=x" fails at arg 1, "--9lang value" at arg 2. A bad name
    // at the end without a value is reported without a position.
    const std::vector<Case> cases = {
        {{"--"}, "Incorrect command-line argument: arg 1, key --\n"},
        {{"-x"}, "Incorrect command-line argument: arg 1, key -x\n"},
        {{"-S"}, "Incorrect command-line argument: arg 1, key -S\n"},
        {{"--9lang=x"}, "Incorrect command-line argument: arg 1, key 9lang\n"},
        {{"--9lang", "value"}, "Incorrect command-line argument: arg 2, key 9lang\n"},
        {{"--bad.name"}, "Incorrect command-line argument: key bad.name\n"},
    };
    for (const Case& c : cases) {
        auto p = parse(c.args);
        EXPECT_EQ(p->rc, -1) << c.args[0];
        EXPECT_EQ(p->out, c.message) << c.args[0];
        // The raw text is missing after a failure, even if some options were already stored.
        EXPECT_FALSE(p->has_raw()) << c.args[0];
    }

    // Options accepted before the failure stay set.
    auto partial = parse({"--lang=de", "-x", "--silent"});
    EXPECT_EQ(partial->rc, -1);
    EXPECT_EQ(partial->get("lang"), "de");
    EXPECT_FALSE(partial->has("silent"));
}

TEST(CmdlineParse, NoArgumentsAndExpansion)
{
    auto none = parse({});
    EXPECT_EQ(none->rc, 0);
    EXPECT_FALSE(none->has_raw());

    // The property gets the expanded value, "fr" followed by nothing for the unset name, while the
    // raw text keeps the expressions as typed.
    auto expanded = parse({"--lang=$(echo fr)${NOT_SET}", "--download_dir", "$(echo /d)"});
    EXPECT_EQ(expanded->rc, 0);
    EXPECT_EQ(expanded->get("lang"), "fr");
    EXPECT_EQ(expanded->get("download_dir"), "/d");
    EXPECT_EQ(expanded->raw(), "lang=$(echo fr)${NOT_SET}#download_dir=$(echo /d)#");
}

TEST(CmdlineHelpers, WhitelistNameCheckAndShortForms)
{
    int count = 0;
    for (const char* const* entry = cmdline_whitelist_params; *entry; ++entry)
        ++count;
    // The list ends with a null pointer that is not counted. Adding or removing a parameter means
    // changing this number too.
    EXPECT_EQ(count, 32);

    // A rejected name is printed by the check itself, so the capture starts first; the two
    // accepted names must add no output.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(is_in_white_list("__dumpenv__"));
    EXPECT_TRUE(is_in_white_list("offline_mode"));
    EXPECT_FALSE(is_in_white_list("LANG"));
    EXPECT_FALSE(is_in_white_list("query"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Incorrect command-line argument: LANG \nIncorrect command-line argument: query \n");

    // An empty name passes. Letters, digits, dashes and underscores are accepted, but a digit or a
    // dash may not come first.
    EXPECT_EQ(check_env_name(""), 0);
    EXPECT_EQ(check_env_name("a-b_9"), 0);
    EXPECT_EQ(check_env_name("9a"), -1);
    EXPECT_EQ(check_env_name("a b"), -1);
    EXPECT_EQ(check_env_name("-a"), -1);
    EXPECT_EQ(check_env_name("_Z"), 0);
    EXPECT_EQ(check_env_name("a.b"), -1);

    EXPECT_EQ(match_cmdline_shortcut("-t"), "--tmp-dir");
    EXPECT_EQ(match_cmdline_shortcut("-d"), "--duplicate");
    // Trailing characters do not prevent a match here, so it is the parser that has to turn away
    // forms such as -sfoo.
    EXPECT_EQ(match_cmdline_shortcut("-vx"), "--version");
    EXPECT_EQ(match_cmdline_shortcut("-;"), "");
    EXPECT_EQ(match_cmdline_shortcut("-x"), "");
}

namespace {

class HelpText : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log is switched off without naming a file or handle, so it is shared by the tests of
        // the program. Doing so here and in TearDown() keeps one test from writing into another's
        // directory.
        log_disable();
        ASSERT_EQ(log_init(dir.file("engine.log").c_str(), nullptr), 0);
    }
    void TearDown() override { log_disable(); }

    // Opens a store with the given "_internal_" files in the session and prints the help.
    std::string help(const std::map<std::string, std::string>& files, const std::string& lang)
    {
        cabwriter::StoreBuilder builder;
        // This entry is present even when a test passes no files, so the store still has an
        // "_internal_" component to open.
        builder.add("_internal_", "product.ini", "X=1\n");
        for (const auto& file : files)
            builder.add("_internal_", file.first, file.second);
        // Each call gets its own file name, because the session of the previous call, with its
        // store, is replaced only after the new file is written.
        std::string store = dir.file("install" + std::to_string(++count) + ".cab");
        testsupport::write_file(store, builder.build());
        session = std::make_unique<session_t>();
        EXPECT_EQ(store_read_header(session.get(), &session->cab, store.c_str()), 0);
        env_set_string(session.get(), "KEST_PLATFORM", "Linux");
        env_set_string(session.get(), "KEST_MODE", "install");
        env_set_string(session.get(), "LANG", lang);
        testing::internal::CaptureStdout();
        EXPECT_EQ(show_help(session.get()), 0);
        return testing::internal::GetCapturedStdout();
    }

    // Declared before the session so that it is destroyed after it: the store is let go before its
    // directory is removed.
    testsupport::TempDir dir;
    std::unique_ptr<session_t> session;
    int count = 0;
};

} // namespace

// The search goes from help_Linux_de_DE.msg over help_Linux.msg to help.msg, and the chosen text
// is printed between two line breaks.
TEST_F(HelpText, MostSpecificNonEmptyFileWins)
{
    EXPECT_EQ(help({{"help.msg", "generic"}}, "de_DE"), "\ngeneric\n");
    EXPECT_EQ(help({{"help.msg", "generic"}, {"help_Linux.msg", "linux"}}, "de_DE"), "\nlinux\n");
    EXPECT_EQ(help({{"help.msg", "generic"}, {"help_Linux.msg", "linux"}, {"help_Linux_de_DE.msg", "deutsch"}},
                   "de_DE"),
              "\ndeutsch\n");
    // A file that expands to nothing counts as missing.
    EXPECT_EQ(help({{"help.msg", "generic"}, {"help_Linux.msg", "${EMPTY_PROPERTY}"}}, "en"), "\ngeneric\n");
    EXPECT_EQ(help({{"help.msg", "mode ${KEST_MODE}, $(echo run)"}}, "en"), "\nmode install, run\n");
}

TEST_F(HelpText, NoHelpFilePrintsNothingAndLogsTheError)
{
    EXPECT_EQ(help({}, "en"), "");
    // The log is read while still enabled, so the message must reach the file without the log
    // being closed first.
    EXPECT_NE(testsupport::read_file(dir.file("engine.log"))
                  .find("show_help: help message specified in BOM, but content is null"),
              std::string::npos);
    // A missing help text still returns 0, as help() checks; a null session is an error.
    EXPECT_EQ(show_help(nullptr), -1);
}
