#include "target_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <utility>

#include "log.h"
#include "pathutil.h"
#include "strutil.h"
#include "trusted_path.h"

namespace {

// Directory levels whose descriptors are kept between walks, and links followed in one walk.
constexpr size_t kCachedLevels = 64;
constexpr int kMaxLinks = 40;

unique_fd open_dir(int at, const std::string& name)
{
    return unique_fd(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Components of a link text or path, "" and "." dropped, ".." kept.
std::vector<std::string> components_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(start, end - start);
        if (!part.empty() && part != ".")
            out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += (i ? "/" : "") + parts[i];
    return text;
}

// Whether the directory `name` in `at` holds nothing; false (errno set) when it cannot be read.
bool dir_empty(int at, const std::string& name)
{
    const unique_dir dir =
        open_dir_stream(unique_fd(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!dir)
        return false;
    errno = 0;
    while (const dirent* e = readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            errno = ENOTEMPTY;
            return false;
        }
    }
    return errno == 0;
}

// Eight hex digits of a fresh random number.
std::string random_hex()
{
    uint32_t number = 0;
    if (getrandom(&number, sizeof number, 0) != sizeof number)
        number = std::random_device{}();
    char text[9];
    std::snprintf(text, sizeof text, "%08x", number);
    return text;
}

// Whether the text holds only hex digits from `from` on.
bool hex_from(const std::string& text, size_t from)
{
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Whether `name` is a staged name of the extraction tagged `tag`: ";", the tag, eight hex digits.
bool tagged_name(const std::string& name, const std::string& tag)
{
    const size_t length = 1 + tag.size() + 8;
    return name.size() > length && name[name.size() - length] == ';' &&
           name.compare(name.size() - length + 1, tag.size(), tag) == 0 && hex_from(name, name.size() - 8);
}

// Removes the entry `name` of `at` whatever it is (a directory only when empty).
int remove_entry(int at, const std::string& name)
{
    if (unlinkat(at, name.c_str(), 0) == 0)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return -1;
    const int err = errno;
    if (unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0)
        return 0;
    if (errno == ENOTDIR)
        errno = err;
    return -1;
}

} // namespace

bool TargetDir::start(const std::string& dir, std::string& why)
{
    m_stack.clear();
    m_root.reset();
    m_real.clear();
    if (dir.empty()) {
        why = "no directory given";
        return false;
    }
    m_path = path(dir);
    return true;
}

int TargetDir::open(const std::string& dir, bool create, std::string& why)
{
    if (!start(dir, why))
        return -1;
    const trusted_path_result reached =
        trusted_path_open(m_path, m_real, why, &m_root, create ? &m_made_root : nullptr, 0755);
    if (reached != TRUSTED_PATH_OK) {
        m_real.clear();
        remove_made_dirs(m_made_root);
        return reached;
    }
    if (!m_recording)
        m_made_root.clear();
    return 0;
}

std::string TargetDir::real_path() const
{
    if (!m_root.ok())
        return std::string();
    std::string real(PATH_MAX, '\0');
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(m_root.get())).c_str(), &real[0], real.size());
    if (n <= 0 || size_t(n) >= real.size() || real[0] != '/') {
        std::unique_ptr<char, decltype(&free)> resolved(realpath(m_path.c_str(), nullptr), &free);
        return resolved ? std::string(resolved.get()) : std::string();
    }
    real.resize(size_t(n));
    return real;
}

bool TargetDir::split(const std::string& rel, std::vector<std::string>& components)
{
    components = components_of(rel);
    // A NUL byte would cut the name short for the system: "..\0x" is "..".
    for (const std::string& c : components)
        if (c == ".." || c.find('\0') != std::string::npos)
            return false;
    return true;
}

TargetDir::Step TargetDir::step(int at, const std::string& name, bool create, unique_fd& out, std::string& link,
                                std::string& why, const std::vector<std::string>& where, size_t depth)
{
    auto here = [&]() {
        std::vector<std::string> made(where.begin(), where.begin() + long(depth));
        made.push_back(name);
        return made;
    };
    auto fail = [&](int err, const std::string& text) {
        m_error = err;
        why = text + ": " + log_errno_text(err);
        return Step::Fail;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        out = open_dir(at, name);
        if (out.ok())
            return Step::Dir;
        const int err = errno;
        if (err == ENOENT && create) {
            // The journal names it before it is made: a run killed in between leaves no folder a
            // later run does not know of (one that was never made is nothing to take back).
            if (m_recording)
                note('d', here(), std::string());
            if (mkdirat(at, name.c_str(), 0777) == 0) {
                if (m_recording)
                    m_changes.push_back({Change::MadeDir, here(), std::string()});
            } else if (errno != EEXIST) {
                return fail(errno, "cannot create directory " + name);
            }
            continue;
        }
        if (err != ELOOP && err != ENOTDIR)
            return fail(err, name);
        struct stat st;
        if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(errno, name);
        if (S_ISLNK(st.st_mode)) {
            link.assign(PATH_MAX, '\0');
            ssize_t n = readlinkat(at, name.c_str(), &link[0], link.size());
            if (n < 0 || size_t(n) >= link.size())
                return fail(n < 0 ? errno : ENAMETOOLONG, "cannot read link " + name);
            link.resize(size_t(n));
            return Step::Link;
        }
        if (!create || S_ISDIR(st.st_mode))
            return fail(err, name);
        // A file stands where the archive wants a directory: it gives way, as it would to an entry.
        if (m_recording ? move_aside(at, name, here(), why) != 0 : unlinkat(at, name.c_str(), 0) != 0)
            return fail(m_recording ? m_error : errno, "cannot remove " + name);
    }
    return fail(EAGAIN, name + " keeps changing while it is created");
}

bool TargetDir::map_absolute(const std::string& text, std::vector<std::string>& rel)
{
    if (m_real.empty()) {
        std::unique_ptr<char, decltype(&free)> real(realpath(m_path.c_str(), nullptr), &free);
        m_real = real ? real.get() : m_path;
    }
    const std::vector<std::string> parts = components_of(text);
    for (const std::string* root : {&m_path, &m_real}) {
        const std::vector<std::string> base = components_of(*root);
        if (parts.size() < base.size())
            continue;
        bool inside = true;
        for (size_t i = 0; i < base.size() && inside; ++i)
            inside = base[i] != ".." && parts[i] == base[i];
        if (inside) {
            rel.assign(parts.begin() + long(base.size()), parts.end());
            return true;
        }
    }
    return false;
}

int TargetDir::resolve(std::vector<std::string> base, std::vector<std::string> rest, const std::string& link,
                       bool create, unique_fd& holder, std::string& why)
{
    // `rest` holds the components still to walk in reverse order, so that a link's text can go in
    // front of them cheaply. `cur` is the directory `base` names (the root when base is empty).
    m_last_cached = false;
    unique_fd cur;
    auto reopen = [&]() {
        cur.reset();
        for (const std::string& name : base) {
            unique_fd next = open_dir(cur.ok() ? cur.get() : m_root.get(), name);
            if (!next.ok()) {
                m_error = errno;
                why = name + ": " + log_errno_text(m_error);
                return false;
            }
            cur = std::move(next);
        }
        return true;
    };
    int links = 0;
    auto follow = [&](const std::string& text) {
        if (++links > kMaxLinks) {
            m_error = ELOOP;
            why = "too many levels of links";
            return false;
        }
        std::vector<std::string> parts;
        if (!text.empty() && text[0] == '/') {
            if (!map_absolute(text, parts)) {
                m_error = EXDEV;
                why = "link to " + text + " leads outside the target";
                return false;
            }
            base.clear();
        } else {
            parts = components_of(text);
        }
        rest.insert(rest.end(), parts.rbegin(), parts.rend());
        return true;
    };
    if (!follow(link) || !reopen())
        return -1;
    while (!rest.empty()) {
        std::string name = std::move(rest.back());
        rest.pop_back();
        if (name == "..") {
            if (base.empty()) {
                m_error = EXDEV;
                why = "link leads outside the target";
                return -1;
            }
            base.pop_back();
            if (!reopen())
                return -1;
            continue;
        }
        unique_fd next;
        std::string text;
        switch (step(cur.ok() ? cur.get() : m_root.get(), name, create, next, text, why, base, base.size())) {
        case Step::Fail:
            return -1;
        case Step::Link:
            if (!follow(text) || (text[0] == '/' && !reopen()))
                return -1;
            break;
        case Step::Dir:
            base.push_back(name);
            cur = std::move(next);
            break;
        }
    }
    if (!cur.ok()) {
        cur = unique_fd(fcntl(m_root.get(), F_DUPFD_CLOEXEC, 0));
        if (!cur.ok()) {
            why = log_errno_text(errno);
            return -1;
        }
    }
    holder = std::move(cur);
    return holder.get();
}

int TargetDir::dir_at(const std::vector<std::string>& components, size_t count, bool create, unique_fd& holder,
                      std::string& why)
{
    if (!m_root.ok()) {
        why = "directory not open";
        return -1;
    }
    if (m_recording)
        m_last_walk.assign(components.begin(), components.begin() + long(count));
    size_t kept = 0;
    while (kept < m_stack.size() && kept < count && m_stack[kept].name == components[kept])
        ++kept;
    m_stack.resize(kept);
    m_last_cached = true;
    int cur = kept ? m_stack[kept - 1].fd.get() : m_root.get();
    for (size_t i = kept; i < count; ++i) {
        unique_fd next;
        std::string link;
        switch (step(cur, components[i], create, next, link, why, components, i)) {
        case Step::Fail:
            return -1;
        case Step::Link: {
            // The components after the link, last first.
            std::vector<std::string> rest(components.rend() - long(count), components.rend() - long(i) - 1);
            return resolve(std::vector<std::string>(components.begin(), components.begin() + long(i)),
                           std::move(rest), link, create, holder, why);
        }
        case Step::Dir:
            if (m_stack.size() == i && i < kCachedLevels) {
                m_stack.push_back({components[i], std::move(next)});
                cur = m_stack.back().fd.get();
            } else {
                holder = std::move(next);
                cur = holder.get();
            }
            break;
        }
    }
    return cur;
}

int TargetDir::clear(int parent, size_t depth, const std::string& name, std::string& why)
{
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 0;
        m_error = errno;
        why = name + ": " + log_errno_text(errno);
        return -1;
    }
    const bool dir = S_ISDIR(st.st_mode);
    if (m_recording) {
        std::vector<std::string> path = m_last_walk;
        path.push_back(name);
        if (dir && !dir_empty(parent, name)) {
            m_error = errno;
            why = "cannot remove " + name + ": " + log_errno_text(errno);
            return -1;
        }
        if (move_aside(parent, name, std::move(path), why) != 0)
            return -1;
    } else if (unlinkat(parent, name.c_str(), dir ? AT_REMOVEDIR : 0) != 0) {
        m_error = errno;
        why = "cannot remove " + name + ": " + log_errno_text(errno);
        return -1;
    }
    // Removing a directory or a link may change what a kept path names; the parent chain of a
    // walk without links stays valid, anything else is walked afresh.
    if (dir || S_ISLNK(st.st_mode))
        forget_below(depth);
    return 0;
}

void TargetDir::forget_below(size_t depth)
{
    if (m_last_cached)
        m_stack.resize(std::min(depth, m_stack.size()));
    else
        m_stack.clear();
}

int TargetDir::remove_at(const std::vector<std::string>& parts, bool directory_only, std::string& why)
{
    unique_fd holder;
    m_error = 0;
    int parent = dir_at(parts, parts.size() - 1, false, holder, why);
    if (parent < 0)
        return m_error == ENOENT ? 1 : -1;
    struct stat st;
    if (fstatat(parent, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 1;
        m_error = errno;
        why = parts.back() + ": " + log_errno_text(errno);
        return -1;
    }
    if (directory_only && !S_ISDIR(st.st_mode)) {
        m_error = ENOTDIR;
        why = parts.back() + ": not a directory";
        return -1;
    }
    if (clear(parent, parts.size() - 1, parts.back(), why) != 0)
        return -1;
    if (!m_recording)
        m_emptied.insert(std::vector<std::string>(parts.begin(), parts.end() - 1));
    return 0;
}

int TargetDir::remove(const std::string& rel, std::string& why)
{
    std::vector<std::string> parts;
    if (!split(rel, parts)) {
        why = rel + ": a \"..\" component is not allowed";
        return -1;
    }
    if (parts.empty()) {
        why = "the directory itself is not removed";
        return -1;
    }
    return remove_at(parts, false, why);
}

bool TargetDir::present(const std::string& rel)
{
    std::vector<std::string> parts;
    if (!split(rel, parts))
        return false;
    if (parts.empty())
        return m_root.ok();
    unique_fd holder;
    std::string why;
    const int parent = dir_at(parts, parts.size() - 1, false, holder, why);
    struct stat st;
    return parent >= 0 && fstatat(parent, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string TargetDir::prune(const std::string& rel)
{
    std::vector<std::string> parts;
    if (!split(rel, parts))
        return std::string();
    for (parts.pop_back(); !parts.empty(); parts.pop_back()) {
        std::string why;
        const int removed = remove_at(parts, true, why);
        if (removed == 0)
            continue;
        // Missing, or holding something: where pruning ends. Any other failure leaves the folder.
        const bool ends = removed > 0 || m_error == ENOTEMPTY || m_error == EEXIST || m_error == ENOENT;
        return ends ? std::string() : join(parts, "/");
    }
    return std::string();
}

std::string TargetDir::temp_name(const std::vector<std::string>& path)
{
    return make_temp_name(path, 's');
}

std::string TargetDir::make_temp_name(const std::vector<std::string>& path, char kind)
{
    const std::string& leaf = path.empty() ? std::string() : path.back();
    // A new entry's name carries the extraction's tag before its own number: the journal names the
    // tag (flushed) before the first such entry is made, so that a later run finds every one of
    // them even where the power went before their own lines were on disk.
    std::string suffix = ";";
    if (kind == 's') {
        if (m_tag.empty()) {
            m_tag = random_hex();
            if (m_journal >= 0) {
                std::string ignored;
                if (fd_write_all(m_journal, "t " + m_tag + "\n"))
                    flush_journal(ignored);
            }
        }
        suffix += m_tag;
    }
    // A fresh random number for each name: nobody can tell the next one and plant it first.
    suffix += random_hex();
    // A name too long for the file system takes a short one of its own.
    std::string temp = (leaf.size() + suffix.size() > NAME_MAX ? std::string(".kest") : leaf) + suffix;
    if (kind == 's')
        note('s', std::vector<std::string>(path.begin(), path.end() - (path.empty() ? 0 : 1)), temp);
    else if (!note_pair(kind, path, temp))
        return std::string();  // what moves to it could not be found again after a kill
    return temp;
}

int TargetDir::keep_aside(int parent, const std::vector<std::string>& path, int journal, std::string& temp,
                          std::string& why)
{
    const int journal_before = m_journal;
    m_journal = journal;
    // The line is on disk before the entry moves: it is found again after a power cut too.
    const int rc = rename_aside(parent, path.back(), path, true, temp, why);
    m_journal = journal_before;
    return rc;
}

int TargetDir::rename_aside(int at, const std::string& name, const std::vector<std::string>& path, bool flush,
                            std::string& temp, std::string& why)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        temp = make_temp_name(path, 'a');
        if (temp.empty() || (flush && flush_journal(why) != 0)) {
            m_error = errno;
            why = std::string("cannot write the journal: ") + log_errno_text(errno);
            return -1;
        }
        if (rename_noreplace(at, name, temp) == 0)
            return 0;
        if (errno != EEXIST)
            break;
        disown(path, temp);
    }
    m_error = errno;
    why = "cannot move " + name + " aside: " + log_errno_text(errno);
    return -1;
}

void TargetDir::disown(const std::vector<std::string>& path, const std::string& temp)
{
    const int err = errno;
    note('x', std::vector<std::string>(path.begin(), path.end() - (path.empty() ? 0 : 1)), temp);
    errno = err;
}

bool TargetDir::note(char kind, const std::vector<std::string>& dir, const std::string& leaf)
{
    if (m_journal < 0)
        return true;
    std::string line(1, kind);
    line += ' ';
    line += joined(dir, dir.size());
    if (!leaf.empty())
        line += (dir.empty() ? "" : "/") + leaf;
    line += '\n';
    return fd_write_all(m_journal, line);
}

std::string TargetDir::pair_line(const std::string& head, const std::vector<std::string>& path,
                                 const std::string& temp)
{
    return head + ' ' + joined(path, path.size()) + '\t' + temp + '\n';
}

bool TargetDir::note_pair(char kind, const std::vector<std::string>& path, const std::string& temp)
{
    return m_journal < 0 || fd_write_all(m_journal, pair_line(std::string(1, kind), path, temp));
}

std::string TargetDir::inode_line(const Change& change, const struct stat& st)
{
    return pair_line("i " + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                         std::to_string(static_cast<unsigned long long>(st.st_ino)),
                     change.path, change.temp);
}

void target_dir_set_journal_answer(std::function<bool(int fd)> answer)
{
    fileops_set_journal_answer(std::move(answer));
}

TargetDir::Route TargetDir::route_of(int fd)
{
    if (fd < 0)
        return Route::each;
    return fileops_commits_in_order(fd) ? Route::commit : Route::sync;
}

bool TargetDir::sync_file_system()
{
    return flush_fs(m_root.get(), m_path);
}

bool TargetDir::names_flushed_whole(Route route)
{
    if (route == Route::sync)
        return sync_file_system();
    // One commit covers every name given or taken.
    if (route != Route::commit)
        return false;
    flush_observed(flush_step::dir, "");
    return fileops_commit_journal(m_root.get(), "");
}

int TargetDir::open_staged(const Change& change, unique_fd& fd, struct stat& st, std::string& why)
{
    unique_fd holder;
    const int parent = dir_at(change.path, change.path.size() - 1, false, holder, why);
    if (parent < 0)
        return -1;
    fd = unique_fd(openat(parent, change.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok() || fstat(fd.get(), &st) != 0) {
        why = joined(change.path, change.path.size()) + ": " + log_errno_text(errno);
        return -1;
    }
    return 0;
}

int TargetDir::flush_staged(std::string& why)
{
    m_route = route_of(m_root.get());
    // The journal's block of inodes, gathered on the walk that flushes the files.
    std::string inodes;
    std::string* const noted = m_journal >= 0 ? &inodes : nullptr;
    if (m_route == Route::sync) {
        // No journal commit to stand for the files' flushes: one sync of the whole file system
        // after they are written (the journal with them where it lies on it).
        if (m_journal >= 0 && note_inodes(why) != 0)
            return -1;
        if (sync_file_system())
            return journal_flushed_with_root(why) ? 0 : -1;
        m_route = Route::each;
    }
    if (m_route == Route::each) {
        if (flush_each_staged(why, m_inodes_noted ? nullptr : noted) != 0 ||
            (noted && !m_inodes_noted && write_inodes(inodes, why) != 0))
            return -1;
        flush_above();
        return flush_journal(why);
    }
    // Batched: the data of a batch of files goes to the disk together (as a sync of the file
    // system writes it back), and each file is waited for while the next batch is on its way.
    struct Pending {
        unique_fd fd;
        std::string shown;
    };
    std::vector<Pending> submitted;
    std::vector<Pending> waiting;
    auto wait_for = [&why](std::vector<Pending>& batch) {
        for (Pending& file : batch) {
            flush_observed(flush_step::file, file.shown);
            if (sync_file_range(file.fd.get(), 0, 0,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
                why = file.shown + ": cannot flush: " + log_errno_text(errno);
                return false;
            }
        }
        batch.clear();
        return true;
    };
    constexpr size_t kBatch = 256;
    const int each = each_staged_file(why, noted, [&](const Change& change, unique_fd& fd) {
        sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        submitted.push_back({std::move(fd), change.temp});
        if (submitted.size() < kBatch)
            return true;
        waiting.swap(submitted);
        return wait_for(submitted);
    });
    if (each != 0 || !wait_for(waiting) || !wait_for(submitted) || (noted && write_inodes(inodes, why) != 0))
        return -1;
    flush_above();
    // The journal's data goes with the files' into the one commit where it lies on their file
    // system; on another one (the database folder elsewhere) it is flushed on its own.
    if (m_journal >= 0) {
        struct stat journal;
        struct stat root;
        if (fstat(m_journal, &journal) != 0 || fstat(m_root.get(), &root) != 0 || journal.st_dev != root.st_dev) {
            if (flush_journal(why) != 0)
                return -1;
        } else if (sync_file_range(m_journal, 0, 0,
                                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            why = std::string("cannot flush the journal: ") + log_errno_text(errno);
            return -1;
        }
    }
    if (fileops_commit_journal(m_root.get(), ""))
        return 0;
    // No commit to be had here: each file, and the journal, is flushed after all.
    m_route = Route::each;
    if (flush_each_staged(why, nullptr) != 0)
        return -1;
    return flush_journal(why);
}

bool TargetDir::journal_flushed_with_root(std::string& why)
{
    struct stat journal;
    struct stat root;
    if (m_journal < 0 || (fstat(m_journal, &journal) == 0 && fstat(m_root.get(), &root) == 0 &&
                          journal.st_dev == root.st_dev))
        return true;
    return flush_journal(why) == 0;
}

int TargetDir::each_staged_file(std::string& why, std::string* inodes,
                                const std::function<bool(const Change&, unique_fd&)>& each)
{
    for (const Change& change : m_changes) {
        if (change.kind != Change::Staged)
            continue;
        unique_fd fd;
        struct stat st;
        if (open_staged(change, fd, st, why) != 0)
            return -1;
        if (inodes)
            *inodes += inode_line(change, st);
        if (S_ISREG(st.st_mode) && !each(change, fd))
            return -1;
    }
    return 0;
}

int TargetDir::flush_each_staged(std::string& why, std::string* inodes)
{
    return each_staged_file(why, inodes, [&why](const Change& change, unique_fd& fd) {
        if (flush_file(fd.get(), change.temp))
            return true;
        why = joined(change.path, change.path.size()) + ": cannot flush: " + log_errno_text(errno);
        return false;
    });
}

void TargetDir::flush_above()
{
    // The directory's own name, and those of the folders `open` made for it.
    std::set<std::string> above{get_dirname(m_path)};
    for (const std::string& made : m_made_root)
        above.insert(get_dirname(made));
    for (const std::string& folder : above)
        flush_dir(folder);
}

int TargetDir::flush_journal(std::string& why)
{
    if (m_journal >= 0 && !flush_file(m_journal, "journal")) {
        why = std::string("cannot flush the journal: ") + log_errno_text(errno);
        return -1;
    }
    return 0;
}

int TargetDir::note_inodes(std::string& why)
{
    // Every staged entry by its inode, in one write, before the commit moves any of them.
    std::string inodes;
    for (const Change& change : m_changes) {
        if (change.kind != Change::Staged)
            continue;
        unique_fd holder;
        const int parent = dir_at(change.path, change.path.size() - 1, false, holder, why);
        struct stat st;
        if (parent < 0)
            return -1;
        if (fstatat(parent, change.temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            why = joined(change.path, change.path.size()) + ": " + log_errno_text(errno);
            return -1;
        }
        inodes += inode_line(change, st);
    }
    return write_inodes(inodes, why);
}

int TargetDir::write_inodes(const std::string& inodes, std::string& why)
{
    if (!inodes.empty() && !fd_write_all(m_journal, inodes)) {
        why = std::string("cannot write the journal: ") + log_errno_text(errno);
        return -1;
    }
    m_inodes_noted = true;
    return 0;
}

int TargetDir::flush_folders(std::string& why)
{
    if (!m_route)
        m_route = route_of(m_root.get());
    if (names_flushed_whole(*m_route))
        return 0;
    // Each folder that got or lost a name, once; the directory itself for what lies in it.
    std::set<std::vector<std::string>> folders{{}};
    for (const Change& change : m_changes)
        if (change.kind != Change::Dropped && !change.path.empty())
            folders.insert(std::vector<std::string>(change.path.begin(), change.path.end() - 1));
    for (const std::vector<std::string>& folder : folders) {
        unique_fd holder;
        const int fd = folder.empty() ? m_root.get() : dir_at(folder, folder.size(), false, holder, why);
        if (fd < 0)
            return -1;
        if (!flush_dir(fd, joined(folder, folder.size()))) {
            why = joined(folder, folder.size()) + ": cannot flush: " + log_errno_text(errno);
            return -1;
        }
    }
    return 0;
}

int TargetDir::flush_removed(std::string& why)
{
    std::set<std::vector<std::string>> folders;
    folders.swap(m_emptied);
    if (folders.empty() || !m_root.ok())
        return 0;
    if (names_flushed_whole(route_of(m_root.get())))
        return 0;
    // Each folder still there that lost an entry, and the directory itself.
    folders.insert({});
    for (const std::vector<std::string>& folder : folders) {
        unique_fd holder;
        m_error = 0;
        const int fd = folder.empty() ? m_root.get() : dir_at(folder, folder.size(), false, holder, why);
        if (fd < 0 && m_error == ENOENT)
            continue;
        if (fd < 0 || !flush_dir(fd, joined(folder, folder.size()))) {
            why = joined(folder, folder.size()) + ": cannot flush: " + log_errno_text(fd < 0 ? m_error : errno);
            return -1;
        }
    }
    return 0;
}

int TargetDir::move_aside(int at, const std::string& name, std::vector<std::string> path, std::string& why)
{
    std::string temp;
    if (rename_aside(at, name, path, false, temp, why) != 0)
        return -1;
    m_changes.push_back({Change::Aside, std::move(path), std::move(temp)});
    return 0;
}

void TargetDir::staged(const std::vector<std::string>& path, const std::string& temp)
{
    drop_staged(joined(path, path.size()));
    m_changes.push_back({Change::Staged, path, temp});
    m_staged[joined(path, path.size())] = m_changes.size() - 1;
}

void TargetDir::drop_staged(const std::string& key)
{
    auto found = m_staged.find(key);
    if (found == m_staged.end())
        return;
    Change& earlier = m_changes[found->second];
    std::vector<std::string> problems;
    undo(earlier, problems);
    earlier.kind = Change::Dropped;
    m_staged.erase(found);
}

bool TargetDir::restage(const std::vector<std::string>& path, const std::string& name)
{
    auto found = m_staged.find(joined(path, path.size()));
    if (found == m_staged.end() || path.empty())
        return false;
    const size_t index = found->second;
    m_staged.erase(found);
    std::vector<std::string> to = path;
    to.back() = name;
    const std::string key = joined(to, to.size());
    drop_staged(key);
    m_changes[index].path = std::move(to);
    m_staged[key] = index;
    return true;
}

std::string TargetDir::staged_name(const std::vector<std::string>& path) const
{
    auto found = m_staged.find(joined(path, path.size()));
    return found == m_staged.end() ? std::string() : m_changes[found->second].temp;
}

std::string TargetDir::displaced_name(const std::vector<std::string>& path, bool& gone) const
{
    gone = false;
    for (auto change = m_changes.rbegin(); change != m_changes.rend(); ++change) {
        if (change->path != path || (change->kind != Change::PlacedOver && change->kind != Change::Replaced))
            continue;
        gone = change->kind == Change::Replaced;
        return gone ? std::string() : change->temp;
    }
    return std::string();
}

std::vector<std::string> TargetDir::moved_aside() const
{
    std::vector<std::string> paths;
    for (const Change& change : m_changes)
        if (change.kind == Change::Aside)
            paths.push_back(joined(change.path, change.path.size()));
    return paths;
}

void TargetDir::unstage_path(const std::vector<std::string>& path)
{
    if (m_staged.empty())
        return;
    std::string key;
    for (size_t i = 0; i < path.size(); ++i) {
        key += (i ? "/" : "") + path[i];
        drop_staged(key);
    }
}

int TargetDir::place(int parent, const std::vector<std::string>& path, std::string& why)
{
    auto found = m_staged.find(joined(path, path.size()));
    if (found == m_staged.end()) {
        why = "nothing staged";
        return -1;
    }
    Change& change = m_changes[found->second];
    if (m_journal >= 0) {
        // Known by its inode before it takes the name: what it changes places with can be told
        // from it after a kill.
        struct stat st;
        if (fstatat(parent, change.temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !fd_write_all(m_journal, inode_line(change, st))) {
            m_error = errno;
            why = std::string("cannot write the journal: ") + log_errno_text(errno);
            return -1;
        }
        // What stands at the name will wait at the tagged temporary name: the line that speaks for
        // it is on disk first, or a later run would take it for a staged entry of ours.
        if (fstatat(parent, path.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && flush_journal(why) != 0)
            return -1;
    }
    if (move_into_place(parent, change, why) != 0)
        return -1;
    m_staged.erase(found);
    return 0;
}

int TargetDir::move_into_place(int parent, Change& change, std::string& why)
{
    const std::string& leaf = change.path.back();
    const size_t depth = change.path.size() - 1;
    auto fail = [&](const std::string& text) {
        m_error = errno;
        why = text + ": " + log_errno_text(errno);
        return -1;
    };
    flush_observed(flush_step::rename, joined(change.path, change.path.size()));
    if (rename_noreplace(parent, change.temp, leaf) == 0) {
        change.kind = Change::Placed;
        forget_below(depth);
        return 0;
    }
    if (errno != EEXIST)
        return fail("cannot move " + change.temp + " to " + leaf);
    struct stat st;
    if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(leaf);
    // A directory gives way only when it is empty, as it would to `clear`.
    if (S_ISDIR(st.st_mode) && !dir_empty(parent, leaf))
        return fail("cannot replace " + leaf);
    // What stood there changes places with the new entry and waits at its temporary name.
    if (renameat2(parent, change.temp.c_str(), parent, leaf.c_str(), RENAME_EXCHANGE) == 0) {
        change.kind = Change::PlacedOver;
        forget_below(depth);
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return fail("cannot move " + change.temp + " to " + leaf);
    // No exchange here: a file keeps a second name to come back from, an empty directory is removed.
    std::string kept;
    if (!S_ISDIR(st.st_mode)) {
        for (int attempt = 0; attempt < 8 && kept.empty(); ++attempt) {
            kept = make_temp_name(change.path, 'k');
            if (kept.empty())
                return fail("cannot write the journal");
            if (linkat(parent, leaf.c_str(), parent, kept.c_str(), 0) == 0)
                break;
            const int err = errno;
            if (err == EEXIST)
                disown(change.path, kept);
            kept.clear();
            if (err != EEXIST)
                break;
        }
    } else if (unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0) {
        return fail("cannot replace " + leaf);
    }
    if (renameat(parent, change.temp.c_str(), parent, leaf.c_str()) != 0) {
        const int err = errno;
        if (!kept.empty())
            unlinkat(parent, kept.c_str(), 0);
        errno = err;
        return fail("cannot move " + change.temp + " to " + leaf);
    }
    change.kind = kept.empty() ? Change::Replaced : Change::PlacedOver;
    change.temp = kept;
    forget_below(depth);
    return 0;
}

void TargetDir::making_dir(const std::vector<std::string>& path)
{
    if (m_recording)
        note('d', path, std::string());
}

void TargetDir::made_dir(const std::vector<std::string>& path)
{
    if (m_recording)
        m_changes.push_back({Change::MadeDir, path, std::string()});
}

int TargetDir::commit(std::string& why)
{
    if (m_journal >= 0 && !m_inodes_noted && (note_inodes(why) != 0 || flush_journal(why) != 0))
        return -1;
    for (size_t i = 0; i < m_changes.size(); ++i) {
        if (m_changes[i].kind != Change::Staged)
            continue;
        const std::vector<std::string>& path = m_changes[i].path;
        unique_fd holder;
        const int parent = dir_at(path, path.size() - 1, false, holder, why);
        if (parent < 0 || move_into_place(parent, m_changes[i], why) != 0) {
            why = joined(path, path.size()) + ": " + why;
            return -1;
        }
    }
    m_staged.clear();
    return 0;
}

void TargetDir::settle()
{
    for (const Change& change : m_changes) {
        if ((change.kind != Change::Aside && change.kind != Change::PlacedOver && change.kind != Change::Staged) ||
            change.temp.empty())
            continue;
        unique_fd holder;
        std::string why;
        const int parent = dir_at(change.path, change.path.size() - 1, false, holder, why);
        if (parent >= 0 && remove_entry(parent, change.temp) == 0)
            m_emptied.insert(std::vector<std::string>(change.path.begin(), change.path.end() - 1));
    }
    m_changes.clear();
    m_staged.clear();
    m_made_root.clear();
    m_stack.clear();
    m_inodes_noted = false;
    m_route.reset();
}

void TargetDir::undo(const Change& change, std::vector<std::string>& problems)
{
    const std::vector<std::string>& path = change.path;
    const std::string where = joined(path, path.size());
    if (change.kind == Change::Dropped)
        return;
    if (change.kind == Change::Replaced) {
        problems.push_back(where + ": the new entry stays, what it replaced is gone");
        return;
    }
    unique_fd holder;
    std::string why;
    const int at = dir_at(path, path.size() - 1, false, holder, why);
    if (at < 0) {
        if (m_error != ENOENT)
            problems.push_back(where + ": " + why);
        return;
    }
    const char* leaf = path.empty() ? "" : path.back().c_str();
    int rc = 0;
    switch (change.kind) {
    case Change::MadeDir:
        rc = unlinkat(at, leaf, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
        break;
    case Change::Aside:
        rc = rename_noreplace(at, change.temp, leaf);
        break;
    case Change::Staged:
        rc = unlinkat(at, change.temp.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
        break;
    case Change::Placed:
        rc = unlinkat(at, leaf, 0) == 0 || errno == ENOENT ? 0 : -1;
        break;
    case Change::PlacedOver:
        // Back to where it stood; the new entry, now at the temporary name, goes.
        if (renameat2(at, change.temp.c_str(), at, leaf, RENAME_EXCHANGE) == 0)
            rc = unlinkat(at, change.temp.c_str(), 0);
        else
            rc = renameat(at, change.temp.c_str(), at, leaf);
        break;
    case Change::Replaced:
    case Change::Dropped:
        break;
    }
    if (rc != 0)
        problems.push_back(where + ": " + log_errno_text(errno));
    forget_below(0);
}

void TargetDir::rollback(std::vector<std::string>& problems)
{
    m_staged.clear();
    for (auto it = m_changes.rbegin(); it != m_changes.rend(); ++it)
        undo(*it, problems);
    m_changes.clear();
    m_stack.clear();
    m_inodes_noted = false;
    m_route.reset();
    remove_made_dirs(m_made_root);
}

struct TargetDir::JournalLine {
    char kind = 0;
    std::vector<std::string> path;  // the entry's path; for "s" and "x" the temporary name's
    std::string temp;               // "a", "k", "i": the temporary name beside it
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    // The temporary name as a path ("DIR/TEMP").
    std::string temp_key() const
    {
        if (temp.empty())
            return joined(path, path.size());
        return joined(path, path.size() - 1) + (path.size() > 1 ? "/" : "") + temp;
    }
};

namespace {

// `text` up to the first blank as a number in `base`, cut from it; false when there is none.
bool take_number(std::string& text, int base, unsigned long long& value, char separator = ' ')
{
    const size_t end = text.find(separator);
    if (end == 0 || end == std::string::npos)
        return false;
    char* stop = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &stop, base);
    if (errno != 0 || stop != text.c_str() + end)
        return false;
    text.erase(0, end + 1);
    return true;
}

} // namespace

void TargetDir::undo_journal(const std::vector<std::string>& lines, std::vector<std::string>& problems)
{
    std::vector<JournalLine> journal;
    // Temporary names an inode line speaks for, and names found taken: a "s" line of them is
    // not a new entry of ours waiting there.
    std::set<std::string> spoken_for;
    std::set<std::string> tags;
    // The temporary names of the "a" lines, by the path of what went aside.
    std::map<std::string, std::string> set_aside;
    for (const std::string& text : lines) {
        if (text.size() == 10 && text.compare(0, 2, "t ") == 0 && hex_from(text, 2)) {
            tags.insert(text.substr(2));
            continue;
        }
        if (text.size() < 3 || text[1] != ' ' || !std::strchr("sxdakimw", text[0]))
            continue;
        JournalLine line;
        line.kind = text[0];
        std::string rest = text.substr(2);
        unsigned long long number = 0;
        if (line.kind == 'i') {
            if (!take_number(rest, 10, number, ':'))
                continue;
            line.dev = dev_t(number);
            if (!take_number(rest, 10, number))
                continue;
            line.ino = ino_t(number);
        } else if (line.kind == 'm') {
            if (!take_number(rest, 8, number))
                continue;
            line.mode = mode_t(number & 07777);
        }
        if (line.kind == 'a' || line.kind == 'k' || line.kind == 'i') {
            const size_t tab = rest.rfind('\t');
            if (tab == std::string::npos)
                continue;
            line.temp = rest.substr(tab + 1);
            rest.resize(tab);
            if (line.temp.empty() || line.temp.find('/') != std::string::npos || line.temp == "..")
                continue;
        }
        // Only a mode line may name the directory itself.
        if (!split(rest, line.path) || (line.path.empty() && line.kind != 'm'))
            continue;
        if (line.kind == 'i' || line.kind == 'x')
            spoken_for.insert(line.temp_key());
        if (line.kind == 'a')
            set_aside[joined(line.path, line.path.size())] = line.temp_key();
        journal.push_back(std::move(line));
    }
    m_stack.clear();
    // Entries staged at a tagged name whose own lines never reached the disk go first, so that the
    // directories made for them are empty when their turn comes.
    for (const std::string& tag : tags)
        remove_tagged(tag, spoken_for);
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        bool ours = !spoken_for.count(it->temp_key());
        // A file the step wrote over one it set aside: when that one no longer waits aside, a
        // take-back in the run itself put it back already, and it stays.
        if (it->kind == 'w') {
            const auto aside = set_aside.find(joined(it->path, it->path.size()));
            ours = aside == set_aside.end() || present(aside->second);
        }
        undo_line(*it, ours, problems);
    }
    m_stack.clear();
}

void TargetDir::remove_tagged(const std::string& tag, const std::set<std::string>& spoken_for)
{
    // Every directory below the directory, never through a link, with its path.
    std::vector<std::pair<unique_fd, std::string>> folders;
    folders.emplace_back(unique_fd(fcntl(m_root.get(), F_DUPFD_CLOEXEC, 0)), std::string());
    while (!folders.empty()) {
        auto [fd, where] = std::move(folders.back());
        folders.pop_back();
        const int at = fd.get();
        unique_dir listing = open_dir_stream(unique_fd(openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
        if (!listing)
            continue;
        while (const dirent* entry = readdir(listing.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string rel = where.empty() ? name : where + "/" + name;
            struct stat st;
            if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                unique_fd below = open_dir(at, name);
                if (below.ok() && folders.size() < 4096)
                    folders.emplace_back(std::move(below), rel);
            } else if (tagged_name(name, tag) && !spoken_for.count(rel) && st.st_uid == geteuid() &&
                       unlinkat(at, name.c_str(), 0) == 0) {
                std::vector<std::string> folder;
                split(where, folder);
                m_emptied.insert(folder);
            }
        }
    }
}

void TargetDir::settle_journal(const std::vector<std::string>& lines, std::vector<std::string>& problems)
{
    // What the extraction kept aside waits at the temporary names of its lines ("a", "k", and
    // "i", where what the entry replaced changed places with it); a staged name that never took
    // its name ("s") is ours only when no line says it was taken already.
    std::set<std::string> taken;
    for (const std::string& text : lines)
        if (text.compare(0, 2, "x ") == 0)
            taken.insert(text.substr(2));
    m_stack.clear();
    for (const std::string& text : lines) {
        if (text.size() < 3 || text[1] != ' ' || !std::strchr("saki", text[0]))
            continue;
        std::string rest = text.substr(2);
        std::string temp;
        if (text[0] != 's') {
            const size_t tab = rest.rfind('\t');
            if (tab == std::string::npos)
                continue;
            temp = rest.substr(tab + 1);
            rest.resize(tab);
            if (text[0] == 'i')
                rest.erase(0, rest.find(' ') == std::string::npos ? rest.size() : rest.find(' ') + 1);
        } else if (taken.count(rest)) {
            continue;
        }
        std::vector<std::string> path;
        if (!split(rest, path) || path.empty() || (text[0] != 's' && (temp.empty() || temp.find('/') != std::string::npos || temp == "..")))
            continue;
        if (text[0] != 's')
            path.back() = temp;
        unique_fd holder;
        std::string why;
        m_error = 0;
        const int at = dir_at(path, path.size() - 1, false, holder, why);
        struct stat st;
        if (at < 0 || fstatat(at, path.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (text[0] == 's' && st.st_uid != geteuid()))
            continue;
        if (remove_entry(at, path.back()) != 0)
            problems.push_back(joined(path, path.size()) + ": " + log_errno_text(errno));
        else
            m_emptied.insert(std::vector<std::string>(path.begin(), path.end() - 1));
    }
    m_stack.clear();
}

void TargetDir::undo_line(const JournalLine& line, bool ours, std::vector<std::string>& problems)
{
    const std::vector<std::string>& path = line.path;
    const size_t depth = line.kind == 'm' ? path.size() : path.size() - 1;
    unique_fd holder;
    std::string why;
    m_error = 0;
    const int at = dir_at(path, depth, false, holder, why);
    if (at < 0) {
        if (m_error != ENOENT)
            problems.push_back(joined(path, path.size()) + ": " + why);
        return;
    }
    const char* leaf = path.empty() ? "." : path.back().c_str();
    const char* temp = line.temp.c_str();
    const std::string where = joined(path, path.size());
    struct stat st;
    struct stat aside;
    auto there = [at](const char* name, struct stat& out) {
        return fstatat(at, name, &out, AT_SYMLINK_NOFOLLOW) == 0;
    };
    // The entry of an "i" line: its inode in the folder's file system, under the device number
    // written or the one the file system has now (mounted again under another number since).
    struct stat folder;
    const bool folder_known = fstat(at, &folder) == 0;
    auto staged_entry = [&line, &folder, folder_known](const struct stat& found) {
        return found.st_ino == line.ino && (found.st_dev == line.dev || (folder_known && found.st_dev == folder.st_dev));
    };
    // What this line changes is in this folder: flushed with the removals (flush_removed).
    m_emptied.insert(std::vector<std::string>(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth)));
    int rc = 0;
    switch (line.kind) {
    case 'd':
        // Only while empty, and only ours.
        if (there(leaf, st) && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && unlinkat(at, leaf, AT_REMOVEDIR) != 0 &&
            errno != ENOTEMPTY && errno != EEXIST)
            rc = -1;
        break;
    case 's':
        // A new entry that never took its name: only this engine makes such names.
        if (ours && there(leaf, st) && st.st_uid == geteuid())
            rc = remove_entry(at, leaf);
        break;
    case 'a':
        if (!ours || !there(temp, aside))
            break;
        // What the extraction made in its place goes first: by now at most an empty directory.
        if (there(leaf, st) && !(S_ISDIR(st.st_mode) && st.st_uid == geteuid() && unlinkat(at, leaf, AT_REMOVEDIR) == 0)) {
            problems.push_back(where + ": what stood there waits at " + line.temp);
            break;
        }
        rc = rename_noreplace(at, line.temp, leaf);
        break;
    case 'k':
        if (!ours || !there(temp, aside))
            break;
        // The second name of what stood at the path: dropped while the path still leads to it,
        // else back over the new entry.
        if (there(leaf, st) && st.st_dev == aside.st_dev && st.st_ino == aside.st_ino)
            rc = unlinkat(at, temp, 0);
        else
            rc = renameat(at, temp, at, leaf);
        break;
    case 'i':
        if (there(leaf, st) && staged_entry(st)) {
            // The entry took its name: what stood there, waiting at the temporary name, comes back.
            if (!there(temp, aside))
                rc = unlinkat(at, leaf, 0);
            else if (renameat2(at, temp, at, leaf, RENAME_EXCHANGE) == 0)
                rc = unlinkat(at, temp, 0);
            else
                rc = renameat(at, temp, at, leaf);
        } else if (there(temp, aside) && staged_entry(aside)) {
            rc = unlinkat(at, temp, 0);
        } else if (there(temp, aside) && !there(leaf, st)) {
            // The entry took its name and was moved on from it (a scriptlet renamed by the install):
            // what stood there comes back.
            rc = rename_noreplace(at, line.temp, leaf);
        }
        break;
    case 'w':
        // A file the install wrote itself (a scriptlet file): only a file or link of ours.
        if (there(leaf, st) && !S_ISDIR(st.st_mode) && st.st_uid == geteuid())
            rc = unlinkat(at, leaf, 0);
        break;
    case 'm':
        rc = fchmod(at, line.mode);
        break;
    default:
        break;
    }
    if (rc != 0 && errno != ENOENT)
        problems.push_back(where + ": " + log_errno_text(errno));
    forget_below(depth);
}
