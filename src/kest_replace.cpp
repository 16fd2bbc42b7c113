// kest: what a repair or an upgrade checks before it removes anything, the record by which the next
// run finishes one that was cut short, and the components a run removed and did not put back (see
// kest.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archive_extract.h"
#include "contents.h"
#include "contents_files.h"
#include "contents_keep.h"
#include "contents_rpm.h"
#include "datadir.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "kest_users.h"
#include "kest.h"
#include "log.h"
#include "pathutil.h"
#include "rpm_check.h"
#include "rpm_extract.h"
#include "session.h"
#include "shellplugin.h"
#include "strutil.h"
#include "termination.h"
#include "trust.h"
#include "tsd.h"
#include "wizard.h"

using session_props::expand;
using session_props::get;

namespace {

// The suite's record of what a repair or an upgrade removes to install it (again); "" when
// SUITE_GUID names no file or there is no data directory.
std::string reinstall_record(session_t* session)
{
    return kest_suite_settings_file(session, ".reinstall");
}

// Removes the temporary files of the record's rewrites that runs killed before their renames left.
void remove_record_temps(const std::string& record)
{
    const std::string name = get_basename(record);
    remove_stale_temps(get_dirname(record), [&name](const std::string& base) { return base == name; });
}

// The package file of a component, as install_component names it.
std::string package_of(session_t* session, const Component* component)
{
    return expand(session, component->m_rpm_file_dir) + "/" + component->m_nonrpm_product_code;
}

// Whether the package file can be read through: an archive of the "tgz" kind to the end of its
// gzip stream; an RPM package checked as an install checks it (rpm_check.h: its headers hold
// together, its digests match), then its payload to the end of its compressed stream, and its NAME
// the component's product code; a package of another kind only opened. False with the reason.
bool package_whole(const Component* component, const std::string& package, std::string& why)
{
    unique_fd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        why = "the package file " + package + " cannot be read: " + log_errno_text(errno);
        return false;
    }
    ContentsProvider* provider = const_cast<Component*>(component)->provider();
    const std::string kind = provider ? provider->m_type : std::string();
    std::string detail;
    int whole = 0;
    if (kind == "tgz") {
        whole = archive_read_through(fd.get(), true, detail);
    } else if (kind == "rpm") {
        int64_t payload = 0;
        whole = rpm_check_package(fd.get(), detail, &payload) == 0 && lseek(fd.get(), payload, SEEK_SET) == payload
                    ? archive_read_through(fd.get(), false, detail)
                    : -1;
    }
    if (whole != 0) {
        why = "the package file " + package + " is damaged: " + detail;
        return false;
    }
    // An RPM package whose NAME is not the media's product code is refused by its install, in
    // either mode: nothing is removed for it.
    std::string name;
    const std::string refusal = kind == "rpm" && rpm_get_text(package, RPMTAG_NAME, name)
                                    ? contents_code_refusal(package, name, component->m_rpm_product_code)
                                    : std::string();
    if (refusal.empty())
        return true;
    why = refusal;
    return false;
}

// Where a component goes: its final folder without a trailing "/", "" when none is known.
std::string install_dir_of(const Component* component)
{
    if (component->m_install_dir.empty())
        return std::string();
    std::string dir = path(component->m_install_dir + "/" + component->m_install_subdir);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// Where a component is to be installed: its final folder, else (a package that has not fixed the
// components' folders yet) the suite's with the component's subfolder; "" when neither is known.
std::string folder_of(session_t* session, const Component* component)
{
    const std::string dir = install_dir_of(component);
    if (!dir.empty() || get(session, "KEST_INSTALL_DIR").empty())
        return dir;
    return path(get(session, "KEST_INSTALL_DIR") + "/" + component->m_install_subdir);
}

// The room one file system must have: the folder the install loop would probe there (the install
// folder, else its nearest existing ancestor), the megabytes and the components they are for.
struct Room {
    std::string dir;
    dev_t device = 0;
    long long mb = 0;
    std::vector<std::string> names;
};

// An entry of the reinstall record: a component to install (again) and its folder. `postin`: the
// component is installed, but its POSTIN failed; the entry stays until a run installs it again
// and its POSTIN runs well.
struct ReinstallEntry {
    std::string abbr;
    std::string folder;
    bool postin = false;
};

// The mark of an entry whose POSTIN failed, between its Abbr and its folder: a folder is absolute
// or empty, so never begins with it.
const char kPostinMark[] = "POSTIN\t";

// The lines of the record: "<Abbr>\t<install folder>", or "<Abbr>\tPOSTIN\t<install folder>" for
// a component whose POSTIN failed, read only when nobody else can have written the file (trust.h).
std::vector<ReinstallEntry> read_reinstall_record(const std::string& record)
{
    std::vector<ReinstallEntry> entries;
    if (record.empty() || !file_exists(record))
        return entries;
    for (const std::string& line : trust_read_record_lines(record, "kest_reinstall_record")) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0)
            continue;
        ReinstallEntry entry{line.substr(0, tab), line.substr(tab + 1)};
        if (entry.folder.compare(0, sizeof kPostinMark - 1, kPostinMark) == 0) {
            entry.folder.erase(0, sizeof kPostinMark - 1);
            entry.postin = true;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The record's text of the entries.
std::string record_text(const std::vector<ReinstallEntry>& entries)
{
    std::string text;
    for (const auto& entry : entries)
        text += entry.abbr + "\t" + (entry.postin ? kPostinMark : "") + entry.folder + "\n";
    return text;
}

// The entry of a component in the record's entries; null when it has none.
const ReinstallEntry* entry_of(const std::vector<ReinstallEntry>& entries,
                                                    const Component* component)
{
    for (const auto& entry : entries)
        if (entry.abbr == component->m_abbr)
            return &entry;
    return nullptr;
}

// Replaces the lines of one of the run's lists (KEST_RUN_NOT_PUT_BACK: "<key>\t<shown name>").
void set_run_lines(session_t* session, const char* list, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    env_set_string_internal(&session->env, list, text, true);
}

// Adds the lines to one of the run's lists, each once.
void add_run_lines(session_t* session, const char* list, const std::vector<std::string>& lines)
{
    std::vector<std::string> now = kest_run_lines(session, list);
    for (const std::string& line : lines)
        if (std::find(now.begin(), now.end(), line) == now.end())
            now.push_back(line);
    set_run_lines(session, list, now);
}

// Writes the entries as the reinstall record (replaced whole and flushed), in a folder only root
// may write for a root run, a temporary file of a run killed while it wrote one gone first. "" when
// it did, else the file or folder that cannot be written.
std::string write_record(session_t* session, const std::string& record, const std::vector<ReinstallEntry>& entries,
                         const char* caller)
{
    // Root keeps no records where another user could lead its writes elsewhere.
    const std::string settings = get_dirname(record);
    if (!trust_root_folder(caller, "installer data folder", base_user_dir(session)).empty() ||
        (!is_dir(settings) && folder_create_exact(settings, 0755) != 0) ||
        !trust_root_folder(caller, "installer data folder", settings).empty())
        return settings;
    remove_record_temps(record);
    return file_replace(record, record_text(entries), 0644) ? std::string() : record;
}

} // namespace

ContentsItem* kest_installed_item(Component* component)
{
    ContentsProvider* provider = component ? component->provider() : nullptr;
    return provider ? provider->findItem(component->m_rpm_product_code, component->m_nonrpm_product_code,
                                         component->m_version + "." + component->m_rpm_product_release)
                    : nullptr;
}

bool kest_check_before_removal(session_t* session, const std::vector<Component*>& components, bool together,
                               std::string& why)
{
    if (!session)
        return false;
    std::vector<Room> rooms;
    for (const Component* component : components) {
        const std::string package = package_of(session, component);
        // An online package fetches its package files after the removal; the download checks them.
        if (!file_exists(package) && is_online_installer_mode(session)) {
            print_log("kest_check_before_removal: %s is downloaded later, not checked", package.c_str());
        } else if (!package_whole(component, package, why)) {
            return false;
        }
        const std::string dir = folder_of(session, component);
        if (dir.empty()) {
            why = "no installation folder is known for " + component->m_name;
            return false;
        }
        // Taken by the one road before anything is probed there or removed: a folder another user
        // now owns or can steer (theirs, made again at the recorded name) is refused, and so is a
        // repair's recorded folder that is gone where they could make it first. An upgrade's new
        // folder may be one still to make: the install checks it once it is made.
        const std::string refused = kest_removal_folder_refusal("kest_check_before_removal", dir, together);
        if (!refused.empty()) {
            why = refused;
            return false;
        }
        const std::string probe = dir == "/" ? get(session, "tmp_dir") : nearest_existing_ancestor(dir);
        struct stat st;
        if (probe.empty() || ::stat(probe.c_str(), &st) != 0) {
            why = "the folder " + dir + " cannot be reached";
            return false;
        }
        // Installed beside each other, their sizes add up on one file system; a repair installs
        // each again after its own removal.
        auto room = together ? std::find_if(rooms.begin(), rooms.end(),
                                            [&st](const Room& r) { return r.device == st.st_dev; })
                             : rooms.end();
        if (room == rooms.end()) {
            rooms.push_back(Room{probe, st.st_dev, 0, {}});
            room = rooms.end() - 1;
        }
        room->mb += component->m_size;
        room->names.push_back(component->m_name);
    }
    for (const Room& room : rooms) {
        if (kest_probe_free_space(room.dir, room.mb, "kest_check_before_removal"))
            continue;
        if (!is_writable(room.dir))
            why = "the folder " + room.dir + " cannot be written";
        else
            why = "there is not enough free space in " + room.dir + " for " + join(room.names, ", ") + " (" +
                  std::to_string(room.mb) + " MB)";
        return false;
    }
    return true;
}

bool kest_record_reinstall(session_t* session, const std::vector<Component*>& components, std::string& why)
{
    if (!session)
        return false;
    if (components.empty())
        return true;
    const std::string record = reinstall_record(session);
    // A suite without a GUID keeps no records at all (nor settings): there is nowhere to note it.
    if (record.empty()) {
        warn("kest_record_reinstall: the suite has no GUID or installer data folder: what is removed is not recorded");
        return true;
    }
    std::vector<ReinstallEntry> entries = read_reinstall_record(record);
    std::string added = get(session, KEST_RUN_RECORDED);
    for (const Component* component : components)
        if (!entry_of(entries, component)) {
            entries.push_back({component->m_abbr, folder_of(session, component)});
            added += component->m_abbr + ";";
        }
    // On disk before the first removal: a run cut short at any moment after it is finished by the
    // next one.
    const char* const caller = "kest_record_reinstall";
    const std::string failed = write_record(session, record, entries, caller);
    if (!failed.empty()) {
        why = "what is removed cannot be recorded in " + failed;
        return false;
    }
    print_log("%s: %zu component(s) recorded in %s before anything is removed", caller, entries.size(), record.c_str());
    env_set_string_internal(&session->env, KEST_RUN_RECORDED, added, true);
    return true;
}

bool kest_note_postin(session_t* session, Component* component, const std::string& shown, bool& failed)
{
    failed = false;
    if (!session || !component)
        return true;
    auto* rpm = dynamic_cast<ContentsProviderRpm*>(component->provider());
    const std::string failure = rpm ? rpm->postin_failure() : std::string();
    if (failure.empty()) {
        add_run_lines(session, KEST_RUN_POSTIN_RAN, {component->m_abbr});
        return true;
    }
    failed = true;
    kest_note_failed(session, shown + " is installed, but " + failure);
    add_run_lines(session, KEST_RUN_POSTIN_FAILED, {component->m_abbr});
    const std::string record = reinstall_record(session);
    if (record.empty()) {
        warn("kest_note_postin: the suite has no GUID or installer data folder: no run installs %s again",
             component->m_abbr.c_str());
        return true;
    }
    // The next run of either version's media, or a repair, installs it again, so that its POSTIN
    // runs; the entry is no longer one this run takes back.
    std::vector<ReinstallEntry> entries = read_reinstall_record(record);
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [component](const ReinstallEntry& e) { return e.abbr == component->m_abbr; });
    if (entry != entries.end())
        entry->postin = true;
    else
        entries.push_back({component->m_abbr, folder_of(session, component), true});
    std::string added = ";" + get(session, KEST_RUN_RECORDED);
    const size_t at = added.find(";" + component->m_abbr + ";");
    if (at != std::string::npos)
        added.erase(at + 1, component->m_abbr.size() + 1);
    env_set_string_internal(&session->env, KEST_RUN_RECORDED, added.substr(1), true);
    const std::string unwritten = write_record(session, record, entries, "kest_note_postin");
    if (!unwritten.empty()) {
        error("kest_note_postin: %s cannot be written: no run would install %s again", unwritten.c_str(),
              component->m_abbr.c_str());
        wizard_end_run(session, "the file " + unwritten + " cannot be written");
        return false;
    }
    print_log("kest_note_postin: %s is recorded in %s: the next run installs it again", component->m_abbr.c_str(),
              record.c_str());
    return true;
}

void kest_settle_dropped_reinstalls(session_t* session)
{
    if (!session || get_kest_mode(session) != KEST_MODE_MODIFY || session_props::has(session, "KEST_ROLLBACK"))
        return;
    for (Component* component : session->tsd.components())
        if (!component->getSelected() && !component->getInstalled(0) && kest_installs_again(session, component) &&
            kest_installed_item(component)) {
            print_log("kest_settle_dropped_reinstalls: %s, whose POSTIN failed in an earlier run, is dropped: it is "
                      "removed",
                      component->m_abbr.c_str());
            component->setInstalled(true);
        }
}

bool kest_installs_again(session_t* session, const Component* component)
{
    if (!session || !component)
        return false;
    const std::vector<std::string> again = kest_run_lines(session, KEST_RUN_POSTIN_AGAIN);
    return std::find(again.begin(), again.end(), component->m_abbr) != again.end();
}

namespace {

// Room in the temporary folder for what a repair writes there: the copies of the scriptlets of
// each component it removes (the removal stages its PREUN and POSTUN, the install its own), and the
// shell runner's hand-over and results for each scriptlet it runs (one at a time). True, or false
// with the reason.
bool temp_room_for_repair(session_t* session, const std::vector<Component*>& components, std::string& why)
{
    long long bytes = 0;
    for (Component* component : components) {
        const ContentsItem* item = kest_installed_item(component);
        if (!item || !kest_removed_before_repair(session, component))
            continue;
        for (const char* script : contents_scriptlet_names) {
            struct stat st {};
            if (::lstat((item->m_location + "/.scripts/" + script + "." + item->m_file).c_str(), &st) == 0 &&
                S_ISREG(st.st_mode))
                bytes += 2 * static_cast<long long>(st.st_size);
        }
        bytes += 1;
    }
    if (bytes == 0)
        return true;
    // The hand-over and the results it reads back, and the runner's script and the conditions'
    // tests beside them.
    bytes += 2 * static_cast<long long>(shellexec_handover_size(session)) + 16384;
    std::string folder = get(session, "TEMP_FOLDER");
    if (!folder.empty() && tempfolder_check(session) == 0)
        folder = absolute_path(folder);
    else
        folder = tempfolder_system_dir("kest_prepare_repair", why);
    if (folder.empty())
        return false;
    if (kest_probe_free_bytes(folder, bytes, "kest_prepare_repair"))
        return true;
    if (!is_writable(folder)) {
        why = "the temporary folder " + folder + " cannot be written";
    } else {
        tempfolder_note_full(folder, ENOSPC);
        why = tempfolder_full_text() + ": the repair needs " + std::to_string((bytes + 1023) / 1024) +
              " KB there for the copies of its scriptlets";
    }
    return false;
}

} // namespace

bool kest_prepare_repair(session_t* session, const std::vector<Component*>& components, std::string& why)
{
    if (!session)
        return false;
    // Another version of a package that this media does not replace: repaired with this media's,
    // the suite would hold two versions. That version's media repairs it.
    const std::vector<std::string> others = kest_other_versions(session, components);
    if (!others.empty()) {
        why = "another version of its package is installed: " + join(others, ", ");
        return false;
    }
    const std::vector<ReinstallEntry> entries = read_reinstall_record(reinstall_record(session));
    // Each component is installed again where it is: a package that did not run
    // "kest_set_components_dirs" has its recorded folder, or the one a cut repair recorded.
    for (Component* component : components) {
        const ContentsItem* item = kest_installed_item(component);
        const auto* entry = entry_of(entries, component);
        const std::string location = item && !item->m_location.empty() ? item->m_location
                                     : entry                         ? entry->folder
                                                                     : std::string();
        if (component->m_install_dir.empty() && !location.empty()) {
            component->m_install_dir = location;
            component->m_install_subdir.clear();
        }
    }
    return kest_check_before_removal(session, components, false, why) &&
           temp_room_for_repair(session, components, why) && kest_record_reinstall(session, components, why);
}

namespace {

// A piece of work this run leaves for the next run to finish (`line`, `kept` the file that stays
// for it): a warning line, a line of KEST_RUN_FAILED, and the warning code in place of success, so
// that the run's end names it and claims no success before it. Once per line.
void note_left_for_next_run(session_t* session, const char* caller, const std::string& line, const std::string& kept)
{
    const std::vector<std::string> noted = kest_run_lines(session, KEST_RUN_FAILED);
    if (std::find(noted.begin(), noted.end(), line) != noted.end())
        return;
    warn("%s: %s (%s stays)", caller, line.c_str(), kept.c_str());
    kest_note_failed(session, line);
    if (get(session, "KEST_EXIT_CODE") == KEST_EXIT_SUCCESS || get(session, "KEST_EXIT_CODE").empty())
        env_set_string(session, std::string("KEST_EXIT_CODE"), std::string(KEST_EXIT_WARNING));
}

// Whether the component is in place as this media has it: its own package listed, and with the rpm
// tool no other version of its NAME beside it that waits for no upgrade of this run (a cut upgrade
// left both in the rpm database). `whole`: with the rpm tool its package's files are its own too
// (an upgrade to another version cut short amid the tool's renames leaves the package in the rpm
// database with files of the other version); asked of the work a cut or failed run left, never of
// what this run's tool just installed.
bool in_place(Component* component, bool whole = false);

// The entries whose work is still to do: state follows records, so an entry goes once its
// component's package is listed as installed (`own`: once this media's package is, in place), and
// one no component of this package has is no longer this package's to install. An entry whose
// POSTIN failed goes only once this run installed its component again and its POSTIN ran well.
std::vector<ReinstallEntry> entries_left(session_t* session, std::vector<ReinstallEntry> entries, bool own = false,
                                         bool whole = false)
{
    const std::vector<Component*> leaves = session->tsd.components();
    const std::vector<std::string> ran = kest_run_lines(session, KEST_RUN_POSTIN_RAN);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&leaves, &ran, own, whole](const ReinstallEntry& entry) {
                                     const auto leaf = std::find_if(leaves.begin(), leaves.end(), [&entry](Component* c) {
                                         return c->m_abbr == entry.abbr;
                                     });
                                     if (leaf == leaves.end())
                                         return true;
                                     if (entry.postin && std::find(ran.begin(), ran.end(), entry.abbr) == ran.end())
                                         return false;
                                     return own ? in_place(*leaf, whole) : kest_installed_item(*leaf) != nullptr;
                                 }),
                  entries.end());
    return entries;
}

// Keeps only `left` in the record: the record goes when nothing is left. "" when it did, else what
// could not be done to the record ("removed", "written"); its earlier text then stays, which names
// no less than is left, and a later run drops from it what is installed.
std::string keep_in_record(const std::string& record, const std::vector<ReinstallEntry>& left,
                           const char* caller)
{
    if (left.empty()) {
        print_log("%s: every component is installed, %s goes", caller, record.c_str());
        // Gone on disk before the run's next writes: a name that came back after a power cut would
        // lead to the file that got its inode.
        return remove_file_flushed(record) == 0 ? std::string() : "removed";
    }
    print_log("%s: %zu component(s) left to install again, kept in %s", caller, left.size(), record.c_str());
    return file_replace(record, record_text(left), 0644) ? std::string() : "written";
}

// Whether the component's entry in the reinstall record is one this run wrote (not one a run cut
// short left).
bool recorded_by_this_run(session_t* session, const Component* component)
{
    return (";" + get(session, KEST_RUN_RECORDED)).find(";" + component->m_abbr + ";") != std::string::npos;
}

} // namespace

void kest_finish_reinstall(session_t* session)
{
    if (!session)
        return;
    const std::string record = reinstall_record(session);
    if (record.empty())
        return;
    // A temporary file of a run killed while it wrote the record goes, whether that run's record
    // took its name or not.
    remove_record_temps(record);
    // From here on the record says what is left to do, whoever wrote it: nothing of it is this
    // run's to take back.
    env_set_string_internal(&session->env, KEST_RUN_RECORDED, std::string(), true);
    if (!file_exists(record))
        return;
    // A component whose package the rpm database holds beside another version of it (the tool's
    // erase of the earlier one failed or was cut short) is not in place: the next run of either
    // version's media finishes it by the record.
    const std::string failed =
        keep_in_record(record, entries_left(session, read_reinstall_record(record), true), "kest_finish_reinstall");
    // The record stays as it was: the next run drops what is installed from it, but this one did
    // not finish its work and says so.
    if (!failed.empty())
        note_left_for_next_run(session, "kest_finish_reinstall",
                               "the file " + record + " cannot be " + failed + ": the next run finishes it", record);
}

namespace {

// Another version of the component's package that its provider lists (not the one its medium names,
// nor one this run's upgrade waits to replace with the rpm tool); null when there is none.
ContentsItem* other_version(Component* component)
{
    ContentsProvider* provider = component->provider();
    if (!provider)
        return nullptr;
    std::vector<std::string> skip{component->m_nonrpm_product_code};
    if (auto* rpm = dynamic_cast<ContentsProviderRpm*>(provider))
        for (const std::string& id : rpm->waiting())
            skip.push_back(id + ".rpm");
    return contents_find_by_package_name(provider, component->m_rpm_product_code, skip);
}

// Another version of the component's package that the rpm database holds beside this media's,
// one that waits for this run's upgrade too; null when there is none.
ContentsItem* version_beside(Component* component)
{
    ContentsProvider* provider = component->provider();
    return provider ? contents_find_by_package_name(provider, component->m_rpm_product_code,
                                                    {component->m_nonrpm_product_code})
                    : nullptr;
}

// With the rpm tool, a package held beside another version of it is not in place, even where that
// version waits for this run's upgrade: the transaction that left both did not end, so what the
// scriptlets of either did stands as it happened to (an earlier version's %preun run as a
// removal's takes away what the new %post made). Only the tool's upgrade over both, which erases
// the other as an upgrade does and runs the new scriptlets again, puts it in place; an erase of the
// other version apart would not.
bool in_place(Component* component, bool whole)
{
    ContentsProvider* provider = component->provider();
    const std::string& file = component->m_nonrpm_product_code;
    if (!provider || !provider->findItem(std::string(), file, std::string()))
        return false;
    auto* rpm = dynamic_cast<ContentsProviderRpm*>(provider);
    if (!rpm || contents_install_mode(component->m_session) == "NONRPM")
        return true;
    return !version_beside(component) &&
           (!whole || file.size() <= 4 || rpm->files_whole(file.substr(0, file.size() - 4)));
}

} // namespace

void kest_resume_reinstall(session_t* session)
{
    const int mode = session ? get_kest_mode(session) : KEST_MODE_UNINSTALL;
    if (mode == KEST_MODE_UNINSTALL)
        return;
    const std::string record = reinstall_record(session);
    const std::vector<ReinstallEntry> entries = read_reinstall_record(record);
    // With the rpm tool, a package held beside another version of it that no cut run's record names
    // (put there outside the engine: an install by hand with --force or --replacefiles) is not in
    // place either: an install's run installs it again over both with the tool's upgrade, as the
    // work a cut run left, so that the other version is never erased apart. (Its entry that this
    // run recorded before the upgrade's removals is no cut run's.)
    if (mode == KEST_MODE_INSTALL)
        for (Component* leaf : session->tsd.components()) {
            const ContentsProvider* provider = leaf->provider();
            if ((entry_of(entries, leaf) && !recorded_by_this_run(session, leaf)) || !leaf->getInstalled(0) || !provider ||
                !dynamic_cast<const ContentsProviderRpm*>(provider) ||
                contents_install_mode(session) == "NONRPM" || !kest_installed_item(leaf))
                continue;
            if (const ContentsItem* beside = version_beside(leaf)) {
                warn("kest_resume_reinstall: %s is installed beside %s, another version of its package; this media "
                     "installs it again over it",
                     leaf->m_abbr.c_str(), beside->m_file.c_str());
                leaf->setInstalled(false);
            }
        }
    if (entries.empty())
        return;
    // What a cut run left and is done by now (the suite whole again, or installed by a run that
    // did not reach the end of an install loop) goes: the record names only what is to install.
    // Its package's files are looked at too: an upgrade cut short amid the rpm tool's renames left
    // the earlier package in the rpm database with some of the new version's files.
    const std::vector<ReinstallEntry> left = entries_left(session, entries, true, true);
    if (left.size() != entries.size())
        keep_in_record(record, left, "kest_resume_reinstall");
    for (Component* leaf : session->tsd.components()) {
        const auto* entry = entry_of(left, leaf);
        // Installed at another version, or beside one (a cut upgrade), or with files of another
        // version, it is not in place either.
        const bool installed = leaf->getInstalled(0) && in_place(leaf, true);
        if (!entry || (installed && !entry->postin))
            continue;
        // In place, but its POSTIN failed: this run installs it again (a repair's removal first,
        // and the engine's own unpacking's in any mode), so that its POSTIN runs.
        if (installed) {
            warn("kest_resume_reinstall: the POSTIN of %s failed in an earlier run; it is installed again",
                 leaf->m_abbr.c_str());
            add_run_lines(session, KEST_RUN_POSTIN_AGAIN, {leaf->m_abbr});
            if (mode != KEST_MODE_REPAIR)
                leaf->setInstalled(false);
            continue;
        }
        // What this run recorded before it removed it is no cut run's work.
        if (!recorded_by_this_run(session, leaf)) {
            warn("kest_resume_reinstall: %s was removed by a repair or an upgrade that was cut short; it is installed "
                 "again",
                 leaf->m_abbr.c_str());
            add_run_lines(session, KEST_RUN_RESUMED, {leaf->m_abbr});
        }
        // A repair installs again what is installed: the component counts as such, and the suite
        // is not one of which nothing is installed (the cut run may have removed its only one).
        if (mode == KEST_MODE_REPAIR) {
            leaf->setInstalled(true);
            leaf->setSelected(true, true);
            if (session_props::has(session, "KEST_NOTHING_TO_UNINSTALL"))
                env_remove(session, "KEST_NOTHING_TO_UNINSTALL", true);
        }
        // The suite's folder is where the removed component lived, as the configuration takes it
        // from an installed one in the suite's folder: the folder check accepts it again.
        const bool main_dir = leaf->mediaInstallDir().empty() && (!leaf->m_parent || leaf->m_parent->mediaInstallDir().empty());
        if (!entry->folder.empty() && main_dir && get(session, "KEST_SELF_PEER_DIR").empty()) {
            session_props::set(session, "KEST_SELF_PEER_DIR", env_inert_text(entry->folder, "location"));
            session_props::set(session, "KEST_SELF_PEER_SUBDIR",
                               leaf->m_parent ? leaf->m_parent->subdir() : std::string());
            session_props::set(session, "LOCK_INSTALL_DIR", "yes");
            session_props::set(session, "KEST_PACKAGE_PARTIAL_INSTALL", "yes");
        }
    }
    // A component the cut run of another version's media put its own version of in place counts
    // as not installed: this media puts its own back (kest_replace_other_version), so that the
    // suite ends in one version, never this media's components beside the other's.
    if (mode != KEST_MODE_INSTALL || kest_run_lines(session, KEST_RUN_RESUMED).empty())
        return;
    for (Component* leaf : session->tsd.components()) {
        if (!leaf->getInstalled(0) || !leaf->getSelected() || !leaf->provider())
            continue;
        const bool recorded = entry_of(left, leaf) != nullptr;
        if (in_place(leaf, recorded))
            continue;
        if (const ContentsItem* other = other_version(leaf))
            warn("kest_resume_reinstall: %s is installed as %s, another version a cut run left; this media puts its "
                 "own in its place",
                 leaf->m_abbr.c_str(), other->m_file.c_str());
        else if (const ContentsItem* beside = version_beside(leaf))
            warn("kest_resume_reinstall: %s is installed beside %s, which waits for its upgrade; this media installs "
                 "it again over it",
                 leaf->m_abbr.c_str(), beside->m_file.c_str());
        else if (recorded)
            warn("kest_resume_reinstall: %s is installed, but a cut run left files of another version in it; this "
                 "media installs it again",
                 leaf->m_abbr.c_str());
        else
            continue;
        leaf->setInstalled(false);
    }
}

namespace {

// Whether other installed suites use the item's package: it is theirs to keep, whatever version.
bool used_by_other_suites(session_t* session, ContentsProvider* provider, const ContentsItem* item)
{
    return !kest_package_users(session, provider->m_type, provider->getDBDir(), item->m_name).empty();
}

} // namespace

std::vector<std::string> kest_other_versions(session_t* session, const std::vector<Component*>& components)
{
    std::vector<std::string> lines;
    // Work a cut or failed run left: this media puts its own versions in the others' places.
    if (!session || !kest_run_lines(session, KEST_RUN_RESUMED).empty())
        return lines;
    for (Component* component : components) {
        const ContentsItem* other = other_version(component);
        if (!other || used_by_other_suites(session, component->provider(), other))
            continue;
        error("kest_install_selected_products: %s is not installed: %s, another version of its package, is installed "
              "and this run does not replace it",
              component->m_abbr.c_str(), other->m_file.c_str());
        lines.push_back(component->m_name + " (" + other->m_file + " is installed)");
    }
    add_run_lines(session, KEST_RUN_OTHER_VERSION, lines);
    return lines;
}

bool kest_repair_leaves(session_t* session, Component* component)
{
    if (!session || !component || !component->provider())
        return false;
    // Shared, and used at that version: by other suites, or by this one alone once they are gone.
    const ContentsItem* other = other_version(component);
    if (!other || (!used_by_other_suites(session, component->provider(), other) &&
                   (component->m_shared.empty() || !kest_uses_name(session, component))))
        return false;
    print_log("kest_install_selected_products: the repair leaves %s as it is: %s, another version of its package, is "
              "installed and used",
              component->m_abbr.c_str(), other->m_file.c_str());
    return true;
}

bool kest_replace_other_version(session_t* session, Component* component)
{
    if (!session || !component || kest_run_lines(session, KEST_RUN_RESUMED).empty())
        return true;
    ContentsProvider* provider = component->provider();
    ContentsItem* other = other_version(component);
    if (!other)
        return true;
    const std::string file = other->m_file;
    const std::string shown = other->m_summary.empty() ? other->m_name : other->m_summary;
    // What other suites use stays theirs; a copy that cannot be kept, or a removal that fails,
    // leaves the other version in the way too: the reinstall record stays for that version's media.
    std::string why;
    auto* keeper = dynamic_cast<ContentsKeeper*>(provider);
    // As an upgrade's removal: the rpm tool's install upgrades it; what the engine unpacked goes
    // now, with the %config files the user changed left for the install (the copy needs none of them).
    const ConfigFilesStay configs_stay;
    bool stays = used_by_other_suites(session, provider, other);
    if (stays)
        why = "other installed suites use it";
    else if (keeper && keeper->keep_copy(*other, why) != 0)
        stays = true;
    if (!stays) {
        print_log("kest_replace_other_version: %s, which an unfinished run left, makes way for this media's %s",
                  file.c_str(), component->m_nonrpm_product_code.c_str());
        termination_hold hold;
        // By its file alone: the name would find any version.
        const int code = provider->uninstallFile(std::string(), file, std::string());
        const bool listed = provider->findItem(std::string(), file, std::string()) != nullptr;
        if (!listed)
            kest_note_removed(session, "upgrade:" + file, shown);
        stays = listed && code != CONTENTS_OK;
        if (stays)
            why = "its removal failed (code " + std::to_string(code) + ")";
    }
    if (!stays)
        return true;
    error("kest_replace_other_version: %s is not installed: %s, another version of it, stays: %s; the reinstall "
          "record stays for that version's media",
          component->m_abbr.c_str(), file.c_str(), why.c_str());
    add_run_lines(session, KEST_RUN_UNFINISHED, {component->m_name + " (" + file + " is installed)"});
    return false;
}

std::vector<std::string> kest_run_lines(session_t* session, const char* list)
{
    return session ? splitString(env_get_string_internal(&session->env, list), "\n", false) : std::vector<std::string>();
}

namespace {

// The session's providers that install with the rpm tool's upgrades.
std::vector<ContentsProviderRpm*> rpm_providers(session_t* session)
{
    std::vector<ContentsProviderRpm*> found;
    for (ContentsProvider* provider : session->providers)
        if (auto* rpm = dynamic_cast<ContentsProviderRpm*>(provider))
            found.push_back(rpm);
    return found;
}

// With the rpm tool, the components in place whose package the rpm database holds beside another
// version of its NAME that waits for no upgrade and is not among `named` (a failed or cut upgrade
// of other media left it; the rpm tool keeps both): "<name> (<other> is installed beside <own>)".
std::vector<std::string> installed_beside(session_t* session, const std::vector<Component*>& components,
                                          const std::vector<std::string>& named)
{
    std::vector<std::string> lines;
    if (contents_install_mode(session) == "NONRPM")
        return lines;
    for (Component* component : components) {
        auto* rpm = dynamic_cast<ContentsProviderRpm*>(component->provider());
        const ContentsItem* own = rpm ? kest_installed_item(component) : nullptr;
        if (!own || own->m_name.empty())
            continue;
        const std::vector<std::string> waiting = rpm->waiting();
        for (const ContentsItem* item : rpm->m_contents) {
            if (!item || item == own || item->m_name != own->m_name || item->m_file == own->m_file ||
                item->m_file.size() <= 4)
                continue;
            const std::string id = item->m_file.substr(0, item->m_file.size() - 4);
            if (std::find(waiting.begin(), waiting.end(), id) != waiting.end() ||
                std::find(named.begin(), named.end(), id) != named.end())
                continue;
            error("kest_finish_upgrade: %s is installed beside %s, another version of its package, which this run "
                  "does not replace",
                  own->m_file.c_str(), item->m_file.c_str());
            lines.push_back(component->m_name + " (" + item->m_file + " is installed beside " + own->m_file + ")");
        }
    }
    return lines;
}

} // namespace

void kest_finish_upgrade(session_t* session, const std::vector<Component*>& components)
{
    if (!session)
        return;
    // Every component to install is in place, by the records: only then does an earlier package go.
    const Component* missing = nullptr;
    for (Component* component : components)
        if (component->installCondition() && component->provider() && !kest_installed_item(component)) {
            missing = component;
            break;
        }
    std::vector<std::string> kept;
    for (ContentsProviderRpm* rpm : rpm_providers(session)) {
        const std::vector<std::string> failed = rpm->take_not_erased();
        kept.insert(kept.end(), failed.begin(), failed.end());
        if (missing) {
            if (!rpm->waiting().empty())
                print_log("kest_finish_upgrade: %s is not in place: the earlier packages stay installed (%s)",
                          missing->m_abbr.c_str(), join(rpm->waiting(), ", ").c_str());
            continue;
        }
        const std::vector<std::string> left = rpm->erase_replaced();
        kept.insert(kept.end(), left.begin(), left.end());
        // Files of an erased earlier package that neither the tool nor the engine could remove
        // are named at the end of the run, with the warning code.
        for (const std::string& line : rpm->take_erase_left()) {
            kest_note_failed(session, line);
            if (get(session, "KEST_EXIT_CODE") == KEST_EXIT_SUCCESS)
                env_set_string(session, std::string("KEST_EXIT_CODE"), std::string(KEST_EXIT_WARNING));
        }
    }
    const std::vector<std::string> beside = installed_beside(session, components, kept);
    if (kept.empty() && beside.empty())
        return;
    add_run_lines(session, KEST_RUN_NOT_ERASED, kept);
    add_run_lines(session, KEST_RUN_BESIDE, beside);
    if (get(session, "KEST_EXIT_CODE") == KEST_EXIT_SUCCESS)
        env_set_string(session, std::string("KEST_EXIT_CODE"), std::string(KEST_EXIT_WARNING));
}

bool kest_waits_for_upgrade(session_t* session, const ContentsItem* item)
{
    if (!session || !item)
        return false;
    for (ContentsProviderRpm* rpm : rpm_providers(session))
        for (const std::string& id : rpm->waiting())
            if (item->m_file == id + ".rpm")
                return true;
    return false;
}

bool kest_install_upgrades(session_t* session, Component* component)
{
    if (!session || !component)
        return false;
    auto* rpm = dynamic_cast<ContentsProviderRpm*>(component->provider());
    return rpm && rpm->upgrades(package_of(session, component));
}

void kest_note_kept_earlier(session_t* session)
{
    if (!session)
        return;
    for (ContentsProviderRpm* rpm : rpm_providers(session)) {
        add_run_lines(session, KEST_RUN_NOT_ERASED, rpm->take_not_erased());
        // One whose files the cut upgrade replaced in part is installed, but not as it was.
        const std::vector<std::string> cut = rpm->cut_short();
        std::vector<std::string> kept = rpm->waiting();
        kept.erase(std::remove_if(kept.begin(), kept.end(),
                                  [&cut](const std::string& id) {
                                      return std::find(cut.begin(), cut.end(), id) != cut.end();
                                  }),
                   kept.end());
        // Where the database gave no answer, which version is installed is not known: the run
        // says that instead.
        if (!rpm->database_unread())
            add_run_lines(session, KEST_RUN_KEPT_EARLIER, kept);
        add_run_lines(session, KEST_RUN_CUT_UPGRADE, cut);
    }
}

void kest_note_removed(session_t* session, const std::string& key, const std::string& shown)
{
    if (!session)
        return;
    add_run_lines(session, KEST_RUN_NOT_PUT_BACK, {key + "\t" + shown});
}

void kest_note_failed(session_t* session, const std::string& line)
{
    if (session && !line.empty())
        add_run_lines(session, KEST_RUN_FAILED, {line});
}

void kest_note_steps_left(session_t* session)
{
    if (!session)
        return;
    for (const ContentsStepLeft& step : contents_steps_left())
        note_left_for_next_run(session, "kest_note_steps_left",
                               "the " + std::string(step.step == "install" ? "install" : "removal") + " of " +
                                   step.file + " is not finished: the next run finishes it",
                               step.marker);
    // So is an erase of the rpm tool that removed files of a package and left it in its database.
    for (ContentsProviderRpm* rpm : rpm_providers(session))
        for (const std::string& file : rpm->erases_not_finished())
            note_left_for_next_run(session, "kest_note_steps_left",
                                   "the removal of " + file + " is not finished: the next run finishes it",
                                   "its record in the rpm database");
}

bool kest_marker_left_ends_run(session_t* session)
{
    const std::string& left = contents_marker_left();
    if (!session || left.empty())
        return false;
    error("kest: the marker %s of a finished step cannot be removed: the run ends here", left.c_str());
    wizard_end_run(session, "the file " + left + " cannot be removed");
    return true;
}

void kest_note_put_back(session_t* session, const std::string& key)
{
    if (!session)
        return;
    // A key that ends in ":" stands for every key it begins.
    const std::string start = key.empty() || key.back() == ':' ? key : key + "\t";
    std::vector<std::string> lines = kest_run_lines(session, KEST_RUN_NOT_PUT_BACK);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&start](const std::string& line) { return line.compare(0, start.size(), start) == 0; }),
                lines.end());
    set_run_lines(session, KEST_RUN_NOT_PUT_BACK, lines);
}

namespace {

// The package file of an upgrade's line of KEST_RUN_NOT_PUT_BACK ("upgrade:<file>\t<shown>"); "" for
// a line of another kind.
std::string upgrade_file(const std::string& line)
{
    const std::string key = "upgrade:";
    if (line.compare(0, key.size(), key) != 0)
        return std::string();
    return line.substr(key.size(), line.find('\t') - key.size());
}

// The kept copy of an upgrade's line, and the provider keeping it; null when none keeps one.
const KeptPackage* kept_copy(session_t* session, const std::string& line, ContentsProvider** owner)
{
    const std::string file = upgrade_file(line);
    for (ContentsProvider* provider : session->providers)
        if (auto* keeper = dynamic_cast<ContentsKeeper*>(provider))
            for (const KeptPackage& kept : keeper->kept())
                if (!file.empty() && kept.file == file) {
                    *owner = provider;
                    return &kept;
                }
    return nullptr;
}

// Takes the entries this run added out of the reinstall record (the record goes when none is left).
void forget_recorded(session_t* session, const char* caller)
{
    const std::string record = reinstall_record(session);
    const std::string added = ";" + get(session, KEST_RUN_RECORDED);
    const std::vector<std::string> failed = kest_run_lines(session, KEST_RUN_POSTIN_FAILED);
    if (record.empty() || (added == ";" && failed.empty()))
        return;
    std::vector<ReinstallEntry> entries = read_reinstall_record(record);
    const size_t before = entries.size();
    // So does the mark of a POSTIN that failed in this run once its component is gone again (the
    // rollback took it): nothing of it is left to install again.
    const std::vector<Component*> leaves = session->tsd.components();
    const auto gone_again = [&failed, &leaves](const ReinstallEntry& entry) {
        if (!entry.postin || std::find(failed.begin(), failed.end(), entry.abbr) == failed.end())
            return false;
        const auto leaf =
            std::find_if(leaves.begin(), leaves.end(), [&entry](Component* c) { return c->m_abbr == entry.abbr; });
        return leaf == leaves.end() || !kest_installed_item(*leaf);
    };
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&added, &gone_again](const ReinstallEntry& entry) {
                                     return added.find(";" + entry.abbr + ";") != std::string::npos ||
                                            gone_again(entry);
                                 }),
                  entries.end());
    if (added != ";" || entries.size() != before)
        keep_in_record(record, entries, caller);
    env_set_string_internal(&session->env, KEST_RUN_RECORDED, std::string(), true);
}

} // namespace

void kest_reinstall_removed(session_t* session, const Component* component)
{
    if (!session || !component)
        return;
    const std::string record = reinstall_record(session);
    if (record.empty() || !file_exists(record))
        return;
    std::vector<ReinstallEntry> entries = read_reinstall_record(record);
    const auto gone = std::remove_if(entries.begin(), entries.end(),
                                     [component](const ReinstallEntry& e) { return e.abbr == component->m_abbr; });
    if (gone == entries.end())
        return;
    entries.erase(gone, entries.end());
    const std::string failed = keep_in_record(record, entries, "kest_reinstall_removed");
    if (!failed.empty())
        note_left_for_next_run(session, "kest_reinstall_removed",
                               "the file " + record + " cannot be " + failed + ": the next run installs " +
                                   component->m_name + " again",
                               record);
}

void kest_forget_reinstall(session_t* session)
{
    if (session)
        forget_recorded(session, "kest_forget_reinstall");
}

bool kest_put_back_waits(session_t* session)
{
    if (!session)
        return false;
    ContentsProvider* owner = nullptr;
    for (const std::string& line : kest_run_lines(session, KEST_RUN_NOT_PUT_BACK))
        if (kept_copy(session, line, &owner))
            return true;
    return false;
}

bool kest_put_back_waits_for(session_t* session, const std::string& name)
{
    if (!session || name.empty())
        return false;
    ContentsProvider* owner = nullptr;
    for (const std::string& line : kest_run_lines(session, KEST_RUN_NOT_PUT_BACK)) {
        const KeptPackage* kept = kept_copy(session, line, &owner);
        if (kept && kept->name == name)
            return true;
    }
    return false;
}

void kest_put_back_replaced(session_t* session)
{
    if (!session)
        return;
    // An earlier package the rpm tool's upgrade replaced whose new package a rollback erased again is
    // gone, and the rpm tool keeps no copy of it: removed and not put back.
    // So is a package whose record a failed command of the tool took out without writing its own:
    // the reinstall record keeps its component, and the next run installs it again.
    for (ContentsProviderRpm* rpm : rpm_providers(session)) {
        for (const std::string& id : rpm->replaced_and_gone())
            kest_note_removed(session, "upgrade:" + id + ".rpm", id);
        for (const std::string& id : rpm->taken_out())
            kest_note_removed(session, "upgrade:" + id + ".rpm", id);
    }
    bool put_back = false;
    for (const std::string& line : kest_run_lines(session, KEST_RUN_NOT_PUT_BACK)) {
        ContentsProvider* provider = nullptr;
        const KeptPackage* kept = kept_copy(session, line, &provider);
        if (!kept)
            continue;
        // Its new version got in place (or another version stands there by now): nothing goes back.
        if (contents_find_by_package_name(provider, kept->name, {}) ||
            provider->findItem(std::string(), kept->file, std::string())) {
            print_log("kest_put_back_replaced: another version of %s is installed: it is not put back",
                      kept->file.c_str());
            continue;
        }
        print_log("kest_put_back_replaced: %s, which this run removed, is put back from its copy", kept->file.c_str());
        // A SIGTERM or SIGHUP ends the run only once the package is back (or its install taken back).
        termination_hold hold;
        const int code = dynamic_cast<ContentsKeeper*>(provider)->put_back(*kept);
        // Recorded is put back, whatever its scriptlets did.
        if (!provider->findItem(std::string(), kept->file, std::string())) {
            error("kest_put_back_replaced: %s cannot be put back (code %d, see above)", kept->file.c_str(), code);
            continue;
        }
        if (code != CONTENTS_OK)
            warn("kest_put_back_replaced: %s is put back, but its install reported %d (see above)", kept->file.c_str(),
                 code);
        kest_note_put_back(session, "upgrade:" + kept->file);
        add_run_lines(session, KEST_RUN_PUT_BACK, {kept->shown + " (" + kept->file + ")"});
        put_back = true;
    }
    // The use record names what is installed again (the rollback before wrote it without).
    const std::string settings = kest_suite_settings_file(session, "");
    if (put_back && !settings.empty() && is_file(settings) &&
        !kest_write_uses(session, get(session, KEST_RUN_REMOVED)))
        session_props::set(session, KEST_RUN_UNWRITTEN, kest_uses_file(session));
    // What this run recorded goes once all it removed is back (or it removed nothing); a removal it
    // began and could not finish (its marker left for the next run) is work the record keeps: the
    // next run finishes that removal and installs the package again.
    // So is an earlier package whose upgrade the tool cut short once it had replaced files of it:
    // the next run installs its own version over it.
    // And so is an upgrade of the rpm tool whose new package stays in place in a run that ended
    // before its install loop did (an error that ended the run, with no rollback): the suite is not
    // as it was, and either version's media finishes the work by the record.
    bool cut = false;
    for (ContentsProviderRpm* rpm : rpm_providers(session)) {
        // And so is a package whose erase removed files of it and left it in the rpm database.
        cut = cut || !rpm->cut_short().empty() || !rpm->erases_not_finished().empty();
        if (get(session, KEST_RUN_RECORDED).empty())
            continue;
        const std::vector<std::string> held = rpm->replaced_and_held();
        if (!held.empty()) {
            print_log("kest_put_back_replaced: the upgrade of %s stays in place in a run that did not end its install "
                      "loop: the reinstall record stays for the next run",
                      join(held, ", ").c_str());
            cut = true;
        }
    }
    if (kest_run_lines(session, KEST_RUN_NOT_PUT_BACK).empty() && contents_steps_left().empty() && !cut)
        forget_recorded(session, "kest_put_back_replaced");
}

std::vector<std::string> kest_removed_not_put_back(session_t* session)
{
    std::vector<std::string> shown;
    if (!session)
        return shown;
    for (const std::string& line : kest_run_lines(session, KEST_RUN_NOT_PUT_BACK)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            shown.push_back(line.substr(tab + 1));
    }
    return shown;
}
