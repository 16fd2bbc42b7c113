// kest_download: the package download before the install loop, download-only copies, and the
// download list written for a program outside the engine (see kest.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "downloadmanager.h"
#include "env.h"
#include "fileops.h"
#include "held_folder.h"
#include "kest.h"
#include "kest_mode.h"
#include "kest_offline.h"
#include "kest_online.h"
#include "log.h"
#include "pathutil.h"
#include "secret.h"
#include "session.h"
#include "trust.h"
#include "trusted_path.h"
#include "tsd.h"
#include "webchannel.h"
#include "wizard.h"

namespace {

bool is_mac(session_t* session)
{
    return env_get_string(session, std::string("KEST_PLATFORM")) == "Mac";
}

// Outside a download-only run the download directory is the default one, expanded afresh.
void reset_download_dir(session_t* session)
{
    if (!env_exists(session, std::string("download_only")))
        env_set_string(session, std::string("download_dir"),
                       expand_operand(session, std::string("${KEST_DOWNLOAD_DIR_DEFAULT}"), true));
}

// The package directory's name: the launcher script lies two levels below it ("<package>/x/y/
// install.sh"); on the Mac without a final ".app" (when the name has at least 4 characters).
std::string package_name(session_t* session)
{
    const std::string engine_dir = path(get_dirname(path(env_get_string(session, std::string("SCRIPT_NAME")))));
    std::string name = get_basename(get_dirname(get_dirname(engine_dir)));
    if (is_mac(session) && name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0)
        name.erase(name.size() - 4);
    return name;
}

// PRODUCT_ID, else the package directory's name.
std::string product_name(session_t* session)
{
    std::string name = env_get_string(session, std::string("PRODUCT_ID"));
    return name.empty() ? package_name(session) : name;
}

// One download element of the list, values written as they are.
std::string list_block(const DownloadManager::FileToDownload& record, const std::string& url,
                       const std::string& target)
{
    return "\n\t<download>\n\t\t<size>" + std::to_string(static_cast<long long>(record.m_size)) +
           "</size>\n\t\t<md5>" + (record.m_cksum_alg == "md5" ? record.m_cksum : std::string()) +
           "</md5>\n\t\t<crc32></crc32>\n\t\t<sha256>" +
           (record.m_cksum_alg == "sha256" ? record.m_cksum : std::string()) + "</sha256>\n\t\t<url>" + url +
           "</url>\n\t\t<target>" + target + "</target>\n\t</download>";
}

// What one entry of the download action works with (all recomputed on every entry).
struct DownloadPlan {
    std::string target;      // download_dir + "/" + KEST_DOWNLOAD_SUBDIR; "" without download_dir
    std::string name;        // of the copy and its archive
    std::string subdir;      // of the copy below the target ("" when the copy is the target)
    std::string copy_dir;    // target + "/" + subdir; "" without a target
    std::string third_party; // where files of externally hosted components go ("" their own)
};

// The normalised directory without a final "/" (the root stays "/").
std::string directory(const std::string& text)
{
    std::string dir = path(text);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

DownloadPlan plan_download(session_t* session)
{
    auto get = [session](const char* name) { return env_get_string(session, std::string(name)); };
    const std::string platform = get("KEST_PLATFORM");
    DownloadPlan plan;
    const std::string download_dir = get("download_dir");
    // An empty download directory names no place; "/" + the subdirectory would be the root's.
    if (!download_dir.empty())
        plan.target = directory(download_dir + "/" + get("KEST_DOWNLOAD_SUBDIR"));
    plan.name = product_name(session);
    const std::string archive_name = expand_operand(session, std::string("${KEST_DOWNLOADED_ARCHIVE_NAME}"), true);
    if (!archive_name.empty())
        plan.name = archive_name;
    plan.subdir = get("KEST_DOWNLOAD_CREATE_ARCHIVE") == "no" ? std::string() : plan.name;
    if (platform == "Mac")
        plan.subdir = plan.name + ".app";
    else if (platform == "Windows")
        plan.subdir.clear();
    if (!plan.target.empty())
        plan.copy_dir = directory(plan.target + "/" + plan.subdir);
    // Without a folder of their own or a copy directory the files keep their records' folders.
    const std::string third_party_dir = get("download_dir_3party").empty() ? plan.copy_dir : get("download_dir_3party");
    if (!third_party_dir.empty())
        plan.third_party = directory(third_party_dir + "/" + get("download_subdir_3party"));
    return plan;
}

// Whether `dir` lies strictly below `base` (both normalised).
bool is_below(const std::string& dir, const std::string& base)
{
    const std::string prefix = base == "/" ? base : base + "/";
    return dir.size() > prefix.size() && dir.compare(0, prefix.size(), prefix) == 0;
}

// Ends the action: nothing more is downloaded or copied, with `line` as the run's reason.
int download_failed(session_t* session, const std::string& line)
{
    env_set_string(session, std::string("KEST_DOWNLOAD_FAILED"), std::string("yes"));
    env_set_string(session, std::string("KEST_EXIT_CODE"), std::string("2"));
    error("kest_download_rpms: %s", line.c_str());
    wizard_end_run(session, line);
    return -1;
}

// Makes and holds the copy folder `subdir` of the held download target, through the target's
// descriptor. The first entry of a download-only run (`fresh`) starts from a new, empty one, which
// it makes itself: one the run's user made before goes first, and anything another user put at the
// name is refused, never emptied nor used. "" when held, else the line that refuses it.
std::string hold_copy_folder(const DownloadPlan& plan, bool fresh)
{
    held_folder_rules rules;
    rules.sticky = false;
    rules.trusted = tempfolder_calling_user();
    rules.make = true;
    rules.mode = 0755;
    const std::string& name = plan.subdir;
    if (name == "." || name == ".." || name.find('/') != std::string::npos)
        return "the copy folder " + plan.copy_dir + " is no folder of its own in " + plan.target;
    const held_folder_t* target = held_folder_find(plan.target);
    struct stat st {};
    // The run's user's own copy goes; what another user put there stays, and the fresh folder
    // cannot be made.
    if (fresh && target && fstatat(target->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (st.st_uid == geteuid() || st.st_uid == rules.trusted)) {
        held_folder_release(plan.copy_dir);
        if (remove_entry_at(target->fd.get(), name, plan.copy_dir) != 0)
            return "the copy folder " + plan.copy_dir + " of an earlier run cannot be emptied";
    }
    std::string why;
    const held_folder_result held =
        held_folder_hold_in("kest_download_rpms", "copy folder", plan.target, name, rules, fresh, why);
    if (held == HELD_FOLDER_REFUSED)
        return why;
    if (held != HELD_FOLDER_OK)
        return "the copy folder " + plan.copy_dir + " cannot be made: " + why;
    return std::string();
}

// The line that refuses a copy directory inside the package directory.
std::string inside_package(const std::string& copy_dir, const std::string& package)
{
    return "the copy directory " + copy_dir + " lies inside the package " + package +
           " being copied; choose another download folder";
}

// Whether the folder open at `fd` is the folder `top` or lies below it, walking up through ".."
// from the descriptor (no name is looked up).
bool folder_within(int fd, const struct stat& top)
{
    unique_fd at(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    while (at.ok()) {
        struct stat st {};
        if (fstat(at.get(), &st) != 0)
            return false;
        if (st.st_dev == top.st_dev && st.st_ino == top.st_ino)
            return true;
        unique_fd up(openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        struct stat above {};
        if (!up.ok() || fstat(up.get(), &above) != 0 || (above.st_dev == st.st_dev && above.st_ino == st.st_ino))
            return false;
        at = std::move(up);
    }
    return false;
}

// Copies the package directory into the held copy folder, through the two folders' descriptors:
// nothing another user put in the copy folder is replaced or entered, and in a root run no copy is
// left that anyone else may write. "" when every entry was copied, else the line naming the first
// that was not.
std::string copy_package(session_t* session, const DownloadPlan& plan)
{
    const std::string package = path(env_get_string(session, std::string("PACKAGE_DIR")));
    const held_folder_t* copy = held_folder_find(plan.copy_dir);
    unique_fd from(open(package.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from.ok())
        return "the package " + package + " cannot be copied: " + log_errno_text(errno);
    if (!copy)
        return "the copy folder " + plan.copy_dir + " is not held";
    struct stat package_st {};
    if (fstat(from.get(), &package_st) == 0 && folder_within(copy->fd.get(), package_st))
        return inside_package(plan.copy_dir, package);
    dir_copy_rules rules;
    rules.keep_owner = false;
    rules.clear = geteuid() == 0 ? 022 : 0;
    rules.only_own = true;
    // The run's answer files and its log are the run's, not the package's: they may hold what no
    // user who gets the copy or its archive may read (a proxy password, root's log).
    struct stat st {};
    for (const char* answers : {"silent", "duplicate"}) {
        const std::string file = env_get_string(session, std::string(answers));
        if (!file.empty() && stat(file.c_str(), &st) == 0)
            rules.left_out.emplace_back(st.st_dev, st.st_ino);
    }
    if (log_descriptor() >= 0 && fstat(log_descriptor(), &st) == 0)
        rules.left_out.emplace_back(st.st_dev, st.st_ino);
    std::string failed;
    if (dir_copy_at(from.get(), copy->fd.get(), package, copy->path, rules, failed) != 0)
        return "the download-only copy is not whole: " + failed;
    return std::string();
}

// A copy directory that is the package directory or holds it would lose the package: emptied on
// the first entry, removed after packing; one inside it would be copied into itself, again and
// again. Compared as named (a relative name from the working folder), before anything is made;
// copy_package looks again through the held copy folder, where a link may have led it. The line
// that refuses it, "" for another.
std::string copy_dir_refusal(session_t* session, const DownloadPlan& plan)
{
    const std::string package = directory(env_get_string(session, std::string("PACKAGE_DIR")));
    const std::string copy = directory(plan.copy_dir.empty() || plan.copy_dir[0] == '/'
                                           ? plan.copy_dir
                                           : env_get_string(session, std::string("KEST_PWD")) + "/" + plan.copy_dir);
    if (package == copy || is_below(package, copy))
        return "the copy directory " + plan.copy_dir +
               " holds the package being copied; choose another download folder";
    if (is_below(copy, package))
        return inside_package(plan.copy_dir, package);
    return std::string();
}

// Whether the answer names the choice: the word itself or the string-table text of that name.
bool answer_is(session_t* session, const std::string& answer, const char* word)
{
    return !answer.empty() && (answer == word || answer == env_get_string(session, std::string(word)));
}

// Queues what the components to install need; the components' package directories follow their
// files.
void queue_components(session_t* session, const DownloadPlan& plan)
{
    const bool online = is_online_installer_mode(session) != 0;
    const std::string package_dir = env_get_string(session, std::string("PACKAGE_DIR"));
    for (Component* component : session->tsd.getComponentsByDependencies(true)) {
        if (!component || !component->installCondition())
            continue;
        if (online) {
            const DownloadManager::FileToDownload* record = DownloadManager::getFileToDownloadByFilename(
                session, component->m_nonrpm_product_code, package_dir,
                expand_operand(session, component->m_rpm_file_dir, true));
            if (!record) {
                error("kest_download_rpms: cannot find record for file with name '%s'",
                      component->m_nonrpm_product_code.c_str());
            } else {
                const std::string url = expand_operand(session, record->m_url, true);
                if (!download_url_is_remote(url)) {
                    print_log("kest_download_rpms: url %s is local -- do not download", url.c_str());
                    component->m_rpm_file_dir = get_dirname(url);
                } else {
                    component->m_rpm_file_dir = plan.copy_dir + "/" + record->m_subdirname;
                    download_copy_point_component(component, record->m_subdirname);
                    DownloadManager::enqueueFile(*record, plan.copy_dir, component);
                }
            }
        }
        if (component->isThirdPartyComponent()) {
            ThirdPartyComponentDescription* description = component->getThirdPartyComponentDescription();
            if (!description) {
                error("kest_download_rpms: description for 3rd party component '%s' is not available",
                      component->m_abbr.c_str());
                continue;
            }
            for (const DownloadManager::FileToDownload& file : description->m_files)
                DownloadManager::enqueueFile(file, plan.third_party, component);
            print_log("kest_download_rpms: download %d 3rd party files with total size %lld for component '%s'",
                      component->thirdPartyFilesToDownloadCount(), component->thirdPartyFilesToDownloadSize(),
                      component->m_abbr.c_str());
        }
    }
}

} // namespace

int kest_download_rpms(session_t* session)
{
    print_log("kest_download_rpms: started");
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    if (!webChannel) {
        print_log("kest_download_rpms: error: should not be here, re-initialize QORU");
        kest_initialize_qoru(session);
    }
    reset_download_dir(session);
    const DownloadPlan plan = plan_download(session);
    print_log("kest_download_rpms: download_dir_3party='%s'", plan.third_party.c_str());
    print_log("kest_download_rpms: subdir is '%s'", plan.subdir.c_str());

    const std::string exit_code = env_get_string(session, std::string("KEST_EXIT_CODE"));
    if (exit_code != "2" && exit_code != "3")
        env_set_string(session, std::string("KEST_EXIT_CODE"), std::string("0"));

    // Without a download folder the files would land relative to wherever the engine runs and the
    // components would point below the root: nothing is written, nothing is repointed.
    if (plan.target.empty()) {
        env_set_string(session, std::string("KEST_DOWNLOAD_FAILED"), std::string("yes"));
        env_set_string(session, std::string("KEST_EXIT_CODE"), std::string("2"));
        error("kest_download_rpms: download_dir is empty: there is no download folder; nothing is downloaded");
        return -1;
    }
    // Made and held now in a root run, before the first download: a download folder still missing
    // (below /tmp, say) could otherwise be made first by another user, and root would download
    // into it and install what they put there.
    const bool download_only = env_exists(session, std::string("download_only"));
    // Refused before anything is made, the folders of a root run's hold too.
    if (download_only) {
        const std::string refused = copy_dir_refusal(session, plan);
        if (!refused.empty())
            return download_failed(session, refused);
    }
    const std::string download_dir = env_get_string(session, std::string("download_dir"));
    if (geteuid() == 0) {
        const std::string refused =
            kest_hold_download_dir("kest_download_rpms", download_dir, tempfolder_calling_user(), true);
        if (!refused.empty())
            return download_failed(session, refused);
    }
    const std::string answer = env_get_string(session, std::string("KEST_DOWNLOAD_FAILURE_ANSWER"));
    env_set_string(session, std::string("download_target"), plan.target);
    // The download target and the copy folder are held, the copy folder made through the target's
    // descriptor; the copy is made, filled and packed through their descriptors, so that nothing
    // someone else puts on the way or at a name leads root's writes anywhere else.
    held_folder_rules rules;
    rules.sticky = true;
    rules.trusted = tempfolder_calling_user();
    rules.make = true;
    rules.mode = 0755;
    std::string why;
    std::string real;
    // Another user's run holds its folders as they stand, but follows no link on the way that
    // someone else can have put there, as every run writes (a root run's hold walks by that rule).
    if (geteuid() != 0 && trusted_path_open(plan.target, real, why) == TRUSTED_PATH_REFUSED)
        return download_failed(session, "the download folder " + plan.target + " is refused: " + why);
    const held_folder_result target = held_folder_hold("kest_download_rpms", "download folder", plan.target, rules, why);
    if (target != HELD_FOLDER_OK)
        return download_failed(session, target == HELD_FOLDER_REFUSED
                                            ? why
                                            : "the download folder " + plan.target + " cannot be used: " + why);
    const bool first = download_only && answer.empty();
    if (plan.subdir.empty()) {
        if (first)
            warn("kest_download_rpms: %s is the download folder, not a copy directory of its own; it is not emptied",
                 plan.copy_dir.c_str());
    } else {
        const std::string refused =
            hold_copy_folder(plan, first && env_get_string(session, std::string("KEST_KEEP_DOWNLOAD_DIR")) != "yes");
        if (!refused.empty())
            return download_failed(session, refused + "; nothing is downloaded");
    }
    if (first) {
        const std::string failed = copy_package(session, plan);
        if (!failed.empty())
            return download_failed(session, failed);
    }
    download_copy_prepare_pieces(session);

    int result = 0;
    if (answer_is(session, answer, "abort")) {
        env_set_string(session, std::string("KEST_EXIT_CODE"), std::string("2"));
        error("kest_download_rpms: user aborted installation after download failure.");
        return -1;
    }
    if (answer_is(session, answer, "ignore")) {
        DownloadManager::ignoreFailedDownload(session);
    } else if (answer_is(session, answer, "retry")) {
        DownloadManager::retryDownload(session);
    } else {
        DownloadManager::clearQueue();
        queue_components(session, plan);
        if (!DownloadManager::execute(session, 0) && !env_get_string(session, std::string("silent")).empty()) {
            env_set_string(session, std::string("KEST_EXIT_CODE"), std::string("2"));
            result = -1;
        }
    }

    if (download_only && env_get_string(session, std::string("KEST_DOWNLOAD_FAILED")) != "yes" &&
        download_copy_finish(session, plan.copy_dir, plan.target, plan.name, plan.subdir) != 0)
        return -1;
    print_log("kest_download_rpms: finished");
    return result;
}

int kest_prepare_download_list(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    reset_download_dir(session);
    std::string subdir = product_name(session);
    if (is_mac(session))
        subdir += ".app";
    const std::string list_dir = env_get_string(session, std::string("download_dir")) + "/" + subdir;

    print_log("kest_prepare_download_list: started");
    const std::string current_dir = env_get_string(session, std::string("CURRENT_DIR"));
    const std::string list_file = env_get_string(session, std::string("download_list"));
    if (list_file.empty())
        return -1;

    // The download URL may hold references; the names from the product file list are data and
    // are never expanded.
    const std::string base = expand_operand(session, env_get_string(session, std::string("download_url")), true);
    const std::string package_dir = env_get_string(session, std::string("PACKAGE_DIR"));
    std::string text = "<process>";
    for (Component* product : session->tsd.products()) {
        if (!product)
            continue;
        for (Component* component : product->m_subcomponents) {
            if (!component || !component->getSelected())
                continue;
            const DownloadManager::FileToDownload* record = DownloadManager::getFileToDownloadByFilename(
                session, component->m_nonrpm_product_code, package_dir,
                expand_operand(session, component->m_rpm_file_dir, true));
            if (!record)
                continue;
            DownloadManager::enqueueFile(*record, list_dir, nullptr);
            print_log("kest_prepare_download_list: processing file %s/%s", record->m_subdirname.c_str(),
                      record->m_filename.c_str());
            // One "/" between the download URL and the subdirectory, where neither brings one.
            const bool join = !base.empty() && !record->m_subdirname.empty() && base.back() != '/' &&
                              record->m_subdirname.front() != '/';
            const std::string url = base + (join ? "/" : "") + record->m_subdirname + "/" + record->m_filename;
            text += list_block(*record, url, list_dir + "/" + record->m_subdirname + "/" + record->m_filename);
        }
    }
    text += "\n\t<execute>\n\t\t<module>" + current_dir +
            "/install.sh</module>\n\t\t<arguments></arguments>\n\t</execute>\n</process>\n";

    print_log("kest_prepare_download_list: writing file %s\n\n%s", list_file.c_str(),
              secret_mask_url_passwords(text).c_str());
    // Never written through a link planted at the list's name.
    if (write_file(list_file, text, 0) != 0) {
        print_log("kest_prepare_download_list: can't open file for writing");
        return -1;
    }
    print_log("kest_prepare_download_list: finished");
    return 0;
}
