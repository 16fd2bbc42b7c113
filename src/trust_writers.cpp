// trust_writers: who else can write a file or a folder, and the checks built on it (see trust_writers.h).
#include "trust_writers.h"

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "fileops.h"
#include "log.h"
#include "pathutil.h"
#include "strutil.h"
#include "trusted_path.h"

namespace {

const char* const kAccessAcl = "system.posix_acl_access";
const char* const kDefaultAcl = "system.posix_acl_default";
// Far more entries than any file system keeps for one file; a longer value is not read.
constexpr size_t kMaxAclBytes = 65536;

// The first record (or record folder) refused in the run.
std::string& refused_record()
{
    static std::string line;
    return line;
}

std::string number(unsigned long value)
{
    return std::to_string(value);
}

// Whether `gid` is the private group of `owner`: the owner's primary group, named as the owner,
// without other members.
bool is_private_group(uid_t owner, gid_t gid)
{
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* user = nullptr;
    if (getpwuid_r(owner, &pw, buffer.data(), buffer.size(), &user) != 0 || !user || user->pw_gid != gid)
        return false;
    const std::string name = user->pw_name ? user->pw_name : "";
    std::vector<char> group_buffer(65536);
    struct group gr {};
    struct group* group = nullptr;
    if (getgrgid_r(gid, &gr, group_buffer.data(), group_buffer.size(), &group) != 0 || !group || !group->gr_name ||
        name != group->gr_name)
        return false;
    for (char** member = group->gr_mem; member && *member; ++member)
        if (name != *member)
            return false;
    return true;
}

// Whether the group `gid` is one of the run's own (its effective group or one it belongs to).
bool own_group(gid_t gid)
{
    if (gid == getegid())
        return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the rule `groups` lets the group `gid` write an entry of `owner`.
bool accepted_group(trust_groups groups, uid_t owner, gid_t gid)
{
    switch (groups) {
    case trust_groups::owners_private:
        return is_private_group(owner, gid);
    case trust_groups::users_own:
        return own_group(gid);
    case trust_groups::engine:
        break;
    }
    return gid == getegid();
}

// The ACL `attribute` (the access or the default one) of the entry, as the kernel gives it: true
// with `value` ("" for none, or a file system without ACLs); false with `why` when it cannot be read.
bool read_acl(const char* attribute, int fd, const std::string& name, std::string& value, std::string& why)
{
    value.assign(kMaxAclBytes, '\0');
    ssize_t n = -1;
    if (fd >= 0) {
        n = fgetxattr(fd, attribute, &value[0], value.size());
        // A descriptor opened with O_PATH is read through its name in /proc, which leads to that
        // very file whatever stands at its path by now.
        if (n < 0 && errno == EBADF)
            n = getxattr(descriptor_path(fd).c_str(), attribute, &value[0], value.size());
    } else if (!name.empty()) {
        n = lgetxattr(name.c_str(), attribute, &value[0], value.size());
    } else {
        errno = EBADF;
    }
    if (n < 0) {
        value.clear();
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP)
            return true;
        why = log_errno_text(errno);
        return false;
    }
    value.resize(static_cast<size_t>(n));
    return true;
}

// Who the ACL `value` (`kind`: "access", "default") lets write besides those accepted (see
// trust_entry_writers); "" for nobody. A value that is not the kernel's format counts as letting
// others write.
std::string acl_writers(const std::string& value, const struct stat& st, trust_groups groups, uid_t also,
                        const char* kind = "access")
{
    posix_acl_xattr_header header {};
    const size_t entry_size = sizeof(posix_acl_xattr_entry);
    const std::string unreadable = std::string("whoever its ") + kind + " ACL names (it cannot be read: ";
    if (value.size() < sizeof header || (value.size() - sizeof header) % entry_size != 0)
        return unreadable + "it is not an ACL)";
    std::memcpy(&header, value.data(), sizeof header);
    if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION)
        return unreadable + "version " + number(le32toh(header.a_version)) + ")";
    std::vector<posix_acl_xattr_entry> entries((value.size() - sizeof header) / entry_size);
    if (!entries.empty())
        std::memcpy(entries.data(), value.data() + sizeof header, entries.size() * entry_size);
    // Without a mask the owning group's entry is the group bits themselves.
    bool mask = true;
    for (const posix_acl_xattr_entry& entry : entries)
        if (le16toh(entry.e_tag) == ACL_MASK)
            mask = (le16toh(entry.e_perm) & ACL_WRITE) != 0;
    if (!mask)
        return std::string();
    for (const posix_acl_xattr_entry& entry : entries) {
        if (!(le16toh(entry.e_perm) & ACL_WRITE))
            continue;
        const uint32_t id = le32toh(entry.e_id);
        switch (le16toh(entry.e_tag)) {
        case ACL_USER:
            if (id != 0 && id != geteuid() && id != st.st_uid && id != also)
                return "user " + number(id);
            break;
        case ACL_GROUP_OBJ:
            if (!accepted_group(groups, st.st_uid, st.st_gid))
                return "group " + number(st.st_gid);
            break;
        case ACL_GROUP:
            if (!accepted_group(groups, st.st_uid, id))
                return "group " + number(id);
            break;
        default:
            break;
        }
    }
    return std::string();
}

// Whether the entry belongs to root, the engine's user or the user `also` trusts.
bool trusted_entry(const struct stat& st, const trust_way& also)
{
    return trusted_path_own(st) || (also.owner != static_cast<uid_t>(-1) && st.st_uid == also.owner);
}

// Who besides root, the engine's user and the user `also` trusts can write what the run makes in
// the folder `st` named `name`, by the default ACL that the entries made there inherit as their
// own ("user N can write what is made in <name> (its default ACL)"); "" for nobody. A new entry
// belongs to the engine's user, and to the folder's group where the folder is set-group-ID, else
// to the engine's group.
std::string inherited_writers(const struct stat& st, const std::string& name, const trust_way& also, int fd = -1)
{
    std::string value;
    std::string why;
    std::string who;
    if (!S_ISDIR(st.st_mode))
        return who;
    if (!read_acl(kDefaultAcl, fd, name, value, why)) {
        who = "whoever its default ACL names (it cannot be read: " + why + ")";
    } else if (!value.empty()) {
        struct stat made = st;
        made.st_uid = geteuid();
        made.st_gid = (st.st_mode & S_ISGID) ? st.st_gid : getegid();
        who = acl_writers(value, made, trust_groups::engine, also.owner, "default");
    }
    return who.empty() ? who : who + " can write what is made in " + name + " (its default ACL)";
}

// Who besides root and the engine's user (and the user `also` trusts) can write the entry with
// these attributes, named `name` (its ACL read from `fd` when that is given), by the rule of links
// (trusted_path.h): "" for nobody.
std::string writers_other_than_us(const struct stat& st, const std::string& name, int fd = -1,
                                  const trust_way& also = trust_way())
{
    if (!trusted_entry(st, also))
        return "user " + number(st.st_uid) + " owns " + name;
    const std::string others = trust_entry_writers(st, fd, name, trust_groups::engine, also.owner);
    return others.empty() ? others : others + " can write " + name;
}

// Who besides the engine's user can write a record read back: as writers_other_than_us, except
// that in an ordinary user's run the user's own groups count as the user's (their files are their
// own business, as their folders are).
std::string record_writers_other_than_us(const struct stat& st, const std::string& name, int fd)
{
    if (geteuid() == 0 || st.st_uid != geteuid())
        return writers_other_than_us(st, name, fd);
    const std::string others = trust_entry_writers(st, fd, name, trust_groups::users_own);
    return others.empty() ? others : others + " can write " + name;
}

// Notes the first refusal of a record in the run and logs it as an error line of `caller`.
void refuse_record(const char* caller, const std::string& line)
{
    error("%s: %s", caller, line.c_str());
    trust_note_refused_record(line);
}

// "a/b" joined, without doubling the "/" after the root.
std::string joined(const std::string& dir, const std::string& name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

} // namespace

std::string trust_entry_writers(const struct stat& st, int fd, const std::string& name, trust_groups groups,
                                uid_t also)
{
    if (st.st_mode & S_IWOTH)
        return "every user";
    // The group bits are the ACL's mask where there is one: nobody but the owner writes past them.
    if (!(st.st_mode & S_IWGRP) || S_ISLNK(st.st_mode))
        return std::string();
    std::string value;
    std::string why;
    if (!read_acl(kAccessAcl, fd, name, value, why))
        return "whoever its access ACL names (it cannot be read: " + why + ")";
    if (!value.empty())
        return acl_writers(value, st, groups, also);
    return accepted_group(groups, st.st_uid, st.st_gid) ? std::string() : "group " + number(st.st_gid);
}

std::string trust_inherited_writers(const struct stat& st, int fd, const std::string& name, uid_t also)
{
    return inherited_writers(st, name, trust_way{also, false}, fd);
}

std::string trust_other_writers(const std::string& folder, const trust_way& way)
{
    // The levels still to walk, the next one first; a link puts the levels of its target in front.
    // Every level is looked at through the folder that holds it (the descriptors of the folders
    // walked, `at`): no name is looked up again from "/" through a folder someone else can write.
    std::vector<std::string> pending = splitString(absolute_path(folder), "/", false);
    std::reverse(pending.begin(), pending.end());
    std::string current = "/";
    std::vector<unique_fd> at;
    std::vector<struct stat> seen;
    const auto root = [&at, &seen, &current]() {
        at.clear();
        seen.clear();
        current = "/";
        struct stat st {};
        unique_fd fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!fd.ok() || fstat(fd.get(), &st) != 0)
            return false;
        at.push_back(std::move(fd));
        seen.push_back(st);
        return true;
    };
    if (!root())
        return "";
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name.empty() || name == ".")
            continue;
        const struct stat here = seen.back();
        if (name == "..") {
            // The parent of a folder reached under the rule was on the way to it.
            if (at.size() > 1) {
                at.pop_back();
                seen.pop_back();
                current = get_dirname(current);
                if (current.size() > 1 && current.back() == '/')
                    current.pop_back();
            }
            continue;
        }
        const std::string next = joined(current, name);
        const std::string writers = writers_other_than_us(here, current, at.back().get(), way);
        struct stat st {};
        if (fstatat(at.back().get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Missing from here on: made later in `current`, where nobody else may make it
            // first (in a sticky folder the check once it is made decides), and where what is
            // made must not inherit their write access.
            if (!writers.empty() && !((here.st_mode & S_ISVTX) && trusted_entry(here, way)))
                return writers;
            // A folder that was there once and is gone (a reboot, a cleaner) may be made again by
            // anyone who can write here before root comes to it: nothing checks it once made.
            if (!writers.empty() && way.gone)
                return next + " is gone and " + writers;
            return inherited_writers(here, current, way, at.back().get());
        }
        // The kernel lets nobody else rename or replace an entry of ours in a sticky folder; in a
        // sticky folder of ours, the entry of another user is what steers the way.
        const bool sticky_ours = (here.st_mode & S_ISVTX) && trusted_entry(here, way);
        if (!writers.empty() && !(sticky_ours && trusted_entry(st, way))) {
            if (!sticky_ours)
                return writers;
            const std::string owner = number(st.st_uid);
            return S_ISLNK(st.st_mode) ? next + " is a symbolic link of user " + owner
                                       : "user " + owner + " owns " + next;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40)
                return "too many symbolic links lead to " + folder;
            std::string target(PATH_MAX, '\0');
            const ssize_t n = readlinkat(at.back().get(), name.c_str(), &target[0], target.size());
            if (n <= 0)
                return "";
            target.resize(static_cast<size_t>(n));
            std::vector<std::string> levels = splitString(target, "/", false);
            for (auto it = levels.rbegin(); it != levels.rend(); ++it)
                pending.push_back(*it);
            if (target[0] == '/' && !root())
                return "";
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return "";  // not a folder: its use fails on its own
        unique_fd fd(openat(at.back().get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.ok())
            return "";  // gone meanwhile: its use fails on its own
        current = next;
        at.push_back(std::move(fd));
        seen.push_back(st);
    }
    const struct stat here = seen.back();
    // What the run makes in the folder must not inherit their write access.
    const std::string inherited =
        trusted_entry(here, way) ? inherited_writers(here, current, way, at.back().get()) : std::string();
    if (!inherited.empty())
        return inherited;
    // Others may make entries of their own in a sticky folder, never replace one of ours.
    if (way.sticky && (here.st_mode & S_ISVTX) && trusted_entry(here, way))
        return "";
    return writers_other_than_us(here, current, at.back().get(), way);
}

std::string trust_refuse_folder(const char* caller, const std::string& what, const std::string& folder,
                                const std::string& who)
{
    const std::string line = "the " + what + " " + folder + " is refused: " + who;
    error("%s: %s", caller, line.c_str());
    return line;
}

std::string trust_root_folder(const char* caller, const std::string& what, const std::string& folder)
{
    if (geteuid() != 0 || folder.empty())
        return "";
    const std::string who = trust_other_writers(folder);
    if (who.empty())
        return who;
    const std::string line = trust_refuse_folder(caller, what, folder, who);
    trust_note_refused_record(line);
    return line;
}

trust_read trust_read_record(const std::string& name, std::string& text, const char* caller, mode_t* mode)
{
    text.clear();
    // Never through a link: the engine writes these files by renaming a new file into place.
    unique_fd fd(open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.ok()) {
        if (errno == ENOENT)
            return trust_read::missing;
        refuse_record(caller, errno == ELOOP ? name + " is a symbolic link, not used"
                                             : "can not read " + name + ": " + log_errno_text(errno));
        return trust_read::refused;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        refuse_record(caller, name + " is not a regular file, not used");
        return trust_read::refused;
    }
    const std::string who = record_writers_other_than_us(st, name, fd.get());
    if (!who.empty()) {
        // A file anyone else can change must not decide what the engine removes or records.
        refuse_record(caller, name + " is not used: " + who);
        return trust_read::refused;
    }
    if (mode)
        *mode = st.st_mode & 07777;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            refuse_record(caller, "can not read " + name + ": " + log_errno_text(errno));
            return trust_read::refused;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return trust_read::read;
}

std::vector<std::string> trust_read_record_lines(const std::string& name, const char* caller)
{
    std::string text;
    if (trust_read_record(name, text, caller) != trust_read::read)
        return {};
    std::vector<std::string> lines = splitString(text, "\n", true);
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

void trust_note_refused_record(const std::string& line)
{
    if (refused_record().empty())
        refused_record() = line;
}

std::string trust_refused_record()
{
    return refused_record();
}

void trust_writers_reset()
{
    refused_record().clear();
}
