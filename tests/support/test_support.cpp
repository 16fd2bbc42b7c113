/*
 * Gives tests temporary folders, file and shell helpers, and ways to change the process's
 * environment, descriptors or user. TempDir, ScopedEnv and RedirectFd make their change in the
 * constructor and undo it in the destructor, so nested ones unwind in reverse order. The helpers
 * for ACLs and cabinets go through run_shell and judge or return its exit status.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "process.h"

namespace testsupport {

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in this very buffer, which is
    // why the string is writable and becomes the path afterwards.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/engine_test.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

namespace {

// Removes the entry `name` of the directory `parent` and everything below it, without following
// links; a directory is first made readable, searchable and writable for its owner.
void remove_tree_at(int parent, const char* name)
{
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(parent, name, 0);
        return;
    }
    // A folder left at 0555 becomes 0755; without this an ordinary user could neither list it nor
    // remove its entries.
    fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0);
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* dir = fdopendir(fd)) {
            // The names are collected before anything is deleted, so that removals don't disturb
            // the running readdir.
            std::vector<std::string> names;
            while (const struct dirent* entry = readdir(dir))
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            for (const std::string& entry : names)
                remove_tree_at(dirfd(dir), entry.c_str());
            // Closes `fd` as well, which fdopendir took over; only when fdopendir fails is it
            // closed by hand.
            closedir(dir);
        } else {
            close(fd);
        }
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace

TempDir::~TempDir()
{
    // In the test process itself: a shell and two programs for every folder would cost more than
    // most tests do.
    remove_tree_at(AT_FDCWD, m_path.c_str());
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as "", the same as an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool entry_exists(const std::string& path)
{
    // lstat looks at the link itself, so a dangling link counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool text_ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string golden_text(const std::string& name, const std::string& actual)
{
    const std::string file = std::string(ENGINE_SOURCE_DIR) + "/tests/golden/" + name;
    const char* update = std::getenv("ENGINE_UPDATE_GOLDEN");
    // In update mode the file is rewritten first and then read back, so the caller compares
    // `actual` with itself.
    if (update && std::string(update) == "1")
        write_file(file, actual);
    return read_file(file);
}

void write_file(const std::string& path, const std::string& text, int mode)
{
    {
        // The inner block closes the stream, so the text is written out before the mode changes,
        // even to a read-only one. The chmod makes the mode independent of the umask.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

int run_shell(const std::string& command)
{
    int status = system(command.c_str());
    // The exit code sits in the second byte of the wait status: exit 3 arrives as 768 and is
    // returned as 3.
    return status == -1 ? -1 : (status >> 8);
}

bool set_acl(const std::string& path, const std::string& entries)
{
    // Both arguments stand between plain single quotes, so neither may contain one.
    return run_shell("setfacl -m '" + entries + "' '" + path + "' 2>/dev/null") == 0;
}

std::string engine_exe()
{
    const char* exe = getenv("ENGINE_EXE");
    return exe && *exe ? exe : std::string(ENGINE_BINARY_DIR) + "/install";
}

std::string plain_engine_exe()
{
    const char* exe = getenv("ENGINE_PLAIN_EXE");
    return exe && *exe ? exe : std::string(ENGINE_PLAIN_EXE);
}

int cabpack(const std::string& manifest, const std::string& store)
{
    return run_shell(shell_quote(std::string(ENGINE_BINARY_DIR) + "/cabpack") + " " + shell_quote(manifest) + " " +
                     shell_quote(store) + " >/dev/null");
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : m_name(name)
{
    const char* old = getenv(name.c_str());
    // Remembers whether the variable existed, since unset and empty are restored differently. The
    // old value is copied before setenv can invalidate the pointer.
    m_had = old != nullptr;
    m_saved = old ? old : "";
    setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (m_had)
        setenv(m_name.c_str(), m_saved.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

RedirectFd::RedirectFd(int fd, const std::string& file) : m_fd(fd)
{
    // Text still buffered belongs to the old destination and must leave before the descriptor is
    // switched; the destructor flushes for the same reason.
    fflush(nullptr);
    m_saved = dup(fd);
    int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(target, fd);
    close(target);
}

RedirectFd::~RedirectFd()
{
    fflush(nullptr);
    dup2(m_saved, m_fd);
    close(m_saved);
}

bool drop_to_ordinary_user()
{
    if (::geteuid() != 0)
        return true;
    // The user id goes last: once it is given up, the process may no longer change its groups. The
    // drop cannot be undone, so root callers need a child process for it.
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

int as_ordinary_user(const std::function<int()>& check)
{
    if (::geteuid() != 0)
        return check();
    pid_t pid = ::fork();
    if (pid == 0) {
        // _exit skips the exit handlers and stdio buffers inherited from the parent. Only the low
        // 8 bits of the result survive, so 256 would arrive as 0; 99 means the drop failed and 98
        // that the child didn't exit normally.
        if (!drop_to_ordinary_user())
            ::_exit(99);
        ::_exit(check());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 98;
    return WEXITSTATUS(status);
}

} // namespace testsupport
