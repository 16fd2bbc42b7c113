// trusted_path: the link rule and the walk that applies it (see trusted_path.h).
#include "trusted_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>

#include "fileops.h"
#include "log.h"
#include "pathutil.h"
#include "strutil.h"
#include "trust_writers.h"

namespace {

// Links followed in one walk before it is taken for a loop, as the kernel counts them.
constexpr int kMaxLinks = 40;

} // namespace

// trusted_path_writable_by_others takes any text from here as a yes, so the wording of a refusal
// and the decision come from one answer.
std::string trusted_path_other_writers(const struct stat& folder, int fd)
{
    return trust_entry_writers(folder, fd, std::string());
}

bool trusted_path_own(const struct stat& st)
{
    // The effective user counts, not the real one: with an effective uid of 1000, entries of uid 0
    // and 1000 pass and one of uid 1001 fails.
    return st.st_uid == 0 || st.st_uid == geteuid();
}

bool trusted_path_writable_by_others(const struct stat& folder, int fd)
{
    return !trusted_path_other_writers(folder, fd).empty();
}

bool trusted_path_link(const struct stat& link, const struct stat& folder, int folder_fd, const std::string& shown,
                       std::string& why)
{
    // The first test that fails gives `why`, which stays untouched when the link is accepted. A
    // link of ours in a root-owned folder of mode 1777 passes without a look at its writers; with
    // mode 0777 it is refused.
    if (!trusted_path_own(link))
        why = shown + " is a symbolic link of user " + std::to_string(link.st_uid);
    else if (!trusted_path_own(folder))
        why = shown + " is a symbolic link in a folder of user " + std::to_string(folder.st_uid);
    // In a sticky folder only the link's owner (or the folder's) can rename or remove the link.
    else if (!(folder.st_mode & S_ISVTX) && trusted_path_writable_by_others(folder, folder_fd))
        why = shown + " is a symbolic link in a folder others can write";
    else
        return true;
    return false;
}

namespace {

// trusted_path_open's walk; with `rule` off every link is followed, as the kernel follows it. With
// `missing` (and no `made`) a level that is not there ends the walk at the folder reached, the
// levels from it on in `missing`.
trusted_path_result walk(const std::string& location, std::string& real, std::string& why, unique_fd* dir,
                         std::vector<std::string>* made, mode_t mode, bool rule,
                         std::vector<std::string>* missing = nullptr)
{
    if (location.empty()) {
        why = "no folder given";
        return TRUSTED_PATH_FAILED;
    }
    std::deque<std::string> rest;
    for (const std::string& name : splitString(absolute_path(location), "/"))
        rest.push_back(name);
    unique_fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The real folders from "/" down to `at`, no link among them. It must change together with
    // `at`, as the messages, `made` and `real` are built from it.
    std::vector<std::string> walked;
    int links = 0;
    // With usr and lib walked, "x" gives "/usr/lib/x" and "" gives "/usr/lib"; with nothing
    // walked, "" gives "/".
    const auto shown = [&walked](const std::string& name) {
        return "/" + join(walked, "/") + (walked.empty() || name.empty() ? "" : "/") + name;
    };
    while (at.ok() && !rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            // `at` is a real folder, so ".." leads to its true parent even just after a link: if
            // /a leads to /x/y, then /a/.. is /x. At "/" the level is dropped.
            if (!walked.empty()) {
                at = unique_fd(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                walked.pop_back();
            }
            continue;
        }
        // O_NOFOLLOW makes a link fail here instead of being followed; links, missing levels and
        // other entries are told apart below.
        unique_fd next(openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.ok()) {
            at = std::move(next);
            walked.push_back(name);
            continue;
        }
        // Kept because fstatat overwrites errno, and later messages report why the open failed.
        const int err = errno;
        struct stat link;
        if (fstatat(at.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
            // With b missing in /a/b/c, `at` stays at /a and `missing` becomes b, c. The later
            // levels are copied unread, so "." and ".." may be among them.
            if (errno == ENOENT && missing && !made) {
                missing->assign(1, name);
                missing->insert(missing->end(), rest.begin(), rest.end());
                break;
            }
            // Each attempt to make a level counts against the same limit as links, which also ends
            // the retry below if an entry keeps appearing and vanishing.
            if (errno != ENOENT || !made || ++links > kMaxLinks) {
                why = "cannot open " + shown(name) + ": " + log_errno_text(err);
                return TRUSTED_PATH_FAILED;
            }
            // Made here, so it is ours: its mode is set on the descriptor, whatever the umask.
            if (mkdirat(at.get(), name.c_str(), mode) != 0) {
                if (errno == EEXIST) {
                    rest.push_front(name);  // someone was quicker: look again at what stands there
                    continue;
                }
                why = "cannot create " + shown(name) + ": " + log_errno_text(errno);
                return TRUSTED_PATH_FAILED;
            }
            // Named before it is opened and given its mode, so a folder whose setup fails is still
            // in `made` for the caller.
            walked.push_back(name);
            made->push_back(shown(""));
            // O_RDONLY because fchmod does not work on an O_PATH descriptor; O_NOFOLLOW keeps the
            // mode change from going through a link put in the folder's place.
            next = unique_fd(openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.ok() || fchmod(next.get(), mode) != 0) {
                why = "cannot set up " + shown("") + ": " + log_errno_text(errno);
                return TRUSTED_PATH_FAILED;
            }
            at = std::move(next);
            continue;
        }
        if (!S_ISLNK(link.st_mode)) {
            why = "cannot open " + shown(name) + ": " + log_errno_text(err);
            return TRUSTED_PATH_FAILED;
        }
        struct stat folder;
        if (fstat(at.get(), &folder) != 0) {
            why = "cannot examine the folder of " + shown(name) + ": " + log_errno_text(errno);
            return TRUSTED_PATH_FAILED;
        }
        if (rule && !trusted_path_link(link, folder, at.get(), shown(name), why))
            return TRUSTED_PATH_REFUSED;
        std::string text(PATH_MAX, '\0');
        const ssize_t n = readlinkat(at.get(), name.c_str(), &text[0], text.size());
        // readlinkat does not report a text that was cut, so a full buffer counts as too long.
        // That case, an empty text and a count above the limit are all reported as ELOOP.
        if (n <= 0 || size_t(n) >= text.size() || ++links > kMaxLinks) {
            why = "cannot follow " + shown(name) + ": " + log_errno_text(n < 0 ? errno : ELOOP);
            return TRUSTED_PATH_FAILED;
        }
        text.resize(size_t(n));
        const std::vector<std::string> parts = splitString(text, "/");
        // The target takes the link's place ahead of what is left: for /a/l/x with l leading to
        // b/c, the queue becomes b, c, x and goes on from /a.
        rest.insert(rest.begin(), parts.begin(), parts.end());
        if (text[0] == '/') {
            at = unique_fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            walked.clear();
        }
    }
    if (!at.ok()) {
        why = "cannot open " + shown("") + ": " + log_errno_text(errno);
        return TRUSTED_PATH_FAILED;
    }
    // An O_PATH descriptor cannot be read or flushed, so the folder is opened again as "." from
    // itself, with no path looked up a second time.
    if (dir) {
        *dir = unique_fd(openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir->ok()) {
            why = "cannot open " + shown("") + ": " + log_errno_text(errno);
            return TRUSTED_PATH_FAILED;
        }
    }
    real = shown("");
    return TRUSTED_PATH_OK;
}

} // namespace

trusted_path_result trusted_path_open(const std::string& location, std::string& real, std::string& why,
                                      unique_fd* dir, std::vector<std::string>* made, mode_t mode)
{
    return walk(location, real, why, dir, made, mode, true);
}

trusted_path_result trusted_path_climb(const std::string& location, std::string& named, std::string& why, bool rule)
{
    std::vector<std::string> levels;
    for (const std::string& level : splitString(absolute_path(location), "/"))
        if (!level.empty() && level != ".")
            levels.push_back(level);
    // base() of the reverse match points just past the last "..": for /a/../b/c, `way` is a, ..
    // and `rest` is b, c, so with a as a plain folder `named` is /b/c.
    const auto climb = std::find(levels.rbegin(), levels.rend(), "..");
    if (climb == levels.rend()) {
        named = absolute_path(location);
        return TRUSTED_PATH_OK;
    }
    const std::vector<std::string> way(levels.begin(), climb.base());
    const std::vector<std::string> rest(climb.base(), levels.end());
    std::string reached;
    const trusted_path_result walked = walk("/" + join(way, "/"), reached, why, nullptr, nullptr, 0755, rule);
    // A level missing before a "..": nothing stands there to climb out of, and the system finds
    // no folder by that name; neither does the run.
    if (walked != TRUSTED_PATH_OK)
        return walked;
    named = rest.empty() ? reached : (reached == "/" ? "" : reached) + "/" + join(rest, "/");
    why.clear();
    return TRUSTED_PATH_OK;
}

trusted_path_result trusted_path_resolve(const std::string& location, std::string& resolved, std::string& why)
{
    std::string reached;
    std::vector<std::string> missing;
    // A link to something missing is followed too: with /a/l leading to /b/n and n not there,
    // `reached` is /b, `missing` is n and the result is /b/n.
    const trusted_path_result walked = walk(location, reached, why, nullptr, nullptr, 0755, true, &missing);
    if (walked != TRUSTED_PATH_OK)
        return walked;
    std::vector<std::string> rest;
    for (const std::string& level : missing) {
        if (level == "..") {
            // Nothing stands there to climb out of: the system finds no folder by that name.
            why = "cannot open " + (reached == "/" ? "" : reached) + "/" + join(rest, "/") +
                  ": " + log_errno_text(ENOENT);
            return TRUSTED_PATH_FAILED;
        }
        if (!level.empty() && level != ".")
            rest.push_back(level);
    }
    resolved = rest.empty() ? reached : (reached == "/" ? "" : reached) + "/" + join(rest, "/");
    why.clear();
    return TRUSTED_PATH_OK;
}

trusted_path_result trusted_path_private(const std::string& location, std::string& why)
{
    std::string real;
    // This pass applies the link rule and gives a name free of links; the folders themselves are
    // judged below, in a second pass from "/".
    const trusted_path_result reached = trusted_path_open(location, real, why);
    if (reached != TRUSTED_PATH_OK)
        return reached;
    unique_fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked = "/";
    struct stat folder;
    if (!at.ok() || fstat(at.get(), &folder) != 0) {
        why = std::string("cannot examine /: ") + log_errno_text(errno);
        return TRUSTED_PATH_FAILED;
    }
    const std::vector<std::string> names = splitString(real, "/");
    for (size_t i = 0; i <= names.size(); ++i) {
        if (!trusted_path_own(folder)) {
            why = walked + " belongs to user " + std::to_string(folder.st_uid);
            return TRUSTED_PATH_REFUSED;
        }
        struct stat entry;
        unique_fd next;
        if (i < names.size()) {
            // `real` holds no link, so one met now appeared since the first pass and makes the
            // open fail. Taking `entry` from the descriptor means the folder judged next is the
            // one walked into.
            next = unique_fd(openat(at.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.ok() || fstat(next.get(), &entry) != 0) {
                why = "cannot open " + walked + (walked == "/" ? "" : "/") + names[i] + ": " + log_errno_text(errno);
                return TRUSTED_PATH_FAILED;
            }
        }
        // By the test below, /tmp with mode 1777 passes on the way to /tmp/x but is refused when
        // it is itself the folder asked about.
        const std::string others = trusted_path_other_writers(folder, at.get());
        // In a sticky folder nobody else can rename or replace an entry of ours (the next step
        // checks that it is ours); the folder itself, where new names would be made, must be ours alone.
        if (!others.empty() && !(i < names.size() && (folder.st_mode & S_ISVTX))) {
            why = walked + " can be written by " + others;
            return TRUSTED_PATH_REFUSED;
        }
        if (i == names.size())
            break;
        at = std::move(next);
        folder = entry;
        walked += (walked == "/" ? "" : "/") + names[i];
    }
    return TRUSTED_PATH_OK;
}

trusted_path_result trusted_path_remove_empty(const std::string& dir, std::string& why)
{
    const std::string full = absolute_path(dir);
    std::vector<std::string> names = splitString(full, "/");
    if (names.empty() || names.back() == "." || names.back() == "..") {
        why = "\"" + dir + "\" is no folder that can be removed";
        return TRUSTED_PATH_FAILED;
    }
    const std::string name = names.back();
    names.pop_back();
    std::string real;
    unique_fd parent;
    // The last name is left out of the walk, so a link there is seen as a link and reported as no
    // folder. `parent` keeps the examination and the removal in the same folder.
    const trusted_path_result reached = trusted_path_open("/" + join(names, "/"), real, why, &parent);
    if (reached != TRUSTED_PATH_OK)
        return reached;
    struct stat st;
    // Stricter than trusted_path_own: a folder of root is refused to a run under another user.
    // Whether it is empty is left to unlinkat, so no entry can slip in between a test and the
    // removal.
    if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        why = "cannot examine " + full + ": " + log_errno_text(errno);
    else if (!S_ISDIR(st.st_mode))
        why = full + " is no folder";
    else if (st.st_uid != geteuid())
        why = full + " belongs to user " + std::to_string(st.st_uid);
    else if (unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0)
        why = "cannot remove " + full + ": " + log_errno_text(errno);
    else {
        flush_observed(flush_step::unlink, real + (real == "/" ? "" : "/") + name);
        // Gone on disk: on a file system without a journal a removal not written out comes back
        // after a power cut, with whatever it held then.
        if (!flush_dir(parent.get(), real))
            LOG_CALL_FAILED(LogLevel::warning, errno, "trusted_path_remove_empty: cannot flush %s: %s", real.c_str());
        // A failed flush is only logged, since the folder is already gone by then.
        return TRUSTED_PATH_OK;
    }
    return TRUSTED_PATH_FAILED;
}
