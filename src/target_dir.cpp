#include "target_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "pathutil.h"

namespace {

// Directory levels whose descriptors are kept between walks, and links followed in one walk.
constexpr size_t kCachedLevels = 64;
constexpr int kMaxLinks = 40;

std::string errno_text(int err)
{
    return std::strerror(err);
}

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
    if (create && folder_create(m_path, 0777) != 0) {
        why = "cannot create " + m_path + ": " + errno_text(errno);
        return -1;
    }
    m_root = unique_fd(::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_root.ok()) {
        why = "cannot open " + m_path + ": " + errno_text(errno);
        return -1;
    }
    return 0;
}

int TargetDir::open_without_links(const std::string& dir, std::string& why)
{
    if (!start(dir, why))
        return -1;
    const bool absolute = m_path[0] == '/';
    unique_fd at(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked = absolute ? "" : ".";
    for (const std::string& name : components_of(m_path)) {
        walked += "/" + name;
        if (name == "..") {
            why = walked + ": a \"..\" component is not allowed";
            return -1;
        }
        // Search permission is all a folder on the way needs.
        unique_fd next(openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) {
            const int err = errno;
            struct stat st;
            if (fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                why = walked + " is a symbolic link";
                return -2;
            }
            why = "cannot open " + walked + ": " + errno_text(err);
            return -1;
        }
        at = std::move(next);
    }
    m_root = unique_fd(openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_root.ok()) {
        why = "cannot open " + m_path + ": " + errno_text(errno);
        return -1;
    }
    if (absolute)
        m_real = m_path;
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
                                std::string& why)
{
    auto fail = [&](int err, const std::string& text) {
        m_error = err;
        why = text + ": " + errno_text(err);
        return Step::Fail;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        out = open_dir(at, name);
        if (out.ok())
            return Step::Dir;
        const int err = errno;
        if (err == ENOENT && create) {
            if (mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
                return fail(errno, "cannot create directory " + name);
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
        if (unlinkat(at, name.c_str(), 0) != 0)
            return fail(errno, "cannot remove " + name);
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
                why = name + ": " + errno_text(m_error);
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
        switch (step(cur.ok() ? cur.get() : m_root.get(), name, create, next, text, why)) {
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
            why = errno_text(errno);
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
    size_t kept = 0;
    while (kept < m_stack.size() && kept < count && m_stack[kept].name == components[kept])
        ++kept;
    m_stack.resize(kept);
    m_last_cached = true;
    int cur = kept ? m_stack[kept - 1].fd.get() : m_root.get();
    for (size_t i = kept; i < count; ++i) {
        unique_fd next;
        std::string link;
        switch (step(cur, components[i], create, next, link, why)) {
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
        why = name + ": " + errno_text(errno);
        return -1;
    }
    const bool dir = S_ISDIR(st.st_mode);
    if (unlinkat(parent, name.c_str(), dir ? AT_REMOVEDIR : 0) != 0) {
        why = "cannot remove " + name + ": " + errno_text(errno);
        return -1;
    }
    // Removing a directory or a link may change what a kept path names; the parent chain of a
    // walk without links stays valid, anything else is walked afresh.
    if (dir || S_ISLNK(st.st_mode)) {
        if (m_last_cached)
            m_stack.resize(std::min(depth, m_stack.size()));
        else
            m_stack.clear();
    }
    return 0;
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
        why = parts.back() + ": " + errno_text(errno);
        return -1;
    }
    if (directory_only && !S_ISDIR(st.st_mode)) {
        why = parts.back() + ": not a directory";
        return -1;
    }
    return clear(parent, parts.size() - 1, parts.back(), why);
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

void TargetDir::prune(const std::string& rel)
{
    std::vector<std::string> parts;
    if (!split(rel, parts))
        return;
    for (parts.pop_back(); !parts.empty(); parts.pop_back()) {
        std::string why;
        if (remove_at(parts, true, why) != 0)
            return;
    }
}
