// kest: the settings and marker files of an installed suite (see kest.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "contents_db.h"
#include "contents_files.h"
#include "contents_rpm.h"
#include "datadir.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "kest.h"
#include "kest_mode.h"
#include "kest_users.h"
#include "log.h"
#include "run_mode.h"
#include "session.h"
#include "silent.h"
#include "termination.h"
#include "trust.h"
#include "tsd.h"
#include "wizard.h"

using session_props::get;

namespace {

// Creates the empty marker; an entry already at the name (a file, a link) is left as it is. Made
// at once (exclusively: it has no content to write first), then flushed with its folder, so that a
// power cut cannot take it away after the run reported the suite installed.
// False when it cannot be made or made to last (an error line).
bool create_marker(const std::string& marker, const char* caller = "kest_save_install_settings")
{
    const unique_fd fd = create_new_file(marker, 0644, existing_entry::fail);
    if (!fd.ok() && errno == EEXIST)  // a marker already there is what we want
        return true;
    if (!fd.ok()) {
        LOG_CALL_FAILED(LogLevel::error, errno, "%s: can't create marker file '%s': %s", caller, marker.c_str());
        return false;
    }
    // Its mode is ours to say, whatever the umask.
    if (fchmod(fd.get(), 0644) != 0)
        LOG_CALL_FAILED(LogLevel::warning, errno, "%s: can't set the mode of '%s': %s", caller, marker.c_str());
    if (flush_file(fd.get(), marker) && flush_dir(get_dirname(marker)))
        return true;
    LOG_CALL_FAILED(LogLevel::error, errno, "%s: can't flush marker file '%s': %s", caller, marker.c_str());
    return false;
}

// A settings or marker file (or its folder) that cannot be written ends the run with an error
// naming it. -1.
int settings_not_written(session_t* session, const std::string& file)
{
    wizard_end_run(session, "the file " + file + " cannot be written");
    return -1;
}

} // namespace

std::string kest_suite_settings_file(session_t* session, const std::string& suffix)
{
    const std::string guid = get(session, "SUITE_GUID");
    const std::string base = base_user_dir(session);
    if (!kest_usable_guid(guid) || base.empty())
        return std::string();
    return base + "/settings/" + guid + suffix;
}

bool kest_usable_guid(const std::string& guid)
{
    return !guid.empty() && guid != "." && guid != ".." && guid.find('/') == std::string::npos &&
           guid.find('\0') == std::string::npos;
}

bool save_settings_file(session_t* session, std::string file)
{
    if (!session || file.empty())
        return false;
    const std::string mode = contents_install_mode(session);
    const std::string root = get(session, "IS_ROOT");
    print_log("save_settings_file: saving INSTALL_MODE=%s", mode.c_str());
    print_log("save_settings_file: saving ROOT_INSTALLATION=%s", root.c_str());
    std::string content = "INSTALL_MODE=" + mode + "\n" + "ROOT_INSTALLATION=" + root + "\n";
    const std::string db_dir = get(session, "NONRPM_DB_DIR");
    if (!db_dir.empty()) {
        print_log("save_settings_file: saving NONRPM_DB_DIR=%s", db_dir.c_str());
        content += "NONRPM_DB_DIR=" + db_dir + "\n";
    }
    // A temporary file of a run killed while it wrote this one goes first.
    const std::string name = get_basename(file);
    remove_stale_temps(get_dirname(file), [&name](const std::string& base) { return base == name; });
    // Replaced whole and flushed: a reader, a crash or a power cut leaves the old file or the new
    // one, never a part.
    return file_replace(file, content, 0644);
}

int kest_save_install_settings(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    print_log("kest_save_install_settings: started");
    if (get_kest_mode(session) == KEST_MODE_UNINSTALL || get(session, "FULL_UNINSTALL") == "yes") {
        print_log("kest_save_install_settings: do not save install settings because this is an uninstall");
        return 0;
    }
    const std::string guid = get(session, "SUITE_GUID");
    if (guid.empty()) {
        error("kest_save_install_settings: GUID property is empty; no need to save markers files");
        return -1;
    }
    if (!kest_usable_guid(guid)) {
        error("kest_save_install_settings: GUID '%s' is not a file name; nothing saved", guid.c_str());
        return -1;
    }

    if (!trust_refused_record().empty()) {
        error("kest_save_install_settings: a record of the engine is refused (%s), the settings are not saved",
              trust_refused_record().c_str());
        // But the suite's use record names what this run installed: other suites' removals read it.
        kest_cover_uses(session);
        // The suite is installed but not recorded as such: the run must not end as if it were.
        wizard_end_run(session, trust_refused_record());
        return -1;
    }
    const std::string base = base_user_dir(session);
    // Root keeps no records where another user could lead its writes elsewhere.
    if (!trust_root_folder("kest_save_install_settings", "installer data folder", base).empty())
        return -1;
    // The settings and marker files last together, with one flush where their folder allows it.
    const flush_batch flushes({base});
    const std::string settings_dir = base + "/settings";
    if (!is_dir(settings_dir) && folder_create_exact(settings_dir, 0755) != 0) {
        LOG_CALL_FAILED(LogLevel::error, errno, "kest_save_install_settings: can't create the folder %s: %s",
                        settings_dir.c_str());
        return settings_not_written(session, settings_dir);
    }
    // Looked at again once made: below a sticky folder, who made it decides.
    if (!trust_root_folder("kest_save_install_settings", "installer data folder", settings_dir).empty())
        return -1;
    // The use record, the settings file and the marker are written together: a SIGTERM or SIGHUP
    // that comes meanwhile ends the run once they are, never with settings and no marker.
    const termination_hold hold;
    print_log("kest_save_install_settings: the suite's records are written together, a signal waits for them");
    // What the suite uses is recorded before the settings file says it is installed: another
    // suite's removal keeps those packages from then on.
    if (!kest_write_uses(session))
        wizard_end_run(session, "the file " + kest_uses_file(session) + " cannot be written");
    if (!save_settings_file(session, settings_dir + "/" + guid))
        return settings_not_written(session, settings_dir + "/" + guid);

    const std::string markers_dir = base + "/markers";
    print_log("kest_save_install_settings: creating package guid marker dir '%s'", markers_dir.c_str());
    if (!is_dir(markers_dir) && folder_create_exact(markers_dir, 0755) != 0) {
        LOG_CALL_FAILED(LogLevel::error, errno, "kest_save_install_settings: can't create the folder %s: %s",
                        markers_dir.c_str());
        return settings_not_written(session, markers_dir);
    }
    const std::string marker = markers_dir + "/" + guid;
    if (!file_exists(marker)) {
        print_log("kest_save_install_settings: creating package guid marker file '%s'", marker.c_str());
        if (!create_marker(marker))
            return settings_not_written(session, marker);
    }

    for (Component* product : session->tsd.products()) {
        if (!product || !product->getSelected())
            continue;
        if (product->m_guid.empty()) {
            print_log("kest_save_install_settings: guid for product %s is empty, skip saving install settings for it",
                      product->m_name.c_str());
            continue;
        }
        if (!kest_usable_guid(product->m_guid)) {
            error("kest_save_install_settings: guid '%s' of product %s is not a file name, skipped",
                  product->m_guid.c_str(), product->m_name.c_str());
            continue;
        }
        const std::string file = settings_dir + "/" + product->m_guid;
        if (!file_exists(file))
            continue;
        print_log("kest_save_install_settings: install settings for product %s are saved to %s",
                  product->m_name.c_str(), file.c_str());
        if (!save_settings_file(session, file))
            return settings_not_written(session, file);
    }
    print_log("kest_save_install_settings: finished");
    return 0;
}

bool kest_begin_removal(session_t* session)
{
    const std::string guid = get(session, "SUITE_GUID");
    const std::string base = base_user_dir(session);
    if (!kest_usable_guid(guid) || base.empty())
        return true;
    const std::string marker = base + "/markers/" + guid;
    env_set_string_internal(&session->env, KEST_RUN_REMOVAL_BEGUN, "yes", true);
    if (!file_exists(marker) && !is_link(marker))
        return true;
    print_log("kest_begin_removal: the suite's removal begins: %s goes", marker.c_str());
    if (remove_file_flushed(marker) == 0)
        return true;
    wizard_end_run(session, "the file " + marker + " cannot be removed");
    return false;
}

std::string kest_end_removal(session_t* session)
{
    if (!session || get(session, KEST_RUN_REMOVAL_BEGUN) != "yes" || get(session, KEST_SUITE_RECORDED) == "no")
        return std::string();
    const std::string settings = kest_suite_settings_file(session, "");
    if (settings.empty() || !is_file(settings))
        return std::string();
    const std::string marker = base_user_dir(session) + "/markers/" + get(session, "SUITE_GUID");
    if (file_exists(marker) || is_link(marker))
        return std::string();
    print_log("kest_end_removal: a package of the suite stays installed: %s is made again", marker.c_str());
    const std::string markers = get_dirname(marker);
    const bool made = (is_dir(markers) || folder_create_exact(markers, 0755) == 0) &&
                      create_marker(marker, "kest_end_removal");
    return made ? std::string() : marker;
}

namespace {

// Whether the suite's component-upgrade record is to be written and is not there.
bool record_missing(session_t* session)
{
    const std::string record = silent_record_file(session);
    return !record.empty() && get(session, "KEST_SKIP_SAVE_SILENT_CONFIG") != "yes" && !file_exists(record) &&
           !is_link(record);
}

} // namespace

std::string kest_save_upgrade_record(session_t* session)
{
    if (!session || !trust_refused_record().empty())
        return std::string();
    const int mode = get_kest_mode(session);
    if (mode != KEST_MODE_INSTALL && mode != KEST_MODE_UNINSTALL)
        return std::string();
    if (mode == KEST_MODE_UNINSTALL)
        kest_note_suite_recorded(session);
    // The end of an uninstall that leaves nothing of the suite recorded, cancelled or not.
    const bool uninstalled = mode == KEST_MODE_UNINSTALL && get(session, KEST_SUITE_RECORDED) == "no" &&
                             (get(session, KEST_RUN_CHANGED) == "yes" || kest_suite_end_owed(session));
    // An install of a suite whose record a killed run left unwritten writes it, changed or not.
    const bool changed = mode == KEST_MODE_UNINSTALL
                             ? uninstalled
                             : get(session, KEST_RUN_CHANGED) == "yes" ||
                                   (mode == KEST_MODE_INSTALL && kest_suite_installed(session) && record_missing(session));
    if (!changed || (get(session, "KEST_EXIT_CODE") == KEST_EXIT_CANCEL && !uninstalled) ||
        session_props::has(session, "download_only") || session_props::has(session, "download_list") ||
        session_props::has(session, "KEST_ROLLBACK") || session_props::has(session, "list_components"))
        return std::string();
    const std::string record = silent_record_file(session);
    // The answer file of -d is written with what the run asked for: what the record adds goes again.
    const bool had_duplicate = session_props::has(session, "duplicate");
    const std::string duplicate = get(session, "duplicate");
    const bool had_params = session_props::has(session, "__SILENT_INSTALL_PARAMS");
    const std::string params = get(session, "__SILENT_INSTALL_PARAMS");
    session_props::set(session, "duplicate", "");
    kest_fill_abbr_var(session);
    if (!get(session, "REPOSITORY_PUBLIC_KEYS_DIRECTORY").empty())
        session_props::set(session, "__SILENT_INSTALL_PARAMS", params + ":" + "REPOSITORY_PUBLIC_KEYS_DIRECTORY");
    if (!get(session, "PUBLIC_KEY_MASK").empty())
        session_props::set(session, "__SILENT_INSTALL_PARAMS",
                           get(session, "__SILENT_INSTALL_PARAMS") + ":" + "PUBLIC_KEY_MASK");
    const int written = uninstalled ? silent_count_down_record(session) : save_silent_config(session);
    if (had_duplicate)
        session_props::set(session, "duplicate", duplicate);
    else
        env_remove(session, std::string("duplicate"), true);
    if (had_params)
        session_props::set(session, "__SILENT_INSTALL_PARAMS", params);
    env_set_string_internal(&session->env, KEST_RUN_RECORD_DONE, "yes", true);
    env_set_string_internal(&session->env, KEST_RUN_RECORD_FILE, record, true);
    return written != 0 && !record.empty() ? record : std::string();
}

bool kest_suite_installed(session_t* session)
{
    if (!session)
        return false;
    const std::vector<Component*>& products = session->tsd.products();
    if (!std::any_of(products.begin(), products.end(),
                     [](Component* product) { return product && product->getInstalled(-1); }))
        return false;
    // A package that only other installed suites use says nothing of this suite: a run of its
    // installer that installs nothing of its own leaves it not installed.
    const std::vector<Component*> leaves = session->tsd.components();
    return std::any_of(leaves.begin(), leaves.end(), [session](Component* leaf) {
        return leaf && leaf->getInstalled(0) && !leaf->isSkipped(false) && !kest_package_of_others(session, leaf);
    });
}

std::string kest_unfinished_step(Component* leaf)
{
    ContentsProvider* provider = leaf ? leaf->provider() : nullptr;
    const std::string db_dir = provider ? provider->getDBDir() : std::string();
    if (db_dir.empty())
        return std::string();
    for (const ContentsPendingMarker& marker : contents_pending_markers(db_dir))
        if (marker.file == leaf->m_nonrpm_product_code || (!marker.name.empty() && marker.name == leaf->m_rpm_product_code))
            return marker.step + " of " + marker.file;
    return std::string();
}

int kest_suite_recorded(session_t* session)
{
    if (!session || get(session, KEST_RECORDS_LISTED) != "yes")
        return -1;
    const std::string removed = ";" + get(session, KEST_RUN_REMOVED);
    for (Component* leaf : session->tsd.components()) {
        if (!leaf)
            continue;
        // A package whose step is not finished (a removal that failed or was cut short) is still
        // the suite's until a run finishes it; one the run gave up to other installed suites is
        // theirs, as its step is: the last user's removal finishes it.
        const std::string step = kest_given_up(session, leaf) ? std::string() : kest_unfinished_step(leaf);
        if (!step.empty()) {
            print_log("kest_suite_recorded: the %s is not finished", step.c_str());
            return 1;
        }
        // Found installed, or listed by its provider now: installed by this run, or another
        // version of its package (an earlier one an upgrade left, a later one a cut upgrade left,
        // one that stays when the rollback of a version that never got in place removed nothing).
        // What this run removed (or gave up to other clients) counts only by another version of
        // its package its provider still lists.
        const bool removed_now = removed.find(";" + leaf->m_abbr + ";") != std::string::npos;
        ContentsProvider* provider = leaf->provider();
        ContentsItem* own = kest_installed_item(leaf);
        std::vector<std::string> skip;
        if (removed_now && own)
            skip.push_back(own->m_file);
        // A package that other installed suites use and this suite no longer does (given up, or
        // never its own) is theirs.
        if (((!removed_now && (leaf->getInstalled(0) || own)) ||
             (provider && contents_find_by_package_name(provider, leaf->m_rpm_product_code, skip))) &&
            !kest_package_of_others(session, leaf)) {
            print_log("kest_suite_recorded: %s is installed", leaf->m_abbr.c_str());
            return 1;
        }
    }
    return 0;
}

void kest_note_suite_recorded(session_t* session)
{
    if (!session)
        return;
    // What a run that refused a record read of them is not what they hold.
    const int recorded = trust_refused_record().empty() ? kest_suite_recorded(session) : -1;
    if (recorded < 0)
        env_remove(session, KEST_SUITE_RECORDED, true);
    else
        env_set_string_internal(&session->env, KEST_SUITE_RECORDED, recorded ? "yes" : "no", true);
    print_log("kest_note_suite_recorded: the records say the suite is %s", recorded < 0 ? "(not read)"
                                                                          : recorded ? "installed"
                                                                                     : "not installed");
}

bool kest_suite_records_left(session_t* session)
{
    const std::string settings = kest_suite_settings_file(session, "");
    if (settings.empty())
        return false;
    for (const std::string& file : {settings + ".uses", settings + ".folders"})
        if (file_exists(file) || is_link(file))
            return true;
    return kest_suite_end_owed(session);
}

bool kest_suite_end_owed(session_t* session)
{
    const std::string guid = get(session, "SUITE_GUID");
    const std::string base = base_user_dir(session);
    if (!kest_usable_guid(guid) || base.empty())
        return false;
    for (const std::string& file : {base + "/settings/" + guid, base + "/markers/" + guid})
        if (file_exists(file) || is_link(file))
            return true;
    return false;
}

bool kest_records_usable(session_t* session, const char* caller)
{
    if (!session)
        return false;
    if (trust_refused_record().empty()) {
        // What the run has not read yet is read now, so that a refused one is found before anything
        // changes: the suite's own records, the shared components' clients, the package databases
        // and the list files they name.
        const std::string base = base_user_dir(session);
        const std::string settings = kest_suite_settings_file(session, "");
        std::vector<std::string> files;
        if (!settings.empty())
            files = {settings, settings + ".folders", kest_uses_file(session)};
        // The other installed suites' use records say which packages stay for them, and their folder
        // records which folders an installation made that this suite has too.
        for (const std::string& uses : kest_other_uses_files(session)) {
            files.push_back(uses);
            files.push_back(uses.substr(0, uses.size() - std::string(".uses").size()) + ".folders");
        }
        if (!base.empty())
            files.push_back(base + "/db/shared.db");
        const std::string record = silent_record_file(session);
        if (!record.empty())
            files.push_back(record);
        std::string text;
        for (const std::string& file : files)
            trust_read_record(file, text, caller);
        ContentsDatabase database;
        database.m_session = session;
        const std::string dir = database.publishDir();
        const std::string prefix = "morva_zqn_products.";
        for (const std::string& name : dir_contents(dir, prefix)) {
            // "morva_zqn_products.db" (the rpm kind), "morva_zqn_products.<kind>.db".
            if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + 2 ||
                name.compare(name.size() - 2, 2, "db") != 0)
                continue;
            const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 2);
            if (!middle.empty() && (middle.back() != '.' || middle.find('.') != middle.size() - 1))
                continue;
            const std::string kind = middle.empty() ? middle : middle.substr(0, middle.size() - 1);
            for (const std::vector<std::string>& pieces : contents_db_records(dir, kind)) {
                const std::string list = contents_record_piece(pieces, 4);
                if (contents_plain_list_name(list))
                    contents_read_list_file(dir + "/" + list);
            }
        }
    }
    const std::string refused = trust_refused_record();
    if (refused.empty())
        return true;
    error("%s: a record of the engine is refused, nothing is installed or removed: %s", caller, refused.c_str());
    wizard_end_run(session, refused);
    return false;
}

void kest_complete_install_settings(session_t* session)
{
    if (!session || get_kest_mode(session) == KEST_MODE_UNINSTALL || get(session, "FULL_UNINSTALL") == "yes" ||
        session_props::has(session, "KEST_ROLLBACK"))
        return;
    const std::string guid = get(session, "SUITE_GUID");
    const std::string base = base_user_dir(session);
    if (!kest_usable_guid(guid) || base.empty() ||
        (is_file(base + "/settings/" + guid) && file_exists(base + "/markers/" + guid) && !kest_uses_missing(session) &&
         !kest_uses_off(session)))
        return;
    if (!kest_suite_installed(session))
        return;
    print_log("kest_complete_install_settings: the suite is installed and its settings, marker or use record is "
              "missing, or the use record does not name what it uses");
    kest_save_install_settings(session);
}
