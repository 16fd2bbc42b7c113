// fileops: see fileops.h for the contract.
#include "fileops.h"

#include "fsinfo.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "trusted_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kCopyBlock = 4096;
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxComponent = 255;
constexpr int kComponentsChecked = 16;
constexpr std::size_t kLinkBufferWhenSizeUnknown = 4096;

bool is_separator(char c) { return c == '/' || c == '\\'; }

int injected(flush_step step, const std::string& name);

// Unlinks `name` inside the directory `dirfd`; `shown` is the path used in the error line.
int unlink_entry(int dirfd, const char* name, const std::string& shown)
{
    if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT)
        return 0;
    int err = errno;
    LOG_CALL_FAILED(LogLevel::error, err, "remove_file: can't delete file \"%s\": %s\n", shown.c_str());
    return -1;
}

// Empties the directory open as `fd` (taken over and closed here), never following a link:
// subdirectories are opened relative to their parent with O_NOFOLLOW, so a directory swapped
// for a link while we walk is not entered. False when an entry could not be removed.
bool empty_directory(int fd, const std::string& shown)
{
    unique_dir dir = open_dir_stream(unique_fd(fd));
    if (!dir)
        return false;
    int dfd = dirfd(dir.get());
    std::vector<std::string> names;
    while (dirent* e = readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        names.emplace_back(e->d_name);
    }
    bool emptied = true;
    for (const std::string& name : names)
        emptied = remove_entry_at(dfd, name, shown + "/" + name) == 0 && emptied;
    return emptied;
}

// The path without trailing slashes (the root stays "/"): "link/" would make the kernel follow
// the link even with O_NOFOLLOW, and readlink would not see the link at all.
std::string strip_trailing_slashes(std::string p)
{
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// Opens an existing directory without following a link at its last component.
int open_dir_nofollow(const std::string& dir)
{
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes what stands at `name` in `dir` as far as `existing` allows (see create_new_file).
void clear_name(int dir, const std::string& name, existing_entry existing)
{
    struct stat st;
    if (existing == existing_entry::fail || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    const bool removable = existing == existing_entry::replace_non_directory
                               ? !S_ISDIR(st.st_mode)
                               : S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
    if (removable)
        ::unlinkat(dir, name.c_str(), 0);  // when this fails, creating at the name fails with EEXIST
}

// Copies a tree between two open directories the way "cp -rfp" does - files, links as links and
// directories, each with its owner (where we may), mode and times - without following a link
// anywhere: an entry at a destination name is replaced by a new file or link, never written
// through, and a link where a directory belongs is not entered. One error line per entry that
// fails; the others are copied still.
struct TreeCopy {
    dir_copy_rules rules;
    std::size_t count = 0;  // entries tried
    bool failed = false;
    std::string first_failed;  // the first entry that failed

    void entries(int from, int to, const std::string& shown, bool top)
    {
        // At the top, as the shell's "*" would, names that begin with "." are left out.
        std::vector<std::string> names;
        unique_dir dir = open_dir_stream(unique_fd(::fcntl(from, F_DUPFD_CLOEXEC, 0)));
        if (!dir) {
            LOG_CALL_FAILED(LogLevel::error, errno, "dir_copy: can't read %s: %s", shown.c_str());
            failed = true;
            return;
        }
        while (const dirent* e = readdir(dir.get()))
            if (top ? e->d_name[0] != '.' : std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        dir.reset();
        for (const std::string& name : names) {
            ++count;
            const std::string to_shown = target + (shown.size() > source.size() ? shown.substr(source.size()) : "") + "/" + name;
            if (!entry(from, to, name, shown + "/" + name)) {
                if (!stands_in_the_way.empty())
                    error("dir_copy: can't copy %s: %s", (shown + "/" + name).c_str(), stands_in_the_way.c_str());
                else
                    LOG_CALL_FAILED(LogLevel::error, errno, "dir_copy: can't copy %s: %s", (shown + "/" + name).c_str());
                if (first_failed.empty())
                    first_failed = to_shown + (stands_in_the_way.empty() ? ": " + std::string(log_errno_text(errno))
                                                                         : ": " + stands_in_the_way);
                stands_in_the_way.clear();
                failed = true;
            }
        }
    }

    std::string source;             // the names the lines give: of the source folder
    std::string target;             // and of the destination folder
    std::string stands_in_the_way;  // what keeps the entry from being copied, when not errno

    // With rules.only_own: whether what stands at `name` in `to` may be replaced or entered (true
    // when nothing stands there); false with stands_in_the_way set.
    bool own_or_absent(int to, const std::string& name)
    {
        struct stat st;
        if (!rules.only_own || ::fstatat(to, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return true;
        if (st.st_uid == ::geteuid())
            return true;
        stands_in_the_way = "an entry of user " + std::to_string(static_cast<unsigned long>(st.st_uid)) +
                            " stands at its name, and it is not the run's to replace";
        return false;
    }

    bool entry(int from, int to, const std::string& name, const std::string& shown)
    {
        struct stat st;
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (!own_or_absent(to, name))
            return false;
        if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(to, name.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
            unique_fd in(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            unique_fd out(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!in.ok() || !out.ok())
                return false;
            entries(in.get(), out.get(), shown, false);
            return keep_attributes(out.get(), st);
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : kLinkBufferWhenSizeUnknown,
                               '\0');
            const ssize_t n = ::readlinkat(from, name.c_str(), &target[0], target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size())
                return false;
            target.resize(static_cast<std::size_t>(n));
            clear_name(to, name, existing_entry::replace_non_directory);
            if (::symlinkat(target.c_str(), to, name.c_str()) != 0)
                return false;
            (void)::fchownat(to, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            return ::utimensat(to, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
        }
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;  // a device, pipe or socket: no content to copy
            return false;
        }
        for (const auto& file : rules.left_out)
            if (file.first == st.st_dev && file.second == st.st_ino)
                return true;
        unique_fd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!in.ok())
            return false;
        unique_fd out = create_new_file(to, name, 0600, existing_entry::replace_non_directory);
        if (!out.ok())
            return false;
        if (injected(flush_step::write, target + shown.substr(std::min(source.size(), shown.size()))) != 0)
            return false;
        std::vector<char> block(kCopyBlock * 16);
        for (ssize_t got; (got = fd_read_full(in.get(), block.data(), block.size())) != 0;)
            if (got < 0 || fd_write_all(out.get(), block.data(), std::size_t(got)) != std::size_t(got))
                return false;
        return keep_attributes(out.get(), st) && out.reset() == 0;
    }

    // Owner (rules.keep_owner), mode (less rules.clear) and times of `st` on the open copy;
    // set-id bits only where the owner was kept.
    bool keep_attributes(int fd, const struct stat& st) const
    {
        const bool owned = rules.keep_owner && ::fchown(fd, st.st_uid, st.st_gid) == 0;
        const mode_t mode = st.st_mode & (owned ? 07777 : 01777) & ~rules.clear;
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        return ::fchmod(fd, mode) == 0 && ::futimens(fd, times) == 0;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Path text

std::string get_dirname(const std::string& p)
{
    std::size_t last = std::string::npos;
    std::size_t first = std::string::npos;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (is_separator(p[i])) {
            if (first == std::string::npos)
                first = i;
            last = i;
        }
    }
    if (last == std::string::npos)
        return std::string();
    if (last == first)
        return p.substr(0, last + 1);
    return p.substr(0, last);
}

std::string get_basename(const std::string& p)
{
    std::size_t pos = p.find_last_of("/\\");
    if (pos == std::string::npos)
        return p;
    return p.substr(pos + 1);
}

std::string getExtension(const std::string& p)
{
    std::size_t pos = p.rfind('.');
    if (pos == std::string::npos)
        return std::string();
    return p.substr(pos + 1);
}

std::string escape_path(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ')
            out += '\\';
        out += c;
    }
    return out;
}

int is_valid_path_length(const std::string& p)
{
    if (p.size() > kMaxPath) {
        error("is_valid_path_length: file path too long");
        return 0;
    }
    std::string rest = p;
    for (int i = 0; i < kComponentsChecked && !rest.empty(); ++i) {
        std::string component = get_basename(rest);
        if (component.size() > kMaxComponent) {
            error("is_valid_path_length: file name too long [%s]", component.c_str());
            return 0;
        }
        if (component.empty())
            break;
        rest = get_dirname(rest);
    }
    return 1;
}

int oct_string2dec(const char* text)
{
    if (!text || !*text)
        return 0;
    std::size_t len = std::strlen(text);
    long long value = 0;
    long long weight = 1;
    bool digits_started = false;
    for (std::size_t i = len; i-- > 0;) {
        char c = text[i];
        bool is_digit = c >= '0' && c <= '9';
        if (!digits_started) {
            if (!is_digit)
                continue;
            digits_started = true;
        }
        if (!is_digit || c > '7') {
            print_log("Incorrect permissions string: %s", text);
            return 0;
        }
        if (c != '0') {
            // Leading zeros are harmless at any length; a value beyond int is not a mode.
            if (weight > INT_MAX || (value += (c - '0') * weight) > INT_MAX) {
                print_log("Incorrect permissions string: %s", text);
                return 0;
            }
        }
        if (weight <= INT_MAX)
            weight *= 8;
    }
    return static_cast<int>(value);
}

// ---------------------------------------------------------------------------------------------
// Creating directories

int folder_create(std::string dir, unsigned int mode)
{
    std::vector<std::string> made;
    return folder_create(std::move(dir), mode, made);
}

unique_fd open_path_level(int at, const std::string& name)
{
    unique_fd level(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (level.ok() && ::fstat(level.get(), &st) == 0 && S_ISLNK(st.st_mode))
        level = unique_fd(::openat(at, name.c_str(), O_PATH | O_CLOEXEC));
    return level;
}

int folder_create(std::string dir, unsigned int mode, std::vector<std::string>& made)
{
    dir = ::path(dir);
    // Level by level through the descriptor of the level above: a level that is there is entered
    // (a link followed, as mkdir -p follows it), a missing one made in the folder that holds it.
    unique_fd at(::open(!dir.empty() && dir[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::size_t start = !dir.empty() && dir[0] == '/' ? 1 : 0;
    while (at.ok() && start < dir.size()) {
        std::size_t end = dir.find('/', start);
        const bool last = end == std::string::npos || end + 1 == dir.size();
        if (end == std::string::npos)
            end = dir.size();
        const std::string name = dir.substr(start, end - start);
        unique_fd level = open_path_level(at.get(), name);
        if (!level.ok() && errno == ENOENT) {
            if (::mkdirat(at.get(), name.c_str(), mode) == 0)
                made.push_back(last ? dir : dir.substr(0, end + 1));
            else if (errno != EEXIST)
                return -1;
            level = open_path_level(at.get(), name);
        }
        if (!level.ok())
            return -1;
        at = std::move(level);
        start = end + 1;
    }
    return at.ok() ? 0 : -1;
}

int folder_create_exact(std::string dir, unsigned int mode)
{
    std::vector<std::string> made;
    const int result = folder_create(std::move(dir), mode, made);
    // Each folder made is there on disk, its name flushed in its parent, before a record goes in.
    for (std::string level : made) {
        if (level.size() > 1 && is_separator(level.back()))
            level.pop_back();
        if (::chmod(level.c_str(), mode & 07777) != 0 || !flush_dir(get_dirname(level)))
            return -1;
    }
    return result;
}

void remove_made_dirs(std::vector<std::string>& made)
{
    // Each through its parent's descriptor under the link rule, never by its name: a folder on the
    // way that someone swapped for a link leads nowhere. One that stays keeps its parents (they
    // are not empty).
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        std::string why;
        (void)trusted_path_remove_empty(*it, why);
    }
    made.clear();
}

int folder_create_protected(std::string dir)
{
    dir = ::path(dir);
    if (dir.empty()) {
        print_log("folder_create_protected: name is empty");
        return -1;
    }
    if (is_separator(dir.back()))
        dir.pop_back();
    if (dir.size() <= 1) {
        print_log("folder_create_protected: provided name %s is too short", dir.c_str());
        return -1;
    }
    return folder_create(dir, 0755);
}

// ---------------------------------------------------------------------------------------------
// Tests

int is_dir(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int is_file(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int is_link(const std::string& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

int is_writable(std::string p)
{
    if (is_file(p)) {
        unique_fd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        return fd.ok() ? 1 : 0;
    }
    return ::access(p.c_str(), W_OK) == 0 ? 1 : 0;
}

unique_fd create_unique_at(int dir, const std::string& prefix, bool directory, std::string& name)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getentropy(random, sizeof random) != 0)
            return unique_fd();
        name = prefix;
        for (unsigned char byte : random)
            name += kLetters[byte % (sizeof kLetters - 1)];
        if (!directory) {
            unique_fd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd.ok() || errno != EEXIST)
                return fd;
        } else if (::mkdirat(dir, name.c_str(), 0700) == 0) {
            unique_fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // Until it is locked (create_locked_at), another run's clean-up may take the new folder
            // for one a dead run left and remove it: then another name is tried.
            if (!fd.ok() && errno == ENOENT)
                continue;
            if (!fd.ok() || ::fchmod(fd.get(), 0700) != 0) {
                const int err = errno;
                ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
                errno = err;
                return unique_fd();
            }
            return fd;
        } else if (errno != EEXIST) {
            return unique_fd();
        }
    }
    errno = EEXIST;
    return unique_fd();
}

unique_fd create_locked_at(int dir, const std::string& prefix, bool directory, std::string& name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        unique_fd fd = create_unique_at(dir, prefix, directory, name);
        if (!fd.ok())
            return fd;
        // Between the making and the lock, a clean-up of another run may take the entry for a dead
        // run's: then its lock is that run's, or the name leads elsewhere once the lock is ours.
        // A file system without such locks leaves it unlocked, and the clean-up unable to lock it.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return fd;
            continue;
        }
        struct stat made {};
        struct stat now {};
        if (::fstat(fd.get(), &made) == 0 && ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            made.st_dev == now.st_dev && made.st_ino == now.st_ino)
            return fd;
    }
    errno = EEXIST;
    return unique_fd();
}

int is_executable(std::string dir, std::string probe_name)
{
    if (::access(dir.c_str(), X_OK) != 0)
        return 0;
    if (!is_dir(dir) || probe_name.empty())
        return 1;
    // The probe belongs in `dir` itself; a name with a separator would put it somewhere else.
    if (probe_name.find('/') != std::string::npos) {
        error("is_executable: bad probe name '%s'", probe_name.c_str());
        return 0;
    }

    // The probe gets a unique name and is created exclusively through the folder's descriptor
    // (O_CREAT|O_EXCL, which also refuses a link planted at the name), so no other user can put
    // their own script there; it goes through the descriptor too.
    unique_fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string name;
    unique_fd fd = folder.ok() ? create_unique_at(folder.get(), probe_name, false, name) : unique_fd();
    if (!fd.ok()) {
        int err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "is_executable: can't create probe script in %s: %s", dir.c_str());
        return 0;
    }
    std::string script = (dir.back() == '/' ? dir : dir + "/") + name;
    static const char kProbe[] = "#!/bin/sh\nexit 0\n";
    bool written = fd_write_all(fd.get(), kProbe, sizeof(kProbe) - 1) == sizeof(kProbe) - 1;
    bool moded = ::fchmod(fd.get(), 0700) == 0;
    bool closed = fd.reset() == 0;
    int result = 0;
    if (written && moded && closed)
        result = execute_args(shell_quote(script), "") == 0 ? 1 : 0;
    else
        error("is_executable: can't write probe script %s", script.c_str());
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        LOG_CALL_FAILED(LogLevel::error, errno, "remove_file: can't delete file \"%s\": %s\n", script.c_str());
    return result;
}

int64_t file_size(const std::string& p)
{
    if (p.empty()) {
        error("file_size: path is empty");
        return -1;
    }
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        int err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "Can't stat file \"%s\": %s\n", p.c_str());
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

// ---------------------------------------------------------------------------------------------
// Writing and copying

int write_file(std::string file, std::string data, long long length)
{
    if (length < 0 || static_cast<unsigned long long>(length) > data.size()) {
        LOG_CALL_FAILED(LogLevel::error, EINVAL, "Can't write file \"%s\": %s\n", file.c_str());
        return -1;
    }
    std::size_t count = length == 0 ? data.size() : static_cast<std::size_t>(length);
    // Never write through a link planted at the name: the engine writes as root into shared places.
    unique_fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd.ok()) {
        int err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "Can't write file \"%s\": %s\n", file.c_str());
        return -1;
    }
    std::size_t written = fd_write_all(fd.get(), data.data(), count);
    int err = errno;
    if (written != count) {
        LOG_CALL_FAILED(LogLevel::error, err, "Can't write file \"%s\": %s\n", file.c_str());
        return -1;
    }
    if (fd.reset() != 0) {
        err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "Can't write file \"%s\": %s\n", file.c_str());
        return -1;
    }
    return 0;
}

int link_create(const std::string& link, const std::string& target, int create_parent)
{
    std::string parent = get_dirname(link);
    if (!parent.empty() && !file_exists(parent)) {
        print_log("link_create: directory %s doesn't exist", parent.c_str());
        if (!create_parent)
            return -1;
        folder_create(parent, 0775);
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        // The number is 0, not errno: log readers match the line as it is.
        error("link_create: symlink %s->%s failed %d", link.c_str(), target.c_str(), 0);
        return -1;
    }
    return 0;
}

int link_copy(const std::string& source, const std::string& destination)
{
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) {
        error("link_copy: stat %s fail", source.c_str());
        return -1;
    }
    std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : kLinkBufferWhenSizeUnknown;
    std::string target;
    try {
        target.assign(size, '\0');
    } catch (const std::bad_alloc&) {
        error("link_copy: unable to allocate memory for linkTarget");
        return -1;
    }
    ssize_t n = ::readlink(source.c_str(), &target[0], size);
    if (n < 0) {
        error("link_copy: can't not read symbolic link %s", source.c_str());
        return -1;
    }
    if (static_cast<std::size_t>(n) >= size) {
        error("link_copy: symlink '%s' increased in size between lstat() and readlink()", source.c_str());
        return -1;
    }
    target.resize(static_cast<std::size_t>(n));
    print_log("link_copy: '%s' points to '%s'", source.c_str(), target.c_str());
    return link_create(destination, target, 0);
}

int file_copy(std::string source, std::string destination, bool skip_existing, bool /*unused*/)
{
    if (source == destination) {
        print_log("file_copy: skip copying %s file into itself", source.c_str());
        return 0;
    }
    if (skip_existing && file_exists(destination)) {
        print_log("file_copy: skip, file exists: %s", destination.c_str());
        return 0;
    }
    if (is_link(source))
        return link_copy(source, destination);

    unique_fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!in.ok()) {
        error("file_copy: can't open file %s", source.c_str());
        return -1;
    }
    struct stat src_st;
    bool have_src_st = ::fstat(in.get(), &src_st) == 0;

    // Two different texts may still name one file ("a" and "./a", or a hard link): opening the
    // destination with O_TRUNC would then wipe the source.
    struct stat dst_st;
    if (have_src_st && ::stat(destination.c_str(), &dst_st) == 0 && dst_st.st_dev == src_st.st_dev &&
        dst_st.st_ino == src_st.st_ino) {
        print_log("file_copy: skip copying %s file into itself", source.c_str());
        return 0;
    }

    std::string parent = get_dirname(destination);
    if (!parent.empty() && !file_exists(parent)) {
        print_log("file_copy: parent directory for %s doesn't exist. Create it.", destination.c_str());
        folder_create(parent, 0775);
    }
    // A link planted at the destination name is not written through.
    unique_fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
    if (!out.ok()) {
        error("file_copy: can't open file %s for writing", destination.c_str());
        return -1;
    }

    print_log("file_copy: copy %s -> %s", source.c_str(), destination.c_str());
    bool failed = false;
    std::vector<char> block(kCopyBlock);
    for (;;) {
        ssize_t got = fd_read_full(in.get(), block.data(), block.size());
        if (got < 0) {
            int err = errno;
            LOG_CALL_FAILED(LogLevel::error, err, "file_copy: can't read file %s: %s", source.c_str());
            failed = true;
            break;
        }
        if (got == 0)
            break;
        std::size_t put = fd_write_all(out.get(), block.data(), static_cast<std::size_t>(got));
        if (put != static_cast<std::size_t>(got)) {
            error("file_copy: data was copied with errors. read: %d, written: %d", static_cast<int>(got),
                  static_cast<int>(put));
            failed = true;
            break;  // the copy is lost already: reading on would only repeat the failure
        }
        if (static_cast<std::size_t>(got) < block.size())
            break;
    }

    if (have_src_st) {
        print_log("file_copy: set permissions for copied file");
        ::fchmod(out.get(), src_st.st_mode & 07777);
    }
    if (out.reset() != 0) {
        int err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "file_copy: can't close file %s: %s", destination.c_str());
        failed = true;
    }
    print_log("file_copy: finished");
    return failed ? -1 : 0;
}

int file_move(std::string source, std::string destination)
{
    if (file_copy(source, destination, false, false) != 0)
        return -1;
    return remove_file(source, 1);
}

int dir_copy(const std::string& source, const std::string& destination, const bool& skip_existing,
             const std::string& banned_extension, std::vector<std::string>* copied)
{
    for (const std::string& name : dir_contents(source, "")) {
        if (name.empty())
            continue;
        std::string from = ::path(source + "/" + name);
        std::string to = ::path(destination + "/" + name);
        int rc = 0;
        if (is_link(from) || is_file(from)) {
            if (!banned_extension.empty() && getExtension(from) == banned_extension) {
                print_log("file_copy: skip, extention is banned: %s", from.c_str());
                continue;
            }
            rc = file_copy(from, to, skip_existing, false);
            if (rc == 0 && copied)
                copied->push_back(to);
        } else if (is_dir(from)) {
            // Never descend into a link planted where a destination directory belongs: the files
            // would land wherever it points.
            if (is_link(to)) {
                error("dir_copy: destination %s is a symbolic link, not copying into it", to.c_str());
                return -1;
            }
            rc = dir_copy(from, to, skip_existing, banned_extension, copied);
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

int dir_copy_except_extension(const std::string& source, const std::string& destination,
                              const std::string& banned_extension, std::vector<std::string>* copied)
{
    return dir_copy(source, destination, false, banned_extension, copied);
}

int dir_copy(std::string source, std::string destination)
{
    source = ::path(source);
    destination = ::path(destination);
    std::size_t star = source.find("/*");
    if (!(star != std::string::npos && star + 2 == source.size()))
        source += "/*";
    source = ::path(source);
    const std::string dir = source.substr(0, source.size() - 2);
    // Both folders are the caller's, reached as named; below them no link is ever followed.
    unique_fd from(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    unique_fd to(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from.ok() || !to.ok()) {
        LOG_CALL_FAILED(LogLevel::error, errno, "dir_copy: can't copy %s to %s: %s", dir.c_str(), destination.c_str());
        return 1;
    }
    TreeCopy copy;
    copy.source = dir;
    copy.target = destination;
    copy.entries(from.get(), to.get(), dir, true);
    if (copy.count == 0) {
        error("dir_copy: nothing to copy in %s", dir.c_str());
        return 1;
    }
    return copy.failed ? 1 : 0;
}

int dir_copy_at(int from, int to, const std::string& source, const std::string& destination,
                const dir_copy_rules& rules, std::string& failed)
{
    TreeCopy copy;
    copy.rules = rules;
    copy.source = source;
    copy.target = destination;
    copy.entries(from, to, source, true);
    failed = copy.first_failed;
    if (copy.count == 0 && failed.empty()) {
        error("dir_copy: nothing to copy in %s", source.c_str());
        failed = source + ": nothing to copy";
    }
    return failed.empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Removing

namespace {
int injected(flush_step step, const std::string& name);
}

int remove_file(std::string file, int tolerate_missing)
{
    if (file.empty())
        return -1;
    file = ::path(file);
    flush_observed(flush_step::unlink, file);
    if (injected(flush_step::unlink, file) == 0 && ::unlink(file.c_str()) == 0)
        return 0;
    int err = errno;
    if (err == ENOENT && tolerate_missing)
        return 0;
    LOG_CALL_FAILED(LogLevel::error, err, "remove_file: can't delete file \"%s\": %s\n", file.c_str());
    return -1;
}

int remove_file_flushed(const std::string& file)
{
    if (remove_file(file, 1) != 0)
        return -1;
    if (flush_dir(get_dirname(::path(file))))
        return 0;
    LOG_CALL_FAILED(LogLevel::error, errno, "remove_file: can't flush the folder of \"%s\": %s", file.c_str());
    return -1;
}

std::string descriptor_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

int remove_entry_at(int dir, const std::string& name, const std::string& shown)
{
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return unlink_entry(dir, name.c_str(), shown);
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A directory that kept an entry fails below with its own line (ENOTEMPTY).
    if (sub < 0 || (empty_directory(sub, shown), ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)) {
        LOG_CALL_FAILED(LogLevel::error, errno, "remove_file: can't delete directory \"%s\": %s\n", shown.c_str());
        return -1;
    }
    return 0;
}

int remove_dir_contents(int dir, const std::string& shown)
{
    // A descriptor of its own: a duplicate would share the reading position of `dir`.
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        LOG_CALL_FAILED(LogLevel::error, errno, "remove_file: can't delete directory \"%s\": %s\n", shown.c_str());
        return -1;
    }
    return empty_directory(fd, shown) ? 0 : -1;
}

int remove_dir(std::string dir)
{
    dir = strip_trailing_slashes(::path(dir));
    // The tree is walked through directory descriptors opened with O_NOFOLLOW: a link, at the top
    // or anywhere inside, is removed itself and never followed out of the tree.
    int fd = open_dir_nofollow(dir);
    if (fd < 0) {
        int err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "remove_file: can't delete directory \"%s\": %s\n", dir.c_str());
        return -1;
    }
    empty_directory(fd, dir);
    if (::rmdir(dir.c_str()) != 0) {
        int err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "remove_file: can't delete directory \"%s\": %s\n", dir.c_str());
        return -1;
    }
    return 0;
}

int remove_dir_if_empty(std::string dir, int recursive)
{
    dir = strip_trailing_slashes(::path(dir));
    char buf[1];
    if (::readlink(dir.c_str(), buf, sizeof buf) >= 0) {
        error("remove_dir_if_empty: %s: this is a symlink", dir.c_str());
        return -1;
    }
    int err = errno;
    if (err != EINVAL) {
        error("remove_dir_if_empty: %s: readlink error %d", dir.c_str(), err);
        return err == ENOENT ? 1 : -1;
    }
    if (recursive) {
        unique_dir d = open_dir_stream(unique_fd(open_dir_nofollow(dir)));
        if (!d) {
            err = errno;
            error("remove_dir_if_empty: %s: opendir error %d", dir.c_str(), err);
            return -1;
        }
        std::vector<std::string> subdirs;
        while (dirent* e = readdir(d.get())) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            std::string child = dir + "/" + e->d_name;
            if (is_dir(child))
                subdirs.push_back(child);
        }
        d.reset();
        for (const std::string& child : subdirs)
            remove_dir_if_empty(child, 1);
    }
    if (::rmdir(dir.c_str()) == 0)
        return 0;
    err = errno;
    print_log("remove_dir_if_empty: errno \"%s\": %d", dir.c_str(), err);
    return err == ENOENT ? 1 : -1;
}

void remove_empty_dir_tree(std::string start, std::string stop)
{
    print_log("remove_empty_dir_tree: %s", start.c_str());
    if (!is_dir(start)) {
        error("remove_empty_dir_tree: not a dir");
        return;
    }
    std::string current = start;
    while (!current.empty()) {
        print_log("remove_empty_dir_tree: dir_to_remove: %s , root_dir: %s", current.c_str(), stop.c_str());
        if (current == stop)
            break;
        int rc = remove_dir_if_empty(current, 0);
        current = get_dirname(current);
        if (rc != 0)
            break;
    }
}

void remove_fs_entry(std::string entry)
{
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_dir_if_empty(entry, 0);
    else
        remove_file(entry, 1);
}

unique_dir open_dir_stream(unique_fd fd)
{
    if (!fd.ok())
        return unique_dir();
    unique_dir dir(::fdopendir(fd.get()));
    if (dir)
        fd.release();
    return dir;
}

unique_fd create_new_file(int dir, const std::string& name, unsigned int mode, existing_entry existing,
                          bool readable)
{
    clear_name(dir, name, existing);
    const int access = readable ? O_RDWR : O_WRONLY;
    return unique_fd(::openat(dir, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

unique_fd create_new_file(const std::string& path, unsigned int mode, existing_entry existing, bool readable)
{
    return create_new_file(AT_FDCWD, path, mode, existing, readable);
}

int unique_fd::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

int unique_fd::reset()
{
    int rc = 0;
    if (m_fd >= 0)
        rc = ::close(m_fd);
    m_fd = -1;
    return rc;
}

ssize_t fd_read_full(int fd, char* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool fd_pread_all(int fd, void* buffer, std::size_t length, int64_t offset)
{
    auto* out = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t n = ::pread(fd, out, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

std::size_t fd_write_all(int fd, const char* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool fd_write_all(int fd, const std::string& text)
{
    return fd_write_all(fd, text.data(), text.size()) == text.size();
}

namespace {

flush_observer& observer()
{
    static flush_observer hook;
    return hook;
}

fault_injector& injector()
{
    static fault_injector hook;
    return hook;
}

// The error a test injects in place of the step (errno set), or 0.
int injected(flush_step step, const std::string& name)
{
    const int code = injector() ? injector()(step, name) : 0;
    if (code != 0)
        errno = code;
    return code;
}

// "<name>.XXXXXX" made exclusively in the folder `dir` (mode 0600, never through a link), six
// random letters or digits as mkstemp makes them; not ok() with errno on failure.
unique_fd exclusive_temp_at(int dir, const std::string& name, std::string& temp)
{
    return create_unique_at(dir, name + ".", false, temp);
}

// A temporary file of file_replace: "<target>.XXXXXX" in the folder `dir`, made exclusively and
// locked while it is written, so that a later run can tell one that its writer left (nobody holds
// it) from one that is being written. A temporary file that lost its name to such a clean-up
// before we locked it is given up for a new one.
unique_fd locked_temp_at(int dir, const std::string& target, std::string& temp)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        unique_fd fd = exclusive_temp_at(dir, target, temp);
        if (!fd.ok())
            return fd;
        struct stat st;
        const int locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        if (locked != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
            continue;  // someone else's clean-up holds it: it is going
        }
        if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0)
            return fd;
    }
    errno = EEXIST;
    return unique_fd();
}

// Whether `name` is "<base>.XXXXXX" for a base `ours` accepts: six letters or digits after the
// last ".", as mkstemp makes them.
bool temp_of(const std::string& name, const std::function<bool(const std::string&)>& ours)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot != 7)
        return false;
    for (std::size_t i = dot + 1; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return ours(name.substr(0, dot));
}

} // namespace

void flush_observed(flush_step step, const std::string& name)
{
    if (observer())
        observer()(step, name);
}

void fileops_set_flush_observer(flush_observer hook)
{
    observer() = std::move(hook);
}

void fileops_set_fault_injector(fault_injector hook)
{
    injector() = std::move(hook);
}

namespace {

std::function<bool(int)>& journal_answer()
{
    static std::function<bool(int)> answer;
    return answer;
}

// The gathering of the outermost flush_batch: the file system it gathers on (`active`), its
// folders, and whether anything waits for the commit.
struct Gathering {
    bool active = false;
    dev_t device = 0;
    std::vector<std::string> folders;
    bool pending = false;
};

Gathering& gathering()
{
    static Gathering g;
    return g;
}

// Whether a flush of `fd` waits for the batch's commit.
bool gathered(int fd)
{
    Gathering& g = gathering();
    struct stat st;
    return g.active && ::fstat(fd, &st) == 0 && st.st_dev == g.device;
}

// The batch's commit: what waits lasts now. True also when nothing waits.
bool commit_gathered()
{
    Gathering& g = gathering();
    if (!g.active || !g.pending)
        return true;
    g.pending = false;
    // The commit's own flushes are real ones.
    g.active = false;
    struct Resume {
        Gathering& g;
        ~Resume() { g.active = true; }
    } resume{g};
    for (const std::string& folder : g.folders) {
        unique_fd dir(::open(nearest_existing_ancestor(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (!dir.ok() || ::fstat(dir.get(), &st) != 0 || st.st_dev != g.device)
            continue;
        if (fileops_commit_journal(dir.get(), "") || (flush_observed(flush_step::fs, folder), ::syncfs(dir.get()) == 0))
            return true;
    }
    LOG_CALL_FAILED(LogLevel::error, errno, "flush_batch: the changes in %s cannot be made to last: %s",
                    g.folders.empty() ? "" : g.folders.front().c_str());
    return false;
}

// Before a flush on another file system than the batch's: what waits lasts first, so that nothing
// flushed there can outlast what the step did before it.
void commit_before_other(int fd)
{
    struct stat st;
    if (gathering().active && gathering().pending && ::fstat(fd, &st) == 0 && st.st_dev != gathering().device)
        commit_gathered();
}

} // namespace

bool fileops_commits_in_order(int fd)
{
    if (journal_answer())
        return journal_answer()(fd);
    struct statfs fs;
    struct stat st;
    if (::fstatfs(fd, &fs) != 0 || ::fstat(fd, &st) != 0)
        return false;
    if (fs.f_type == 0x58465342 /* XFS */)
        return true;
    if (fs.f_type != 0xEF53 /* ext2-4 */)
        return false;
    // ext2, and ext4 made or mounted without a journal, share ext4's magic number: only a file
    // system whose journal shows as /proc/fs/jbd2/<block device>-8 has such a commit.
    const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(("/sys/dev/block/" + device).c_str(), &link[0], link.size());
    link.resize(n > 0 ? size_t(n) : 0);
    const std::string name = link.substr(link.rfind('/') + 1);
    struct stat journal;
    return !name.empty() && ::stat(("/proc/fs/jbd2/" + name + "-8").c_str(), &journal) == 0;
}

void fileops_set_journal_answer(std::function<bool(int fd)> answer)
{
    journal_answer() = std::move(answer);
}

bool fileops_commit_journal(int fd, const std::string& shown)
{
    unique_fd probe(::openat(fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!probe.ok() || ::write(probe.get(), "", 1) != 1)
        return false;
    return flush_file(probe.get(), shown);
}

flush_batch::flush_batch(const std::vector<std::string>& folders)
{
    Gathering& g = gathering();
    dev_t device = 0;
    bool one = !folders.empty();
    std::vector<std::string> existing;
    for (const std::string& folder : folders) {
        const std::string there = folder.empty() ? std::string() : nearest_existing_ancestor(folder);
        struct stat st;
        if (there.empty() || ::stat(there.c_str(), &st) != 0 || (!existing.empty() && st.st_dev != device)) {
            one = false;
            break;
        }
        device = st.st_dev;
        existing.push_back(folder);
    }
    if (g.active) {
        // An inner batch on the outer one's file system gathers with it; on another it stays idle
        // (a flush there commits the outer one's changes first).
        if (one && device == g.device)
            for (const std::string& folder : folders)
                g.folders.push_back(folder);
        return;
    }
    if (!one)
        return;
    unique_fd probe(::open(nearest_existing_ancestor(existing.front()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!probe.ok() || !fileops_commits_in_order(probe.get()))
        return;
    g = Gathering{true, device, folders, false};
    m_owner = true;
}

flush_batch::~flush_batch()
{
    if (!m_owner)
        return;
    settle();
    gathering() = Gathering();
}

bool flush_batch::settle()
{
    return !m_owner || commit_gathered();
}

bool flush_file(int fd, const std::string& name)
{
    if (gathered(fd)) {
        if (injected(flush_step::file, name) != 0)
            return false;
        // The data is on the disk before any later change; the batch's commit makes it last.
        gathering().pending = true;
        while (::sync_file_range(fd, 0, 0,
                                 SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            if (errno == EINTR)
                continue;
            return errno == EINVAL || errno == ESPIPE;
        }
        return true;
    }
    commit_before_other(fd);
    flush_observed(flush_step::file, name);
    if (injected(flush_step::file, name) != 0)
        return false;
    while (::fdatasync(fd) != 0) {
        if (errno == EINTR)
            continue;
        // A file system that cannot flush (a pipe, some special ones) has nothing to keep.
        return errno == EINVAL || errno == EROFS;
    }
    return true;
}

bool flush_dir(int fd, const std::string& name)
{
    if (gathered(fd)) {
        if (injected(flush_step::dir, name) != 0)
            return false;
        gathering().pending = true;
        return true;
    }
    commit_before_other(fd);
    flush_observed(flush_step::dir, name);
    if (injected(flush_step::dir, name) != 0)
        return false;
    while (::fsync(fd) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EINVAL || errno == EROFS || errno == EBADF;
    }
    return true;
}

bool flush_dir(const std::string& dir)
{
    unique_fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.ok() && flush_dir(fd.get(), dir);
}

bool flush_fs(int fd, const std::string& name)
{
    commit_before_other(fd);
    flush_observed(flush_step::fs, name);
    if (injected(flush_step::fs, name) != 0 || ::syncfs(fd) != 0)
        return false;
    // Everything of the batch's file system is on the disk now.
    if (gathered(fd))
        gathering().pending = false;
    return true;
}

int rename_noreplace(int at, const std::string& from, const std::string& to)
{
    if (renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat st;
    if (fstatat(at, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(at, from.c_str(), at, to.c_str());
}

int rename_observed(int from_dir, const std::string& from, int to_dir, const std::string& to)
{
    flush_observed(flush_step::rename, to);
    if (injected(flush_step::rename, to) != 0)
        return -1;
    return ::renameat(from_dir, from.c_str(), to_dir, to.c_str());
}

unique_fd file_replace_kept(const std::string& target, const std::string& text, int mode)
{
    std::string temp;
    unique_fd fd = locked_temp_at(AT_FDCWD, target, temp);
    if (!fd.ok()) {
        LOG_CALL_FAILED(LogLevel::error, errno, "file_replace: can't create a temporary file beside %s: %s",
                        target.c_str());
        return fd;
    }
    bool ok = true;
    struct stat old;
    if (mode >= 0) {
        ok = ::fchmod(fd.get(), static_cast<mode_t>(mode) & 07777) == 0;
    } else if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        (void)::fchmod(fd.get(), old.st_mode & 07777);
        if (::geteuid() == 0)
            (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        (void)::fchmod(fd.get(), 0666 & ~mask);
    }
    // The content is on disk before the name leads to it, and the name before we return: a power
    // cut leaves the old file or the new one, never an empty one.
    ok = ok && injected(flush_step::write, temp) == 0 && fd_write_all(fd.get(), text);
    ok = ok && flush_file(fd.get(), temp);
    ok = ok && rename_observed(AT_FDCWD, temp, AT_FDCWD, target) == 0;
    if (!ok) {
        LOG_CALL_FAILED(LogLevel::error, errno, "file_replace: can't write %s: %s", target.c_str());
        ::unlink(temp.c_str());
        return unique_fd();
    }
    // The new file stands at the name, but a power cut may still take the name back to the old one:
    // the write is not done.
    if (!flush_dir(get_dirname(target))) {
        LOG_CALL_FAILED(LogLevel::error, errno, "file_replace: can't flush the folder of %s: %s", target.c_str());
        return unique_fd();
    }
    return fd;
}

int record_mode(const std::string& target, unsigned int most)
{
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return static_cast<int>(st.st_mode & most & 07777);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<int>(most & ~mask & 07777);
}

bool file_replace(const std::string& target, const std::string& text, int mode)
{
    unique_fd fd = file_replace_kept(target, text, mode);
    if (!fd.ok())
        return false;
    if (fd.reset() != 0) {
        LOG_CALL_FAILED(LogLevel::error, errno, "file_replace: can't write %s: %s", target.c_str());
        return false;
    }
    return true;
}

unique_fd file_temp_at(int dir, const std::string& name, std::string& temp)
{
    return locked_temp_at(dir, name, temp);
}

bool file_put_own_at(int dir, const std::string& temp, const std::string& name, const std::string& shown,
                     std::string& why)
{
    struct stat st;
    const bool stands = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!stands && errno != ENOENT) {
        why = std::string("cannot examine ") + shown + ": " + log_errno_text(errno);
        return false;
    }
    // Only what the engine's user made at the name goes: another's file is no file of this run.
    if (stands && st.st_uid != ::geteuid()) {
        why = "user " + std::to_string(static_cast<unsigned long>(st.st_uid)) + " owns " + shown;
        errno = EEXIST;
        return false;
    }
    if (stands && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        why = shown + " is not a file";
        errno = EEXIST;
        return false;
    }
    flush_observed(flush_step::rename, shown);
    int rc = injected(flush_step::rename, shown) != 0 ? -1 : 0;
    if (rc == 0 && stands) {
        rc = ::renameat(dir, temp.c_str(), dir, name.c_str());
    } else if (rc == 0) {
        // Nothing stood there: the name is made exclusively, as a second name of the new file, so
        // that nothing someone puts there meanwhile is replaced; then the temporary name goes.
        rc = ::linkat(dir, temp.c_str(), dir, name.c_str(), 0);
        if (rc == 0)
            ::unlinkat(dir, temp.c_str(), 0);
    }
    if (rc != 0) {
        why = errno == EEXIST ? shown + " was made by someone else meanwhile"
                              : "cannot put the file in place at " + shown + ": " + log_errno_text(errno);
        return false;
    }
    return true;
}

bool file_replace_own_at(int dir, const std::string& name, const std::string& shown, const std::string& text,
                         int mode, std::string& why)
{
    std::string temp;
    unique_fd fd = file_temp_at(dir, name, temp);
    if (!fd.ok()) {
        why = "cannot create a temporary file beside " + shown + ": " + log_errno_text(errno);
        return false;
    }
    bool ok = ::fchmod(fd.get(), static_cast<mode_t>(mode) & 07777) == 0 && injected(flush_step::write, temp) == 0 &&
              fd_write_all(fd.get(), text) && flush_file(fd.get(), temp);
    if (!ok)
        why = "cannot write " + shown + ": " + log_errno_text(errno);
    ok = ok && file_put_own_at(dir, temp, name, shown, why);
    if (!ok) {
        ::unlinkat(dir, temp.c_str(), 0);
        return false;
    }
    if (!flush_dir(dir, shown) || fd.reset() != 0) {
        why = "cannot flush " + shown + ": " + log_errno_text(errno);
        return false;
    }
    return true;
}

int remove_stale_temps(const std::string& dir, const std::function<bool(const std::string&)>& ours, bool any,
                       const std::function<void(const std::string&)>& left_text)
{
    unique_fd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.ok())
        return 0;
    return remove_stale_temps_at(at.get(), dir, ours, any, left_text);
}

int remove_stale_temps_at(int at, const std::string& dir, const std::function<bool(const std::string&)>& ours,
                          bool any, const std::function<void(const std::string&)>& left_text)
{
    std::vector<std::string> found;
    {
        unique_dir stream = open_dir_stream(unique_fd(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
        if (!stream)
            return 0;
        while (const dirent* entry = ::readdir(stream.get()))
            if (temp_of(entry->d_name, ours))
                found.emplace_back(entry->d_name);
    }
    int removed = 0;
    for (const std::string& name : found) {
        // Only a file of the running user is opened: in a folder others can write, someone else's
        // entry at such a name is never touched.
        struct stat st;
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        unique_fd fd(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        // Its writer ended without renaming it when nobody holds it; one that is being written is held.
        if (!any && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // A record's text, small; anything larger is no file of ours to read back.
        if (left_text && st.st_size <= (1 << 20)) {
            std::string text(static_cast<std::size_t>(st.st_size), '\0');
            if (fd_read_full(fd.get(), &text[0], text.size()) == static_cast<ssize_t>(text.size()))
                left_text(text);
        }
        flush_observed(flush_step::unlink, dir + "/" + name);
        if (::unlinkat(at, name.c_str(), 0) == 0) {
            print_log("remove_stale_temps: %s/%s was left by a run that ended before it was renamed, removed",
                      dir.c_str(), name.c_str());
            ++removed;
        }
    }
    // A name whose removal is not on disk could lead, after a power cut, to a file made later.
    if (removed > 0 && !flush_dir(at, dir))
        LOG_CALL_FAILED(LogLevel::warning, errno, "remove_stale_temps: can't flush the folder %s: %s", dir.c_str());
    return removed;
}
