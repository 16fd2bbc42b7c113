// kest_offline: the offline copy's media configuration and archive (see kest_offline.h).
#include "kest_offline.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "downloadmanager.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "held_folder.h"
#include "kest.h"
#include "log.h"
#include "partfiles.h"
#include "pathutil.h"
#include "process.h"
#include "session.h"
#include "strutil.h"
#include "trust.h"
#include "tsd.h"
#include "wizard.h"

namespace {

const char* const kCut = "</Component>";
const char* const kRoot = "<MediaConfig>";
const char* const kInserted =
    "<MediaConfig>\n<ONLINE_INSTALLER_MODE>0</ONLINE_INSTALLER_MODE>\n<VXR_IS_NOT_REACHABLE>no</VXR_IS_NOT_REACHABLE>";

// Replaces the text between the first "<element>" and the first "</element>" of the piece, when
// both are there (the closing tag searched from the start of the piece, as the opening one).
void replace_element_text(std::string& piece, const std::string& element, const std::string& text)
{
    const std::string open = "<" + element + ">";
    const std::string close = "</" + element + ">";
    size_t start = piece.find(open);
    size_t end = piece.find(close);
    if (start == std::string::npos || end == std::string::npos)
        return;
    start += open.size();
    if (end < start)
        return;
    piece.replace(start, end - start, text);
}

// The pieces of a component: those naming its package file.
std::vector<std::string*> pieces_of(Component* component)
{
    std::vector<std::string*> out;
    const std::string marker = "<NONRPMProductCode>" + component->m_nonrpm_product_code + "</NONRPMProductCode>";
    for (std::string& piece : DownloadManager::components)
        if (piece.find(marker) != std::string::npos)
            out.push_back(&piece);
    return out;
}

bool quiet_run(session_t* session)
{
    return env_exists(session, std::string("gui")) || env_exists(session, std::string("silent"));
}

// Ends the download-only run with `line` on the screen: the copy or its archive is not whole.
int copy_failed(session_t* session, const std::string& line)
{
    error("kest_download_rpms: %s", line.c_str());
    wizard_end_run(session, line);
    return -1;
}

// The held folder `folder`, held now when the run does not hold it yet (sticky ones shared with
// others pass: only the run's own entries there are used); null with `why` otherwise.
const held_folder_t* held(const std::string& folder, std::string& why)
{
    held_folder_rules rules;
    rules.sticky = true;
    rules.trusted = tempfolder_calling_user();
    if (held_folder_hold("kest_download_rpms", "download folder", folder, rules, why) != HELD_FOLDER_OK)
        return nullptr;
    return held_folder_find(folder);
}

struct archive_writer_free {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct archive_entry_free_ {
    void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// The names of the owner and the group, as tar records them beside the numbers ("" for none).
std::string owner_name(uid_t uid)
{
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    return getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name
               ? std::string(found->pw_name)
               : std::string();
}

std::string group_name(gid_t gid)
{
    std::vector<char> buffer(65536);
    struct group gr {};
    struct group* found = nullptr;
    return getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name
               ? std::string(found->gr_name)
               : std::string();
}

// Packs the entry `name` of the folder `dir` as the member `member`, a folder with everything in
// it (names in order), through descriptors only, never through a link. `readable` is cleared when
// an entry is one other users cannot read (a file without their read bit, a folder without their
// read and search bits). False with `why` naming the entry and what failed.
bool pack(struct archive* a, int dir, const std::string& name, const std::string& member, const std::string& shown,
          bool& readable, std::string& why)
{
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        why = shown + ": " + log_errno_text(errno);
        return false;
    }
    if ((S_ISREG(st.st_mode) && !(st.st_mode & S_IROTH)) ||
        (S_ISDIR(st.st_mode) && (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)))
        readable = false;
    std::unique_ptr<struct archive_entry, archive_entry_free_> entry(archive_entry_new());
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_copy_uname(entry.get(), owner_name(st.st_uid).c_str());
    archive_entry_copy_gname(entry.get(), group_name(st.st_gid).c_str());
    unique_fd fd;
    if (S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlinkat(dir, name.c_str(), &target[0], target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) {
            why = shown + ": " + log_errno_text(n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        target.resize(static_cast<size_t>(n));
        archive_entry_set_symlink(entry.get(), target.c_str());
        archive_entry_set_size(entry.get(), 0);
    } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        const int flags = S_ISDIR(st.st_mode) ? O_DIRECTORY : O_NOCTTY;
        fd = unique_fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags));
        if (!fd.ok()) {
            why = shown + ": " + log_errno_text(errno);
            return false;
        }
        if (S_ISDIR(st.st_mode))
            archive_entry_set_size(entry.get(), 0);
    } else {
        why = shown + ": neither a file, a folder nor a link";
        return false;
    }
    archive_entry_set_pathname(entry.get(), (S_ISDIR(st.st_mode) ? member + "/" : member).c_str());
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
        why = shown + ": " + archive_error_string(a);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        std::vector<char> block(1 << 16);
        off_t left = st.st_size;
        while (left > 0) {
            const ssize_t got = fd_read_full(fd.get(), block.data(), std::min<off_t>(left, off_t(block.size())));
            if (got <= 0) {
                why = shown + ": " + (got < 0 ? log_errno_text(errno) : "it became shorter while it was packed");
                return false;
            }
            if (archive_write_data(a, block.data(), static_cast<size_t>(got)) != got) {
                why = shown + ": " + archive_error_string(a);
                return false;
            }
            left -= got;
        }
    }
    if (!S_ISDIR(st.st_mode))
        return true;
    std::set<std::string> names;
    if (!read_entry_names(fd.get(), names)) {
        why = shown + ": " + log_errno_text(errno);
        return false;
    }
    for (const std::string& inner : names)
        if (!pack(a, fd.get(), inner, member + "/" + inner, shown + "/" + inner, readable, why))
            return false;
    return true;
}

// Whether every user can reach what lies in the folder `folder`: it and each folder above it, up to
// "/", lets others search it. Climbed through ".." from the folder itself, so the way the kernel
// walks to it is judged, whatever links its name went through; a folder that cannot be looked at
// counts as one they cannot pass.
bool others_can_reach(const std::string& folder)
{
    unique_fd at(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Bounded by the longest path's levels, whatever the mounts make of "..".
    for (int level = 0; at.ok() && level <= PATH_MAX / 2; ++level) {
        struct stat st {};
        if (fstat(at.get(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
        unique_fd up(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!up.ok() || fstat(up.get(), &above) != 0)
            return false;
        if (above.st_dev == st.st_dev && above.st_ino == st.st_ino)
            return true;
        at = std::move(up);
    }
    return false;
}

// Writes the gzip-compressed tar archive of the entry `subdir` of the folder `dir` (shown as
// `shown`), its member "./<subdir>", to the open file `out`, in the format GNU tar writes by
// default. `readable` comes in saying whether other users could reach the entries where they came
// from, and goes out saying whether they could read every entry packed as well.
bool write_archive(int dir, const std::string& subdir, const std::string& shown, int out, bool& readable,
                   std::string& why)
{
    std::unique_ptr<struct archive, archive_writer_free> a(archive_write_new());
    // Records of 20 blocks of 512 bytes, as tar writes them.
    if (!a || archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
        archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a.get(), 10240) != ARCHIVE_OK || archive_write_open_fd(a.get(), out) != ARCHIVE_OK) {
        why = std::string("the archive cannot be started: ") + (a ? archive_error_string(a.get()) : "no memory");
        return false;
    }
    if (!pack(a.get(), dir, subdir, "./" + subdir, shown + "/" + subdir, readable, why))
        return false;
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
        why = std::string("the archive cannot be written: ") + archive_error_string(a.get());
        return false;
    }
    return true;
}

// Writes the archive `archive_name` of the member `subdir` into the held folder `target`: a new
// file made exclusively there, put at its name only where no entry of another user stands.
// `reachable`: other users can reach the package folder the copy was made of. False with `why`
// naming what failed; nothing is left at the name or beside it then.
bool make_archive(const held_folder_t& target, const std::string& archive_name, const std::string& subdir,
                  bool reachable, std::string& why)
{
    why.clear();
    const std::string shown = target.path + "/" + archive_name;
    std::string temp;
    unique_fd out = file_temp_at(target.fd.get(), archive_name, temp);
    if (!out.ok()) {
        why = "the archive " + shown + " cannot be made: " + log_errno_text(errno);
        return false;
    }
    // The termination handlers take an archive left half written.
    const int slot = partfiles_register(target.path + "/" + temp);
    std::string failed;
    // Readable by others only when they could read every entry it holds where it came from (the
    // entry, and each folder on the way to it): it hands nobody a file they could not read before.
    bool readable = reachable;
    if (!write_archive(target.fd.get(), subdir, target.path, out.get(), readable, failed))
        why = "the archive " + shown + " cannot be made: " + failed;
    else if (fchmod(out.get(), readable ? 0644 : 0600) != 0)
        why = "the archive " + shown + " cannot be made: " + log_errno_text(errno);
    else if (!flush_file(out.get(), shown) || out.reset() != 0)
        why = "the archive " + shown + " cannot be written: " + log_errno_text(errno);
    else if (!file_put_own_at(target.fd.get(), temp, archive_name, shown, failed))
        why = "the archive " + shown + " is not put in place: " + failed;
    const bool made = why.empty();
    if (!made)
        unlinkat(target.fd.get(), temp.c_str(), 0);
    partfiles_release(slot);
    return made;
}

// Copies the proxy file `source` into the folder `dir` as `name` (only over a file of the run's
// user). 0; 1 when the source cannot be read (its line logged, as a missing one is no failure of
// the copy); -1 when the copy cannot be written (`why`).
int copy_proxy_file(const std::string& source, int dir, const std::string& name, const std::string& shown,
                    std::string& why)
{
    unique_fd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!in.ok() || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error("file_copy: can't open %s: %s", source.c_str(), in.ok() ? "not a regular file" : log_errno_text(errno));
        return 1;
    }
    std::string text;
    std::vector<char> block(1 << 16);
    for (ssize_t got; (got = fd_read_full(in.get(), block.data(), block.size())) != 0; text.append(block.data(), size_t(got)))
        if (got < 0) {
            error("file_copy: can't read %s: %s", source.c_str(), log_errno_text(errno));
            return 1;
        }
    return file_replace_own_at(dir, name, shown, text, static_cast<int>(st.st_mode & 0755), why) ? 0 : -1;
}

} // namespace

void download_copy_prepare_pieces(session_t* session)
{
    if (!session || !DownloadManager::components.empty())
        return;
    std::string file = env_get_string(session, std::string("CONFIG_DIR")) + "/mediaconfig.xml";
    long long size = 0;
    std::unique_ptr<char, void (*)(void*)> data(get_file(file, 0, &size), free);
    std::string text = data ? std::string(data.get(), static_cast<size_t>(size)) : std::string();
    DownloadManager::components = splitString(text, kCut, false);
    if (!DownloadManager::components.empty())
        DownloadManager::components.front() = replaceAllSubstrings(DownloadManager::components.front(), kRoot, kInserted);
    print_log("download_copy_prepare_pieces: %zu pieces of %s", DownloadManager::components.size(), file.c_str());
}

void download_copy_point_component(Component* component, const std::string& subdir)
{
    if (!component)
        return;
    for (std::string* piece : pieces_of(component))
        replace_element_text(*piece, "RPMFileDir", "${PACKAGE_DIR}/" + env_escape_tags(subdir));
}

int copy_proxy_xml_files(session_t* session, const std::string& dir)
{
    print_log("%s: started", "copy_proxy_xml_files");
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    std::string why;
    const held_folder_t* copy = held(dir, why);
    if (!copy) {
        error("copy_proxy_xml_files: the copy folder %s cannot be used: %s", dir.c_str(), why.c_str());
        return -1;
    }
    int result = 0;
    std::string temp = env_get_string(session, std::string("TEMP_FOLDER"));
    for (Component* product : session->tsd.products()) {
        if (!product)
            continue;
        for (Component* component : product->m_subcomponents) {
            if (!component || !component->isThirdPartyComponent())
                continue;
            std::string file = get_basename(component->getProxyURL());
            if (!file.empty() && file != "." && file != ".." &&
                copy_proxy_file(temp + "/" + file, copy->fd.get(), file, copy->path + "/" + file, why) < 0) {
                error("copy_proxy_xml_files: %s", why.c_str());
                result = -1;
            }
            std::string text = component->installCondition() ? "${PACKAGE_DIR}/" + env_escape_tags(file) : std::string();
            for (std::string* piece : pieces_of(component)) {
                print_log("%s: patching proxyURL for the component '%s'", "copy_proxy_xml_files",
                          component->m_nonrpm_product_code.c_str());
                replace_element_text(*piece, "ProxyURL", text);
            }
        }
    }
    print_log("%s: finished", "copy_proxy_xml_files");
    return result;
}

int download_copy_finish(session_t* session, const std::string& copyDir, const std::string& target,
                         const std::string& name, const std::string& subdir)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    // The copy folder target/name goes once it is packed, and the archive lies beside it: a name
    // that leads anywhere else would take the target with the new archive in it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        error("kest_download_rpms: the archive name '%s' is not a file name; no archive", name.c_str());
        return -1;
    }
    std::string why;
    const held_folder_t* folder = held(target, why);
    if (!folder)
        return copy_failed(session, "the download folder " + target + " cannot be used: " + why);
    if (copy_proxy_xml_files(session, copyDir) != 0) {
        error("%s: failed to copy proxy xml files.", "kest_download_rpms");
        return copy_failed(session, "the proxy files cannot be copied into " + copyDir + " (see the log)");
    }
    const held_folder_t* copy = held(copyDir, why);
    if (!copy)
        return copy_failed(session, "the copy folder " + copyDir + " cannot be used: " + why);
    const std::vector<std::string>& pieces = DownloadManager::components;
    if (pieces.empty()) {
        warn("kest_download_rpms: the media configuration is missing or empty; the copy keeps its own");
    } else if (!file_replace_own_at(copy->fd.get(), "mediaconfig.xml", copy->path + "/mediaconfig.xml",
                                    join(pieces, kCut), 0644, why)) {
        return copy_failed(session, "the copy's media configuration cannot be written: " + why);
    }

    env_set_string(session, std::string("KEST_STATUS_TEXT"), env_get_string(session, std::string("preparing_archive")));
    if (!quiet_run(session))
        print_string(expand_operand(session, std::string("\n${preparing_archive}"), true));

    // An archive of an earlier run goes; one of another user's stays where it is, and so does the run.
    const std::string archive_name = name + ".tgz";
    const std::string archive = folder->path + "/" + archive_name;
    // So does the half-written archive of a run that was killed while it wrote it (one that is
    // still being written is held, and stays).
    remove_stale_temps_at(folder->fd.get(), folder->path,
                          [&archive_name](const std::string& base) { return base == archive_name; });
    struct stat st {};
    if (fstatat(folder->fd.get(), archive_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (st.st_uid != geteuid())
            return copy_failed(session, trust_refuse_folder("kest_download_rpms", "archive", archive,
                                                            "user " + std::to_string(st.st_uid) + " owns " + archive));
        if (remove_entry_at(folder->fd.get(), archive_name, archive) != 0)
            return copy_failed(session, "the archive " + archive + " of an earlier run cannot be removed");
    }
    if (env_get_string(session, std::string("KEST_DOWNLOAD_CREATE_ARCHIVE")) == "no") {
        env_set_string(session, std::string("download_archive_name"), env_get_string(session, std::string("SUITE_NAME")));
        return 0;
    }
    // The copy's entries are the package folder's: what others could read of them is decided there.
    const bool reachable = others_can_reach(path(env_get_string(session, std::string("PACKAGE_DIR"))));
    if (!make_archive(*folder, archive_name, subdir, reachable, why))
        return copy_failed(session, why + "; the copy stays in " + copyDir);
    print_log("kest_download_rpms: %s is packed into %s", copyDir.c_str(), archive.c_str());
    // The copy is packed: it goes, from the folder that holds it, only when it is the run's user's.
    held_folder_release(folder->path + "/" + name);
    // A copy that stays is no copy this run was asked for: the run says so, and the next one
    // replaces it.
    if (held_folder_remove_entry("kest_download_rpms", folder->path, name, tempfolder_calling_user()) != 0)
        return copy_failed(session, "the copy " + folder->path + "/" + name + " cannot be removed (see the log); its archive " +
                                        archive + " is whole");
    env_set_string(session, std::string("download_archive_name"), archive_name);
    env_set_string_internal(&session->env, KEST_RUN_ARCHIVE_WHOLE, archive, true);
    if (!quiet_run(session))
        print_string(expand_operand(session, std::string("${install_component_done}\n\n"), true));
    return 0;
}
