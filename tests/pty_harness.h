// A child process on a pseudo-terminal for the terminal front-end tests: the child runs a body
// with the pty as its standard input, output and error; the test types keys into the master side
// and reads back what the child printed (the terminal's echo included).
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace ptytest {

class PtyChild {
public:
    // Starts `body` in a child on a new pty of `cols` columns; the child exits with its result.
    explicit PtyChild(const std::function<int()>& body, int cols = 80)
    {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = static_cast<unsigned short>(cols);
        fflush(nullptr);
        m_pid = forkpty(&m_master, nullptr, nullptr, &size);
        if (m_pid == 0) {
            int rc = body();
            fflush(nullptr);
            _exit(rc);
        }
    }

    ~PtyChild()
    {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            close(m_master);
    }

    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    bool started() const { return m_pid > 0 && m_master >= 0; }

    // Types `keys`, draining the child's output meanwhile so that its echo never blocks it.
    void send(const std::string& keys)
    {
        size_t done = 0;
        while (done < keys.size() && m_master >= 0) {
            pollfd fds{m_master, POLLOUT | POLLIN, 0};
            if (poll(&fds, 1, 2000) <= 0)
                return;
            if (fds.revents & POLLIN)
                drain(0);
            if (fds.revents & POLLOUT) {
                ssize_t n = write(m_master, keys.data() + done, keys.size() - done);
                if (n > 0)
                    done += static_cast<size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return;
            }
        }
    }

    // Reads output until `needle` shows up in the screen after `from` (or the time runs out).
    bool wait_for(const std::string& needle, size_t from = 0, int timeout_ms = 30000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (m_screen.find(needle, from) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !drain(static_cast<int>(left)))
                return m_screen.find(needle, from) != std::string::npos;
        }
        return true;
    }

    // Waits until the child's terminal is (raw = true) or is not (raw = false) in non-canonical mode.
    bool wait_mode(bool raw, int timeout_ms = 30000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            termios t{};
            if (tcgetattr(m_master, &t) == 0 && ((t.c_lflag & ICANON) == 0) == raw)
                return true;
            drain(10);
        }
        return false;
    }

    // Waits until the child sits in a read(2) call (it waits for a key) with every key typed so
    // far consumed, reading its output meanwhile. Where /proc does not tell, it simply waits a
    // little.
    bool wait_reading(int timeout_ms = 30000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int seen = 0;
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream in("/proc/" + std::to_string(m_pid) + "/syscall");
            std::string word;
            if (!(in >> word)) {
                drain(300);
                return true;
            }
            // "running": the child is busy between calls.
            const long number = word == "running" ? -1 : std::strtol(word.c_str(), nullptr, 10);
            // Seen twice in a row with nothing left to read: the child is blocked there, not
            // passing through (a child that was woken by a key but has not run yet still shows
            // the call).
            if (number == SYS_read && pending_input() == 0 && ++seen == 2)
                return true;
            if (number != SYS_read)
                seen = 0;
            drain(10);
        }
        return false;
    }

    // Bytes typed that the child has not read yet; 0 when that cannot be told.
    int pending_input() const
    {
        const char* slave = m_master >= 0 ? ptsname(m_master) : nullptr;
        if (!slave)
            return 0;
        const int fd = open(slave, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return 0;
        int count = 0;
        if (ioctl(fd, FIONREAD, &count) != 0)
            count = 0;
        close(fd);
        return count;
    }

    // The terminal's local flags as the child last set them.
    tcflag_t local_flags() const
    {
        termios t{};
        tcgetattr(m_master, &t);
        return t.c_lflag;
    }

    // Hangs up the terminal: the child's reads fail from now on.
    void hang_up()
    {
        if (m_master >= 0)
            close(m_master);
        m_master = -1;
    }

    // Reads the remaining output and waits for the child; its exit status, or 128 + signal.
    int wait_exit(int timeout_ms = 60000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int status = 0;
        for (;;) {
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid)
                break;
            if (std::chrono::steady_clock::now() > end) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            if (!drain(20))
                usleep(20000);
        }
        m_exited = true;
        while (drain(50)) {
        }
        m_term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The signal that ended the child, 0 when it exited (after wait_exit).
    int term_signal() const { return m_term_signal; }

    // Everything read so far, carriage returns removed.
    const std::string& screen() const { return m_screen; }
    pid_t pid() const { return m_pid; }

private:
    // Reads what is available within `timeout_ms`; false when nothing came.
    bool drain(int timeout_ms)
    {
        if (m_master < 0)
            return false;
        pollfd fds{m_master, POLLIN, 0};
        if (poll(&fds, 1, timeout_ms) <= 0 || !(fds.revents & POLLIN))
            return false;
        char buf[4096];
        ssize_t n = read(m_master, buf, sizeof buf);
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] != '\r')
                m_screen += buf[i];
        return true;
    }

    pid_t m_pid = -1;
    int m_master = -1;
    bool m_exited = false;
    int m_term_signal = 0;
    std::string m_screen;
};

} // namespace ptytest
