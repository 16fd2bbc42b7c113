// Path input driven through a pseudo-terminal: completion, editing keys, limits and the terminal
// settings on every way out.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <vector>

#include "pathinput.h"
#include "pty_harness.h"
#include "test_support.h"

using ptytest::PtyChild;
using testsupport::TempDir;

namespace {

// Builds the fixture: names ending in "/" are directories, others empty files.
void make_tree(const std::string& root, const std::vector<std::string>& names)
{
    for (const std::string& n : names) {
        // A directory must stand before its entries in the list, as {"sub/", "sub/only"} does:
        // mkdir makes one level only and its result is not checked here.
        if (!n.empty() && n.back() == '/')
            mkdir((root + "/" + n).c_str(), 0755);
        else
            testsupport::write_file(root + "/" + n, "");
    }
}

struct Typed {
    std::string result;  // what read_path returned
    std::string screen;  // what the terminal showed
    // Stays -1 when the child did not start or the terminal never became raw, so a test that
    // expects 0 fails instead of comparing an empty answer.
    int status = -1;
};

// Runs read_path in `cwd` on a pty of `cols` columns, types `keys` once the terminal is raw, then Enter.
Typed type_path(const std::string& cwd, const std::string& keys, int cols = 80)
{
    // The answer is written by the child process, whose variables the test cannot see, so it comes
    // back through a file. That file has a directory of its own to keep the fixture in cwd as the
    // test built it.
    TempDir out;
    const std::string result_file = out.file("result");
    PtyChild child(
        [&] {
            // Changing directory inside the child leaves the test program's own working directory
            // alone. The 90 comes out as the exit status, apart from the 0 of a normal run.
            if (chdir(cwd.c_str()) != 0)
                return 90;
            std::string text = read_path();
            testsupport::write_file(result_file, text);
            return 0;
        },
        cols);
    Typed t;
    // Keys sent before raw mode would go through the terminal's own line editing, which could
    // consume a backspace or Ctrl+D before read_path saw it.
    if (!child.started() || !child.wait_mode(true))
        return t;
    child.send(keys + "\n");
    // The child writes the result file after read_path returns, so the file and the screen are
    // looked at only once it has ended.
    t.status = child.wait_exit();
    t.screen = child.screen();
    t.result = testsupport::read_file(result_file);
    return t;
}

// A two-letter beginning that exactly one entry of "/" has, with that entry ("" when none).
std::pair<std::string, std::string> unique_root_prefix()
{
    // Entries grouped by their first two bytes; a group holding one name is a candidate. If "/"
    // cannot be opened the map stays empty, and the caller gets the empty pair that makes it skip.
    std::map<std::string, std::vector<std::string>> by_prefix;
    if (DIR* d = opendir("/")) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name.size() >= 2)
                by_prefix[name.substr(0, 2)].push_back(name);
        }
        closedir(d);
    }
    for (auto& [prefix, names] : by_prefix) {
        if (names.size() != 1)
            continue;
        // The prefix must not begin any other (shorter) entry either.
        bool unique = true;
        if (DIR* d = opendir("/")) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name != names[0] && name.compare(0, 2, prefix) == 0)
                    unique = false;
            }
            closedir(d);
        }
        if (unique)
            return {prefix, names[0]};
    }
    return {"", ""};
}

} // namespace

TEST(PathInput, MakePadding)
{
    // Zero and negative widths both give an empty string, so a caller may pass a computed
    // difference without checking its sign.
    EXPECT_EQ(make_padding(0), "");
    EXPECT_EQ(make_padding(-4), "");
    EXPECT_EQ(make_padding(3), "   ");
}

struct CompletionCase {
    const char* what;
    std::vector<std::string> tree;
    // Typed as they stand; type_path adds the Enter, so an empty string means Enter alone.
    std::string keys;
    std::string expected;
    std::string shown;      // must appear on the screen after the keys ("" for no check)
    std::string not_shown;  // must not appear ("" for no check)
};

TEST(PathInput, CompletionAndEditing)
{
    const std::string BS = "\x7f";
    // Listing cells are the longest name plus two blanks: "configure" has 9 letters, so "config"
    // is padded to 11. The completed text is then printed again on a new line, with "./" in front
    // when no directory was typed. The Ctrl+D case splits its literal because "\x04c" would be
    // read as the single byte 0x4c.
    const std::vector<CompletionCase> cases = {
        {"unique directory match gets ./ and a slash", {"abc/"}, "ab\t", "./abc/", "\n./abc/", ""},
        {"common beginning completed, matches listed, text reprinted", {"config", "configure", "other"}, "con\t",
         "./config", "\nconfig     configure  \n./config", "other"},
        {"matches sharing nothing beyond the prefix are listed only", {"cab", "cxy"}, "c\t", "./c",
         "\ncab  cxy  \n./c", ""},
        {"prefix matching nothing prints nothing more", {"abc", "abd"}, "zz\t", "./zz", "", "abc"},
        {"TAB on empty text lists the directory", {"one", "two/"}, "\t", "./", "\none  two/ \n./", ""},
        {"single entry under a typed slash is completed", {"sub/", "sub/only"}, "sub/\t", "sub/only", "", ""},
        {"hidden entries complete, . and .. never", {".hidden/", "x"}, ".h\t", "./.hidden/", "", ""},
        {"backspace over a second slash goes back to the first", {"sub/", "sub/inner/"}, "sub/in/" + BS + "\t",
         "sub/inner/", "", ""},
        {"backspace over the only slash completes in .", {"abc/"}, "ab/" + BS + "\t", "./abc/", "", ""},
        {"directory that cannot be opened leaves the text", {"abc"}, "nope/x\t", "nope/x", "", ""},
        {"arrow keys are swallowed", {}, "ab\x1b[A\x1b[Dc", "abc", "", ""},
        {"a lone [ is never added", {}, "a[b", "ab", "", ""},
        {"ESC then a letter adds the letter", {}, "\x1bx", "x", "", ""},
        {"Ctrl+D inside a line is dropped", {}, "ab\x04" "c\x04", "abc", "", ""},
        {"Enter on nothing gives nothing", {}, "", "", "", ""},
    };
    for (const CompletionCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case, since a leftover entry would change both the unique
        // matches and the listings.
        TempDir dir;
        make_tree(dir.path(), c.tree);
        Typed t = type_path(dir.path(), c.keys);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.result, c.expected);
        if (!c.shown.empty()) {
            EXPECT_NE(t.screen.find(c.shown), std::string::npos) << t.screen;
        }
        if (!c.not_shown.empty()) {
            EXPECT_EQ(t.screen.find(c.not_shown), std::string::npos) << t.screen;
        }
    }
}

TEST(PathInput, CompletesUnderTheRootKeepingTheLeadingSlash)
{
    auto [prefix, name] = unique_root_prefix();
    // What "/" holds depends on the machine, so without a usable entry the test is skipped rather
    // than failed.
    if (prefix.empty())
        GTEST_SKIP() << "no entry of / with a unique two-letter beginning";
    Typed t = type_path("/tmp", "/" + prefix + "\t");
    std::string expected = "/" + name;
    struct stat st {};
    // stat follows symbolic links, so an entry of "/" that links to a directory is also expected
    // with the closing slash.
    if (stat(expected.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        expected += "/";
    EXPECT_EQ(t.result, expected);
}

TEST(PathInput, ListingColumnsFollowTheTerminalWidth)
{
    // Longest name 18 on 80 columns: cells of 20, four to a line.
    TempDir dir;
    // Five names at four to a line leave the fifth alone on a second row, which shows where the
    // line breaks.
    std::vector<std::string> names;
    for (char c = 'a'; c <= 'e'; ++c)
        names.push_back(std::string(18, c));
    make_tree(dir.path(), names);
    Typed t = type_path(dir.path(), "\t");
    // Each cell keeps its two trailing blanks, even the last one of a row.
    std::string row;
    for (int i = 0; i < 4; ++i)
        row += names[i] + "  ";
    EXPECT_NE(t.screen.find("\n" + row + "\n" + names[4] + "  \n./"), std::string::npos) << t.screen;

    // A name wider than the line: no cell fits, the listing starts on a new line and stays on it.
    TempDir wide;
    // 79 plus two blanks is 81, one more than the 80 columns. The cell width is still 81, so "b"
    // is followed by 80 blanks.
    const std::string longname(79, 'a');
    make_tree(wide.path(), {longname, "b"});
    Typed w = type_path(wide.path(), "\t");
    EXPECT_NE(w.screen.find("\n\n" + longname + "  b" + make_padding(80) + "\n./"), std::string::npos) << w.screen;
}

TEST(PathInput, LongAnswersAreCutTo4095Bytes)
{
    // Fed from a file: no terminal, the same editing loop on plain bytes.
    for (size_t length : {size_t{4095}, size_t{4096}}) {
        SCOPED_TRACE(length);
        TempDir dir;
        testsupport::write_file(dir.file("in"), std::string(length, 'q') + "\n");
        const std::string result_file = dir.file("result");
        PtyChild child([&] {
            // Standard input becomes the file, so there is no raw mode to wait for and the test
            // goes straight to wait_exit.
            int fd = open(dir.file("in").c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, 0) < 0)
                return 90;
            testsupport::write_file(result_file, read_path());
            return 0;
        });
        ASSERT_EQ(child.wait_exit(), 0);
        EXPECT_EQ(testsupport::read_file(result_file), std::string(4095, 'q'));
    }
}

TEST(PathInput, EndOfInputReturnsWhatWasTyped)
{
    TempDir dir;
    // No newline at the end: the input runs out while the path is still being edited.
    testsupport::write_file(dir.file("in"), "/opt/partial");
    const std::string result_file = dir.file("result");
    PtyChild child([&] {
        int fd = open(dir.file("in").c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0)
            return 90;
        std::string text;
        // Unlike read_path, this call also reports how the input ended. The suffix carries that to
        // the parent in the same file as the text.
        pathinput_end end = pathinput_read(text, pathinput_read_byte);
        testsupport::write_file(result_file, text + (end == pathinput_end::closed ? "|closed" : "|other"));
        return 0;
    });
    ASSERT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(testsupport::read_file(result_file), "/opt/partial|closed");
}

TEST(PathInput, TerminalSettingsComeBack)
{
    // After Enter: canonical mode and echo as before.
    {
        PtyChild child([] {
            read_path();
            // The child asks for the settings itself, right after read_path returns, so what it
            // prints is the state the rest of a program would find.
            termios t{};
            tcgetattr(0, &t);
            printf("\nMODE %s\n", (t.c_lflag & ICANON) && (t.c_lflag & ECHO) ? "cooked" : "raw");
            return 0;
        });
        ASSERT_TRUE(child.wait_mode(true));
        EXPECT_TRUE(child.local_flags() & ECHO) << "echo stays on while the path is typed";
        child.send("abc\n");
        EXPECT_EQ(child.wait_exit(), 0);
        EXPECT_NE(child.screen().find("MODE cooked"), std::string::npos) << child.screen();
    }
    // An interrupt handler that ends the program while the path is typed, with exit() or with
    // _exit() after the restore call.
    using handler_t = void (*)(int);
    // Lambdas without captures convert to the plain function pointer that sa_handler needs. exit()
    // runs the functions registered with atexit, while _exit() skips them, so the second handler
    // has to restore the terminal itself.
    const handler_t handlers[] = {
        [](int) { exit(4); },
        [](int) {
            pathinput_restore_terminal();
            _exit(4);
        },
    };
    for (handler_t handler : handlers) {
        PtyChild child([handler] {
            struct sigaction sa {};
            sa.sa_handler = handler;
            sigaction(SIGINT, &sa, nullptr);
            read_path();
            return 0;
        });
        ASSERT_TRUE(child.wait_mode(true));
        // 0x03 is Ctrl+C. It reaches the handler only if the terminal still turns it into SIGINT
        // while raw mode is on.
        child.send("ab\x03");
        // Returning from read_path would end the child with 0, so 4 shows that the handler ended
        // it.
        EXPECT_EQ(child.wait_exit(), 4);
        // The settings belong to the terminal and not to the process, so a missed restore would
        // still be visible after the child is gone.
        EXPECT_TRUE(child.local_flags() & ICANON) << "raw mode left behind after exit";
    }
}
