// The run after the option post-processing: string tables, action table, coexistence rules,
// sequence, the wizard, the answer file and the component-upgrade record, the usage-statistics
// plug-in, the clean-up in its fixed order and the exit code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "actions.h"
#include "cleanup.h"
#include "coex.h"
#include "config.h"
#include "contents.h"
#include "contents_files.h"
#include "debugwizard.h"
#include "dialog.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "held_folder.h"
#include "kest.h"
#include "kest_mode.h"
#include "kest_online.h"
#include "kest_users.h"
#include "log.h"
#include "main.h"
#include "pathutil.h"
#include "plugin.h"
#include "prerequisites_model.h"
#include "process.h"
#include "run_mode.h"
#include "sequence.h"
#include "session.h"
#include "silent.h"
#include "soapmessenger.h"
#include "string_table.h"
#include "strutil.h"
#include "tempfolder.h"
#include "termination.h"
#include "trust.h"
#include "tsd.h"
#include "webchannel.h"
#include "welcome_page.h"
#include "wizard.h"
#include "xml.h"

namespace {

using main_props::get;
using main_props::has;
using main_props::set;

// Hands the hand-over file back to the calling user of an elevated re-run: only a regular file
// owned by root with a single link, changed through a descriptor that never follows a link.
void hand_back(const std::string& file, uid_t uid)
{
    print_log("main: reassigning %s to %d", file.c_str(), static_cast<int>(uid));
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error("main: cannot open %s: %s", file.c_str(), strerror(errno));
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1) {
        error("main: refusing to reassign %s: not a regular file of root with one link", file.c_str());
    } else if (fchown(fd, uid, static_cast<gid_t>(-1)) != 0) {
        error("main: cannot reassign %s: %s", file.c_str(), strerror(errno));
    }
    close(fd);
}

// The "kest" folder of the download folder, through the descriptors the run holds, as the
// temporary folder goes: made by the run or found empty, it goes whole; else only what the run
// made in it goes. A download folder the run did not hold before (one made during the run, or set
// by a package) is held now, under the same rules, and its "kest" goes whole as it always went.
void remove_download_folder(session_t* session, const std::string& download_dir, uid_t calling)
{
    const std::string kest_dir = download_dir + "/kest";
    const bool known = held_folder_find(download_dir) != nullptr;
    if (!known && !kest_hold_download_dir("main", download_dir, calling).empty())
        return;
    const held_folder_t* folder = held_folder_find(download_dir);
    struct stat st {};
    if (!folder || fstatat(folder->fd.get(), "kest", &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    const held_folder_t* kest = held_folder_find(kest_dir);
    if (!known || !folder->found.count("kest")) {
        held_folder_remove_entry("main", download_dir, "kest", calling);
        return;
    }
    if (kest && kest->found.empty()) {
        held_folder_remove_whole("main", kest_dir, calling, get(session, "HOME"));
        return;
    }
    size_t removed = 0;
    held_folder_remove_made(kest_dir, removed);
    print_log("main: %s was there before this run: removed the %zu entries this run made in it", kest_dir.c_str(),
              removed);
}

// The temporary folder, the hand-over file and the download folder.
void remove_temporary_entries(session_t* session, main_state_t& state, run_end end)
{
    if (has(session, "__keep_temp__")) {
        print_log("main: keep temporary folder alive");
        return;
    }
    remove_private_progress_file(state);
    uid_t calling = state.have_calling_uid ? state.calling_uid : static_cast<uid_t>(-1);
    std::string temp_folder = get(session, "TEMP_FOLDER");
    // A run without --TEMP_FOLDER keeps its private files in $TMPDIR: nothing wrong.
    if (temp_folder.empty())
        print_log("main: temporary folder is not defined");
    // The private entries a killed run of this user left go with the end of the next run.
    if (end == run_end::normal)
        tempfolder_remove_left(session);
    remove_checked_temp_folders(session, state, end);
    if (!temp_folder.empty()) {
        if (get(session, "tmp_dir").empty())
            print_log("main: tmp_dir is not defined, no hand-over file to handle");
        else if (get(session, "RUN_MODE") != "elevated")
            remove_own_tmp_dir_file(session, get_basename(env_root_file_path(session)), "hand-over file");
        else if (state.have_calling_uid)
            hand_back(env_root_file_path(session), state.calling_uid);
    }
    if (get_kest_mode(session) == KEST_MODE_INSTALL && !has(session, "download_only")) {
        const std::string download_dir = get(session, "download_dir");
        if (download_dir.empty())
            print_log("main: download_dir is not defined, no download folder to remove");
        else
            remove_download_folder(session, download_dir, calling);
    }
}

} // namespace

void remove_own_tmp_dir_file(session_t* session, const std::string& name, const char* what)
{
    const std::string tmp_dir = get(session, "tmp_dir");
    std::string why;
    held_folder_rules rules;
    rules.sticky = true;
    if (tmp_dir.empty() || name.empty() || name.find('/') != std::string::npos ||
        held_folder_hold("main", "tmp_dir folder", tmp_dir, rules, why) != HELD_FOLDER_OK)
        return;
    const held_folder_t* folder = held_folder_find(tmp_dir);
    const std::string shown = folder->path + "/" + name;
    struct stat st {};
    if (fstatat(folder->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return;
    if (st.st_uid != geteuid()) {
        print_log("main: %s %s belongs to user %u, not removed", what, shown.c_str(), static_cast<unsigned>(st.st_uid));
        return;
    }
    print_log("main: removing %s %s", what, shown.c_str());
    if (unlinkat(folder->fd.get(), name.c_str(), 0) != 0)
        LOG_CALL_FAILED(LogLevel::error, errno, "remove_file: can't delete file \"%s\": %s\n", shown.c_str());
}

void remove_checked_temp_folders(session_t* session, main_state_t& state, run_end end)
{
    if (has(session, "__keep_temp__"))
        return;
    uid_t calling = state.have_calling_uid ? state.calling_uid : static_cast<uid_t>(-1);
    const std::string temp_folder = get(session, "TEMP_FOLDER");
    // The folder the caller of an elevated re-run handed over goes whole at a normal end: the
    // caller reads its absence as success, so a run ended by a signal leaves the folder and takes
    // only what it made. Any other folder keeps what it held before this run.
    if (!temp_folder.empty()) {
        if (get(session, "RUN_MODE") != "elevated")
            tempfolder_remove(session, temp_folder, false, calling);
        else if (end == run_end::normal)
            tempfolder_remove(session, temp_folder, true, calling);
        else
            tempfolder_remove_made_entries(temp_folder);
    }
    const std::string current = temp_folder.empty() ? std::string() : path(absolute_path(temp_folder) + "/");
    for (const std::string& folder : tempfolder_checked_folders())
        if (path(folder + "/") != current)
            tempfolder_remove(session, folder, false, calling);
}

namespace {

// The running marker, only when the run's own user made it (this run, or a killed run of the same
// user): another's marker in a shared tmp_dir is not the run's to remove.
void remove_running_marker(session_t* session)
{
    if (get(session, "tmp_dir").empty()) {
        print_log("main: tmp_dir is not defined, no running marker to remove");
        return;
    }
    if (get(session, "INSTALLER_PRESENT") == "yes")
        return;
    remove_own_tmp_dir_file(session, expand_operand(session, std::string("morva.kest.${USER}.running.marker"), false),
                            "marker file");
}

// The string tables and the coexistence rules; the last use of both is behind.
void release_tables(session_t* session)
{
    string_table_free(session);
    if (session->coex.nodes)
        xml_free_doc(&session->coex);
}

// Step 8: the string tables, the run's mode properties, the built-in actions, the coexistence rules
// and the sequence.
void load_run_tables(session_t* session, main_state_t& state)
{
    string_table_init(session);
    string_table_bind(session);
    if (get(session, "READ_EXTERNAL_STRING_TABLE") == "yes")
        read_external_string_table(session);

    // Online mode, download only, the dashes line.
    if (file_exists(get(session, "ENGINE_DIR") + "/" + "/.." + "/../" + "product.xml"))
        set(session, "ONLINE_INSTALLER_MODE", "1");
    if (has(session, "download_only"))
        set(session, "KEST_PREREQ_DISABLE", "yes");
    set(session, "DASHES_STRING", std::string(static_cast<size_t>(get_window_width()), '-'));

    actions_init(session);
    if (coex_read_config(session) == -1) {
        remove_private_progress_file(state);
        die(2, "Coexistence read failed.");
    }
    init_sequence(session);

    // The download folder default, again (the silent file may have changed it).
    if (!get(session, "download_dir").empty())
        set(session, "KEST_DOWNLOAD_DIR_DEFAULT", get(session, "download_dir"));
}

// The string request ("__get_string__"): the strings are written and the run ends with 0.
int answer_string_request(session_t* session, main_state_t& state)
{
    if (configuration_get_strings(session) != 0) {
        remove_private_progress_file(state);
        die(2, "Fatal error: Could not extract strings.");
    }
    // No clean-up on this path; only the memory of the loaded documents and a progress file
    // outside the temporary folder are given back.
    remove_private_progress_file(state);
    sequence_free_documents(session);
    release_tables(session);
    return 0;
}

// Step 9: the wizard through the sequence documents, then the finish page.
void run_wizard(session_t* session, main_state_t& state)
{
    if (has(session, "silent") || !has(session, "gui")) {
        try {
            if (sequence_execute(session) != 0) {
                // Nothing of the package ran: that must not read as a successful installation.
                error("main: no sequence document of the package could be loaded, the wizard did not run");
                set(session, "KEST_EXIT_CODE", "2");
                state.exit_reason = "no sequence document of the package could be loaded";
            }
        } catch (const dialog_cancelled& e) {
            // The dialog has set the cancel code already.
            error("main: the wizard was cancelled: %s", e.what());
            if (!has(session, "KEST_EXIT_CODE"))
                set(session, "KEST_EXIT_CODE", "4");
        } catch (const std::exception& e) {
            error("main: the wizard stopped: %s", e.what());
            set(session, "KEST_EXIT_CODE", "2");
        }
        sequence_free_documents(session); // also after a wizard left by an exception
    }
    if (!tempfolder_refusal().empty()) {
        // A temporary folder named during the run was refused: what needed it did not happen.
        error("main: %s", tempfolder_refusal().c_str());
        set(session, "KEST_EXIT_CODE", "2");
        state.exit_reason = tempfolder_refusal();
    }
    processWelcomePage(session);
}

} // namespace

// Step 10, first part: the settings and marker files a killed run left missing, what the records
// say is installed now (KEST_SUITE_RECORDED), the answer file (-d) and the component-upgrade record
// of install runs that installed a component (a run that changed nothing leaves the record of the
// last installation as it is; an install of an installed suite whose record a killed run left
// unwritten writes it) and of uninstalls that leave no package of the suite recorded, whether this
// run removed it or a run before it that was cut short did (an uninstall that leaves one keeps the
// record as it is).
std::string save_answer_files(session_t* session, std::string* answers_unwritten)
{
    // A run that refused a record writes none: what it read of them is not what they hold.
    const bool refused = !trust_refused_record().empty();
    // These files last together, with one flush where their folders allow it.
    // The loop's end found the record already: the use record is not read again after the package's
    // closing line (a read that failed now would leave the suite's files for no reason).
    const std::string record = get(session, KEST_RUN_RECORD_DONE) == "yes" ? get(session, KEST_RUN_RECORD_FILE)
                                                                           : silent_record_file(session);
    const flush_batch flushes({base_user_dir(session), record.empty() ? base_user_dir(session) : get_dirname(record)});
    // What a run killed while it wrote its settings and marker files left missing.
    if (!refused)
        kest_complete_install_settings(session);
    kest_note_suite_recorded(session);
    cleanup_note_package_folders(session);
    // The answers asked for with -d that cannot be written fail the run as a record does.
    if (get(session, "RUN_MODE").empty() && has(session, "duplicate") && !has(session, "list_components")) {
        kest_fill_abbr_var(session);
        if (save_silent_config(session) != 0 && !get(session, "duplicate").empty() && answers_unwritten)
            *answers_unwritten = get(session, "duplicate");
    }

    if (refused)
        return std::string();
    // A temporary file of the record, or of the suite's settings file, use record or reinstall
    // record, that a run killed while it wrote it left goes, whether or not this run writes it.
    silent_remove_record_temps(session, record);
    kest_remove_record_temps(session);
    // The loops write the record at their end, before the package's closing line; a run that
    // reached no loop's end writes it here.
    if (get(session, KEST_RUN_RECORD_DONE) == "yes")
        return std::string();
    return kest_save_upgrade_record(session);
}

namespace {

// Step 10, last part: the usage-statistics plug-in, run in `stat_layer`, which stays the session's
// layer until the run's end.
void send_usage_statistics(session_t* session, layer_t& stat_layer)
{
    static char stat_layer_id[] = "kest_user_stat";
    stat_layer.id = stat_layer_id;
    const char* disable = getenv("MORVA_STATISTICS_DISABLE");
    if (!(disable && std::string(disable) == "1") &&
        (get(session, "ACCEPT_EULA") == "accept" || get(session, "KEST_MODE") != "install")) {
        // The plug-in is the library "user_stat" of the package's layer "kest_user_stat", unpacked
        // into the layer's folder as every layer is: a package without that layer (or a run without
        // a temporary folder, which builds no layers) has none, and that is no error.
        layer_t* const previous = session->layer;
        session->layer = &stat_layer;
        const std::string library =
            get(session, "TEMP_FOLDER").empty() ? std::string() : layer_folder(session) + "/user_stat";
        if (library.empty() || (!file_exists(library) && !file_exists(library + ".so"))) {
            session->layer = previous;
            print_log("main: the package brings no usage-statistics plug-in, nothing to send");
            return;
        }
        plugin_t call;
        call.file = plugin_text("user_stat");
        call.component = plugin_text("_internal_");
        call.func = plugin_text("send_user_stat");
        if (plugin_run(session, nullptr, &call) == -1)
            print_log("main: error during running of kest_user_stat layer");
    }
}

// Step 11, first part: what holds plug-in code or the run's files goes, in this order.
void release_run(session_t* session, main_state_t& state)
{
    termination_set_end(nullptr);
    env_clear_subscription(&session->env);
    if (webChannel) {
        QORUSecureWebChannelDestroy(webChannel);
        webChannel = nullptr;
    }
    if (messenger) {
        QORUSoapMessengerVXRDestroy(messenger);
        messenger = nullptr;
    }
    // What the rpm tool's upgrades left installed, named at the end.
    kest_note_kept_earlier(session);
    contents_release_providers(session);
    // The model holds objects whose code lives in the plug-in libraries.
    prerequisites_model_release(session);
    // Change handlers plug-ins put on the components live in their libraries.
    tsd_release_model(session);
    plugin_close_all(session);
    remove_temporary_entries(session, state, run_end::normal);
    remove_running_marker(session);
}

// A record the end of the run could not write (`file`; or remove, `what` "removed"): the run ends
// with an error that names it, unless it ends with one already.
void note_unwritten(session_t* session, main_state_t& state, const std::string& file, int& exit_code,
                    const char* what = "written")
{
    error("main: the record %s cannot be %s", file.c_str(), what);
    if (exit_code == 2 || exit_code == 4)
        return;
    exit_code = 2;
    set(session, "KEST_EXIT_CODE", "2");
    if (state.exit_reason.empty())
        state.exit_reason = "the file " + file + " cannot be " + what;
}

// Step 11, last part: the exit code, the tables and the properties released, the closing log
// lines and, for an exit with 2 or 4, the reason on standard error.
int finish_run(session_t* session, main_state_t& state, const std::string& startup_checks,
               const std::string& unwritten, const std::string& answers_unwritten)
{
    int exit_code = has(session, "KEST_EXIT_CODE") ? static_cast<int>(atol(get(session, "KEST_EXIT_CODE").c_str())) : 0;
    if (!unwritten.empty())
        note_unwritten(session, state, unwritten, exit_code);
    if (!answers_unwritten.empty())
        note_unwritten(session, state, answers_unwritten, exit_code);
    if (!get(session, KEST_RUN_UNWRITTEN).empty())
        note_unwritten(session, state, get(session, KEST_RUN_UNWRITTEN), exit_code);
    if (!contents_marker_left().empty())
        note_unwritten(session, state, contents_marker_left(), exit_code, "removed");
    // An uninstall that could not count its component-upgrade record down leaves the suite's end
    // owed, so that the next uninstall counts it down.
    if (!unwritten.empty() && get_kest_mode(session) == KEST_MODE_UNINSTALL)
        set(session, KEST_SUITE_END_KEPT, "yes");
    // A mistake of the package ends the run with an error whatever the package set afterwards.
    const std::string package_error = wizard_package_error_text(session);
    if (!package_error.empty() && exit_code == 0)
        exit_code = 2;
    // The start-up checks' own finding is no reason for a cancel: a run that was cancelled says so
    // (the package passed over the finding, or it would not have asked anything).
    std::string startup_error = has(session, "KEST_STARTUP_ERROR")
                                    ? expand_operand(session, get(session, "KEST_STARTUP_ERROR"), false)
                                    : std::string();
    if (exit_code == 4 && get(session, "KEST_STARTUP_ERROR") == startup_checks)
        startup_error.clear();
    // Components that their missing package file left out ("<name>: <file>" lines), named on the
    // screen unless the error line names them.
    std::vector<std::string> left_out;
    for (const std::string& line : splitString(get(session, "KEST_MISSING_PACKAGE_FILES"), "\n", false)) {
        const size_t colon = line.rfind(": ");
        if (colon == std::string::npos || package_error.find(line.substr(colon + 2)) == std::string::npos)
            left_out.push_back(line);
    }

    // A record of the end of the run that cannot be written fails the run, whatever it did.
    const std::string folders = remove_remaining_folders(session);
    if (!folders.empty())
        note_unwritten(session, state, folders, exit_code);
    // A removal that left a package of the suite installed: the suite is installed again.
    const std::string marker = kest_end_removal(session);
    if (!marker.empty())
        note_unwritten(session, state, marker, exit_code);

    // What a repair or an upgrade removed and did not put back, and the earlier packages of the rpm
    // tool's upgrades that are still installed.
    const std::vector<std::string> removed = kest_removed_not_put_back(session);
    for (const std::string& name : removed)
        error("main: %s was removed by this run and is not installed again", name.c_str());
    const std::vector<std::string> not_erased = kest_run_lines(session, KEST_RUN_NOT_ERASED);
    for (const std::string& id : not_erased)
        error("main: %s, an earlier version, could not be erased", id.c_str());
    const std::vector<std::string> kept = kest_run_lines(session, KEST_RUN_KEPT_EARLIER);
    for (const std::string& id : kept)
        print_log("main: %s, the earlier version, stays installed: its new version is not in place", id.c_str());
    const std::vector<std::string> cut = kest_run_lines(session, KEST_RUN_CUT_UPGRADE);
    for (const std::string& id : cut)
        error("main: %s, the earlier version, is in the rpm database, but its upgrade replaced files of it", id.c_str());
    const std::vector<std::string> put_back = kest_run_lines(session, KEST_RUN_PUT_BACK);
    for (const std::string& name : put_back)
        print_log("main: %s, the earlier version, is put back: its new version is not in place", name.c_str());
    // What a run cut short left that only another version's media finishes.
    const std::vector<std::string> unfinished = kest_run_lines(session, KEST_RUN_UNFINISHED);
    const std::vector<std::string> others = kest_run_lines(session, KEST_RUN_OTHER_VERSION);
    const std::vector<std::string> beside = kest_run_lines(session, KEST_RUN_BESIDE);
    // What failed, as the run noted it, and what the rpm tool's upgrades left that the lines above
    // name: the closing line names it too when the run noted nothing else.
    std::vector<std::string> failed = kest_run_lines(session, KEST_RUN_FAILED);
    if (failed.empty()) {
        for (const std::string& id : not_erased)
            failed.push_back("an earlier version could not be erased: " + id);
        for (const std::string& id : cut)
            failed.push_back("the earlier version is not whole: " + id);
        for (const std::string& line : beside)
            failed.push_back("another version of it is installed too: " + line);
        for (const std::string& line : unfinished)
            failed.push_back("a run cut short left another version of it: " + line);
        for (const std::string& line : others)
            failed.push_back("another version of it is installed, which this media does not replace: " + line);
    }

    // A download-only archive in place before the run failed stays, and the closing line says so.
    const std::string archive = get(session, KEST_RUN_ARCHIVE_WHOLE);

    release_tables(session);
    if (get(session, "RUN_MODE") != "elevated")
        dump_debug_info(session, "", "", "", "");
    // An ordinary user's run lock leaves their installer data folder first, which may go now.
    kest_release_run_lock();
    const std::string last_folders = remove_remaining_folders(session);
    if (!last_folders.empty())
        note_unwritten(session, state, last_folders, exit_code);
    env_free(&session->env);

    main_close_log(state, exit_code);

    for (const std::string& line : left_out)
        fprintf(stderr, "install: left out, its package file is missing: %s\n", line.c_str());
    for (const std::string& name : removed)
        fprintf(stderr, "install: removed by this run and not installed again: %s\n", name.c_str());
    for (const std::string& id : not_erased)
        fprintf(stderr, "install: an earlier version could not be erased, the rpm tool keeps it installed: %s (see the log)\n",
                id.c_str());
    for (const std::string& id : kept)
        fprintf(stderr, "install: the earlier version stays installed, not replaced: %s\n", id.c_str());
    for (const std::string& id : cut)
        fprintf(stderr,
                "install: the earlier version is not whole, its upgrade failed once the rpm tool had replaced files of "
                "it: %s; run either version's media again to finish the installation\n",
                id.c_str());
    for (const std::string& name : put_back)
        fprintf(stderr, "install: the earlier version is put back as it was: %s\n", name.c_str());
    for (const std::string& line : unfinished)
        fprintf(stderr,
                "install: not installed, a run cut short left another version of it: %s; run that version's media "
                "again to finish the installation, or uninstall the suite first\n",
                line.c_str());
    for (const std::string& line : others)
        fprintf(stderr,
                "install: not installed, another version of it is installed, which this media does not replace: %s; "
                "run that version's media to change the installation, or uninstall the suite first\n",
                line.c_str());
    for (const std::string& line : beside)
        fprintf(stderr,
                "install: another version of it is installed too, which this media does not replace: %s; run that "
                "version's media again to finish its installation, or uninstall the suite first\n",
                line.c_str());
    // The run's closing word for the screen: an error, a cancel and a warning each name what ended
    // the run (a warning what failed, as the run noted it; so does an error that nothing else names,
    // a component that failed and was taken back among them).
    if (exit_code == 2 || exit_code == 3 || exit_code == 4) {
        std::string why = exit_code == 4   ? "the installation was cancelled"
                          : exit_code == 3 ? "the installation ended with a warning"
                                           : "the installation ended with an error";
        if (exit_code == 3)
            why += failed.empty() ? std::string() : ": " + join(failed, "; ");
        else if (!package_error.empty())
            why += ": " + package_error;
        else if (!state.exit_reason.empty())
            why += ": " + state.exit_reason;
        else if (!startup_error.empty())
            why += ": " + startup_error;
        else if (exit_code == 2 && !failed.empty())
            why += ": " + join(failed, "; ");
        if (!archive.empty())
            why += "; its archive " + archive + " is whole";
        if (!state.log_path.empty())
            why += " (see " + state.log_path + ")";
        fprintf(stderr, "install: %s, exit code %d\n", why.c_str(), exit_code);
    }
    return exit_code;
}

} // namespace

// Steps 8 to 11 of a run; steps 1 to 7 are main's (main.cpp).
int run_and_cleanup(session_t* session, session_t* cmdline, main_state_t& state)
{
    // 8. String tables, mode properties, built-in actions, coexistence rules, the sequence; a
    // string request ends here.
    load_run_tables(session, state);
    if (has(session, "__get_string__") && !has(session, "KEST_STARTUP_ERROR"))
        return answer_string_request(session, state);

    // A start-up error makes an elevated re-run a normal one.
    if (has(session, "KEST_STARTUP_ERROR"))
        env_remove(session, "RUN_MODE", false);

    // A SIGTERM or SIGHUP held back during a component's step ends the run here once the step
    // is done, with the run's files removed as at a normal end.
    termination_keep_files(has(session, "__keep_temp__"));
    termination_set_end([session, &state](int signum) {
        print_log("main: the step is done, ending the run by signal %d", signum);
        // What a repair or an upgrade removed and did not install again: the reinstall record keeps
        // it for the next run, which installs it again.
        for (const std::string& name : kest_removed_not_put_back(session)) {
            error("main: %s was removed by this run, which signal %d ends, and is not installed again", name.c_str(),
                  signum);
            fprintf(stderr,
                    "install: removed by this run and not installed again: %s (the run was ended by a signal; the next "
                    "run installs it again)\n",
                    name.c_str());
        }
        remove_temporary_entries(session, state, run_end::signal);
        end_run_by_signal(signum);
    });

    // 9. The wizard and the finish page. What the start-up checks left in KEST_STARTUP_ERROR is
    // noted, to tell it from a reason the package gives.
    const std::string startup_checks = get(session, "KEST_STARTUP_ERROR");
    run_wizard(session, state);
    // The run's result is decided and shown: neither an interrupt (it no longer asks) nor SIGTERM or
    // SIGHUP changes it, also one that came while the package's last action showed it.
    actions_sigint_handler = nullptr;
    actions_install_sigint(SIG_IGN);
    if (const int dropped = termination_result_shown())
        print_log("main: signal %d came while the wizard's last action ran, which showed the run's result, or was "
                  "held back until then: the run ends with its result",
                  dropped);

    // 10. What an upgrade removed and did not replace put back; the answer file, the
    // component-upgrade record, usage statistics.
    kest_put_back_replaced(session);
    std::string answers_unwritten;
    const std::string unwritten = save_answer_files(session, &answers_unwritten);
    layer_t stat_layer;
    send_usage_statistics(session, stat_layer);

    // 11. Clean-up and the exit code.
    release_run(session, state);
    const int exit_code = finish_run(session, state, startup_checks, unwritten, answers_unwritten);
    session->layer = nullptr;
    return exit_code;
}
