// kest: running installer, root conditions, access rights and the wait screen (see kest.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "cond.h"
#include "config.h"
#include "datadir.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "held_folder.h"
#include "kest.h"
#include "log.h"
#include "prerequisites.h"
#include "process.h"
#include "session.h"
#include "strutil.h"
#include "termination.h"
#include "trust_writers.h"
#include "trusted_path.h"
#include "wizard.h"

namespace {

// Where the system's install(1) tool lives; a process running it is no installer.
const char* const kSystemInstallTools[] = {"/usr/bin/install", "/bin/install"};

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the process runs the system's install(1) tool. A process whose executable cannot be
// looked at is taken for an installer.
bool runs_system_install(const std::string& pid)
{
    struct stat exe;
    if (stat(("/proc/" + pid + "/exe").c_str(), &exe) != 0)
        return false;
    for (const char* tool : kSystemInstallTools) {
        struct stat st;
        if (stat(tool, &st) == 0 && same_file(exe, st))
            return true;
    }
    return false;
}

// Whether the process has ended and only waits to be reaped (a zombie, or one being reaped): its
// state in /proc/<pid>/stat, the field after the name in parentheses, is "Z" or "X". Such a
// process runs nothing, so it is no installer, whatever its name.
bool has_ended(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return false; // gone already: pgrep's list is what counts
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size())
        return false;
    const char state = stat[name_end + 2];
    return state == 'Z' || state == 'X';
}

// The ids pgrep finds for the user and the process-name pattern, one a line, trimmed; processes
// that have ended are left out.
std::string find_processes(const std::string& user, const std::string& pattern, bool skip_system_install)
{
    const std::string out = get_command_output("pgrep -u " + shell_quote(user) + " " + shell_quote(pattern));
    std::vector<std::string> kept;
    for (const std::string& line : splitString(out, "\n")) {
        const std::string pid = trimSpaces(line);
        if (pid.empty())
            continue;
        if (has_ended(pid)) {
            print_log("is_installer_running: process %s has ended (a zombie), not an installer", pid.c_str());
            continue;
        }
        if (skip_system_install && runs_system_install(pid)) {
            print_log("is_installer_running: process %s runs the system's install tool, not an installer", pid.c_str());
            continue;
        }
        kept.push_back(pid);
    }
    return trimSpaces(join(kept, "\n"));
}

// Creates the empty marker exclusively, never through a link. False when it could not be made.
bool create_marker_file(const std::string& marker)
{
    // A marker already there is a failure: it may belong to another run. Made through the
    // descriptor of tmp_dir the run holds, whatever its path leads to by now.
    const held_folder_t* folder = held_folder_find(get_dirname(marker));
    const unique_fd fd = folder ? create_new_file(folder->fd.get(), get_basename(marker), 0644, existing_entry::fail)
                                : create_new_file(marker, 0644, existing_entry::fail);
    if (!fd.ok()) {
        LOG_CALL_FAILED(LogLevel::error, errno, "Can't write file \"%s\": %s\n", marker.c_str());
        return false;
    }
    return true;
}

// The run lock this process holds until it ends (closed on exec: no child keeps it), and what the
// end of the run takes away of a lock in the user's installer data folder.
struct held_lock {
    unique_fd fd;
    std::string removable;          // the lock's name, when it lies in the installer data folder
    std::vector<std::string> made;  // the folders made for it, outermost first
};

held_lock& held_run_lock()
{
    static held_lock lock;
    return lock;
}

// What taking the run lock came to: `failed` when the lock file of this run cannot be written.
enum class run_lock { held, busy, refused, unavailable, failed };

// What stands at `name` that keeps it from being this user's run lock, from lstat: "" when it is a
// regular file of the effective user with one name (or nothing is there).
std::string foreign_lock_entry(const std::string& name)
{
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0)
        return std::string();
    if (S_ISLNK(st.st_mode))
        return name + " is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return name + " is no regular file";
    if (st.st_uid != geteuid())
        return name + " belongs to user " + std::to_string(static_cast<unsigned long>(st.st_uid));
    if (st.st_nlink != 1)
        return name + " has " + std::to_string(static_cast<unsigned long>(st.st_nlink)) + " names";
    return std::string();
}

// Names the folders made for the lock in the lock file, so that a run that takes the lock after
// this one was killed takes them away. False when the file cannot be written (why).
bool name_lock_folders(int fd, const std::string& name, const std::vector<std::string>& made, std::string& why)
{
    const std::string text = made.empty() ? std::string() : join(made, "\n") + "\n";
    if (ftruncate(fd, 0) == 0 &&
        (text.empty() || pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())))
        return true;
    why = "the folders made for it cannot be named in " + name + ": " + log_errno_text(errno);
    return false;
}

// Takes the run lock `name` of the effective user, without waiting: a run that finds it taken
// ends at once, so no signal is ever held up here. `why` says what kept it from being taken. A
// link, a FIFO or another user's file at the name is never opened through. `made`, the folders this
// run made for it, are named in the file before it is locked.
run_lock take_run_lock(const std::string& name, const std::vector<std::string>& made, std::string& why)
{
    if (held_run_lock().fd.ok())
        return run_lock::held;
    const std::string folder = get_dirname(name);
    // In a folder others can write only the sticky bit keeps them from swapping the file.
    struct stat dir {};
    if (lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        why = folder + " is no folder";
        return run_lock::unavailable;
    }
    const std::string others = dir.st_mode & S_ISVTX ? std::string() : trust_entry_writers(dir, -1, folder);
    if (!others.empty()) {
        why = others + " can write " + folder + ", which is not sticky";
        return run_lock::refused;
    }
    why = foreign_lock_entry(name);
    if (!why.empty())
        return run_lock::refused;
    // Never through a link, and only a file of this user that nobody else may open. In folders this
    // run made the file is this run's only when it makes it: then it is registered for an end by a
    // signal as it is made. One another run made there first is that run's, and is never named
    // or taken away by this one.
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    unique_fd fd;
    bool made_here = false;
    if (!made.empty())
        termination_add_made([&] {
            fd = unique_fd(open(name.c_str(), flags | O_EXCL, 0600));
            made_here = fd.ok();
            return made_here ? name : std::string();
        });
    if (!made_here)
        fd = unique_fd(open(name.c_str(), flags, 0600));
    if (!fd.ok()) {
        const int failure = errno;
        why = foreign_lock_entry(name);
        if (!why.empty())
            return run_lock::refused;
        why = name + ": " + log_errno_text(failure);
        return failure == EROFS || failure == ENOSPC || failure == EDQUOT ? run_lock::unavailable : run_lock::refused;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        why = foreign_lock_entry(name);
        if (why.empty())
            why = name + " is not a file of this user";
        return run_lock::refused;
    }
    if ((st.st_mode & 077) != 0)
        (void)fchmod(fd.get(), 0600);
    // The file is new in a folder this run made: its folders are named before anything can end the
    // run with the lock held, so that the run that takes it next takes them away.
    if (made_here && !name_lock_folders(fd.get(), name, made, why)) {
        // The file is this run's own, unlocked yet: it goes, and the folders made for it after it.
        if (unlink(name.c_str()) != 0)
            LOG_CALL_FAILED(LogLevel::error, errno, "kest_detect_installer: cannot remove %s: %s", name.c_str());
        termination_forget_file(name);
        return run_lock::failed;
    }
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return run_lock::busy;
        why = "the file system of " + name + " refuses locks (" + log_errno_text(errno) + ")";
        return run_lock::unavailable;
    }
    held_run_lock().fd = std::move(fd);
    return run_lock::held;
}

// take_run_lock, where the lock taken must be the file at the name: a run that ends removes its
// lock file (kest_release_run_lock), and a run that opened that file just before then locks a file
// no later run finds, while the next run makes and locks a new one. Taken again then, a few times.
run_lock take_named_run_lock(const std::string& name, const std::vector<std::string>& made, std::string& why)
{
    for (int attempt = 0;; ++attempt) {
        const run_lock taken = take_run_lock(name, made, why);
        if (taken != run_lock::held)
            return taken;
        struct stat held {};
        struct stat named {};
        if (fstat(held_run_lock().fd.get(), &held) == 0 && lstat(name.c_str(), &named) == 0 && same_file(held, named))
            return taken;
        held_run_lock().fd.reset();
        if (attempt == 3) {
            why = name + " was removed each time it was locked";
            return run_lock::busy;
        }
    }
}

// The folders a run made for its lock, as the lock file names them (one a line, outermost first):
// only the lock's folder `folder` and folders above it, absolute, that are there. A run killed
// while it held the lock left them; the run that takes the lock next takes them away in its turn.
std::vector<std::string> lock_named_folders(int fd, const std::string& folder)
{
    std::string text(4096, '\0');
    const ssize_t got = pread(fd, &text[0], text.size(), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    std::vector<std::string> named;
    for (std::string line : splitString(text, "\n", false)) {
        // folder_create names the folders it made with a slash at the end.
        while (line.size() > 1 && line.back() == '/')
            line.pop_back();
        if (!line.empty() && line[0] == '/' && line.find("/../") == std::string::npos && line.find("/./") == std::string::npos &&
            (line == folder || folder.compare(0, line.size() + 1, line + "/") == 0) && is_dir(line) &&
            std::find(named.begin(), named.end(), line) == named.end())
            named.push_back(line);
    }
    std::sort(named.begin(), named.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    return named;
}

// Another run of this account goes on: the processes found are logged (no marker is made, the
// marker there is the other run's) and INSTALLER_PRESENT is "yes". 0.
int another_run(session_t* session)
{
    is_installer_running(session, env_get_string(session, "USER"), false);
    env_set_string(session, "INSTALLER_PRESENT", "yes");
    return 0;
}

// The run lock's file cannot be written (`why` names it and the error): the run ends before it
// does anything. 0.
int lock_failed(session_t* session, const std::string& why)
{
    const std::string line = "the run lock cannot be written: " + why;
    error("kest_detect_installer: %s", line.c_str());
    wizard_end_run(session, line);
    return another_run(session);
}

} // namespace

std::string kest_run_lock_folder(session_t* session)
{
    // A lock lies where no other user can put anything at its name: root's in /run, an ordinary
    // user's in their own installer data folder (in a folder everyone can write, such as /tmp,
    // another user's file at the name would stop all their runs for good).
    if (geteuid() != 0)
        return session ? base_user_dir(session) : std::string();
    std::string why;
    return trusted_path_private("/run", why) == TRUSTED_PATH_OK ? "/run" : "/tmp";
}

std::string kest_run_lock_path(const std::string& folder)
{
    if (folder.empty())
        return folder;
    return folder + "/morva.kest." + std::to_string(static_cast<unsigned long>(geteuid())) + ".running.lock";
}

void kest_release_run_lock()
{
    held_lock& lock = held_run_lock();
    if (!lock.fd.ok() || lock.removable.empty())
        return;
    // Only the file this run holds goes, never what else may stand at its name by now.
    struct stat held {};
    struct stat named {};
    if (fstat(lock.fd.get(), &held) == 0 && lstat(lock.removable.c_str(), &named) == 0 && same_file(held, named) &&
        unlink(lock.removable.c_str()) != 0)
        LOG_CALL_FAILED(LogLevel::warning, errno, "kest_release_run_lock: cannot remove %s: %s", lock.removable.c_str());
    lock.fd.reset();
    termination_forget_file(lock.removable);
    for (const std::string& dir : lock.made)
        termination_forget_file(dir);
    remove_made_dirs(lock.made);
    lock = held_lock();
}

std::string kest_running_marker_path(session_t* session, const std::string& user)
{
    return env_get_string(session, "tmp_dir") + "/morva.kest." + user + ".running.marker";
}

bool kest_root_marker_exists(session_t* session)
{
    if (!session || env_get_string(session, "tmp_dir").empty())
        return false;
    struct stat st;
    // Root's marker lies in a directory others may write: only a file root made counts.
    return lstat(kest_running_marker_path(session, "root").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == 0;
}

void is_installer_running(session_t* session, std::string user, bool create_marker)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return;
    }
    if (env_get_string(session, "INSTALLER_PRESENT") == "no")
        return;
    const std::string cli = find_processes(user, "^install$", true);
    const std::string gui = find_processes(user, "^install_gui$", false);
    print_log("is_installer_running: user: %s, CLI: \"%s\", GUI: \"%s\"", user.c_str(), cli.c_str(), gui.c_str());
    bool present = !cli.empty() || !gui.empty();
    if (env_get_string(session, "KEST_PID") == cli + gui) {
        print_log("is_installer_running: It's me, skipping");
        present = false;
    }
    if (!present && create_marker) {
        if (env_get_string(session, "tmp_dir").empty()) {
            print_log("is_installer_running: tmp_dir is not defined, no marker file");
        } else {
            const std::string marker = kest_running_marker_path(session, user);
            if (!file_exists(marker, true)) {
                print_log("is_installer_running: No installer running and marker file is not present, creating it "
                          "as requested");
                create_marker_file(marker);
            }
        }
    }
    env_set_string(session, "INSTALLER_PRESENT", present ? "yes" : "no");
}

namespace {

// kest_detect_installer with the run lock in `folder`; `own` when that is the user's installer
// data folder, made when missing, whose lock the end of the run takes away again.
int detect_installer(session_t* session, const std::string& folder, bool own)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return 0;
    }
    // One run of an account at a time, told by its user id: a user without a name, or a run
    // without tmp_dir, finds the other runs all the same.
    if (env_get_string(session, "INSTALLER_PRESENT") != "no") {
        std::string why;
        const std::string lock = kest_run_lock_path(folder);
        std::vector<std::string> made;
        if (own && !held_run_lock().fd.ok() && !folder.empty() && !file_exists(folder) && !is_link(folder)) {
            // The engine's own folders get their mode from the engine, whatever the umask. Made and
            // registered with every signal held back, the lock file in them too: an end by a
            // signal from here on takes them away.
            termination_add_made([&] {
                folder_create(folder, 0755, made);
                for (const std::string& dir : made) {
                    chmod(dir.c_str(), 0755);
                    termination_add_file(dir);
                }
                // The lock file is registered only once this run makes it (take_run_lock).
                return std::string();
            });
        }
        const run_lock taken = folder.empty() ? run_lock::unavailable : take_named_run_lock(lock, made, why);
        if (folder.empty())
            why = "the installer data folder is not known";
        if (own && taken == run_lock::held && held_run_lock().removable.empty()) {
            // The folders a killed run made for the lock go with this run's lock too, and the
            // folder record of an install names them as made by the installation.
            // The names this run wrote itself before it locked the file are not a killed run's.
            std::vector<std::string> all = lock_named_folders(held_run_lock().fd.get(), folder);
            all.erase(std::remove_if(all.begin(), all.end(),
                                     [&made](const std::string& dir) {
                                         return std::find(made.begin(), made.end(), dir) != made.end();
                                     }),
                      all.end());
            if (!all.empty()) {
                print_log("kest_detect_installer: a run that ended without taking its lock away made %s for it",
                          join(all, ", ").c_str());
                const std::string existing = get_dirname(all.front());
                const std::string noted = env_get_string(session, "KEST_DATA_DIR_EXISTING");
                if (!noted.empty() && (noted == all.front() || noted.compare(0, all.front().size() + 1, all.front() + "/") == 0))
                    env_set_string(session, "KEST_DATA_DIR_EXISTING", existing);
            }
            for (const std::string& dir : made)
                if (std::find(all.begin(), all.end(), dir) == all.end())
                    all.push_back(dir);
            held_run_lock().removable = lock;
            held_run_lock().made = all;
            // An end by SIGTERM or SIGHUP takes the lock and its folders away too.
            for (const std::string& dir : all)
                termination_add_file(dir);
            termination_add_file(lock);
            if (!made.empty() && !name_lock_folders(held_run_lock().fd.get(), lock, all, why)) {
                // The run ends here with nothing done: its lock goes, and every folder named above.
                kest_release_run_lock();
                return lock_failed(session, why);
            }
        } else if (taken != run_lock::held) {
            // The lock file is another run's now, or nobody's: an end by a signal leaves it.
            termination_forget_file(lock);
            for (const std::string& dir : made)
                termination_forget_file(dir);
            remove_made_dirs(made);
        }
        switch (taken) {
        case run_lock::held:
            print_log("kest_detect_installer: this run holds the run lock %s", lock.c_str());
            break;
        case run_lock::busy:
            print_log("kest_detect_installer: another run of user %lu holds the run lock %s",
                      static_cast<unsigned long>(geteuid()), lock.c_str());
            return another_run(session);
        case run_lock::refused: {
            // Where the lock cannot be trusted, another run cannot be ruled out: the run ends, and
            // says why rather than naming another installer that may not be there.
            const std::string line = "the run lock is refused: " + why +
                                     "; another run of this user cannot be ruled out (remove it and start again)";
            error("kest_detect_installer: %s", line.c_str());
            wizard_end_run(session, line);
            return another_run(session);
        }
        case run_lock::unavailable:
            warn("kest_detect_installer: no run lock: %s; going on without", why.c_str());
            break;
        case run_lock::failed:
            return lock_failed(session, why);
        }
    }
    is_installer_running(session, env_get_string(session, "USER"), true);
    return 0;
}

} // namespace

int kest_detect_installer(session_t* session)
{
    return detect_installer(session, session ? kest_run_lock_folder(session) : std::string(), geteuid() != 0);
}

int kest_detect_installer_in(session_t* session, const std::string& folder)
{
    return detect_installer(session, folder, false);
}

int check_root_conditions(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return 0;
    }
    is_installer_running(session, "root", false);
    if (std::string(_str(std::getenv("XDG_SESSION_TYPE"), nullptr)) == "wayland") {
        // These lines keep the upper-case "CHECK_ROOT_CONDITIONS": log readers match them as they are.
        print_log("CHECK_ROOT_CONDITIONS: Wayland-based desktop detected");
        env_set_string(session, "XAUTHORITY_READABLE", "yes");
        return 0;
    }
    // Outside text, as every value taken from the environment into a property: inert.
    std::string file;
    config_environment_value("XAUTHORITY", file);
    print_log("CHECK_ROOT_CONDITIONS: Trying %s file", file.c_str());
    if (file.empty()) {
        std::string home;
        config_environment_value("HOME", home);
        file = home + "/.Xauthority";
        print_log("CHECK_ROOT_CONDITIONS: Resorting to %s", file.c_str());
    }
    env_set_string(session, "XAUTHORITY_PATH", file);
    const bool readable = cond_is_true("-r ${XAUTHORITY_PATH}", session, true) == 1;
    env_set_string(session, "XAUTHORITY_READABLE", readable ? "yes" : "no");
    return 0;
}

int check_access_rights(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return 0;
    }
    print_log("check_access_rights: started");
    std::vector<std::string> not_writable, too_long;
    std::string not_writable_text, too_long_text;
    auto listed = [](const std::vector<std::string>& list, const std::string& loc) {
        for (const std::string& item : list)
            if (item == loc)
                return true;
        return false;
    };
    for (const std::string& piece : splitString(env_get_string(session, "LOCATIONS_TO_CHECK"), ";")) {
        const std::string loc = expand_operand(session, piece, true);
        if (loc.empty())
            continue;
        if (!listed(not_writable, loc) && !kest_is_fs_loc_writable(session, loc)) {
            not_writable.push_back(loc);
            not_writable_text += "\n" + loc;
        }
        if (!listed(too_long, loc) && !is_valid_path_length(loc)) {
            too_long.push_back(loc);
            too_long_text += loc + "\n";
        }
    }
    const std::string critical = env_get_string(session, "prerequisite_critical_significance");
    if (!not_writable.empty()) {
        env_set_string(session, "NOT_WRITABLE_LOCATIONS", not_writable_text);
        prerequisites_append_issue(session, critical, "prereq_locations_not_writable_short_desc",
                                   "prereq_locations_not_writable_full_desc");
    }
    if (!too_long.empty()) {
        env_set_string(session, "TOO_LONG_LOCATIONS", too_long_text);
        prerequisites_append_issue(session, critical, "prereq_locations_too_long_short_desc",
                                   "prereq_locations_too_long_full_desc");
    }
    print_log("check_access_rights: finished");
    return 0;
}

int kest_print_wait_message(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return 0;
    }
    std::fputs("\x1b[2J\x1b[1;1H", stderr);
    std::fflush(stderr);
    const std::string text = expand_operand(session, std::string("${init_pls_wait_desc}"), true);
    print_string(text + "\n");
    print_dashes();
    print_log("kest_print_wait_message: %s", expand_operand(session, text, true).c_str());
    return 0;
}
