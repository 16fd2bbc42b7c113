/*
 * Reads one line from standard input byte by byte and edits it in memory, completing file names on
 * TAB. pathinput_read owns the loop: it holds a RawMode object for the terminal settings, gets
 * bytes from the caller's reader and keeps the text and its last slash in an EditState, which
 * complete() extends from a directory scan. The screen is not tracked: after an edit the line is
 * erased and the whole text printed again. The saved settings and the raw flag are file-wide, so
 * that the exit hook and pathinput_restore_terminal can reach them without the object.
 */
#include "pathinput.h"

#include <dirent.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fileops.h"
#include "log.h"
#include "process.h"

namespace {

constexpr size_t kMaxAnswer = 4095;
// Bytes beyond this are dropped while typing; Enter cuts to kMaxAnswer anyway.
constexpr size_t kMaxTyped = 64 * 1024;
// The erase code leaves the cursor where it is, so the carriage return is needed to start the
// reprinted text at the first column.
constexpr char kLineErase[] = "\033[2K\r";
// Ctrl+D: without canonical mode the terminal hands it over as this byte instead of ending input.
constexpr unsigned char kEndOfTransmission = 4;

// ---- terminal mode ------------------------------------------------------------------------------

// The settings to put back when the process exits while a read is in raw mode.
termios g_saved_settings{};
// Read from signal handlers as well as normal code, hence volatile sig_atomic_t. It is nonzero
// only while g_saved_settings holds settings worth restoring.
volatile sig_atomic_t g_raw_active = 0;

void restore_at_exit()
{
    pathinput_restore_terminal();
}

// Non-canonical mode for the lifetime of the object; nothing at all when stdin is no terminal.
class RawMode {
public:
    RawMode()
    {
        termios settings{};
        if (tcgetattr(STDIN_FILENO, &settings) != 0)
            return;
        // The function-local static registers the exit hook once per process, however many answers
        // are read.
        static bool hooked = (atexit(restore_at_exit) == 0);
        (void)hooked;
        m_saved = settings;
        // Only ICANON is cleared: echo stays on, which is why the loop has to erase what the
        // terminal itself printed for keys such as TAB or Backspace.
        settings.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        // One byte minimum and no timer: read(2) blocks until a key arrives, then returns at once.
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
        // The copy is filled before the flag is raised, and both before the mode changes, so a
        // handler running at any point here finds valid settings to put back.
        g_saved_settings = m_saved;
        g_raw_active = 1;
        if (tcsetattr(STDIN_FILENO, TCSADRAIN, &settings) != 0) {
            g_raw_active = 0;
            return;
        }
        m_active = true;
    }
    bool active() const { return m_active; }

    ~RawMode()
    {
        if (!m_active)
            return;
        // TCSADRAIN waits for output already handed to the terminal, not for text still in stdio's
        // buffer, so that is flushed first.
        fflush(stdout);
        tcsetattr(STDIN_FILENO, TCSADRAIN, &m_saved);
        // Cleared after the settings are back: an exit in between merely applies the same settings
        // twice.
        g_raw_active = 0;
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

private:
    termios m_saved{};
    bool m_active = false;
};

// ---- output -------------------------------------------------------------------------------------

void out(const std::string& text)
{
    fwrite(text.data(), 1, text.size(), stdout);
}

void erase_line()
{
    // stdout is flushed before the erase goes to stderr; otherwise older buffered text could
    // appear after it and survive on the line.
    fflush(stdout);
    fputs(kLineErase, stderr);
}

// ---- completion ---------------------------------------------------------------------------------

struct Entry {
    std::string name;
    bool is_directory;
    bool matched;
};

void print_listing(const std::vector<const Entry*>& list)
{
    size_t longest = 0;
    for (const Entry* e : list)
        longest = std::max(longest, e->name.size());
    // Each cell is the longest name plus two: one place for "/" or a blank, one as separator. With
    // a longest name of 5 and 80 columns, 80 / 7 gives 11 cells a row.
    const long cells = get_window_width() / static_cast<long>(longest + 2);
    long count = 0;
    for (const Entry* e : list) {
        if (count == cells) {
            out("\n");
            count = 0;
        }
        const int gap = static_cast<int>(longest) - static_cast<int>(e->name.size());
        if (e->is_directory)
            out(e->name + "/" + make_padding(gap) + " ");
        else
            out(e->name + make_padding(gap + 1) + " ");
        ++count;
    }
}

// The loop and complete() both change the text, and each must keep slash in step with it. A slash
// of 0 is also the value for a "/" at index 0; complete() tells the cases apart by the first
// character.
struct EditState {
    std::string text;
    size_t slash = 0;       // index of the last "/" in text; 0 when there is none
    bool reprint = false;   // the last TAB that opened its directory printed a listing or completion
};

void complete(EditState& st)
{
    erase_line();
    out(st.text);

    std::string dir;
    if (st.text.empty()) {
        st.text = "./";
        st.slash = 1;
        dir = ".";
    } else if (st.slash != 0) {
        // For "usr/lo" slash is 3, so "usr" is scanned for names starting with "lo". "/us" has
        // slash 0 and scans "/"; "us" becomes "./us" and scans ".".
        dir = st.text.substr(0, st.slash);
    } else if (st.text[0] == '/') {
        dir = "/";
    } else {
        st.text.insert(0, "./");
        st.slash = 1;
        dir = ".";
    }

    unique_dir handle(opendir(dir.c_str()));
    if (!handle) {
        if (st.reprint)
            out("\n" + st.text);
        return;
    }

    const std::string prefix = st.slash + 1 < st.text.size() ? st.text.substr(st.slash + 1) : std::string();

    std::vector<Entry> entries;
    while (dirent* d = readdir(handle.get())) {
        std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        // An empty prefix marks nothing as matched, which sends that case to the full listing
        // below.
        const bool matched = !prefix.empty() && name.compare(0, prefix.size(), prefix) == 0;
        const bool directory = is_dir(dir + "/" + name) == 1;
        entries.push_back({std::move(name), directory, matched});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    // Pointers into entries are taken after the sort, since growing or sorting the vector would
    // leave them pointing at other names or freed memory.
    std::vector<const Entry*> matches;
    for (const Entry& e : entries)
        if (e.matched)
            matches.push_back(&e);
    // A directory with a single entry completes to it even when nothing was typed after the slash.
    if (entries.size() == 1 && prefix.empty() && matches.empty())
        matches.push_back(&entries[0]);

    if (matches.empty()) {
        if (prefix.empty()) {
            out("\n");
            std::vector<const Entry*> all;
            for (const Entry& e : entries)
                all.push_back(&e);
            print_listing(all);
            st.reprint = true;
        } else {
            st.reprint = false;
        }
    } else if (matches.size() == 1) {
        erase_line();
        const Entry& m = *matches[0];
        // Just the missing tail is added: "lo" matching "local" gains "cal", and a directory then
        // gets "/" so that the next TAB looks inside it.
        st.text += m.name.substr(prefix.size());
        if (m.is_directory) {
            st.text += "/";
            st.slash = st.text.size() - 1;
        }
        st.reprint = true;
    } else {
        // Shrinks to the beginning shared by the matches: "local" and "lock" go from 5 to 3, so a
        // typed "l" grows to "loc".
        size_t common = matches[0]->name.size();
        for (const Entry* m : matches) {
            size_t i = 0;
            while (i < common && i < m->name.size() && m->name[i] == matches[0]->name[i])
                ++i;
            common = i;
        }
        if (common > prefix.size())
            st.text += matches[0]->name.substr(prefix.size(), common - prefix.size());
        out("\n");
        print_listing(matches);
        st.reprint = true;
    }

    handle.reset();
    if (st.reprint)
        out("\n" + st.text);
}

} // namespace

void pathinput_restore_terminal()
{
    // The flag makes a repeated call, or one outside a read, do nothing.
    if (g_raw_active) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_settings);
        g_raw_active = 0;
    }
}

std::string make_padding(int n)
{
    if (n <= 0)
        return std::string();
    return std::string(static_cast<size_t>(n), ' ');
}

bool pathinput_stdin_buffered()
{
#if defined(__GLIBC__)
    // glibc keeps unread input between _IO_read_ptr and _IO_read_end, and pushed-back bytes in a
    // separate backup area while this flag is set.
    constexpr int kInBackup = 0x0100;
    return stdin->_IO_read_ptr < stdin->_IO_read_end || (stdin->_flags & kInBackup) != 0;
#else
    return false;
#endif
}

int pathinput_read_byte(unsigned char* byte)
{
    fflush(stdout);
    // fgetc is limited to bytes stdio already holds; calling it on an empty buffer would let stdio
    // read ahead and take input beyond this byte.
    if (pathinput_stdin_buffered()) {
        int c = fgetc(stdin);
        if (c == EOF)
            return 0;
        *byte = static_cast<unsigned char>(c);
        return 1;
    }
    for (;;) {
        ssize_t n = read(STDIN_FILENO, byte, 1);
        if (n == 1)
            return 1;
        // A signal whose handler returns does not end the answer; the wait starts again.
        if (n < 0 && errno == EINTR)
            continue;
        return 0;
    }
}

pathinput_end pathinput_read(std::string& text, pathinput_reader_t reader)
{
    enum class Escape { none, esc, bracket };

    EditState st;
    st.text.reserve(512);
    Escape escape = Escape::none;
    pathinput_end ending = pathinput_end::enter;
    {
        // The enclosing block ends this object's life, and so restores the terminal, before the
        // log lines and the return.
        RawMode raw;
        out("\n");
        for (;;) {
            unsigned char c = 0;
            const int got = reader(&c);
            if (got == 0) {
                ending = pathinput_end::closed;
                break;
            }
            if (got < 0) {
                ending = pathinput_end::interrupted;
                break;
            }
            if (c == kEndOfTransmission) {
                // On an empty line it ends the input as end of file does; otherwise it is dropped
                // and the line shown again without the terminal's echo of it.
                if (st.text.empty()) {
                    ending = pathinput_end::closed;
                    break;
                }
                erase_line();
                out(st.text);
                continue;
            }
            if (c == '\n') {
                // Without canonical mode the terminal echoes Enter as "^J": end the line here.
                if (raw.active())
                    out("\n");
                break;
            }
            if (c == '\t') {
                escape = Escape::none;
                complete(st);
            } else if (c == 8 || c == 127) {
                escape = Escape::none;
                erase_line();
                if (!st.text.empty()) {
                    if (st.text.back() == '/') {
                        // Finds the slash before the one being deleted: for "a/b/" the search
                        // starts at index 2 and gives 1. With no earlier slash the value falls
                        // back to 0.
                        const size_t prev = st.text.size() >= 2 ? st.text.rfind('/', st.text.size() - 2) : std::string::npos;
                        st.slash = prev == std::string::npos ? 0 : prev;
                    }
                    st.text.pop_back();
                }
                out(st.text);
            } else if (c == 27) {
                // Arrow keys arrive as ESC, "[" and a letter from A to D; the state walks through
                // these so that none of the three reaches the text.
                escape = Escape::esc;
                erase_line();
                out(st.text);
            } else if (c == '[') {
                if (escape == Escape::esc)
                    escape = Escape::bracket;
            } else if (escape == Escape::bracket && c >= 'A' && c <= 'D') {
                escape = Escape::none;
            } else if (st.text.size() < kMaxTyped) {
                st.text += static_cast<char>(c);
                if (c == '/')
                    st.slash = st.text.size() - 1;
            }
        }
    }
    fflush(stdout);

    if (ending == pathinput_end::enter) {
        print_log("read_path: entered string is \"%s\"\n", st.text.c_str());
        if (st.text.size() > kMaxAnswer) {
            print_log("read_path: string length exceeds %d, truncating\n", static_cast<int>(kMaxAnswer));
            st.text.resize(kMaxAnswer);
        }
    } else if (ending == pathinput_end::closed) {
        print_log("read_path: end of input after \"%s\"", st.text.c_str());
        if (st.text.size() > kMaxAnswer)
            st.text.resize(kMaxAnswer);
    } else {
        print_log("read_path: interrupted");
    }
    // The text is handed over for each ending, so a caller must look at the returned value to tell
    // a finished answer from a partial one.
    text = std::move(st.text);
    return ending;
}

std::string read_path()
{
    std::string text;
    // The ending is dropped here: callers cannot tell Enter from end of input.
    pathinput_read(text, pathinput_read_byte);
    return text;
}
