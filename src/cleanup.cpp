// cleanup: removals at the end of a run (see cleanup.h).
#include "cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "contents.h"
#include "contents_db.h"
#include "kest.h"
#include "kest_users.h"
#include "log.h"
#include "pathutil.h"
#include "session.h"
#include "silent.h"
#include "strutil.h"
#include "termination.h"
#include "trust.h"
#include "trusted_path.h"
#include "tsd.h"

using session_props::get;

namespace {

// Where the suite's packages lay at the end of the run (cleanup_note_package_folders), one a line.
const char kPackageFolders[] = "KEST_RUN_PACKAGE_FOLDERS";
// The folders the suite's folder record named when the end of an uninstall first read it, one a
// line: the end's second pass retries what a failure left, also once the record is gone.
const char kRecordedFolders[] = "KEST_RUN_RECORDED_FOLDERS";
// "yes" once the uninstall loop's end read the folder record (cleanup_read_folder_record).
const char kRecordRead[] = "KEST_RUN_FOLDER_RECORD_READ";

// Removes `dir` when it is an empty folder; one that is gone already (a provider removed it) is
// passed over without an error line.
void remove_if_empty_and_there(const std::string& dir)
{
    // Its removal is on disk before the run ends: after a power cut a name whose removal was not
    // written out comes back, with what it held then.
    if ((file_exists(dir) || is_link(dir)) && remove_dir_if_empty(dir, 0) == 0)
        flush_dir(get_dirname(dir));
}

// Removes `dir`, a normalised absolute path, when it is an empty folder of this run's user (the
// record lies in a folder that user may write), reached under the link rule: a folder on the way
// swapped for a link that another user can have put there is not followed (an error line). True
// when removed.
bool remove_own_empty_folder(const std::string& dir)
{
    std::string why;
    const trusted_path_result removed = trusted_path_remove_empty(dir, why);
    if (removed == TRUSTED_PATH_REFUSED)
        error("remove_remaining_folders: %s: %s is not removed", why.c_str(), dir.c_str());
    return removed == TRUSTED_PATH_OK;
}

// The path without trailing slashes ("/" stays "/").
std::string strip_slashes(std::string text)
{
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The normalised absolute path without trailing slashes; "" for an empty or relative one.
std::string absolute_dir(const std::string& text)
{
    if (text.empty() || text[0] != '/')
        return std::string();
    return strip_slashes(path(text));
}

// The folder holding `dir` (an absolute_dir other than "/").
std::string parent_of(const std::string& dir)
{
    const size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
}

// Whether `dir` lies below `ancestor` (both absolute_dir texts), not being it.
bool below(const std::string& dir, const std::string& ancestor)
{
    const std::string prefix = ancestor == "/" ? ancestor : ancestor + "/";
    return dir.size() > prefix.size() && dir.compare(0, prefix.size(), prefix) == 0;
}

// What stands at a folder's name, for the engine's user.
enum class FolderState {
    here,     // a folder of the engine's user itself
    gone,     // nothing, or something else (a file, a link, another user's folder)
    unknown,  // it could not be looked at: an error on the way
};

// What stands at `dir` (an absolute_dir text): looked at through its parent's descriptor, reached
// under the link rule, never by a name that passes a folder others can write. A folder another user
// made at that name is none the run made. A look that fails on the way tells nothing (unknown),
// unless a folder above is gone.
FolderState folder_state(const std::string& dir)
{
    if (dir.empty() || dir == "/")
        return FolderState::gone;
    std::string real;
    std::string why;
    unique_fd parent;
    if (trusted_path_open(parent_of(dir), real, why, &parent) != TRUSTED_PATH_OK)
        return folder_state(parent_of(dir)) == FolderState::gone ? FolderState::gone : FolderState::unknown;
    struct stat st;
    if (fstatat(parent.get(), dir.substr(dir.rfind('/') + 1).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || errno == ENOTDIR ? FolderState::gone : FolderState::unknown;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() ? FolderState::here : FolderState::gone;
}

// A folder of the engine's user itself (an absolute_dir text), not a link to one (folder_state).
bool real_dir(const std::string& dir)
{
    return folder_state(dir) == FolderState::here;
}

// The custom database folder (KEST_CUSTOM_DB_DIR expanded) as an absolute_dir text; "" for none.
std::string custom_db_dir(session_t* session)
{
    if (get(session, "KEST_CUSTOM_DB_DIR").empty())
        return std::string();
    return absolute_dir(expand_operand(session, std::string("${KEST_CUSTOM_DB_DIR}"), true));
}

// The suite's folder record, "" when SUITE_GUID names no file or there is no data directory.
std::string folder_record(session_t* session)
{
    return kest_suite_settings_file(session, ".folders");
}

// The folders the record names, as written; none when there is no record.
std::vector<std::string> read_folder_record(const std::string& record)
{
    // Read back only when nobody else can have written it: it says what an uninstall removes.
    if (record.empty())
        return {};
    return trust_read_record_lines(record, "remove_remaining_folders");
}

// The folders below `existing` down to `dir`, both absolute_dir texts, that are directories now
// (all of them with `planned`, made yet or not): the ones a run made (or may make) when `existing`
// was the nearest ancestor of `dir` that existed before it.
void add_made_folders(const std::string& existing, const std::string& dir, std::vector<std::string>& made,
                      bool planned = false)
{
    if (existing.empty() || dir.empty() || !below(dir, existing))
        return;
    for (std::string d = dir; d != existing; d = parent_of(d))
        if ((planned || real_dir(d)) && std::find(made.begin(), made.end(), d) == made.end())
            made.push_back(d);
}

// The folders of the run above the install folder, the data directory and the custom database
// folder, added to `made`: those it made, or with `planned` every one it may make. The install
// folder's count only when KEST_INSTALL_EXISTING_DIR was found for it (a modify that kept the
// ancestor found for the default folder made nothing above the suite's own).
void add_run_folders(session_t* session, const std::string& install_dir, std::vector<std::string>& made,
                     bool planned)
{
    if (absolute_dir(get(session, KEST_INSTALL_EXISTING_FOR)) == absolute_dir(install_dir))
        add_made_folders(absolute_dir(get(session, "KEST_INSTALL_EXISTING_DIR")), absolute_dir(install_dir), made,
                         planned);
    add_made_folders(absolute_dir(get(session, "KEST_DATA_DIR_EXISTING")), absolute_dir(base_user_dir(session)), made,
                     planned);
    add_made_folders(absolute_dir(get(session, "KEST_CUSTOM_DB_DIR_EXISTING")), custom_db_dir(session), made, planned);
}

// The folders the record names, with those named by a temporary file of it that a run killed
// before renaming it into place left (that run had made, or was about to make, them); such files go.
// `from_temps` tells whether they added any.
std::vector<std::string> recorded_folders(const std::string& record, bool& from_temps)
{
    std::vector<std::string> folders = read_folder_record(record);
    const size_t on_record = folders.size();
    const std::string name = get_basename(record);
    const auto take_lines = [&folders](const std::string& text) {
        // Whole lines only: a line cut short could name a folder that was there before.
        const size_t end = text.rfind('\n');
        if (end == std::string::npos)
            return;
        for (const std::string& line : splitString(text.substr(0, end), "\n", false)) {
            const std::string dir = absolute_dir(line);
            if (!dir.empty() && dir == line && std::find(folders.begin(), folders.end(), dir) == folders.end())
                folders.push_back(dir);
        }
    };
    remove_stale_temps(get_dirname(record), [&name](const std::string& base) { return base == name; }, false,
                       take_lines);
    from_temps = folders.size() != on_record;
    return folders;
}

// Replaces the record with `folders`, one a line. False when it cannot be (file_replace's line).
bool write_folder_record(const std::string& record, const std::vector<std::string>& folders)
{
    std::string text;
    for (const std::string& dir : folders)
        text += dir + "\n";
    return file_replace(record, text, 0644);
}

// The folders the suite has: its install folder, data directory and custom database folder, and
// where its packages lay during the run (cleanup_note_package_folders).
std::vector<std::string> suite_folders(session_t* session, const std::string& install_dir)
{
    std::vector<std::string> ends{absolute_dir(install_dir), absolute_dir(base_user_dir(session)), custom_db_dir(session)};
    for (const std::string& location : splitString(get(session, kPackageFolders), "\n"))
        ends.push_back(location);
    return ends;
}

// Whether `dir` is one of the suite's folders (`ends`, suite_folders), on the way to one, or below
// the install folder (the first of them) or a package's folder (the fourth on).
bool on_the_way(const std::string& dir, const std::vector<std::string>& ends)
{
    for (size_t i = 0; i < ends.size(); ++i) {
        const std::string& end = ends[i];
        if (!end.empty() && (dir == end || below(end, dir) || ((i == 0 || i >= 3) && below(dir, end))))
            return true;
    }
    return false;
}

// After an uninstall: the recorded folders on the way to the suite's folders (`ends`,
// suite_folders), or below its install folder or a package's folder, that are empty now, deepest
// first. Anything else a record names is left alone.
void remove_made_folders(const std::vector<std::string>& recorded, const std::vector<std::string>& ends,
                         const std::string& home)
{
    std::vector<std::string> removable;
    for (const std::string& line : recorded) {
        const std::string dir = absolute_dir(line);
        if (dir.empty() || dir == "/" || dir != line || dir == absolute_dir(home))
            continue;
        if (on_the_way(dir, ends) && real_dir(dir))
            removable.push_back(dir);
    }
    std::sort(removable.begin(), removable.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& dir : removable)
        if (remove_own_empty_folder(dir))
            print_log("remove_remaining_folders: removed %s, which the installation made", dir.c_str());
}

// The folders the other installed suites' folder records name (absolute, as written).
std::vector<std::string> other_suites_folders(session_t* session)
{
    std::vector<std::string> folders;
    const std::string suffix = ".uses";
    for (const std::string& uses : kest_other_uses_files(session))
        for (const std::string& line : read_folder_record(uses.substr(0, uses.size() - suffix.size()) + ".folders"))
            if (!line.empty() && absolute_dir(line) == line)
                folders.push_back(line);
    return folders;
}

// At the end of a run that leaves the suite not installed, once the empty folders went: the folders
// of `made` that are still there when one of them holds anything, such as what a package's script
// or the user put there; else none. The data directory and the folders above it, which hold the
// folder record itself, and the folders another installed suite's record names (that suite removes
// them) do not count. Those stay the suite's: the record keeps naming them, so that the run that
// installs the suite next and its uninstall take them along.
std::vector<std::string> folders_left_holding(session_t* session, const std::vector<std::string>& made,
                                              const std::vector<std::string>& ends, const std::string& base)
{
    const std::string data = absolute_dir(base);
    std::vector<std::string> left;
    std::vector<std::string> others;
    bool read_others = false;
    bool holding = false;
    for (const std::string& dir : made) {
        if (!real_dir(dir))
            continue;
        left.push_back(dir);
        if (holding || dir == data || below(data, dir) || !on_the_way(dir, ends))
            continue;
        if (!read_others) {
            others = other_suites_folders(session);
            read_others = true;
        }
        holding = std::find(others.begin(), others.end(), dir) == others.end();
    }
    return holding ? left : std::vector<std::string>();
}

// The folders the other installed suites' installations made (their folder records) that this
// suite's installation has too, added to `made`: those on the way to its install folder, data
// directory or custom database folder, and those on the way to or below the folder of a package
// it uses (a common folder the suite installed first made). Whichever suite goes last removes them.
void add_shared_folders(session_t* session, const std::string& install_dir, std::vector<std::string>& made)
{
    const std::vector<std::string> ends = suite_folders(session, install_dir);
    for (const std::string& dir : other_suites_folders(session))
        if (real_dir(dir) && std::find(made.begin(), made.end(), dir) == made.end() && on_the_way(dir, ends))
            made.push_back(dir);
}

// At the end of an install, modify or repair that leaves the suite installed: the folders this
// run made above the install folder and the data directory join the suite's folder record (false
// when it cannot be written), and
// those it names that are no folders any more leave it (a folder the run meant to make and did
// not). At the end of a run that leaves the suite not installed (no settings file, and the records
// not saying that a package of it is installed), a record the
// run or a killed one wrote beforehand goes, with the empty folders it names on the way.
bool record_made_folders(session_t* session, const std::string& install_dir)
{
    const std::string guid = get(session, "SUITE_GUID");
    const std::string base = base_user_dir(session);
    const std::string record = folder_record(session);
    if (record.empty())
        return true;
    bool from_temps = false;
    const std::vector<std::string> recorded = recorded_folders(record, from_temps);
    // A record that could not be read is not an empty one: rewritten from what this run made, it
    // would forget the folders the runs before made. It stays as it is.
    if (!trust_refused_record().empty()) {
        print_log("remove_remaining_folders: %s could not be read, it stays as it is", record.c_str());
        return true;
    }
    // A failed run that leaves a package of the suite installed writes no settings file, yet the
    // folders it made are the suite's: the record stays for the run that finishes the install.
    if (!is_file(base + "/settings/" + guid) && get(session, KEST_SUITE_RECORDED) != "yes") {
        // With the folders this run made that no record names yet (a run that failed before it
        // wrote the record): nobody else knows of them.
        std::vector<std::string> made = recorded;
        add_run_folders(session, install_dir, made, false);
        if (made.empty() && !file_exists(record))
            return true;
        const std::vector<std::string> ends = suite_folders(session, install_dir);
        remove_made_folders(made, ends, get(session, "HOME"));
        const std::vector<std::string> left = folders_left_holding(session, made, ends, base);
        if (!left.empty()) {
            print_log("remove_remaining_folders: the suite is not installed; folders its runs made are not empty "
                      "and stay in its folder record %s",
                      record.c_str());
            return left == recorded && !from_temps ? true : write_folder_record(record, left);
        }
        print_log("remove_remaining_folders: the suite is not installed, its folder record %s goes", record.c_str());
        remove_file(record, 1);
        remove_if_empty_and_there(base + "/settings");
        remove_made_folders(made, ends, get(session, "HOME"));
        return true;
    }
    // A recorded folder leaves the record only when it is gone: one that could not be looked at
    // is still the suite's, for the uninstall to remove.
    std::vector<std::string> made;
    for (const std::string& dir : recorded) {
        const FolderState state = folder_state(dir);
        if (state == FolderState::unknown)
            warn("remove_remaining_folders: %s cannot be looked at; it stays in the folder record", dir.c_str());
        if (state != FolderState::gone)
            made.push_back(dir);
    }
    add_run_folders(session, install_dir, made, false);
    add_shared_folders(session, install_dir, made);
    if (made == recorded && !from_temps)
        return true;
    print_log("remove_remaining_folders: the installation made %zu folder(s), recorded in %s", made.size(),
              record.c_str());
    return write_folder_record(record, made);
}

} // namespace

void cleanup_note_package_folders(session_t* session)
{
    if (!session)
        return;
    std::vector<std::string> locations = splitString(get(session, kPackageFolders), "\n");
    const auto add = [&locations](const std::string& location) {
        if (!location.empty() && std::find(locations.begin(), locations.end(), location) == locations.end())
            locations.push_back(location);
    };
    for (Component* leaf : session->tsd.components()) {
        if (!leaf)
            continue;
        const ContentsItem* item = kest_installed_item(leaf);
        if (!item)
            item = contents_find_by_package_name(leaf->provider(), leaf->m_rpm_product_code, {});
        if (item)
            add(absolute_dir(item->m_location));
        // A component's folder of its own (a common folder) is its package's place even once a run
        // cut short has removed the package: the folders made for it still go when empty.
        std::string own = leaf->mediaInstallDir();
        if (own.empty() && leaf->m_parent)
            own = leaf->m_parent->mediaInstallDir();
        if (!own.empty())
            add(absolute_dir(expand_operand(session, own, true)));
    }
    env_set_string_internal(&session->env, kPackageFolders, join(locations, "\n"), true);
}

void cleanup_read_folder_record(session_t* session)
{
    if (!session)
        return;
    const std::string record = folder_record(session);
    bool from_temps = false;
    const std::vector<std::string> made = record.empty() ? std::vector<std::string>() : recorded_folders(record, from_temps);
    env_set_string_internal(&session->env, kRecordedFolders, join(made, "\n"), true);
    env_set_string_internal(&session->env, kRecordRead, "yes", true);
}

void cleanup_note_existing_data_dir(session_t* session)
{
    if (!session)
        return;
    const std::string base = absolute_dir(base_user_dir(session));
    if (!base.empty())
        session_props::set(session, "KEST_DATA_DIR_EXISTING", absolute_dir(nearest_existing_ancestor(base)));
    const std::string custom = custom_db_dir(session);
    if (!custom.empty())
        session_props::set(session, "KEST_CUSTOM_DB_DIR_EXISTING", absolute_dir(nearest_existing_ancestor(custom)));
}

int cleanup_record_folders_to_make(session_t* session, const std::string& install_dir,
                                   const std::string& component_dir)
{
    return cleanup_record_folders_to_make(session, install_dir, std::vector<std::string>{component_dir});
}

int cleanup_record_folders_to_make(session_t* session, const std::string& install_dir,
                                    const std::vector<std::string>& component_dirs)
{
    if (!session)
        return 0;
    const std::string record = folder_record(session);
    if (record.empty())
        return 0;
    bool from_temps = false;
    const std::vector<std::string> recorded = recorded_folders(record, from_temps);
    // A record that cannot be read is no empty one: rewritten with this step's folders alone, it
    // would forget those the steps before made. The step makes nothing instead.
    if (!trust_refused_record().empty()) {
        error("cleanup_record_folders_to_make: a record of the engine was refused, %s is not rewritten",
              record.c_str());
        return -1;
    }
    std::vector<std::string> planned = recorded;
    add_run_folders(session, install_dir, planned, true);
    // Those of the components' folders that are not there yet: below the install folder, or a
    // folder of the component's own elsewhere (a common folder several suites share).
    for (const std::string& component_dir : component_dirs) {
        const std::string own = absolute_dir(component_dir);
        if (!own.empty())
            add_made_folders(absolute_dir(nearest_existing_ancestor(own)), own, planned, true);
    }
    // The folders other installed suites' installations made that this suite has too: named from
    // the start, so that the other suite's removal while this run is cut short leaves them to this
    // suite's record.
    add_shared_folders(session, install_dir, planned);
    if (planned.size() == recorded.size() && !from_temps)
        return 0;
    // Root keeps no records where another user could lead its writes elsewhere.
    const std::string settings = get_dirname(record);
    const char* const caller = "cleanup_record_folders_to_make";
    if (!trust_root_folder(caller, "installer data folder", base_user_dir(session)).empty())
        return 0;
    if (!is_dir(settings))
        folder_create_exact(settings, 0755);
    if (!trust_root_folder(caller, "installer data folder", settings).empty())
        return 0;
    print_log("%s: %zu folder(s) the installation may make, recorded in %s before it makes them", caller,
              planned.size(), record.c_str());
    return write_folder_record(record, planned) ? 0 : -1;
}

namespace {

// The suite's GUID and installer data directory, for the removal of the suite's files. -1 (with its
// line) when the GUID names no file; `base` is "" (with its line) when there is no data directory.
int suite_files(session_t* session, std::string& base, std::string& guid)
{
    guid = get(session, "SUITE_GUID");
    if (guid.empty()) {
        error("delete_kest_settings_and_markers_file: GUID property is empty; nothing to delete");
        return -1;
    }
    if (guid.find('/') != std::string::npos || guid == "..") {
        error("delete_kest_settings_and_markers_file: GUID '%s' is not a file name; nothing to delete", guid.c_str());
        return -1;
    }
    base = base_user_dir(session);
    if (base.empty())
        print_log("delete_kest_settings_and_markers_file: installer data directory is not defined");
    return 0;
}

// The suite's settings file and marker, with the temporary files of the settings file's rewrites
// that a killed run left; the reinstall record too unless `keep_reinstall`. False when one of the
// files could not be removed.
bool remove_settings_and_marker(const std::string& base, const std::string& guid, bool keep_reinstall = false)
{
    bool gone = remove_file(base + "/settings/" + guid, 1) == 0;
    if (!keep_reinstall)
        gone = remove_file(base + "/settings/" + guid + ".reinstall", 1) == 0 && gone;
    gone = remove_file(base + "/settings/" + guid + ".uses", 1) == 0 && gone;
    // With the temporary files of their rewrites that a killed run left.
    remove_stale_temps(base + "/settings", [&guid, keep_reinstall](const std::string& name) {
        return name == guid || (!keep_reinstall && name == guid + ".reinstall") || name == guid + ".uses";
    });
    gone = remove_file(base + "/markers/" + guid, 1) == 0 && gone;
    // Gone on disk before the folder record goes: a name that came back after a power cut would
    // lead to whatever file got its inode since.
    flush_dir(base + "/settings");
    flush_dir(base + "/markers");
    return gone;
}

// The suite's folder record (and the temporary files of its rewrites), then the folders of the
// data directory that are empty now (the component-upgrade record's folder among them, should its
// own removal have failed), the data directory last. The record goes last of the suite's files: a
// run cut short before still knows from it which folders the installation made.
void remove_folder_record(const std::string& base, const std::string& guid, const std::string& record_dir)
{
    // Gone on disk before the run says so: after a power cut a record that came back would name
    // folders that are gone, or the suite as one whose removal is to be finished.
    const std::string record = base + "/settings/" + guid + ".folders";
    if (file_exists(record) || is_link(record))
        remove_file_flushed(record);
    remove_stale_temps(base + "/settings", [&guid](const std::string& name) { return name == guid + ".folders"; });
    remove_if_empty_and_there(base + "/settings");
    remove_if_empty_and_there(base + "/markers");
    if (!record_dir.empty() && absolute_dir(record_dir) == absolute_dir(base + "/component_upgrade"))
        remove_if_empty_and_there(absolute_dir(record_dir));
    remove_if_empty_and_there(base);
}

// The database folders of the run (the package database's, and the data directory's "db", where
// the shared components' records lie) when nothing but the database lock is left in them.
void remove_unused_database_folders(session_t* session)
{
    ContentsDatabase db;
    db.m_session = session;
    std::vector<std::string> dirs{db.publishDir()};
    if (!base_user_dir(session).empty())
        dirs.push_back(base_user_dir(session) + "/db");
    for (const std::string& dir : dirs)
        if (!dir.empty() && contents_db_remove_if_unused(dir))
            print_log("remove_remaining_folders: the database folder %s is empty, removed", dir.c_str());
    contents_db_remove_dangling_links(session);
}

} // namespace

int delete_kest_settings_and_markers_file(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("main");
        return -1;
    }
    std::string base;
    std::string guid;
    if (suite_files(session, base, guid) != 0)
        return -1;
    if (!base.empty() && remove_settings_and_marker(base, guid))
        remove_folder_record(base, guid, silent_record_dir(session));
    return 0;
}

std::string cleanup_end_suite_files(session_t* session)
{
    if (!session || get(session, "KEST_MODE") != "uninstall" || !trust_refused_record().empty())
        return std::string();
    kest_note_suite_recorded(session);
    if (get(session, KEST_SUITE_RECORDED) != "no" || get(session, KEST_SUITE_END_KEPT) == "yes")
        return std::string();
    std::string base;
    std::string guid;
    if (suite_files(session, base, guid) != 0 || base.empty())
        return std::string();
    remove_settings_and_marker(base, guid);
    const auto left = [](const std::string& file) {
        struct stat st {};
        return lstat(file.c_str(), &st) == 0 || errno != ENOENT;
    };
    for (const std::string& file : {base + "/settings/" + guid, base + "/settings/" + guid + ".reinstall",
                                    base + "/settings/" + guid + ".uses", base + "/markers/" + guid})
        if (left(file))
            return file;
    // The folder record goes too, once the others are gone: the folders it names were read at the
    // loop's end (cleanup_read_folder_record). Those that are empty now go first, so that a run cut
    // short meanwhile leaves the record for the next one, then the record, then the folders that
    // held it; the end of the run removes the rest by what was read (the data directory holds the
    // run's locks until then). From the record's removal on, the folders it named are known only to
    // this run: no SIGTERM or SIGHUP ends it before its end removed them.
    const std::string folders = base + "/settings/" + guid + ".folders";
    const std::vector<std::string> made = splitString(get(session, kRecordedFolders), "\n");
    const std::vector<std::string> ends = suite_folders(session, get(session, "KEST_INSTALL_DIR"));
    remove_made_folders(made, ends, get(session, "HOME"));
    termination_hold_to_result();
    remove_folder_record(base, guid, silent_record_dir(session));
    if (left(folders))
        return folders;
    remove_made_folders(made, ends, get(session, "HOME"));
    return std::string();
}

std::string remove_remaining_folders(session_t* session)
{
    if (!session)
        return std::string();
    if (!trust_refused_record().empty()) {
        print_log("remove_remaining_folders: a record of the engine was refused, nothing is deleted or recorded");
        return std::string();
    }
    std::string install_dir_value = get(session, "KEST_INSTALL_DIR");
    const bool no_install_dir = !env_exists(session, std::string("KEST_INSTALL_DIR")) || install_dir_value.empty() ||
                                install_dir_value == "/";
    if (get(session, "KEST_MODE") != "uninstall" && get(session, "FULL_UNINSTALL") != "yes") {
        if (no_install_dir)
            // "::install dir" stays: log readers match this line as it is.
            print_log("remove_remaining_folders::install dir is not set, nothing to delete");
        else if (!record_made_folders(session, install_dir_value))
            return folder_record(session);
        return std::string();
    }
    // What the records say at the end decides, not what this run did: an uninstall that removed
    // nothing finishes what one cut short before it left, and one that leaves a package of the
    // suite installed keeps the suite's files. A run that never read them goes by what it did.
    const std::string recorded = get(session, KEST_SUITE_RECORDED);
    if (recorded == "yes") {
        print_log("remove_remaining_folders: a package of the suite is still installed, nothing to delete");
        return std::string();
    }
    if (get(session, KEST_SUITE_END_KEPT) == "yes") {
        print_log("remove_remaining_folders: the component-upgrade record was not counted down, the suite's "
                  "settings and marker stay for the next uninstall");
        return std::string();
    }
    if (recorded.empty() && get(session, "FULL_UNINSTALL") != "yes" && get(session, KEST_RUN_CHANGED) != "yes") {
        print_log("remove_remaining_folders: the run neither read what is installed nor removed a component, "
                  "nothing to delete");
        return std::string();
    }
    print_log("remove remaining folders..");
    if (no_install_dir) {
        print_log("remove_remaining_folders::install dir is not set, nothing to delete");
        install_dir_value.clear();
    } else {
        std::string install_dir = path(install_dir_value + "/");
        std::string deepest = path(install_dir_value + "/" + get(session, "KEST_INSTALL_SUBDIR") + "/" +
                                   get(session, "KEST_INNER_INSTALL_SUBDIR"));
        std::string kept = path(get(session, "KEST_INSTALL_EXISTING_DIR"));

        remove_own_empty_folder(absolute_dir(deepest + "/kest"));

        std::string dir = deepest;
        while (dir != install_dir && dir != "/") {
            if (dir == kept)
                break;
            remove_own_empty_folder(absolute_dir(dir));
            std::string parent = path(dir + "/../");
            if (parent == dir)
                break;
            dir = parent;
        }
    }

    // Above the install folder and the data directory only what the installation made goes: the
    // folders its record names (a folder that was there before may be empty and still wanted), a
    // record a killed run left at a temporary name included. The record goes last, with the
    // folders that held it.
    const std::string base = base_user_dir(session);
    bool from_temps = false;
    const std::string record = folder_record(session);
    // The uninstall loop's end read the record already: not again after the closing line.
    std::vector<std::string> made = record.empty() || get(session, kRecordRead) == "yes"
                                        ? std::vector<std::string>()
                                        : recorded_folders(record, from_temps);
    for (const std::string& dir : splitString(get(session, kRecordedFolders), "\n"))
        if (!dir.empty() && std::find(made.begin(), made.end(), dir) == made.end())
            made.push_back(dir);
    // A run that ends with the suite not installed also takes back the folders it made itself
    // above its install folder and data directory, when no record could name them (the record's
    // own folder, or the record, could not be made).
    if (get(session, "KEST_MODE") != "uninstall")
        add_run_folders(session, install_dir_value, made, false);
    env_set_string_internal(&session->env, kRecordedFolders, join(made, "\n"), true);
    std::string files_base;
    std::string guid;
    const bool files = suite_files(session, files_base, guid) == 0 && !files_base.empty();
    // A run that ends with the suite removed but is no uninstall (a rollback) keeps the reinstall
    // record a repair or an upgrade left, with the folder record: the next run finishes the work by
    // them, in the suite's folder.
    const bool resumable = files && get(session, "KEST_MODE") != "uninstall" &&
                           file_exists(files_base + "/settings/" + guid + ".reinstall");
    if (resumable)
        print_log("remove_remaining_folders: the reinstall record stays for the next run, with the folder record");
    // The folder record stays while a file of the suite does: the next pass, or the next uninstall,
    // still knows from it which folders the installation made.
    const bool files_gone = files && remove_settings_and_marker(files_base, guid, resumable);
    remove_unused_database_folders(session);
    if (resumable)
        return std::string();
    const std::vector<std::string> ends = suite_folders(session, install_dir_value);
    remove_made_folders(made, ends, get(session, "HOME"));
    // A rollback keeps naming the folders it could not remove (folders_left_holding); an uninstall
    // leaves them to the user.
    const std::vector<std::string> left = get(session, "KEST_MODE") != "uninstall" && files_gone
                                              ? folders_left_holding(session, made, ends, files_base)
                                              : std::vector<std::string>();
    if (!left.empty()) {
        print_log("remove_remaining_folders: the suite is not installed; folders the installation made are not "
                  "empty and stay in its folder record %s",
                  record.c_str());
        return write_folder_record(record, left) ? std::string() : record;
    }
    if (files_gone) {
        remove_folder_record(files_base, guid, silent_record_dir(session));
        remove_made_folders(made, ends, get(session, "HOME"));
    }
    return std::string();
}

int cleanup_remove_tree(session_t* session, const std::string& dir, uid_t calling_uid)
{
    if (dir.empty()) {
        print_log("cleanup_remove_tree: no folder named, nothing removed");
        return 0;
    }
    std::string target = strip_slashes(path(dir));
    if (target == "/" || target.empty()) {
        error("cleanup_remove_tree: refusing to remove the root folder");
        return -1;
    }
    std::string home = get(session, "HOME");
    if (home.empty()) {
        const char* env_home = getenv("HOME");
        home = env_home ? env_home : "";
    }
    if (!home.empty()) {
        std::string home_norm = strip_slashes(path(home));
        if (target == home_norm || resolved_path(target) == resolved_path(home_norm)) {
            error("cleanup_remove_tree: refusing to remove the home folder %s", target.c_str());
            return -1;
        }
    }
    struct stat st;
    if (lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return 0;
        LOG_CALL_FAILED(LogLevel::error, errno, "cleanup_remove_tree: cannot examine %s: %s", target.c_str());
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        error("cleanup_remove_tree: refusing to remove %s: it is a symbolic link", target.c_str());
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        error("cleanup_remove_tree: refusing to remove %s: not a folder", target.c_str());
        return -1;
    }
    bool own = st.st_uid == getuid() || st.st_uid == geteuid() ||
               (calling_uid != static_cast<uid_t>(-1) && st.st_uid == calling_uid);
    if (!own) {
        error("cleanup_remove_tree: refusing to remove %s: owned by user %u, neither the running nor the calling user",
              target.c_str(), static_cast<unsigned>(st.st_uid));
        return -1;
    }
    return remove_dir(target);
}
