// contents_tgz: the "tgz" kind (see contents_tgz.h).
#include "contents_tgz.h"

#include <algorithm>
#include <optional>

#include "archive_extract.h"
#include "contents_files.h"
#include "contents_shared.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "pathutil.h"
#include "shellplugin.h"
#include "trust.h"
#include "trusted_path.h"

namespace {

const char kDatabase[] = "tgz";

// Whether the shell runner did not start the scriptlet it was asked to run: a file of its own
// could not be written (the run ends with that error).
bool not_run(session_t* session)
{
    return env_get_string(session, "KEST_SHELLEXEC_ERROR") == "not run";
}
// Whether the shell runner could not write the scriptlet's results back for want of room in the
// temporary folder: then what failed is the folder, not the scriptlet.
bool results_lost_to_full_folder(session_t* session)
{
    return env_get_string(session, "KEST_SHELLEXEC_ERROR") == "full";
}

// What the screen says of a scriptlet `name` whose run failed: its own failure, or the temporary
// folder that had no room for its results.
std::string scriptlet_failure(const char* name, bool full)
{
    return std::string(name) + (full ? "'s results cannot be read back: " + tempfolder_full_text() : " failed");
}

// The archive's entry of the scriptlet an install runs.
const char kPostin[] = ".scripts/POSTIN";
const char kPreun[] = ".scripts/PREUN";
const char kPostun[] = ".scripts/POSTUN";

bool cut_suffix(std::string& text, const std::string& suffix)
{
    if (text.size() < suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    text.erase(text.size() - suffix.size());
    return true;
}

// The version of a recorded product: "foo-2.1.tgz" gives 2.1.
std::string version_from_name(std::string name)
{
    cut_suffix(name, ".tgz");
    cut_suffix(name, ".tar.gz");
    const std::size_t dash = name.rfind('-');
    if (dash != std::string::npos)
        name.erase(0, dash + 1);
    return sanitizeVersion(name);
}

} // namespace

ContentsProviderTgz::ContentsProviderTgz()
{
    m_type = "tgz";
}

ContentsProviderTgz::~ContentsProviderTgz()
{
    contents_delete_items(m_contents);
}

ContentsDatabase& ContentsProviderTgz::database()
{
    if (!m_database.initialized())
        m_database.init(m_session, kDatabase);
    return m_database;
}

ContentsItem* ContentsProviderTgz::findItem(std::string name, std::string file, std::string)
{
    return ContentsProvider::findItem(name, file, std::string());
}

int ContentsProviderTgz::installFile(std::string file, std::string dir, std::string name)
{
    if (!m_session) {
        log_null_arg("ContentsProviderTgz::installFile: session is null");
        return -1;
    }
    print_log("ContentsProviderTgz::installFile: started with %s : %s", dir.c_str(), file.c_str());
    m_error.clear();
    if (dir.empty()) {
        error("ContentsProviderTgz::installFile: no install directory for %s", file.c_str());
        return -1;
    }
    // The name goes into the database record (one record a line, fields split at ":"): a name
    // that would break it is not installed.
    m_error = contents_name_refusal(file, name);
    if (!m_error.empty()) {
        error("ContentsProviderTgz::installFile: %s, not installed", m_error.c_str());
        return CONTENTS_ERROR_PAYLOAD;
    }
    ContentsDatabase& db = database();
    const std::string db_dir = db.publishDir();
    const std::string base = get_basename(file);
    const std::string list_name = "." + base + ".log";
    const std::string list_file = db_dir + "/" + list_name;
    // What a killed run left of this package goes first; an install it left that cannot be taken
    // back now stays in the way, its marker kept for a later run.
    if (finish_steps(base) != 0) {
        error("ContentsProviderTgz::installFile: an earlier step of %s that is not finished cannot be finished now "
              "(see above), so it is not installed",
              base.c_str());
        m_error = "an earlier install or removal of it is not finished (see the log); the next run finishes it";
        return -1;
    }
    // The package is known as being installed until its POSTIN has run: a run killed before that
    // leaves the marker, and the next run takes the package as not installed.
    PackageStep step;
    // Until the package is recorded, a failure takes back everything this install made.
    InstallUndo undo(dir, "ContentsProviderTgz::installFile");
    // The files go into the folder as the link rule reaches it now, and the record keeps that path:
    // a removal can then tell that a folder on the way has been swapped for a link since.
    const std::string target = undo.reach_install_dir();
    if (target.empty())
        return -1;
    PackageFiles files;
    std::string why;
    files.open(target, false, why);
    if (step.begin(db, "install", name, base, target, list_name, "ContentsProviderTgz::installFile") != 0)
        return -1;
    undo.note_scripts_folder();
    ArchiveUnpack unpack;
    // A failed install's scriptlet files, renamed from the archive's entries, go before the
    // unpacking is taken back: its ".scripts" folder would still hold them.
    struct ScriptsFirst {
        InstallUndo& undo;
        ~ScriptsFirst() { undo.take_back_scripts(); }
    } scripts_first{undo};
    unpack.journal(step.fd());
    // A failed install that cannot take back all it made keeps its marker: a later run takes back
    // the rest by it.
    unpack.when_not_undone([&step] { step.leave(); });
    undo.when_not_undone([&step] { step.leave(); });
    const bool install_dir_new = undo.install_dir_is_new(m_session);
    // An earlier list that is there but cannot be read is a record of the engine refused: the
    // package fails before anything of it is written.
    bool list_read = true;
    const bool listed = contents_list_file_names_install_dir(list_file, list_read);
    if (!list_read)
        return -1;
    const bool install_dir_made = install_dir_new || listed;
    unpack.target_is_new(install_dir_new);
    // A file that is no gzip stream of an archive read to its end (an empty file, one cut short)
    // is a damaged package, not an empty one.
    unpack.require_gzip_archive();
    std::string list;
    ExtractKept kept;
    kept.names = {kPostin, kPreun, kPostun};
    if (unpack.extract(file, target, std::string(), list, &kept) != 0) {
        // The screen names what failed: what the reader says of a damaged file, else the entry.
        m_error = contents_unpack_failure_text(file, unpack);
        return unpack.damaged() ? CONTENTS_ERROR_PAYLOAD : -1;
    }
    // A file another installed package lists with other data refuses the package: nothing of it
    // takes its place (the staged entries go with the unpacking). So does a list that cannot be read.
    const InstalledFiles& installed = contents_installed_files(db_dir);
    if (!contents_installed_files_known(installed, base, "ContentsProviderTgz::installFile"))
        return -1;
    if (contents_report_conflicts(contents_unpacked_conflicts(installed, target, list, base, unpack), base,
                                  "ContentsProviderTgz::installFile", m_error))
        return CONTENTS_ERROR_CONFLICT;
    undo.make_dir(db_dir);
    // The install directory is the package's to remove only when the install made it.
    contents_list_install_dir(list, install_dir_made);
    // The list before the names: a run killed while they are given finds every entry in it.
    if (!undo.write_list(list_file, list)) {
        error("ContentsProviderTgz::installFile: can not open file %s", list_file.c_str());
        return -1;
    }
    // The files are on disk before the record names them (the commit flushes them), and so are
    // the scriptlet files under their names.
    if (unpack.commit() != 0)
        return -1;
    if (files.is_open()) {
        for (size_t i = 0; i < contents_archive_scriptlets; ++i) {
            const char* script = contents_scriptlet_names[i];
            if (!files.has_script(script))
                continue;
            // What an earlier install left under the name waits aside until the commit.
            if (!undo.note_script(std::string(script) + "." + base, step, why)) {
                error("ContentsProviderTgz::installFile: %s", why.c_str());
                return -1;
            }
            // A scriptlet that does not get its name would never run: the install fails.
            if (files.rename_script(script, std::string(script) + "." + base, why) < 0) {
                error("ContentsProviderTgz::installFile: %s", why.c_str());
                return -1;
            }
        }
        if (files.flush_scripts(why) != 0) {
            error("ContentsProviderTgz::installFile: %s", why.c_str());
            return -1;
        }
    }
    // Until the commit point a failure takes the install back whole, its record too.
    const auto take_back = [&] {
        contents_take_back_record(db, m_contents, m_retired, base, step, "ContentsProviderTgz::installFile");
        return -1;
    };
    if (contents_record_package(db, m_contents, name, base, target, list_name) != 0)
        return take_back();
    // POSTIN runs from the engine's own copy of the archive's entry, never from the install dir,
    // where others who can write there could swap it before it runs.
    int postin = 0;
    bool postin_ran = false;
    std::optional<ScriptletStash> stash;
    // Runs the package's scriptlet `name` (".scripts/NAME") from the engine's own copy; its exit
    // status, 0 when the package has none. `staged` is false when the copy cannot be made (it
    // never ran).
    bool staged = true;
    const auto run_kept = [&](const char* name) {
        const auto found = kept.data.find(name);
        if (found == kept.data.end())
            return 0;
        const std::string copy = get_basename(name) + "." + base;
        if (!stash)
            stash.emplace(m_session, "ContentsProviderTgz::installFile");
        if (stash->put(copy, found->second, why) != 0) {
            error("ContentsProviderTgz::installFile: %s cannot be staged: %s", copy.c_str(), why.c_str());
            staged = false;
            return 1;
        }
        const int status = runTgzScript(stash->path() + "/" + copy, dir);
        stash->remove(copy);
        return status;
    };
    // Once POSTIN has run, taking the install back undoes it as a removal would: PREUN and POSTUN
    // run first, so that what POSTIN made does not stay behind a package that is not installed.
    const auto take_back_after_postin = [&] {
        if (postin_ran) {
            print_log("ContentsProviderTgz::installFile: POSTIN of %s has run, PREUN and POSTUN undo it", base.c_str());
            const int preun = run_kept(kPreun);
            if (run_kept(kPostun) != 0 || preun != 0)
                warn("ContentsProviderTgz::installFile: the removal scriptlets of %s did not end well, what its POSTIN "
                     "made may stay",
                     base.c_str());
        }
        return take_back();
    };
    if (kept.data.count(kPostin) != 0) {
        postin = run_kept(kPostin);
        // A POSTIN the engine could not start (its own files) never ran: the install is taken back.
        if (postin != 0 && (!staged || not_run(m_session))) {
            error("ContentsProviderTgz::installFile: POSTIN of %s could not be run, so it is not installed",
                  base.c_str());
            return take_back();
        }
        postin_ran = true;
        if (postin != 0 && results_lost_to_full_folder(m_session))
            m_error = scriptlet_failure("its POSTIN", true);
        // What POSTIN wrote lasts before the commit point.
        if (contents_flush_scriptlet_output(files, base, "ContentsProviderTgz::installFile") != 0)
            return take_back_after_postin();
    }
    // What the package replaced goes only now: a run killed while POSTIN ran takes the install
    // back and puts it back; once the marker says the install is committed, a killed run's
    // install is finished instead.
    if (!step.commit()) {
        LOG_CALL_FAILED(LogLevel::error, errno,
                        "ContentsProviderTgz::installFile: the commit of %s cannot be marked, so it is not installed: %s",
                        base.c_str());
        return take_back_after_postin();
    }
    undo.keep();
    contents_settle_install(undo, unpack, step, base, "ContentsProviderTgz::installFile");
    print_log("ContentsProviderTgz::installFile: finished");
    return postin != 0 ? -1 : 0;
}

int ContentsProviderTgz::uninstallFile(const std::string& name, const std::string& file, const std::string&)
{
    if (!m_session) {
        log_null_arg("ContentsProviderTgz::uninstallFile: session is null");
        return -1;
    }
    print_log("ContentsProviderTgz::uninstallFile: started");
    m_error.clear();
    // `file` may be the item's own m_file: items leaving the list are kept alive (m_retired).
    ContentsItem* item = findItem(name, file, std::string());
    if (!item) {
        print_log("ContentsProviderTgz::uninstallFile: no package %s %s", name.c_str(), file.c_str());
        return 0;
    }
    const std::string package = item->m_file;
    finish_steps(package);
    // Finishing may have taken the item off the list: it is looked for again.
    item = findItem(name, file, std::string());
    if (!item)
        return 0;
    // A step of it that is not finished (this run's own that failed, one another run is busy with,
    // one that cannot be finished now) is in the way: nothing is removed.
    if (m_busy.count(package)) {
        error("ContentsProviderTgz::uninstallFile: %s is not removed: a step of it is not finished (see above)",
              package.c_str());
        m_error = "an earlier step of it is not finished";
        return -1;
    }
    const std::vector<ContentsItem*> before = m_contents;
    const int result = remove_package(item, false, false);
    contents_retire_removed(before, m_contents, m_retired);
    print_log("ContentsProviderTgz::uninstallFile: finished");
    return result;
}

int ContentsProviderTgz::finish_steps(const std::string& only)
{
    return contents_finish_steps(
        database(), only,
        [this](ContentsItem& left, bool preun_done, bool postun_done) {
            ContentsItem* listed = findItem(left.m_name, left.m_file, std::string());
            const std::vector<ContentsItem*> before = m_contents;
            remove_package(listed ? listed : &left, preun_done, postun_done);
            contents_retire_removed(before, m_contents, m_retired);
        },
        &m_busy);
}

int ContentsProviderTgz::remove_package(ContentsItem* item, bool preun_done, bool postun_done)
{
    ContentsDatabase& db = database();
    const std::string db_dir = db.publishDir();
    PackageFiles files;
    std::string why;
    const int opened = files.open_removal_folder(db, *item, "ContentsProviderTgz::uninstallFile", why);
    if (opened == -2)
        return -1;
    // A folder that is there and cannot be opened is no folder that is gone: nothing is removed,
    // as the package's files would be left unrecorded.
    if (opened == -1) {
        error("ContentsProviderTgz::uninstallFile: %s, so nothing of %s is removed", why.c_str(), item->m_file.c_str());
        m_error = "its folder cannot be opened, nothing of it is removed";
        return -1;
    }
    if (path_is_relative(item->m_location))
        item->m_location = contents_record_location(db_dir, item->m_location);
    const std::string location = item->m_location;
    const std::string package = item->m_file;
    const bool list_named = contents_plain_list_name(item->m_listFile);
    if (!item->m_listFile.empty() && !list_named)
        error("ContentsProviderTgz::uninstallFile: list file name %s is refused", item->m_listFile.c_str());
    // Read before anything is removed: a list the removal cannot read would leave the package's
    // files behind unrecorded.
    bool list_read = true;
    const std::vector<std::string> list_lines =
        list_named ? contents_read_list_file(db_dir + "/" + item->m_listFile, list_read) : std::vector<std::string>();
    if (!list_read) {
        error("ContentsProviderTgz::uninstallFile: %s/%s cannot be read, so nothing of %s is removed", db_dir.c_str(),
              item->m_listFile.c_str(), package.c_str());
        m_error = "its list file cannot be read, nothing of it is removed";
        return -1;
    }
    // Which of its files another installed package holds is known before PREUN runs, or nothing is
    // removed: a list that cannot be read would let the removal delete a file that package holds.
    const InstalledFiles& installed = contents_installed_files(db_dir);
    m_error = contents_removal_blind(installed, package, "ContentsProviderTgz::uninstallFile");
    if (!m_error.empty())
        return -1;
    // The package counts as being removed until its record is gone; a run killed before that
    // leaves the marker, and the next run finishes the removal.
    PackageStep step;
    if (step.begin(db, "remove", *item, "ContentsProviderTgz::uninstallFile") != 0) {
        m_error = "its removal cannot be marked in the package database " + db_dir;
        return -1;
    }

    // The scriptlets run from copies in the stash; the files stay in .scripts until the end, so
    // that a run that has to finish this removal still has them.
    ScriptletStash stash(m_session, "ContentsProviderTgz::uninstallFile");
    if (opened != 0)
        print_log("ContentsProviderTgz::uninstallFile: %s", why.c_str());
    else if (!contents_stage_removal_scriptlets(files, stash, package, preun_done, postun_done,
                                                "ContentsProviderTgz::uninstallFile")) {
        m_error = "its removal scriptlets cannot be staged, nothing of it is removed";
        return contents_removal_not_begun(step, preun_done || postun_done);
    }
    // Once PREUN has run the removal is begun: a failure from here on keeps its marker, and the
    // package is being removed (never taken as installed) until a run finishes the removal.
    const auto not_finished = [&](const std::string& reason) {
        m_error = reason;
        step.leave();
        return -1;
    };
    const std::string stashed = stash.ok() ? stash.path() + "/" : std::string();
    const int preun = stash.ok() && !preun_done ? runTgzScript(stashed + "PREUN." + package, location) : 0;
    const bool preun_full = preun != 0 && results_lost_to_full_folder(m_session);
    // A PREUN the engine could not start (its own files) never ran: nothing is removed.
    if (preun != 0 && not_run(m_session)) {
        error("ContentsProviderTgz::uninstallFile: PREUN of %s could not be run, so nothing of it is removed",
              package.c_str());
        m_error = "its PREUN could not be run, nothing of it is removed";
        return contents_removal_not_begun(step, preun_done || postun_done);
    }
    step.note("preun");
    std::vector<std::string> left;
    bool install_dir_listed = false;
    if (files.is_open() && list_named) {
        std::vector<std::string> listed = list_lines;
        install_dir_listed = contents_lists_install_dir(listed);
        // What another installed package lists too stays until its last package goes.
        contents_keep_shared(installed, package, location, listed, "ContentsProviderTgz::uninstallFile");
        files.remove_listed(listed, "ContentsProviderTgz::uninstallFile", &left);
    }
    const int postun = stash.ok() && !postun_done ? runTgzScript(stashed + "POSTUN." + package, location) : 0;
    const bool postun_full = postun != 0 && results_lost_to_full_folder(m_session);
    step.note("postun");

    // The stashed scriptlets stay: the temporary folder goes at exit.
    // The scriptlets have run: a later removal of what is left runs none of them again.
    const bool scripts_gone = contents_remove_scriptlet_files(files, package, contents_archive_scriptlets, step,
                                                              "ContentsProviderTgz::uninstallFile");
    // What the removal unlinked lasts before the list file and the record go: a power cut then
    // leaves the package recorded with what is left of it, never its files without a record.
    if (files.is_open() && files.flush_removed(why) != 0) {
        error("ContentsProviderTgz::uninstallFile: %s", why.c_str());
        return not_finished("what its removal did cannot be made to last");
    }
    // Files that could not be removed keep the package recorded, with the list of what is left.
    if (contents_keep_what_is_left(left, db_dir, item->m_listFile, "ContentsProviderTgz::uninstallFile"))
        return not_finished(contents_left_text(left, location));
    if (!scripts_gone)
        return not_finished("its scriptlet files cannot be removed");
    if (install_dir_listed) {
        // The emptied install directory goes (where a link the removal followed leads) when the
        // install made it and it is the engine's user's; the folders above it are not the
        // package's to remove.
        trusted_path_remove_empty(files.real_path().empty() ? location : files.real_path(), why);
    }
    if (!contents_drop_record(db, m_contents, *item, list_named ? item->m_listFile : std::string(), step,
                              "ContentsProviderTgz::uninstallFile"))
        return not_finished("its records cannot be removed");
    if (preun != 0 || postun != 0) {
        m_error = preun != 0 ? scriptlet_failure("its PREUN", preun_full) : scriptlet_failure("its POSTUN", postun_full);
        return -1;
    }
    return 0;
}

int ContentsProviderTgz::runTgzScript(std::string script, std::string prefix)
{
    if (!is_local_uri(script))
        return 0;
    // The runner expands its script name: a "${" or "$(" in the path would change what runs.
    if (script.find("${") != std::string::npos || script.find("$(") != std::string::npos) {
        error("ContentsProviderTgz::runTgzScript: %s is not run: its path holds \"${\" or \"$(\"", script.c_str());
        env_set_string(m_session, std::string("EXIT_CODE"), std::string("1"));
        return 1;
    }
    env_set_string(m_session, std::string("KEST_INSTALL_PREFIX"), prefix);
    // The status of this scriptlet, never one an earlier call left.
    env_remove(m_session, "KEST_SHELLEXEC_RETURN_CODE", false);
    plugin_t plugin;
    plugin.file = plugin_text(script);
    plugin.func = plugin_text("");
    const int result = shellexec_execute(m_session, nullptr, &plugin);
    env_set_string(m_session, std::string("EXIT_CODE"), std::to_string(result));
    if (result != 0) {
        // Named as "POSTIN of hello-tool-1.0.tgz": the copy that ran lies in a temporary folder.
        const std::string copy = script.substr(script.rfind('/') + 1);
        const size_t dot = copy.find('.');
        const std::string shown =
            dot == std::string::npos ? copy : copy.substr(0, dot) + " of " + copy.substr(dot + 1);
        const std::string code = env_get_string(m_session, "KEST_SHELLEXEC_RETURN_CODE");
        if (code.empty())
            warn("ContentsProviderTgz::runTgzScript: %s did not run, or its exit status is unknown", shown.c_str());
        else
            warn("ContentsProviderTgz::runTgzScript: %s failed with exit code %s", shown.c_str(), code.c_str());
    }
    return result;
}

int ContentsProviderTgz::registerFiles(std::string pattern)
{
    if (!pattern.empty())
        return 0;
    print_log("ContentsProviderTgz::registerFiles: started");
    if (m_database.size() == 0) {
        print_log("ContentsProviderTgz::registerFiles: retrieving TGZ packages list");
        m_database.init(m_session, kDatabase);
    }
    // Packages whose install or removal a killed run left unfinished are finished first: they are
    // never listed as installed.
    finish_steps(std::string());
    print_log("ContentsProviderTgz::registerFiles: preparing TGZ list");
    const std::string dir = m_database.publishDir();
    for (int index = 0; index < m_database.size(); ++index) {
        const std::vector<std::string> pieces = m_database.getItem(index);
        const std::string name = contents_record_piece(pieces, 1);
        const std::string file = contents_record_piece(pieces, 2);
        // Each record once, by its file: two versions of a package (an upgrade cut short) are two.
        if ((file.empty() ? findItem(name, file, std::string()) : findItem(std::string(), file, std::string())) ||
            m_busy.count(file))
            continue;
        auto* item = new ContentsItem();
        item->m_name = name;
        item->m_file = file;
        item->m_location = contents_record_location(dir, contents_record_piece(pieces, 3));
        item->m_listFile = contents_record_piece(pieces, 4);
        item->m_version = version_from_name(name);
        item->m_summary = contents_read_summary(item->m_location, {file}, true);
        if (item->m_summary.empty())
            item->m_summary = name;
        print_log("ContentsProviderTgz::registerFiles: detected TGZ file: %s, path %s", file.c_str(),
                  item->m_location.c_str());
        m_contents.push_back(item);
    }
    print_log("ContentsProviderTgz::registerFiles: finished.");
    return 0;
}

int ContentsProviderTgz::registerAllFiles()
{
    return registerFiles(std::string());
}

int ContentsProviderTgz::reinitContents()
{
    contents_delete_items(m_contents);
    m_database.init(m_session, kDatabase);
    return registerAllFiles();
}

std::string ContentsProviderTgz::coexId(int index)
{
    const ContentsItem* item = itemAt(index);
    return item ? item->m_file : std::string();
}

std::vector<std::string> ContentsProviderTgz::getItemContent(ContentsItem* item)
{
    if (!item || !contents_plain_list_name(item->m_listFile))
        return std::vector<std::string>();
    return contents_read_list_file(database().publishDir() + "/" + item->m_listFile);
}

std::string ContentsProviderTgz::getErrorDescription()
{
    return m_error;
}

std::string ContentsProviderTgz::getDBDir()
{
    return database().publishDir();
}

int ContentsProviderTgz::keep_copy(ContentsItem& item, std::string& why)
{
    return m_kept.keep(m_session, database(), item, "ContentsProviderTgz::keep_copy", why);
}

int ContentsProviderTgz::put_back(const KeptPackage& kept)
{
    if (!m_session)
        return -1;
    // The copy holds the archive's entries and scriptlets as the install left them.
    const KeptFolderMade folder(m_session, kept);
    return installFile(kept.archive, kept.location, kept.name);
}
