// contents_files: scriptlet files and removal by list file (see contents_files.h).
#include "contents_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "archive_extract.h"
#include "env.h"
#include "fsinfo.h"
#include "held_folder.h"
#include "kest.h"
#include "kest_mode.h"
#include "session.h"
#include "log.h"
#include "pathutil.h"
#include "strutil.h"
#include "termination.h"
#include "trust.h"
#include "trusted_path.h"

namespace {

const char kScripts[] = ".scripts";
// The most of a package's summary file that is read.
constexpr size_t kSummaryLimit = 64 * 1024;

// One component: no "/" or NUL byte, not "", "." or "..".
bool plain_name(const std::string& name, std::string& why)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        why = "\"" + name + "\" is not a file name";
        return false;
    }
    return true;
}

// 1 when `name` in `dir` is a regular file (not followed), 0 when it is missing or something else,
// -1 when it cannot be examined.
int regular_at(int dir, const std::string& name, struct stat& st, std::string& why)
{
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 0;
        why = name + ": " + log_errno_text(errno);
        return -1;
    }
    return S_ISREG(st.st_mode) ? 1 : 0;
}

// Makes room for a new file at `name`: what stands there goes (a directory only when empty).
bool make_room(int dir, const std::string& name, std::string& why)
{
    if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    if (errno == EISDIR && unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0)
        return true;
    why = "cannot remove " + name + ": " + log_errno_text(errno);
    return false;
}

// A scriptlet a removal runs must still be what the install wrote: a regular file of the engine's
// user (or root) with no other name, that neither others nor a group other than ours can change.
bool own_scriptlet(const struct stat& st, int fd, const std::string& name, std::string& why)
{
    if (!S_ISREG(st.st_mode))
        why = name + " is not a regular file";
    else if (!trusted_path_own(st))
        why = name + " belongs to user " + std::to_string(st.st_uid);
    else if (st.st_nlink != 1)
        why = name + " has other names (hard links)";
    else if (trusted_path_writable_by_others(st, fd))
        why = name + " can be changed by others";
    else
        return true;
    why += ", not run";
    return false;
}

// Copies the open scriptlet `in` (named `name`, checked by the caller on this descriptor) to a new
// file `copy` in the folder `to`, with `mode`.
bool copy_open_file(int in, const std::string& name, int to, const std::string& copy, mode_t mode, std::string& why)
{
    if (!make_room(to, copy, why))
        return false;
    unique_fd out = create_new_file(to, copy, 0600, existing_entry::fail);
    if (!out.ok()) {
        why = "cannot create " + copy + ": " + log_errno_text(errno);
        return false;
    }
    char block[65536];
    for (;;) {
        const ssize_t n = read(in, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && fd_write_all(out.get(), block, size_t(n)) != size_t(n))) {
            why = "cannot copy " + name + ": " + log_errno_text(errno);
            return false;
        }
        if (n == 0)
            break;
    }
    if (fchmod(out.get(), mode) != 0 || out.reset() != 0) {
        why = "cannot finish " + name + ": " + log_errno_text(errno);
        return false;
    }
    return true;
}

// The hex digest (lower case) of what the open file holds, by the algorithm's name ("sha256");
// "" when the algorithm is unknown or the file cannot be read.
std::string file_digest(int fd, const std::string& algorithm)
{
    const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return std::string();
    char block[65536];
    for (ssize_t n; (n = read(fd, block, sizeof block)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || EVP_DigestUpdate(ctx.get(), block, size_t(n)) != 1)
            return std::string();
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), sum, &length) != 1)
        return std::string();
    std::string hex(size_t(length) * 2, '0');
    for (unsigned int i = 0; i < length; ++i)
        char_to_hex(sum[i], &hex[2 * i]);
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    return hex;
}

// The line for a log line: a NUL byte shown as "\0".
std::string printable(const std::string& line)
{
    std::string out;
    for (char c : line)
        out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
}

} // namespace

int PackageFiles::open(const std::string& dir, bool create, std::string& why)
{
    return m_dir.open(dir, create, why);
}

int PackageFiles::open_for_removal(ContentsDatabase& db, const ContentsItem& item, const char* caller,
                                   std::string& why)
{
    const int opened = m_dir.open(contents_removal_location(db, item), false, why);
    if (opened == TRUSTED_PATH_REFUSED)
        error("%s: %s: nothing is removed", caller, why.c_str());
    return opened;
}

int PackageFiles::open_removal_folder(ContentsDatabase& db, const ContentsItem& item, const char* caller,
                                      std::string& why)
{
    const int opened = open_for_removal(db, item, caller, why);
    struct stat st;
    if (opened == -1 && lstat(contents_removal_location(db, item).c_str(), &st) != 0 &&
        (errno == ENOENT || errno == ENOTDIR))
        return 1;
    return opened;
}

std::string PackageFiles::real_path() const
{
    return m_dir.real_path();
}

int PackageFiles::scripts(bool create, unique_fd& holder, std::string& why)
{
    if (create && mkdirat(m_dir.fd(), kScripts, 0755) != 0 && errno != EEXIST) {
        why = std::string("cannot create ") + kScripts + ": " + log_errno_text(errno);
        return -1;
    }
    return m_dir.dir_at({kScripts}, 1, create, holder, why);
}

int PackageFiles::make_scripts_folder(std::string& why)
{
    unique_fd holder;
    return scripts(true, holder, why) < 0 ? -1 : 0;
}

int PackageFiles::write_script(const std::string& name, const std::string& text, int mode, std::string& why)
{
    if (!plain_name(name, why))
        return -1;
    unique_fd holder;
    const int dir = scripts(true, holder, why);
    if (dir < 0 || !make_room(dir, name, why))
        return -1;
    unique_fd fd = create_new_file(dir, name, 0666, existing_entry::fail);
    if (!fd.ok()) {
        why = "cannot create " + name + ": " + log_errno_text(errno);
        return -1;
    }
    if (!fd_write_all(fd.get(), text)) {
        why = "cannot write " + name + ": " + log_errno_text(errno);
        return -1;
    }
    if (mode >= 0 && fchmod(fd.get(), mode_t(mode)) != 0) {
        why = "cannot set the mode of " + name + ": " + log_errno_text(errno);
        return -2;
    }
    // On disk before the record names the package (flush_scripts gives the names).
    if (!flush_file(fd.get(), name) || fd.reset() != 0) {
        why = "cannot write " + name + ": " + log_errno_text(errno);
        return -1;
    }
    return 0;
}

int PackageFiles::rename_script(const std::string& from, const std::string& to, std::string& why)
{
    if (!plain_name(to, why))
        return -1;
    unique_fd holder;
    struct stat st;
    const int dir = script_source(from, holder, st, why);
    if (dir < 0)
        return dir == -2 ? 1 : -1;
    if (rename_observed(dir, from, dir, to) != 0) {
        why = "cannot move " + from + " to " + to + ": " + log_errno_text(errno);
        return -1;
    }
    return 0;
}

int PackageFiles::script_source(const std::string& name, unique_fd& holder, struct stat& st, std::string& why)
{
    if (!plain_name(name, why))
        return -1;
    const int dir = scripts(false, holder, why);
    // Only a folder that is not there holds no scriptlet: one that cannot be opened may hold one.
    if (dir < 0)
        return m_dir.error() == ENOENT ? -2 : -1;
    const int regular = regular_at(dir, name, st, why);
    return regular > 0 ? dir : regular < 0 ? -1 : -2;
}

int PackageFiles::script_dir(const std::string& name, unique_fd& holder, std::string& why)
{
    if (!plain_name(name, why))
        return -1;
    const int dir = scripts(false, holder, why);
    return dir >= 0 ? dir : m_dir.error() == ENOENT ? -2 : -1;
}

int PackageFiles::set_script_mode(const std::string& name, mode_t mode, std::string& why)
{
    unique_fd holder;
    const int dir = script_dir(name, holder, why);
    if (dir < 0)
        return dir == -1 ? -1 : 1;
    unique_fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 1;
    if (fchmod(fd.get(), mode) != 0) {
        why = "cannot set the mode of " + name + ": " + log_errno_text(errno);
        return -1;
    }
    return 0;
}

int PackageFiles::remove_script(const std::string& name, std::string& why)
{
    unique_fd holder;
    const int dir = script_dir(name, holder, why);
    if (dir < 0)
        return dir == -1 ? -1 : 1;
    if (unlinkat(dir, name.c_str(), 0) == 0) {
        m_dir.removed_in({kScripts});
        return 0;
    }
    if (errno == ENOENT)
        return 1;
    why = "cannot remove " + name + ": " + log_errno_text(errno);
    return -1;
}

int PackageFiles::copy_script_out(const std::string& name, int folder, std::string& why)
{
    unique_fd holder;
    struct stat st;
    const int dir = script_source(name, holder, st, why);
    if (dir < 0)
        return dir == -2 ? 1 : -1;
    // Checked on the descriptor it is copied from (an ACL is read through it): one that is not the
    // engine's is passed over, a copy that fails fails the step.
    const unique_fd file(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.ok() || fstat(file.get(), &st) != 0) {
        why = "cannot open " + name + ": " + log_errno_text(errno);
        return -1;
    }
    if (!own_scriptlet(st, file.get(), name, why))
        return 2;
    return copy_open_file(file.get(), name, folder, name, st.st_mode & 0777, why) ? 0 : -1;
}

int contents_removal_not_begun(PackageStep& step, bool finishing)
{
    if (finishing)
        step.leave();
    return -1;
}

bool contents_drop_record(ContentsDatabase& db, std::vector<ContentsItem*>& list, ContentsItem& item,
                          const std::string& list_name, PackageStep& step, const char* caller)
{
    const std::string file = item.m_file;
    const std::string list_file = list_name.empty() ? std::string() : db.publishDir() + "/" + list_name;
    // The record first: a record never names a list file that is gone.
    if (db.removeItem(&list, &item) == 0 && (list_file.empty() || remove_file_flushed(list_file) == 0))
        return true;
    error("%s: the records of %s cannot be removed: the next run finishes its removal", caller, file.c_str());
    step.leave();
    return false;
}

bool contents_remove_scriptlet_files(PackageFiles& files, const std::string& file, size_t count, PackageStep& step,
                                     const char* caller)
{
    if (!files.is_open())
        return true;
    bool whole = true;
    std::string why;
    for (size_t i = 0; i < count; ++i)
        if (files.remove_script(std::string(contents_scriptlet_names[i]) + "." + file, why) < 0) {
            error("%s: %s", caller, why.c_str());
            whole = false;
        }
    // The folder goes when it is empty; one that cannot go (but for what it holds) is left for the
    // next run, as a scriptlet file would be.
    if (whole && !files.remove_scripts_folder(why))
        error("%s: %s", caller, why.c_str());
    else if (whole)
        return true;
    error("%s: the scriptlet files of %s cannot all be removed: the next run finishes its removal", caller,
          file.c_str());
    step.leave();
    return false;
}

bool contents_stage_removal_scriptlets(PackageFiles& files, ScriptletStash& stash, const std::string& file,
                                       bool preun_done, bool postun_done, const char* caller)
{
    std::string why;
    for (const char* script : {"PREUN", "POSTUN"}) {
        if ((script[1] == 'R' && preun_done) || (script[1] == 'O' && postun_done))
            continue;
        const std::string name = std::string(script) + "." + file;
        const int copied = stash.ok() ? (stash.claim(name), files.copy_script_out(name, stash.fd(), why))
                           : files.has_script(name) ? -1
                                                    : 1;
        if (copied == 2)
            error("%s: %s", caller, why.c_str());
        if (copied >= 0)
            continue;
        error("%s: %s of %s cannot be staged, so nothing of the package is removed%s%s", caller, script, file.c_str(),
              stash.ok() ? ": " : "", stash.ok() ? why.c_str() : "");
        return false;
    }
    return true;
}

void PackageFiles::undo_journal(const std::vector<std::string>& lines, std::vector<std::string>& problems)
{
    m_dir.undo_journal(lines, problems);
}

bool PackageFiles::has_script(const std::string& name)
{
    unique_fd holder;
    struct stat st;
    std::string why;
    return script_source(name, holder, st, why) != -2;
}

int PackageFiles::set_script_aside(const std::string& name, int journal, std::string& temp, std::string& why)
{
    unique_fd holder;
    const int dir = script_dir(name, holder, why);
    if (dir < 0)
        return dir == -1 ? -1 : 1;
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 1;
        why = name + ": " + log_errno_text(errno);
        return -1;
    }
    return m_dir.keep_aside(dir, {kScripts, name}, journal, temp, why);
}

int PackageFiles::put_script_back(const std::string& temp, const std::string& name, std::string& why)
{
    unique_fd holder;
    const int dir = script_dir(name, holder, why);
    if (dir < 0 || !plain_name(temp, why))
        return -1;
    if (renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        why = "cannot put " + name + " back from " + temp + ": " + log_errno_text(errno);
        return -1;
    }
    return 0;
}

void PackageFiles::settle_journal(const std::vector<std::string>& lines, std::vector<std::string>& problems)
{
    m_dir.settle_journal(lines, problems);
}

int PackageFiles::flush_scripts(std::string& why)
{
    unique_fd holder;
    const int dir = scripts(false, holder, why);
    if (dir < 0)
        return m_dir.error() == ENOENT ? 0 : -1;
    const std::string shown = m_dir.real_path();
    // The files' names, then the folder's own name in the install dir.
    if (!flush_dir(dir, shown + "/" + kScripts) || !flush_dir(m_dir.fd(), shown)) {
        why = shown + ": cannot flush: " + log_errno_text(errno);
        return -1;
    }
    return 0;
}

bool PackageFiles::remove_scripts_folder(std::string& why)
{
    struct stat st;
    if (fstatat(m_dir.fd(), kScripts, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return true;
    if (m_dir.clear(m_dir.fd(), 0, kScripts, why) == 0) {
        m_dir.removed_in({});
        return true;
    }
    // Another package's scriptlet files keep it: no failure.
    return m_dir.error() == ENOTEMPTY || m_dir.error() == EEXIST;
}

int PackageFiles::flush_file_system(std::string& why)
{
    if (m_dir.is_open() && flush_fs(m_dir.fd(), m_dir.real_path()))
        return 0;
    why = m_dir.real_path() + ": its file system cannot be flushed: " + log_errno_text(m_dir.is_open() ? errno : EBADF);
    return -1;
}

int PackageFiles::flush_removed(std::string& why)
{
    return m_dir.flush_removed(why);
}

std::string PackageFiles::digest_of(const std::string& rel, const std::string& algorithm)
{
    std::string digest;
    return config_state(rel, algorithm, digest) == ConfigState::read ? digest : std::string();
}

PackageFiles::ConfigState PackageFiles::config_state(const std::string& rel, const std::string& algorithm,
                                                     std::string& digest)
{
    digest.clear();
    std::vector<std::string> parts;
    if (!TargetDir::split(rel, parts) || parts.empty())
        return ConfigState::absent;
    unique_fd holder;
    std::string why;
    const int dir = m_dir.dir_at(parts, parts.size() - 1, false, holder, why);
    if (dir < 0)
        return m_dir.error() == ENOENT || m_dir.error() == ENOTDIR ? ConfigState::absent : ConfigState::unreadable;
    struct stat st;
    if (fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || errno == ENOTDIR ? ConfigState::absent : ConfigState::unreadable;
    if (!S_ISREG(st.st_mode))
        return ConfigState::absent;
    // A file whose data cannot be read (its mode, a full or failing disk, no descriptor left) may
    // hold the user's edit: it counts as changed, never as the package's.
    unique_fd fd(openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return ConfigState::unreadable;
    digest = file_digest(fd.get(), algorithm);
    return digest.empty() ? ConfigState::unreadable : ConfigState::read;
}

int PackageFiles::open_entry(const std::string& rel, struct stat& st, unique_fd& fd, std::string& link,
                             std::string& why)
{
    fd.reset();
    link.clear();
    std::vector<std::string> parts;
    if (!TargetDir::split(rel, parts)) {
        why = rel + ": not a path below the install folder";
        return -1;
    }
    if (parts.empty()) {
        if (fstat(m_dir.fd(), &st) == 0)
            return 0;
        why = m_dir.real_path() + ": " + log_errno_text(errno);
        return -1;
    }
    unique_fd holder;
    const int dir = m_dir.dir_at(parts, parts.size() - 1, false, holder, why);
    if (dir < 0)
        return m_dir.error() == ENOENT || m_dir.error() == ENOTDIR ? 1 : -1;
    const char* leaf = parts.back().c_str();
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 1;
        why = rel + ": " + log_errno_text(errno);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        std::string text(PATH_MAX, '\0');
        const ssize_t length = readlinkat(dir, leaf, &text[0], text.size());
        if (length < 0 || static_cast<size_t>(length) >= text.size()) {
            why = rel + ": cannot read the link: " + log_errno_text(length < 0 ? errno : ENAMETOOLONG);
            return -1;
        }
        link = text.substr(0, static_cast<size_t>(length));
    } else if (S_ISREG(st.st_mode)) {
        // What is read is the file whose status was taken.
        struct stat opened;
        fd = unique_fd(openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.ok() || fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
            why = rel + ": cannot open it: " + log_errno_text(fd.ok() ? ESTALE : errno);
            fd.reset();
            return -1;
        }
    }
    return 0;
}

int PackageFiles::keep_changed_files(const std::vector<std::string>& changed, std::vector<std::string>& list,
                                     const char* caller, std::vector<std::string>* stuck)
{
    int kept = 0;
    for (const std::string& line : changed) {
        std::string algorithm;
        std::string digest;
        std::string path;
        if (!contents_config_line(line, algorithm, digest, path))
            continue;
        const std::string rel = contents_list_line(path);
        const auto listed = [&rel](const std::string& entry) { return contents_list_line(entry) == rel; };
        // One the removal leaves anyway (another package lists it too) is not its to keep.
        if (std::none_of(list.begin(), list.end(), listed))
            continue;
        std::string now;
        const ConfigState state = config_state(rel, algorithm, now);
        if (state == ConfigState::absent || (state == ConfigState::read && now == digest))
            continue;
        std::vector<std::string> parts;
        TargetDir::split(rel, parts);
        const std::string shown = m_dir.real_path() + "/" + join(parts, "/");
        const std::string& leaf = parts.back();
        auto stays = [&] { list.erase(std::remove_if(list.begin(), list.end(), listed), list.end()); };
        if (ConfigFilesStay::active()) {
            print_log("%s: %s was changed since the install: it stays for the install that follows", caller,
                      shown.c_str());
            stays();
            ++kept;
            continue;
        }
        unique_fd holder;
        std::string why;
        const int dir = m_dir.dir_at(parts, parts.size() - 1, false, holder, why);
        if (dir < 0 || renameat(dir, leaf.c_str(), dir, (leaf + ".rpmsave").c_str()) != 0) {
            LOG_CALL_FAILED(LogLevel::error, errno, "%s: %s was changed since the install and cannot be saved as "
                            "%s.rpmsave, it stays: %s", caller, shown.c_str(), shown.c_str());
            if (stuck)
                for (const std::string& entry : list)
                    if (listed(entry))
                        stuck->push_back(entry);
            stays();
            continue;
        }
        warn("%s: %s was %s since the install: saved as %s.rpmsave", caller, shown.c_str(),
             state == ConfigState::read ? "changed" : "not readable, so taken as changed", shown.c_str());
        ++kept;
    }
    return kept;
}

namespace {

int g_config_files_stay = 0;
int g_new_version_follows = 0;

} // namespace

ConfigFilesStay::ConfigFilesStay(bool put_back) : m_put_back(put_back)
{
    ++g_config_files_stay;
    if (!m_put_back)
        ++g_new_version_follows;
}

ConfigFilesStay::~ConfigFilesStay()
{
    --g_config_files_stay;
    if (!m_put_back)
        --g_new_version_follows;
}

bool ConfigFilesStay::active()
{
    return g_config_files_stay > 0;
}

bool ConfigFilesStay::new_version_follows()
{
    return g_new_version_follows > 0;
}

int PackageFiles::remove_listed(const std::vector<std::string>& lines, const char* caller,
                                std::vector<std::string>* left)
{
    int refused = 0;
    bool failed = false;
    std::vector<std::string> parts;
    std::vector<std::string> stuck_folders;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string line = contents_list_line(*it);
        if (line.empty())
            continue;
        if (!TargetDir::split(line, parts)) {
            error("%s: list line %s refused: %s is not allowed", caller, printable(line).c_str(),
                  line.find('\0') == std::string::npos ? "a \"..\" component" : "a NUL byte");
            ++refused;
            continue;
        }
        if (parts.empty())
            continue;
        std::string why;
        if (m_dir.remove(line, why) < 0) {
            const bool held = m_dir.error() == ENOTEMPTY || m_dir.error() == EEXIST;
            failed = failed || !held;
            if (held)
                print_log("%s: %s not removed: %s", caller, line.c_str(), why.c_str());
            else
                error("%s: %s not removed: %s", caller, line.c_str(), why.c_str());
        }
        // An emptied folder that cannot be removed stays with what is left, for a later removal.
        const std::string stuck = m_dir.prune(line);
        if (!stuck.empty()) {
            error("%s: the emptied folder %s not removed: %s", caller, stuck.c_str(), log_errno_text(m_dir.error()));
            stuck_folders.push_back("/" + stuck + "/");
            failed = true;
        }
    }
    if (failed && left) {
        // The install directory's own line stays with what is left: it goes with the last of it.
        for (const std::string& line : lines)
            if (contents_lists_install_dir({line}) ||
                (!contents_list_line(line).empty() && m_dir.present(contents_list_line(line))))
                left->push_back(line);
        for (const std::string& folder : stuck_folders)
            if (std::none_of(left->begin(), left->end(),
                             [&folder](const std::string& line) { return contents_list_line(line) == contents_list_line(folder); }))
                left->push_back(folder);
    }
    return refused;
}

const char* const contents_scriptlet_names[7] = {"PREIN", "POSTIN", "PREUN", "POSTUN", "SUMMARY", "PRETRANS", "POSTTRANS"};

std::string contents_config_list_name(const std::string& file)
{
    return "." + file + ".config";
}

std::string contents_file_digest(int fd, const std::string& algorithm)
{
    return file_digest(fd, algorithm);
}

bool contents_config_line(const std::string& line, std::string& algorithm, std::string& digest, std::string& path)
{
    const size_t colon = line.find(':');
    const size_t blank = line.find(' ');
    if (colon == std::string::npos || blank == std::string::npos || colon > blank)
        return false;
    algorithm = line.substr(0, colon);
    digest = line.substr(colon + 1, blank - colon - 1);
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    path = line.substr(blank + 1);
    return true;
}

std::string contents_list_line(const std::string& line)
{
    const std::size_t last = line.find_last_not_of("\n\r\\/");
    return last == std::string::npos ? std::string() : line.substr(0, last + 1);
}

namespace {

// The line names the install directory itself: nothing but slashes (and the cut characters).
bool names_install_dir(const std::string& line)
{
    return line.find('/') != std::string::npos && contents_list_line(line).empty();
}

} // namespace

bool contents_list_file_names_install_dir(const std::string& list_file, bool& readable)
{
    readable = true;
    return contents_lists_install_dir(contents_read_list_file(list_file, readable));
}

bool contents_lists_install_dir(const std::vector<std::string>& lines)
{
    return std::any_of(lines.begin(), lines.end(), names_install_dir);
}

void contents_list_install_dir(std::string& list, bool made)
{
    std::string kept;
    for (const std::string& line : splitString(list, "\n", false))
        if (!line.empty() && !names_install_dir(line))
            kept += line + "\n";
    list = made ? "/\n" + kept : kept;
}

int contents_record_package(ContentsDatabase& db, std::vector<ContentsItem*>& list, const std::string& name,
                            const std::string& file, const std::string& location, const std::string& list_name)
{
    auto* item = new ContentsItem();
    item->m_name = name;
    item->m_file = file;
    item->m_summary = file;
    item->m_location = db.relativePath(location);
    if (item->m_location.empty())
        item->m_location = location;
    item->m_listFile = list_name;
    const int recorded = db.addItem(&list, item);
    if (std::find(list.begin(), list.end(), item) == list.end())
        delete item;
    return recorded;
}

void contents_add_left(std::vector<std::string>& left, const std::vector<std::string>& stuck,
                       const std::vector<std::string>& listed)
{
    if (stuck.empty())
        return;
    if (left.empty())
        for (const std::string& line : listed)
            if (contents_lists_install_dir({line}))
                left.push_back(line);
    left.insert(left.end(), stuck.begin(), stuck.end());
}

namespace {

// A list line's path (from the install folder on) below the install folder, as the screen names it.
std::string contents_full_path(std::string location, const std::string& line)
{
    while (location.size() > 1 && location.back() == '/')
        location.pop_back();
    const size_t start = line.find_first_not_of('/');
    return (location == "/" ? "" : location) + "/" + (start == std::string::npos ? std::string() : line.substr(start));
}

} // namespace

std::string contents_unpack_failure_text(const std::string& package, const ArchiveUnpack& unpack)
{
    const std::string why = unpack.failure().empty() ? std::string("see the log") : unpack.failure();
    return "the package file " + package + (unpack.damaged() ? " is damaged: " : " cannot be unpacked: ") + why;
}

std::string contents_left_text(const std::vector<std::string>& left, const std::string& location)
{
    // The files first: a folder (a line that ends in "/") stays because it holds something.
    std::vector<std::string> paths;
    std::vector<std::string> folders;
    for (const std::string& line : left)
        if (!contents_list_line(line).empty())
            (line.back() == '/' ? folders : paths).push_back(contents_list_line(line));
    const char* kind = paths.empty() ? "folder" : "file";
    if (paths.empty())
        paths = folders;
    if (paths.empty())
        return "some of its files cannot be removed";
    std::string text = std::to_string(paths.size()) + " " + kind + (paths.size() == 1 ? "" : "s") +
                       " of it cannot be removed: " + contents_full_path(location, paths.front());
    if (paths.size() > 1)
        text += " and " + std::to_string(paths.size() - 1) + " more";
    return text;
}

bool contents_keep_what_is_left(const std::vector<std::string>& left, const std::string& db_dir,
                                const std::string& list_name, const char* caller)
{
    if (left.empty())
        return false;
    error("%s: %zu paths of the package could not be removed; it stays recorded", caller, left.size());
    if (!file_replace(db_dir + "/" + list_name, join(left, "\n") + "\n", 0644))
        error("%s: cannot write the list file %s/%s", caller, db_dir.c_str(), list_name.c_str());
    return true;
}

bool contents_plain_list_name(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

std::string contents_name_refusal(const std::string& file, const std::string& name)
{
    std::vector<std::string> held;
    if (name.find(':') != std::string::npos)
        held.push_back("\":\"");
    if (name.find('/') != std::string::npos)
        held.push_back("\"/\"");
    if (strshowcontrols(name) != name)
        held.push_back("a control character");
    return held.empty() ? std::string()
                        : "the package file " + file + " is refused: its name \"" + strshowcontrols(name) +
                              "\" holds " + join(held, " and ");
}

std::string contents_code_refusal(const std::string& file, const std::string& name, const std::string& code)
{
    if (code.empty() || name.empty() || name == code)
        return std::string();
    return "the package file " + file + " is refused: its name \"" + strshowcontrols(name) +
           "\" is not the product code \"" + strshowcontrols(code) + "\" the media gives for it";
}

std::string contents_rpm_name_refusal(const std::string& file, const std::string& name, const std::string& code)
{
    const std::string refused = contents_name_refusal(file, name);
    return refused.empty() ? contents_code_refusal(file, name, code) : refused;
}

std::string contents_record_location(const std::string& db_dir, const std::string& location)
{
    // Links stay as they are: the removal decides which of them it follows (open_for_removal), and
    // a record written again from the item keeps the place the install recorded.
    return path(path_is_relative(location) ? resolved_path(db_dir) + "/" + location : location);
}

std::string contents_removal_location(ContentsDatabase& db, const ContentsItem& item)
{
    const std::vector<std::string> record = db.getItem(item.m_name, item.m_file);
    std::string location = record.empty() ? item.m_location : contents_record_piece(record, 3);
    if (path_is_relative(location))
        location = resolved_path(db.publishDir()) + "/" + location;
    return path(location);
}

std::string contents_read_summary(const std::string& location, const std::vector<std::string>& keys, bool quiet)
{
    // A root run reads nothing in a folder another user can steer (theirs at the recorded name, made
    // again after root's vanished): the name would be theirs to choose, and the coexistence rules
    // pick root's packages by it.
    if (geteuid() == 0) {
        const std::string who = trust_other_writers(location);
        if (!who.empty()) {
            if (!quiet)
                warn("contents_read_summary: %s is not read: %s", location.c_str(), who.c_str());
            return std::string();
        }
    }
    // Through the install folder as the link rule reaches it, never by a name a link on the way (or
    // at the file) could lead to another file of root's.
    PackageFiles files;
    std::string why;
    if (files.open(location, false, why) != 0) {
        if (!quiet)
            warn("contents_read_summary: %s", why.c_str());
        return std::string();
    }
    for (const std::string& key : keys) {
        const std::string name = std::string(kScripts) + "/SUMMARY." + key;
        struct stat st {};
        unique_fd fd;
        std::string link;
        const int found = files.open_entry(name, st, fd, link, why);
        if (found != 0 || !fd.ok()) {
            if (!quiet)
                warn("contents_read_summary: %s/%s: %s", location.c_str(), name.c_str(),
                     found < 0 ? why.c_str() : !link.empty() ? "a symbolic link" : "not there");
            continue;
        }
        std::string text;
        char block[4096];
        for (ssize_t got; text.size() < kSummaryLimit && (got = fd_read_full(fd.get(), block, sizeof block)) > 0;)
            text.append(block, static_cast<size_t>(got));
        // The text ends at its first NUL byte, as a C string does.
        text = text.substr(0, std::min(text.find('\0'), kSummaryLimit));
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    return std::string();
}

ScriptletStash::ScriptletStash(session_t* session, const char* caller)
{
    const std::string folder = env_get_string(session, "TEMP_FOLDER");
    if (!folder.empty() && tempfolder_check(session) == 0) {
        // The folder the check holds, whatever its path leads to by now.
        m_path = absolute_path(folder);
        if (const held_folder_t* held = held_folder_find(m_path))
            m_fd = unique_fd(::openat(held->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (m_fd.ok())
        return;
    std::string why;
    std::string name = tempfolder_system_dir(caller, why);
    if (name.empty()) {
        error("%s: no folder for the removal scriptlets: %s", caller, why.c_str());
        m_path.clear();
        return;
    }
    // Made, and removed at the end, through the descriptor of the folder that holds it.
    // An end by a signal takes it along, once the scriptlets in it are gone (put registers them).
    m_path = termination_add_made([this, &name] { return held_folder_make_private(name, "kest_scripts.", true, &m_fd); });
    if (m_path.empty()) {
        LOG_CALL_FAILED(LogLevel::error, errno, "%s: no folder for the removal scriptlets: %s", caller);
        return;
    }
    m_private = true;
    print_log("%s: removal scriptlets wait in %s", caller, m_path.c_str());
}

ScriptletStash::~ScriptletStash()
{
    m_fd.reset();
    if (!m_private)
        return;
    held_folder_remove_private("ScriptletStash", m_path);
    for (const std::string& file : m_registered)
        termination_forget_file(file);
    termination_forget_file(m_path);
}

int ScriptletStash::put(const std::string& name, const std::string& text, std::string& why)
{
    if (!m_fd.ok()) {
        why = "no folder for the scriptlets";
        return -1;
    }
    if (!plain_name(name, why) || !make_room(m_fd.get(), name, why))
        return -1;
    claim(name);
    unique_fd out = create_new_file(m_fd.get(), name, 0700, existing_entry::fail);
    if (!out.ok() || !fd_write_all(out.get(), text) || fchmod(out.get(), 0700) != 0 || out.reset() != 0) {
        why = "cannot write " + m_path + "/" + name + ": " + log_errno_text(errno);
        unlinkat(m_fd.get(), name.c_str(), 0);
        return -1;
    }
    return 0;
}

void ScriptletStash::claim(const std::string& name)
{
    // Nobody else writes in the run's private folder: the name is registered before it is made.
    if (m_private && std::find(m_registered.begin(), m_registered.end(), m_path + "/" + name) == m_registered.end()) {
        m_registered.push_back(m_path + "/" + name);
        termination_add_file(m_registered.back());
    }
}

void ScriptletStash::remove(const std::string& name)
{
    std::string why;
    if (m_fd.ok() && plain_name(name, why))
        unlinkat(m_fd.get(), name.c_str(), 0);
}

InstallUndo::InstallUndo(std::string install_dir, const char* caller)
    : m_install_dir(std::move(install_dir)), m_caller(caller)
{
}

InstallUndo::~InstallUndo()
{
    if (m_kept)
        return;
    print_log("%s: taking back what the failed install made", m_caller);
    bool whole = take_back_scripts();
    for (auto it = m_written.rbegin(); it != m_written.rend(); ++it) {
        if (it->before.empty()) {
            whole = remove_file_flushed(it->path) == 0 && whole;
        } else if (!file_replace(it->path, join(it->before, "\n") + "\n")) {
            error("%s: cannot put the file %s back", m_caller, it->path.c_str());
            whole = false;
        }
    }
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it)
        remove_made_dirs(*it);
    if (!whole && m_not_undone)
        m_not_undone();
}

bool InstallUndo::take_back_scripts()
{
    if (m_kept || m_scripts_taken_back)
        return m_scripts_whole;
    m_scripts_taken_back = true;
    std::string why;
    bool whole = true;
    if (!m_scripts.empty() || !m_aside.empty() || m_scripts_made) {
        if (PackageFiles* files = install_files()) {
            for (const std::string& name : m_scripts)
                if (files->remove_script(name, why) < 0) {
                    error("%s: %s", m_caller, why.c_str());
                    whole = false;
                }
            for (const auto& [name, temp] : m_aside)
                if (files->put_script_back(temp, name, why) != 0) {
                    error("%s: %s", m_caller, why.c_str());
                    whole = false;
                }
            if (m_scripts_made && !files->remove_scripts_folder(why)) {
                error("%s: %s", m_caller, why.c_str());
                whole = false;
            }
        } else {
            error("%s: the scriptlet files in %s cannot be taken back: the folder cannot be opened", m_caller,
                  m_install_dir.c_str());
            whole = false;
        }
    }
    m_scripts_whole = whole;
    return whole;
}

int InstallUndo::make_dir(const std::string& dir)
{
    m_made.emplace_back();
    return folder_create(dir, 0755, m_made.back());
}

std::string InstallUndo::reach_install_dir()
{
    m_made.emplace_back();
    std::string real;
    std::string why;
    if (trusted_path_open(m_install_dir, real, why, nullptr, &m_made.back()) == TRUSTED_PATH_OK) {
        m_install_dir_made = !m_made.back().empty();
        return real;
    }
    error("%s: %s: nothing is installed", m_caller, why.c_str());
    return std::string();
}

bool InstallUndo::install_dir_is_new(session_t* session) const
{
    if (m_install_dir_made)
        return true;
    if (!session)
        return false;
    // The install loop made the component's folder for this package.
    const std::string made = path(env_get_string_internal(&session->env, KEST_COMPONENT_DIR_MADE));
    if (!made.empty() && made == path(m_install_dir))
        return true;
    // The suite's folder was missing when the run checked it: every folder at or below it is the run's.
    const std::string existing = path(env_get_string(session, std::string("KEST_INSTALL_EXISTING_DIR")));
    const std::string suite = path(env_get_string_internal(&session->env, KEST_INSTALL_EXISTING_FOR));
    const std::string dir = path(m_install_dir);
    auto below = [](const std::string& inner, const std::string& outer) {
        return outer == "/" ? inner != "/"
                            : inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                                  inner[outer.size()] == '/';
    };
    return !existing.empty() && !suite.empty() && suite[0] == '/' && below(suite, existing) &&
           (dir == suite || below(dir, suite));
}

void InstallUndo::note_scripts_folder()
{
    struct stat st;
    m_scripts_made = lstat((m_install_dir + "/" + kScripts).c_str(), &st) != 0 && errno == ENOENT;
}

PackageFiles* InstallUndo::install_files()
{
    std::string why;
    if (!m_files.is_open() && m_files.open(m_install_dir, false, why) != 0)
        return nullptr;
    return &m_files;
}

bool InstallUndo::note_script(const std::string& name, PackageStep& step, std::string& why)
{
    std::string temp;
    PackageFiles* files = install_files();
    const int aside = files ? files->set_script_aside(name, step.fd(), temp, why) : 1;
    if (aside < 0)
        return false;
    if (aside == 0)
        m_aside.emplace_back(name, temp);
    else
        m_scripts.push_back(name);
    // The line is on disk before the file takes the name: a take-back after a power cut finds it
    // and removes the file.
    step.note(std::string("w ") + kScripts + "/" + name);
    if (step.fd() >= 0 && !flush_file(step.fd(), "journal")) {
        why = std::string("cannot flush the journal: ") + log_errno_text(errno);
        return false;
    }
    return true;
}

bool InstallUndo::settle()
{
    PackageFiles* files = m_aside.empty() ? nullptr : install_files();
    if (!files)
        return true;
    std::string why;
    for (const auto& entry : m_aside)
        files->remove_script(entry.second, why);
    m_aside.clear();
    if (files->flush_removed(why) == 0)
        return true;
    error("%s: %s", m_caller, why.c_str());
    return false;
}

bool InstallUndo::write_list(const std::string& path, const std::string& text)
{
    // Noted before it is written: a write that fails once the new file took the name (its folder
    // not flushed) is put back as well.
    m_written.push_back({path, contents_read_list_file(path)});
    return file_replace(path, text, 0644);
}

bool InstallUndo::write_or_remove(const std::string& path, const std::string& text)
{
    if (!text.empty())
        return write_list(path, text);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return true;  // nothing there: nothing to remove, flush or put back
    // Noted first: one removed whose folder cannot be flushed is put back as well.
    m_written.push_back({path, contents_read_list_file(path)});
    return remove_file_flushed(path) == 0;
}

namespace {

const char kPending[] = ".pending";
// The line of a removal marker whose removal an install of the suite follows (ConfigFilesStay).
const char kConfigsStay[] = "configs-stay";

std::string marker_of(ContentsDatabase& db, const std::string& file)
{
    return db.publishDir() + "/." + file + kPending;
}

// The lines of the open marker.
std::vector<std::string> marker_lines(int fd)
{
    std::string text;
    char block[4096];
    for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
        text.append(block, size_t(n));
    return splitString(text, "\n", true);
}

// The lines of the marker at `path` when it is a regular file of ours (never followed); none
// otherwise.
// The marker at `path` open for reading when it is a regular file of ours (never followed);
// none otherwise.
unique_fd open_own_marker(const std::string& path)
{
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return unique_fd();
    return fd;
}

std::vector<std::string> read_marker(const std::string& path)
{
    const unique_fd fd = open_own_marker(path);
    return fd.ok() ? marker_lines(fd.get()) : std::vector<std::string>();
}

// The value of "key=" in the marker's lines; "" when absent.
std::string marker_value(const std::vector<std::string>& lines, const std::string& key)
{
    for (const std::string& line : lines)
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return std::string();
}

// Opens the install folder of a step a killed run left, for its take-back or its finish: 0 opened;
// 1 the folder is gone, and nothing of the step is left there; -1 it cannot be opened now (a
// warning line says why, or open_for_removal's error line for a refused link).
int open_step_folder(ContentsDatabase& db, const ContentsItem& item, PackageFiles& files, const char* caller)
{
    std::string why;
    const int opened = files.open_removal_folder(db, item, caller, why);
    if (opened >= 0)
        return opened;
    if (opened == -1)
        warn("%s: %s", caller, why.c_str());
    return -1;
}

// Takes back what a killed install of the package made; its marker goes last. The journal says
// which entries the unpacking made and what they replaced: those go and what stood there comes
// back. Only a recorded install whose marker names staged entries but no inodes (an engine that
// wrote none, or a reinstall cut before its commit) is taken back by its list file, as an
// uninstall would, which then cannot tell what stood there before. False when the take-back could
// not finish (the install folder cannot be opened, an entry cannot be removed or put back, or that
// cannot be made to last): its list files and record then stay, as the next take-back needs them.
bool undo_install(ContentsDatabase& db, const PendingStep& pending, const char* caller)
{
    const ContentsItem& item = pending.item;
    PackageFiles files;
    std::string why;
    const std::string location = contents_removal_location(db, item);
    const bool recorded = !db.getItem(item.m_name, item.m_file).empty();
    const int opened = open_step_folder(db, item, files, caller);
    if (opened < 0)
        return false;
    if (opened == 0) {
        std::vector<std::string> problems;
        files.undo_journal(pending.journal, problems);
        const auto has = [&pending](const char* kind) {
            return std::any_of(pending.journal.begin(), pending.journal.end(),
                               [kind](const std::string& line) { return line.compare(0, 2, kind) == 0; });
        };
        const std::vector<std::string> listed = contents_plain_list_name(item.m_listFile)
                                                    ? contents_read_list_file(db.publishDir() + "/" + item.m_listFile)
                                                    : std::vector<std::string>();
        std::vector<std::string> left;
        if (recorded && has("s ") && !has("i ") && contents_plain_list_name(item.m_listFile))
            files.remove_listed(listed, caller, &left);
        // The scriptlet files it wrote went by their "w" lines, and earlier ones came back; only a
        // recorded install of an engine that wrote neither "w" nor "t" lines loses them all.
        if (recorded && !has("w ") && !has("t "))
            for (const char* name : contents_scriptlet_names)
                files.remove_script(std::string(name) + "." + item.m_file, why);
        if (!files.remove_scripts_folder(why))
            problems.push_back(why);
        // The take-back is on disk before its records and marker go.
        if (files.flush_removed(why) != 0)
            problems.push_back(why);
        for (const std::string& problem : problems)
            warn("%s: %s", caller, problem.c_str());
        if (!problems.empty() || !left.empty())
            return false;
        // The install folder goes only when the install made it: a list written before it was
        // killed says so; without one it stays (the suite's folder record names it if the run made it).
        if (contents_lists_install_dir(listed))
            trusted_path_remove_empty(location, why);
    }
    // Their names are gone on disk before the database is written again.
    if (contents_plain_list_name(item.m_listFile))
        remove_file_flushed(db.publishDir() + "/" + item.m_listFile);
    remove_file_flushed(db.publishDir() + "/" + contents_config_list_name(item.m_file));
    std::vector<ContentsItem*> none;
    ContentsItem gone = item;
    return db.removeItem(&none, &gone) == 0;
}

// Finishes a killed install that was past its commit point: its files, record and scriptlets
// stay; what it kept aside goes, made to last. False when some of that could not go or last.
bool settle_install(ContentsDatabase& db, const PendingStep& pending, const char* caller)
{
    PackageFiles files;
    const int opened = open_step_folder(db, pending.item, files, caller);
    if (opened != 0)
        return opened > 0;
    std::vector<std::string> problems;
    files.settle_journal(pending.journal, problems);
    std::string why;
    if (files.flush_removed(why) != 0)
        problems.push_back(why);
    for (const std::string& problem : problems)
        warn("%s: %s", caller, problem.c_str());
    return problems.empty();
}

} // namespace

namespace {

// The first marker of a finished step that could not be removed.
std::string g_marker_left;

// This process's run id and the process it was made for (a child of a test's fork is a run of its
// own).
struct RunId {
    pid_t owner = 0;
    std::string id;
};

RunId& run_id()
{
    static RunId run;
    return run;
}

std::vector<ContentsStepLeft>& steps_left()
{
    static std::vector<ContentsStepLeft> left;
    return left;
}

void forget_step_left(const std::string& marker)
{
    std::vector<ContentsStepLeft>& left = steps_left();
    left.erase(std::remove_if(left.begin(), left.end(),
                              [&marker](const ContentsStepLeft& step) { return step.marker == marker; }),
               left.end());
}

} // namespace

const std::string& contents_marker_left()
{
    return g_marker_left;
}

const std::string& contents_run_id()
{
    RunId& run = run_id();
    if (run.owner != getpid() || run.id.empty()) {
        // The process id for the reader of the log, a random number so that no other run (a later
        // process with the same id) can be taken for this one.
        unsigned long long number = 0;
        if (getrandom(&number, sizeof number, 0) != sizeof number)
            number = (static_cast<unsigned long long>(std::random_device{}()) << 32) ^ std::random_device{}();
        char text[64];
        std::snprintf(text, sizeof text, "%ld.%016llx", static_cast<long>(getpid()), number);
        run.owner = getpid();
        run.id = text;
        steps_left().clear();
    }
    return run.id;
}

void contents_new_run()
{
    run_id().id.clear();
    contents_run_id();
}

const std::vector<ContentsStepLeft>& contents_steps_left()
{
    contents_run_id();
    return steps_left();
}

PackageStep::~PackageStep()
{
    if (m_path.empty())
        return;
    const std::string dir = get_dirname(m_path);
    // The step is done; the marker that stays makes the next run look at it again, which finds
    // nothing to do, but the run that leaves it says so.
    if (remove_file_flushed(m_path) != 0 && g_marker_left.empty())
        g_marker_left = m_path;
    else
        forget_step_left(m_path);
    m_fd.reset();
    // The last package gone: the lock goes, and the folder when nothing else is left in it.
    contents_db_remove_if_unused(dir);
}

int PackageStep::begin(ContentsDatabase& db, const char* step, const ContentsItem& item, const char* caller)
{
    return begin(db, step, item.m_name, item.m_file, item.m_location, item.m_listFile, caller);
}

int PackageStep::begin(ContentsDatabase& db, const char* step, const std::string& name, const std::string& file,
                       const std::string& location, const std::string& list_name, const char* caller)
{
    const std::string text = std::string("step=") + step + "\ndatabase=" + db.m_name + "\nname=" + name +
                             "\nfile=" + file + "\nlocation=" + location + "\nlist=" + list_name +
                             "\nrun=" + contents_run_id() + "\n";
    if (std::count(text.begin(), text.end(), '\n') != 7 || !contents_plain_list_name(file)) {
        error("%s: the package %s cannot be marked in progress: a line feed or a \"/\" in its name, file or folder",
              caller, file.c_str());
        return -1;
    }
    const std::string dir = db.publishDir();
    DatabaseLock lock(dir, true);
    if (!lock.held()) {
        error("%s: the package database %s is not available: %s is not %s", caller, dir.c_str(), file.c_str(),
              std::strcmp(step, "install") == 0 ? "installed" : "removed");
        return -1;
    }
    const std::string path = marker_of(db, file);
    // A removal that finishes one a killed run began keeps what that run noted: its PREUN (and
    // POSTUN) never run twice, whenever this one is killed too.
    std::string carried;
    std::string flags;
    if (std::strcmp(step, "remove") == 0) {
        const std::vector<std::string> before = read_marker(path);
        if (marker_value(before, "step") == "remove" && marker_value(before, "database") == db.m_name)
            for (const char* done : {"preun", "postun"})
                if (std::find(before.begin(), before.end(), done) != before.end())
                    carried += std::string(done) + "\n";
        // An install follows this removal: whoever finishes it leaves the changed %config files.
        if (ConfigFilesStay::active())
            flags += std::string(kConfigsStay) + "\n";
    }
    const std::string written = text + carried + flags;
    m_fd = file_replace_kept(path, written, 0600);
    if (!m_fd.ok()) {
        error("%s: cannot write the marker %s", caller, path.c_str());
        // One that took its name all the same (its folder could not be flushed) marks nothing:
        // the step does not begin (an upgrade's removal as much as any other), and no later run
        // may finish it. A removal's that carries what a killed run did stays.
        if (carried.empty() && read_marker(path) == splitString(written, "\n", true))
            remove_file_flushed(path);
        return -1;
    }
    m_path = path;
    m_step = step;
    m_file = file;
    lseek(m_fd.get(), 0, SEEK_END);
    return 0;
}

void PackageStep::note(const std::string& line)
{
    if (m_fd.ok())
        fd_write_all(m_fd.get(), line + "\n");
}

int contents_flush_scriptlet_output(PackageFiles& files, const std::string& file, const char* caller)
{
    std::string why;
    if (files.flush_file_system(why) == 0)
        return 0;
    error("%s: what the scriptlets of %s wrote cannot be made to last, so it is not installed: %s", caller,
          file.c_str(), why.c_str());
    return -1;
}

void contents_take_back_record(ContentsDatabase& db, std::vector<ContentsItem*>& list,
                               std::vector<std::unique_ptr<ContentsItem>>& retired, const std::string& file,
                               PackageStep& step, const char* caller)
{
    // Only a record that stands on disk is taken out (a database that was refused got none).
    const std::vector<std::vector<std::string>> records = contents_db_records(db.publishDir(), db.m_name);
    if (std::none_of(records.begin(), records.end(),
                     [&file](const std::vector<std::string>& pieces) { return contents_record_piece(pieces, 2) == file; }))
        return;
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&file](const ContentsItem* item) { return item && item->m_file == file; });
    // A record the database wrote but could not report written is found by its file all the same.
    ContentsItem unlisted;
    unlisted.m_file = file;
    ContentsItem* item = found != list.end() ? *found : &unlisted;
    const std::vector<ContentsItem*> before = list;
    if (db.removeItem(&list, item) != 0) {
        error("%s: the record of %s cannot be taken back: the next run takes the install back", caller, file.c_str());
        step.leave();
        return;
    }
    contents_retire_removed(before, list, retired);
}

void contents_settle_install(InstallUndo& undo, ArchiveUnpack& unpack, PackageStep& step, const std::string& file,
                             const char* caller)
{
    const bool scripts = undo.settle();
    if (unpack.settle(true) && scripts)
        return;
    warn("%s: what the install of %s replaced is removed, but that cannot be made to last: the next run "
         "finishes it", caller, file.c_str());
    step.leave();
}

void PackageStep::leave()
{
    if (!m_path.empty()) {
        contents_run_id();
        forget_step_left(m_path);
        steps_left().push_back({m_path, m_step, m_file});
    }
    m_path.clear();
    m_fd.reset();
}

bool PackageStep::commit()
{
    if (!m_fd.ok())
        return false;
    const off_t end = lseek(m_fd.get(), 0, SEEK_END);
    if (end >= 0 && fd_write_all(m_fd.get(), "committed\n") && flush_file(m_fd.get(), m_path))
        return true;
    // A line that may not last must not outlast the take-back either: the marker ends as before.
    const int saved = errno;
    if (end >= 0 && ftruncate(m_fd.get(), end) == 0)
        lseek(m_fd.get(), 0, SEEK_END);
    errno = saved;
    return false;
}

namespace {

std::function<void(const std::string&)>& marker_hook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

enum class MarkerState { none, busy, left };

// The marker at `path` as a killed run left it: a file of ours that nobody holds, open in `fd` and
// locked. A run that is busy with its step holds it. The lock is only as good as the name: a run
// that ends its step (or rewrites its marker) takes the name away before it lets go, so a marker
// that lost its name while we waited for it is looked for again.
MarkerState take_marker(const std::string& path, unique_fd& fd)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd = open_own_marker(path);
        if (!fd.ok())
            return MarkerState::none;
        if (marker_hook())
            marker_hook()(path);
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            return MarkerState::busy;
        struct stat st;
        struct stat now;
        if (fstat(fd.get(), &st) == 0 && st.st_nlink > 0 && lstat(path.c_str(), &now) == 0 &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            return MarkerState::left;
    }
    return MarkerState::busy;
}

} // namespace

void contents_set_marker_hook(std::function<void(const std::string&)> hook)
{
    marker_hook() = std::move(hook);
}

std::vector<ContentsPendingMarker> contents_pending_markers(const std::string& db_dir)
{
    std::vector<ContentsPendingMarker> found;
    for (const std::string& name : dir_contents(db_dir, kPending)) {
        if (name[0] != '.' || name.size() <= sizeof kPending ||
            name.compare(name.size() - (sizeof kPending - 1), sizeof kPending - 1, kPending) != 0)
            continue;
        const std::vector<std::string> lines = read_marker(db_dir + "/" + name);
        const std::string file = marker_value(lines, "file");
        if (!file.empty() && "." + file + kPending == name)
            found.push_back({marker_value(lines, "step"), marker_value(lines, "name"), file});
    }
    return found;
}

int contents_finish_steps(ContentsDatabase& db, const std::string& only,
                          const std::function<void(ContentsItem&, bool preun_done, bool postun_done)>& finish_removal,
                          std::set<std::string>* busy)
{
    const char* const caller = "contents_finish_steps";
    const std::string dir = db.publishDir();
    int left = 0;
    // What is busy or left is found again.
    if (busy && only.empty())
        busy->clear();
    else if (busy)
        busy->erase(only);
    std::vector<std::string> markers;
    if (!only.empty()) {
        markers.push_back("." + only + kPending);
    } else {
        // Temporary files of the folder that runs killed before their renames left go as well.
        contents_db_remove_stale_temps(dir);
        for (const std::string& name : dir_contents(dir, kPending))
            if (name[0] == '.' && name.size() > sizeof kPending &&
                name.compare(name.size() - (sizeof kPending - 1), sizeof kPending - 1, kPending) == 0)
                markers.push_back(name);
    }
    for (const std::string& name : markers) {
        const std::string path = dir + "/" + name;
        unique_fd fd;
        const MarkerState state = take_marker(path, fd);
        if (state == MarkerState::busy) {
            print_log("%s: %s is being worked on by another run; it is not taken as installed", caller, path.c_str());
            if (busy)
                busy->insert(name.substr(1, name.size() - sizeof kPending));
            ++left;
        }
        if (state != MarkerState::left)
            continue;
        const std::vector<std::string> lines = marker_lines(fd.get());
        if (marker_value(lines, "database") != db.m_name)
            continue;
        PendingStep pending;
        pending.marker = path;
        pending.step = marker_value(lines, "step");
        pending.item.m_name = marker_value(lines, "name");
        pending.item.m_file = marker_value(lines, "file");
        pending.item.m_location = marker_value(lines, "location");
        pending.item.m_listFile = marker_value(lines, "list");
        for (const std::string& line : lines) {
            if (line == kConfigsStay)
                pending.configs_stay = true;
            else if (line == "preun")
                pending.preun_done = true;
            else if (line == "postun")
                pending.postun_done = true;
            else if (line == "committed")
                pending.committed = true;
            else if (line.size() > 2 && line[1] == ' ')
                pending.journal.push_back(line);
        }
        if (pending.item.m_file.empty() || "." + pending.item.m_file + kPending != name) {
            error("%s: %s is damaged, removed", caller, path.c_str());
            remove_file_flushed(path);
            continue;
        }
        // A step of this run's own that failed is no step a run that ended left: this run took it
        // back as far as its rule goes and leaves the rest to the next run, which finishes it. Its
        // package is being installed or removed meanwhile (a committed install stays installed).
        if (marker_value(lines, "run") == contents_run_id()) {
            if (pending.step == "install" && pending.committed) {
                print_log("%s: the install of %s, this run's, is committed; what it replaced goes with the next run",
                          caller, pending.item.m_file.c_str());
                continue;
            }
            print_log("%s: the %s of %s failed earlier in this run; it is not finished by this run: the next run "
                      "finishes it (%s stays)",
                      caller, pending.step == "install" ? "install" : "removal", pending.item.m_file.c_str(),
                      path.c_str());
            if (busy)
                busy->insert(pending.item.m_file);
            ++left;
            continue;
        }
        // The record (when the step got that far) is what the package's removal goes by.
        const std::vector<std::string> record = db.getItem(pending.item.m_name, pending.item.m_file);
        if (!record.empty()) {
            pending.item.m_location = contents_record_piece(record, 3);
            pending.item.m_listFile = contents_record_piece(record, 4);
        }
        // An uninstall's listing leaves a removal whose package is still recorded to the uninstall
        // itself, which finishes it as it removes the package (and says so); any other run
        // finishes it now, so that the package counts as not installed and is installed whole.
        if (pending.step == "remove" && only.empty() && !record.empty() &&
            get_kest_mode(db.m_session) == KEST_MODE_UNINSTALL) {
            print_log("%s: the removal of %s was cut short by a run that ended; the uninstall finishes it", caller,
                      pending.item.m_file.c_str());
            continue;
        }
        if (pending.step == "remove") {
            warn("%s: the removal of %s was cut short by a run that ended; it is finished now%s", caller,
                 pending.item.m_file.c_str(),
                 pending.postun_done ? " (its PREUN and POSTUN have run)" : pending.preun_done ? " (its PREUN has run)" : "");
            // A removal an install was to follow leaves the changed %config files for it, as it
            // would have left them.
            std::optional<ConfigFilesStay> stay;
            if (pending.configs_stay)
                stay.emplace();
            finish_removal(pending.item, pending.preun_done, pending.postun_done);
            struct stat st;
            if (lstat(path.c_str(), &st) == 0) {
                // Its marker stays (it names this run now): the package is still being removed.
                warn("%s: the removal of %s cannot be finished now (see above); the next run tries again", caller,
                     pending.item.m_file.c_str());
                if (busy)
                    busy->insert(pending.item.m_file);
                ++left;
                continue;
            }
        } else {
            if (pending.committed)
                warn("%s: the install of %s was cut short by a run that ended after its commit; it is finished now",
                     caller, pending.item.m_file.c_str());
            else
                warn("%s: the install of %s was cut short by a run that ended; what it made is taken back, so that "
                     "the package counts as not installed",
                     caller, pending.item.m_file.c_str());
            if (!(pending.committed ? settle_install(db, pending, caller) : undo_install(db, pending, caller))) {
                // The marker stays for the next run, which finishes the step by it; until then the
                // package is not listed as installed.
                warn("%s: the install of %s cannot be %s whole now (see above); %s stays, and the next run "
                     "tries again",
                     caller, pending.item.m_file.c_str(), pending.committed ? "finished" : "taken back", path.c_str());
                if (busy && !pending.committed)
                    busy->insert(pending.item.m_file);
                ++left;
                continue;
            }
            remove_file_flushed(path);
        }
        print_log("%s: %s done", caller, pending.item.m_file.c_str());
    }
    return left;
}
