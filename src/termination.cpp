// termination: signals held back during a step, and the run's own files (see termination.h).
#include "termination.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t g_depth = 0;   // holds alive
volatile sig_atomic_t g_pending = 0; // the signal held back
volatile sig_atomic_t g_action = 0;  // a shell plug-in action ran, and no action has started since
volatile sig_atomic_t g_shown = 0;   // the run's result is shown
volatile sig_atomic_t g_to_result = 0; // held back until the run's result is shown

std::function<void(int)> g_end;

// Changed only with every signal blocked; read by the handler.
std::vector<std::string> g_files;

// Blocks every signal for the life of the object.
class signals_blocked {
public:
    explicit signals_blocked(bool all)
    {
        sigset_t set;
        if (all) {
            sigfillset(&set);
        } else {
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            sigaddset(&set, SIGHUP);
        }
        sigprocmask(SIG_BLOCK, &set, &m_old);
    }
    ~signals_blocked() { sigprocmask(SIG_SETMASK, &m_old, nullptr); }
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;

private:
    sigset_t m_old;
};

volatile sig_atomic_t g_keep_files = 0;

} // namespace

termination_hold::termination_hold()
{
    g_depth = g_depth + 1;
}

namespace {

// Hands the signal held back to the end function (or its default action), once nothing holds it
// any more. Called with both signals blocked.
void end_if_pending()
{
    const int signum = g_depth == 0 && !g_action && !g_shown && !g_to_result ? static_cast<int>(g_pending) : 0;
    if (signum == 0)
        return;
    g_pending = 0;
    if (!g_end)
        termination_raise(signum);
    g_end(signum);
}

} // namespace

termination_hold::~termination_hold()
{
    // Both signals wait until it is decided whether this release ends the run.
    signals_blocked blocked(false);
    g_depth = g_depth - 1;
    end_if_pending();
}

termination_answer termination_defer(int signum)
{
    if (g_shown)
        return TERMINATION_RESULT_SHOWN;
    if (g_depth <= 0 && !g_action && !g_to_result)
        return TERMINATION_END_NOW;
    if (g_pending == 0)
        g_pending = signum;
    if (g_to_result)
        return TERMINATION_HELD_RESULT;
    return g_depth > 0 ? TERMINATION_HELD : TERMINATION_HELD_ACTION;
}

void termination_plugin_action()
{
    g_action = 1;
}

bool termination_plugin_action_open()
{
    return g_action != 0;
}

void termination_next_action()
{
    signals_blocked blocked(false);
    g_action = 0;
    end_if_pending();
}

void termination_hold_to_result()
{
    g_to_result = 1;
}

bool termination_held_to_result()
{
    return g_to_result != 0;
}

int termination_result_shown()
{
    signals_blocked blocked(false);
    g_shown = 1;
    g_action = 0;
    const int dropped = g_depth == 0 || g_to_result ? static_cast<int>(g_pending) : 0;
    if (dropped)
        g_pending = 0;
    return dropped;
}

int termination_pending()
{
    return static_cast<int>(g_pending);
}

void termination_set_end(std::function<void(int)> end)
{
    g_end = std::move(end);
}

void termination_add_file(const std::string& path)
{
    if (path.empty())
        return;
    signals_blocked blocked(true);
    if (std::find(g_files.begin(), g_files.end(), path) == g_files.end())
        g_files.push_back(path);
}

std::string termination_add_made(const std::function<std::string()>& make)
{
    signals_blocked blocked(true);
    const std::string path = make();
    termination_add_file(path);
    return path;
}

void termination_forget_file(const std::string& path)
{
    signals_blocked blocked(true);
    g_files.erase(std::remove(g_files.begin(), g_files.end(), path), g_files.end());
}

void termination_remove_files()
{
    // Only system calls from here on: the signal handler calls this.
    if (g_keep_files)
        return;
    const int saved_errno = errno;
    // Last registered first: a folder goes after the files in it, once they are gone.
    for (auto file = g_files.rbegin(); file != g_files.rend(); ++file)
        if (unlink(file->c_str()) != 0 && errno == EISDIR)
            rmdir(file->c_str());
    errno = saved_errno;
}

void termination_keep_files(bool keep)
{
    g_keep_files = keep ? 1 : 0;
}

void termination_raise(int signum)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signum, &action, nullptr);
    raise(signum); // held back until the mask below lets it through
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signum);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signum);
}
