// trust: what the run may trust of its temporary folders (see trust.h).
#include "trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "env.h"
#include "fileops.h"
#include "held_folder.h"
#include "log.h"
#include "pathutil.h"
#include "strutil.h"
#include "trusted_path.h"

namespace {

// What the checks of this process have decided. `folders` keeps the verdict on each folder under
// its key, accepted or refused, while `order` takes only the accepted ones, in the order they were
// checked. `refusal` is the line of the latest refusal.
struct trust_state {
    // The value -1 stands for "no calling user set"; tempfolder_trusted_owner tests for it before
    // it compares owners.
    uid_t calling = static_cast<uid_t>(-1);
    std::map<std::string, tempfolder_record> folders;
    std::vector<std::string> order;
    std::string refusal;
};

trust_state& state()
{
    static trust_state s;
    return s;
}

// Why a folder with these attributes, held open as `fd`, may not be used; "" when it may.
std::string untrusted_reason(const struct stat& st, int fd)
{
    if (!S_ISDIR(st.st_mode))
        return "it is not a folder";
    if (!tempfolder_trusted_owner(st.st_uid))
        return "it belongs to user " + std::to_string(static_cast<unsigned long>(st.st_uid)) +
               ", not to the user running the installation";
    // The sticky bit makes no difference here: a folder of mode 1777 is refused like one of mode
    // 0777.
    if (st.st_mode & S_IWOTH)
        return "other users can write into it";
    // Its group only when that is the owner's private group; a user or group its ACL names never.
    const std::string others =
        trust_entry_writers(st, fd, std::string(), trust_groups::owners_private, state().calling);
    // Compares text, so it relies on trust_entry_writers naming a group as "group " and its
    // number. Only the folder's own group gets this wording; another writer is named as the call
    // returned it.
    if (others == "group " + std::to_string(static_cast<unsigned long>(st.st_gid)))
        return "its group (" + std::to_string(static_cast<unsigned long>(st.st_gid)) + ") can write into it";
    return others.empty() ? others : others + " can write into it";
}

// Refuses the folder for good with `line` as the run's reason.
void refuse_with(const std::string& key, const std::string& line)
{
    trust_state& s = state();
    // Creates the record when the key has none yet, so a later check of the same folder finds the
    // refusal and returns -1 without looking again.
    s.folders[key].refused = true;
    s.refusal = line;
}

// For a bare reason: builds the full line around it and logs it. refuse_with only stores a line
// that is already complete.
void refuse(const std::string& key, const std::string& reason)
{
    refuse_with(key, "temporary folder " + key + " is not safe to use: " + reason);
    error("tempfolder_check: refusing %s: %s", key.c_str(), reason.c_str());
}

} // namespace

std::string tempfolder_key(const std::string& folder)
{
    return held_folder_key(folder);
}

// Set this before the first check: a verdict already recorded is not reconsidered when the calling
// user changes.
void tempfolder_set_calling_user(uid_t uid)
{
    state().calling = uid;
}

uid_t tempfolder_calling_user()
{
    return state().calling;
}

// With effective user 0 and calling user 1000, entries of 0 and 1000 pass and one of 1001 does
// not. Without a calling user only the effective user passes.
bool tempfolder_trusted_owner(uid_t owner)
{
    return owner == geteuid() || (state().calling != static_cast<uid_t>(-1) && owner == state().calling);
}

int tempfolder_check_folder(const std::string& folder)
{
    if (folder.empty())
        return 0;
    trust_state& s = state();
    const std::string key = tempfolder_key(folder);
    // Each folder is judged once; later calls repeat the recorded answer, even if the folder has
    // changed since.
    auto known = s.folders.find(key);
    if (known != s.folders.end())
        return known->second.refused ? -1 : 0;

    held_folder_rules rules;
    rules.make = true;
    rules.mode = 0700;
    rules.no_link = true;
    rules.trusted = s.calling;
    std::string why;
    // On HELD_FOLDER_REFUSED `why` is kept as the whole refusal line; on other failures it is only
    // the reason, which refuse() completes and logs.
    const held_folder_result reached = held_folder_hold("tempfolder_check", "temporary folder", key, rules, why);
    if (reached == HELD_FOLDER_REFUSED) {
        refuse_with(key, why);
        return -1;
    }
    if (reached != HELD_FOLDER_OK) {
        refuse(key, why);
        return -1;
    }
    const held_folder_t* held = held_folder_find(key);
    // Judges the attributes and descriptor taken when the folder was held, not the path again, so
    // the folder judged is the one used later.
    const std::string reason = untrusted_reason(held->st, held->fd.get());
    if (!reason.empty()) {
        // `held` must not be used after this; `reason` is a string of its own and outlives it.
        held_folder_release(key);
        refuse(key, reason);
        return -1;
    }
    tempfolder_record& record = s.folders[key];
    // tempfolder_remove decides by these two: a folder not created here that held three entries
    // loses only what the run made, while one created here or found empty goes whole.
    record.created = held->made;
    record.found = held->found;
    s.order.push_back(key);
    print_log("tempfolder_check: %s is usable (%s, %zu entries found)", key.c_str(),
              record.created ? "created by this run" : "already there", record.found.size());
    return 0;
}

int tempfolder_check(session_t* session)
{
    if (!session)
        return -1;
    return tempfolder_check_folder(env_get_string(session, "TEMP_FOLDER"));
}

std::string tempfolder_refusal()
{
    return state().refusal;
}

// Gives 1 when the entry is there and passes, 0 when it does not exist, -1 when it is refused or
// cannot be examined. For "a/b", `a` is examined and opened, then `b` is looked up inside that
// descriptor. `opened` is filled only for the last part, so "." gives 1 and leaves it as it was.
int tempfolder_check_entry(const std::string& folder, const std::string& relative, unique_fd* opened)
{
    // From the folder the run holds, whatever its path leads to now.
    const held_folder_t* held = held_folder_find(folder);
    // A duplicate, because `dir` is replaced and closed during the walk and the run's own
    // descriptor must stay open.
    unique_fd dir(held ? fcntl(held->fd.get(), F_DUPFD_CLOEXEC, 0)
                       : open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) {
        LOG_CALL_FAILED(LogLevel::error, errno, "tempfolder_check_entry: cannot open %s: %s", folder.c_str());
        return -1;
    }
    // Walks the entry one level at a time, never through a link.
    int result = 1;
    const std::vector<std::string> parts = splitString(relative, "/", false);
    for (size_t i = 0; i < parts.size() && result == 1; ++i) {
        if (parts[i] == ".")
            continue;
        struct stat st {};
        if (fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            if (err != ENOENT)
                LOG_CALL_FAILED(LogLevel::error, err, "tempfolder_check_entry: cannot examine %s/%s: %s",
                                folder.c_str(), relative.c_str());
            result = err == ENOENT ? 0 : -1;
        } else if (S_ISLNK(st.st_mode) || !tempfolder_trusted_owner(st.st_uid)) {
            error("tempfolder_check_entry: refusing %s/%s: %s", folder.c_str(), relative.c_str(),
                  S_ISLNK(st.st_mode) ? "a symbolic link is on its way"
                                      : "it was not made by the user running the installation");
            result = -1;
        } else if (i + 1 < parts.size()) {
            // A plain file in the middle of the path means that nothing can exist below it:
            // absent, not refused.
            if (!S_ISDIR(st.st_mode)) {
                result = 0;
                break;
            }
            // O_NOFOLLOW makes this fail if the part was swapped for a link after fstatat examined
            // it.
            unique_fd next(openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.ok()) {
                LOG_CALL_FAILED(LogLevel::error, errno, "tempfolder_check_entry: cannot open %s/%s: %s",
                                folder.c_str(), parts[i].c_str());
                result = -1;
            } else {
                dir = std::move(next);
            }
        } else if (opened) {
            // The entry itself, opened where it was examined: what is used is what was checked.
            struct stat now {};
            *opened = unique_fd(openat(dir.get(), parts[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            // Device and inode together identify the file, so an entry replaced between the two
            // calls is noticed. O_NONBLOCK above keeps the open from waiting on a FIFO that has no
            // writer.
            if (!opened->ok() || fstat(opened->get(), &now) != 0 || now.st_dev != st.st_dev ||
                now.st_ino != st.st_ino) {
                error("tempfolder_check_entry: refusing %s/%s: it changed while it was checked", folder.c_str(),
                      relative.c_str());
                opened->reset();
                result = -1;
            }
        }
    }
    return result;
}

// Takes over `entry`. The first descriptor for a file is kept for the life of the process, which
// also keeps its inode number from being reused; a later one for the same file is closed on
// return, and the first one's name is given again.
std::string tempfolder_library_name(unique_fd entry)
{
    // Never closed: a name the loader knows must not come to stand for another file.
    static std::map<std::pair<dev_t, ino_t>, int> kept;
    struct stat st {};
    if (!entry.ok() || fstat(entry.get(), &st) != 0)
        return std::string();
    auto known = kept.find({st.st_dev, st.st_ino});
    if (known == kept.end())
        known = kept.emplace(std::make_pair(st.st_dev, st.st_ino), entry.release()).first;
    return descriptor_path(known->second);
}

unique_fd tempfolder_create_file(const std::string& folder, const std::string& name, unsigned int mode,
                                 existing_entry existing)
{
    const held_folder_t* held = held_folder_find(folder);
    // Opened only when the run does not hold the folder, and closed on return.
    const unique_fd own(held ? -1 : open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held && !own.ok())
        return unique_fd();
    return create_new_file(held ? held->fd.get() : own.get(), name, mode, existing);
}

namespace {

std::string& full_folder()
{
    static std::string folder;
    return folder;
}

} // namespace

// An error other than ENOSPC or EDQUOT is never taken for a full folder. With `err` 0 the free
// space is compared with `need`, and a failing statvfs counts as not full.
bool tempfolder_note_full(const std::string& folder, int err, long long need)
{
    bool full = err == ENOSPC || err == EDQUOT;
    struct statvfs fs {};
    // Root may also use the reserved blocks, hence f_bfree for it. With 1000 free blocks of 4096
    // bytes, 4096000 are available: a need of 5000000 is full, one of exactly 4096000 is not.
    if (!full && err == 0 && need > 0 && ::statvfs(folder.c_str(), &fs) == 0)
        full = static_cast<long double>(::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * fs.f_frsize < need;
    if (!full)
        return false;
    // Only the first full folder is kept and warned about, until tempfolder_forget_full clears it.
    if (full_folder().empty()) {
        full_folder() = folder;
        warn("tempfolder_note_full: the temporary folder %s is full", folder.c_str());
    }
    return true;
}

void tempfolder_forget_full()
{
    full_folder().clear();
}

std::string tempfolder_full_text()
{
    return full_folder().empty() ? std::string() : "the temporary folder " + full_folder() + " is full";
}

std::string tempfolder_system_dir(const char* caller, std::string& why)
{
    return held_folder_system_temp(caller, state().calling, why);
}

// The pointer stays valid while other folders are added to the map, but not across
// tempfolder_reset.
const tempfolder_record* tempfolder_record_of(const std::string& key)
{
    auto known = state().folders.find(key);
    return known == state().folders.end() ? nullptr : &known->second;
}

std::vector<std::string> tempfolder_checked_folders()
{
    return state().order;
}

// Forgets the calling user too, so it must be set again before the next check. The note of a full
// folder and the descriptors kept by tempfolder_library_name stay.
void tempfolder_reset()
{
    state() = trust_state();
    trust_writers_reset();
    held_folder_reset();
}
