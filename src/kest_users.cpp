// kest_users: the use records of installed suites (see kest_users.h).
#include "kest_users.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "contents.h"
#include "datadir.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "kest.h"
#include "log.h"
#include "pathutil.h"
#include "session.h"
#include "silent.h"
#include "strutil.h"
#include "trust.h"
#include "trust_writers.h"
#include "tsd.h"

using session_props::get;

namespace {

const char kSuffix[] = ".uses";

// A field as a line holds it: a tab or a line break is a blank.
std::string field(std::string text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return text;
}

// A package line from "\t<kind>" to its name; "" without a name.
std::string package_line(const std::string& kind, const std::string& db, const std::string& name)
{
    if (name.empty())
        return std::string();
    return "\t" + field(kind) + "\t" + field(db.empty() ? db : path(db)) + "\t" + field(name);
}

// The package line of a component, from "\t<kind>" on; "" for a component without a package.
std::string package_fields(Component* component, bool with_client)
{
    ContentsProvider* provider = component ? component->provider() : nullptr;
    if (!provider)
        return std::string();
    const std::string& name =
        component->m_rpm_product_code.empty() ? component->m_nonrpm_product_code : component->m_rpm_product_code;
    std::string line = package_line(component->m_type, provider->getDBDir(), name);
    if (line.empty())
        return line;
    if (with_client)
        line += "\t" + field(shared_component_key(*component)) + "\t" + field(shared_component_client(*component));
    return line;
}

// One suite's use record as read.
struct Uses {
    std::string guid;
    std::string name;
    std::string record;
    std::vector<std::string> packages; // the package lines from "\t<kind>" on, as package_fields gives them
};

Uses read_uses(const std::string& file, const std::string& guid, const char* caller)
{
    Uses uses;
    uses.guid = guid;
    for (const std::string& line : trust_read_record_lines(file, caller)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string kind = line.substr(0, tab);
        if (kind == "suite")
            uses.name = line.substr(tab + 1);
        else if (kind == "record")
            uses.record = line.substr(tab + 1);
        else if (kind == "package")
            uses.packages.push_back(line.substr(tab));
    }
    if (uses.name.empty())
        uses.name = guid;
    return uses;
}

// The GUID a use record belongs to: its name less the suffix; "" for another file.
std::string guid_of(const std::string& name)
{
    const size_t length = sizeof kSuffix - 1;
    if (name.size() <= length || name.compare(name.size() - length, length, kSuffix) != 0)
        return std::string();
    return name.substr(0, name.size() - length);
}

// The use records of the other installed suites, read.
std::vector<Uses> other_uses(session_t* session, const char* caller)
{
    std::vector<Uses> all;
    for (const std::string& file : kest_other_uses_files(session))
        all.push_back(read_uses(file, guid_of(get_basename(file)), caller));
    return all;
}

// This suite's use record as read: nothing when it has none.
Uses own_uses(session_t* session, const char* caller)
{
    const std::string file = kest_uses_file(session);
    const std::string guid = get(session, "SUITE_GUID");
    return file.empty() || !file_exists(file) ? Uses{guid, guid, std::string(), {}} : read_uses(file, guid, caller);
}

// A settings folder or file the run cannot look at may hide a suite that uses a package: refused
// (trust.h), never taken for no suite.
void refuse(const std::string& what)
{
    const std::string line = "can not read " + what + ": " + log_errno_text(errno);
    error("kest_other_uses_files: %s", line.c_str());
    trust_note_refused_record(line);
}

// Whether `file` is a regular file; one that cannot be looked at is refused (false).
bool there(const std::string& file)
{
    struct stat st {};
    if (stat(file.c_str(), &st) == 0)
        return S_ISREG(st.st_mode);
    if (errno != ENOENT)
        refuse(file);
    return false;
}

// Whether the suite is installed: its settings file and its marker are there (an uninstall takes
// the marker away before it removes anything: a suite whose removal has begun is not installed).
// One that cannot be looked at is refused (false).
bool installed(const std::string& base, const std::string& guid)
{
    return kest_usable_guid(guid) && there(base + "/settings/" + guid) && there(base + "/markers/" + guid);
}

// The names of the use records in the settings folder, sorted; none for a missing folder, and
// none, refused, for one that cannot be listed.
std::vector<std::string> uses_names(const std::string& settings)
{
    std::vector<std::string> names;
    const unique_dir dir(opendir(settings.c_str()));
    if (!dir) {
        if (errno != ENOENT && errno != ENOTDIR)
            refuse(settings);
        return names;
    }
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        if (!guid_of(entry->d_name).empty())
            names.push_back(entry->d_name);
        errno = 0;
    }
    if (errno != 0) {
        refuse(settings);
        names.clear();
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the package line (from "\t<kind>" on) is that of `package` (package_fields without the
// client), whatever its shared key and client.
bool same_package(const std::string& line, const std::string& package)
{
    return line.compare(0, package.size(), package) == 0 &&
           (line.size() == package.size() || line[package.size()] == '\t');
}

// Whether the component's provider lists its package now: at its version, or any version of its
// package name (a failed run of other media leaves another one).
bool listed_now_for(Component* leaf)
{
    return kest_installed_item(leaf) || contents_find_by_package_name(leaf->provider(), leaf->m_rpm_product_code, {});
}

// Whether the abbreviation is one of the run's list ("abbr;abbr;").
bool listed(const std::string& list, const std::string& abbr)
{
    return (";" + list).find(";" + abbr + ";") != std::string::npos;
}

} // namespace

std::string kest_uses_file(session_t* session)
{
    return session ? kest_suite_settings_file(session, kSuffix) : std::string();
}

std::vector<std::string> kest_other_uses_files(session_t* session)
{
    std::vector<std::string> files;
    const std::string base = session ? base_user_dir(session) : std::string();
    if (base.empty())
        return files;
    const std::string own = get(session, "SUITE_GUID");
    const std::string settings = base + "/settings";
    for (const std::string& name : uses_names(settings)) {
        const std::string guid = guid_of(name);
        if (guid != own && installed(base, guid))
            files.push_back(settings + "/" + name);
    }
    return files;
}

namespace {

// Writes this suite's use record `file` with the package lines `lines` (as package_fields gives
// them); false, with an error line naming the file, when it cannot be written.
bool write_uses(session_t* session, const std::string& file, const std::vector<std::string>& lines, const char* caller)
{
    std::string text = "suite\t" + field(get(session, "SUITE_NAME")) + "\n";
    // The record's name is the suite's whether or not this run writes the record.
    const std::string record = silent_record_file(session);
    if (!record.empty())
        text += "record\t" + field(record) + "\n";
    for (const std::string& line : lines)
        text += "package" + line + "\n";
    const std::string settings = get_dirname(file);
    // Root keeps no records where another user could lead its writes elsewhere.
    if (!trust_root_folder(caller, "installer data folder", base_user_dir(session)).empty() ||
        (!is_dir(settings) && folder_create_exact(settings, 0755) != 0) ||
        !trust_root_folder(caller, "installer data folder", settings).empty()) {
        error("%s: the packages this suite uses cannot be recorded in %s", caller, file.c_str());
        return false;
    }
    // A temporary file of a run killed while it wrote the record goes first.
    const std::string name = get_basename(file);
    remove_stale_temps(settings, [&name](const std::string& base) { return base == name; });
    if (!file_replace(file, text, 0644)) {
        error("%s: the packages this suite uses cannot be recorded in %s", caller, file.c_str());
        return false;
    }
    print_log("%s: %zu package(s) this suite uses recorded in %s", caller, lines.size(), file.c_str());
    env_set_string_internal(&session->env, KEST_RUN_USES_WRITTEN, "yes", true);
    return true;
}

} // namespace

bool kest_given_up(session_t* session, Component* component)
{
    return session && component && listed(get(session, KEST_RUN_GIVEN_UP), component->m_abbr);
}

bool kest_write_uses(session_t* session, const std::string& dropped)
{
    const std::string file = kest_uses_file(session);
    if (file.empty())
        return true;
    const char* const caller = "kest_write_uses";
    // What its provider lists now, at any version (a failed run of other media leaves another
    // one), unless the run gave it up to other installed suites; else what the records said was
    // installed and what this run handed to a provider since, less what the run removed. A package
    // with a step left to finish (its marker there: a removal whose records could not all go) is
    // the suite's until a run finishes it, whatever the run removed or its provider lists, unless
    // the run gave it up to other installed suites: then the step is theirs, as the package is.
    const std::string handed_over = get(session, KEST_RUN_HANDED_OVER);
    const std::string given_up = get(session, KEST_RUN_GIVEN_UP);
    std::vector<std::string> lines;
    for (Component* leaf : session->tsd.components()) {
        if (!leaf)
            continue;
        // A package only other suites use is this suite's only once it is chosen.
        if (!leaf->getSelected() && kest_package_of_others(session, leaf))
            continue;
        const bool gone = listed(dropped, leaf->m_abbr);
        const bool gave_up = listed(given_up, leaf->m_abbr);
        const bool listed_now = listed_now_for(leaf);
        if ((gave_up || kest_unfinished_step(leaf).empty()) &&
            (listed_now ? gone && (gave_up || !kest_other_users(session, leaf).empty())
                        : gone || !(leaf->getInstalled(0) || listed(handed_over, leaf->m_abbr))))
            continue;
        const std::string package = package_fields(leaf, true);
        if (!package.empty() && std::find(lines.begin(), lines.end(), package) == lines.end())
            lines.push_back(package);
    }
    // Not from records that could not be read: the list would be a guess.
    if (!trust_refused_record().empty()) {
        error("%s: the packages this suite uses are not recorded in %s: %s", caller, file.c_str(),
              trust_refused_record().c_str());
        return false;
    }
    return write_uses(session, file, lines, caller);
}

namespace {

// This suite's use record as read (when it is there), changed by `edit` and written back when
// that changed it, with the log line "<caller>: <why>: <file> <what>". A record the engine refuses
// (or cannot read) is not written over: false, with an error line naming it.
bool edit_uses(session_t* session, const char* caller, const char* why, const char* what,
               const std::function<void(std::vector<std::string>&)>& edit)
{
    const std::string file = kest_uses_file(session);
    if (file.empty() || !file_exists(file))
        return true;
    std::string text;
    if (trust_read_record(file, text, caller) != trust_read::read) {
        error("%s: the packages this suite uses are not recorded in %s: it cannot be read", caller, file.c_str());
        return false;
    }
    std::vector<std::string> lines = own_uses(session, caller).packages;
    const std::vector<std::string> named = lines;
    edit(lines);
    if (lines == named)
        return true;
    print_log("%s: %s: %s %s", caller, why, file.c_str(), what);
    return write_uses(session, file, lines, caller);
}

// The use record keeps every package it names and adds those of the components `adds` picks: see
// kest_cover_uses and kest_cover_uses_ahead.
bool cover_uses(session_t* session, const char* caller, const char* why, const char* what,
                const std::function<bool(Component*)>& adds)
{
    return edit_uses(session, caller, why, what, [&](std::vector<std::string>& lines) {
        for (Component* leaf : session->tsd.components()) {
            if (!leaf || !adds(leaf))
                continue;
            const std::string package = package_fields(leaf, false);
            const auto names = [&](const std::string& line) { return same_package(line, package); };
            if (!package.empty() && std::none_of(lines.begin(), lines.end(), names))
                lines.push_back(package_fields(leaf, true));
        }
    });
}

} // namespace

bool kest_cover_uses(session_t* session)
{
    const std::string handed_over = get(session, KEST_RUN_HANDED_OVER);
    const std::string removed = get(session, KEST_RUN_REMOVED);
    return cover_uses(session, "kest_cover_uses", "the records cannot be read",
                      "keeps the packages it named and adds those this run installed",
                      [&](Component* leaf) {
                          return listed(handed_over, leaf->m_abbr) && !listed(removed, leaf->m_abbr);
                      });
}

bool kest_cover_uses_ahead(session_t* session, const std::vector<Component*>& installs)
{
    // Written ahead, the record is not yet what the run's end writes: that one is still to come.
    const bool written = get(session, KEST_RUN_USES_WRITTEN) == "yes";
    const bool covered =
        cover_uses(session, "kest_cover_uses_ahead", "before the install loop",
                   "keeps the packages it named and adds those this run installs",
                   [&](Component* leaf) {
                       return std::find(installs.begin(), installs.end(), leaf) != installs.end() &&
                              !(!leaf->getSelected() && kest_package_of_others(session, leaf));
                   });
    if (!written)
        env_remove(session, KEST_RUN_USES_WRITTEN, true);
    return covered;
}

void kest_remove_record_temps(session_t* session)
{
    const std::string settings = kest_suite_settings_file(session, "");
    if (settings.empty() || !is_dir(get_dirname(settings)) ||
        !trust_root_folder("kest_remove_record_temps", "installer data folder", get_dirname(settings)).empty())
        return;
    const std::string name = get_basename(settings);
    remove_stale_temps(get_dirname(settings), [&name](const std::string& base) {
        return base == name || base == name + ".uses" || base == name + ".reinstall";
    });
}

bool kest_drop_uses(session_t* session, const std::string& dropped)
{
    const std::string settings = kest_suite_settings_file(session, "");
    if (settings.empty() || !is_file(settings) || dropped.empty())
        return true;
    if (trust_refused_record().empty())
        return kest_write_uses(session, dropped);
    // Another record could not be read, so the whole list would be a guess: the record as read
    // loses the packages of `dropped`, and nothing else changes.
    return edit_uses(session, "kest_drop_uses", "a record cannot be read", "loses the packages this run removed",
                     [&](std::vector<std::string>& lines) {
                         for (Component* leaf : session->tsd.components()) {
                             if (!leaf || !listed(dropped, leaf->m_abbr))
                                 continue;
                             const std::string package = package_fields(leaf, false);
                             const auto names = [&](const std::string& line) { return same_package(line, package); };
                             if (!package.empty())
                                 lines.erase(std::remove_if(lines.begin(), lines.end(), names), lines.end());
                         }
                     });
}

bool kest_uses_missing(session_t* session)
{
    const std::string settings = kest_suite_settings_file(session, "");
    return !settings.empty() && is_file(settings) && !file_exists(settings + kSuffix) && !is_link(settings + kSuffix);
}

bool kest_uses_off(session_t* session)
{
    const std::string file = kest_uses_file(session);
    if (!session || file.empty() || get(session, KEST_RUN_USES_WRITTEN) == "yes" || !is_file(file))
        return false;
    const std::vector<std::string> lines = own_uses(session, "kest_uses_off").packages;
    const std::string removed = get(session, KEST_RUN_REMOVED);
    const std::string handed_over = get(session, KEST_RUN_HANDED_OVER);
    for (Component* leaf : session->tsd.components()) {
        const std::string package = leaf ? package_fields(leaf, false) : std::string();
        if (package.empty())
            continue;
        const bool named =
            std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return same_package(line, package); });
        const bool listed_now = listed_now_for(leaf);
        if (!named && listed_now && !listed(removed, leaf->m_abbr) && !kest_package_of_others(session, leaf)) {
            print_log("kest_uses_off: the use record %s does not name %s, which is installed", file.c_str(),
                      leaf->m_abbr.c_str());
            return true;
        }
        // Named, and gone: a run that removed it failed or was cut short before it rewrote the
        // record. A package whose step is not finished stays the suite's until a run finishes it.
        if (named && !listed_now && !leaf->getInstalled(0) && !listed(handed_over, leaf->m_abbr) &&
            kest_unfinished_step(leaf).empty()) {
            print_log("kest_uses_off: the use record %s names %s, which is not installed", file.c_str(),
                      leaf->m_abbr.c_str());
            return true;
        }
    }
    return false;
}

namespace {

// The other installed suites whose use records name `package` (a package line without its client);
// with a shared `component`, each that recorded its package under the same key and client uses it
// under the same client.
std::vector<KestSuiteUser> users_of(session_t* session, const std::string& package, Component* component,
                                    const char* caller)
{
    std::vector<KestSuiteUser> users;
    if (!session || package.empty())
        return users;
    std::string client;  // the component's line with its key and client, once needed
    for (const Uses& uses : other_uses(session, caller)) {
        KestSuiteUser user{uses.guid, uses.name, false};
        bool uses_it = false;
        for (const std::string& line : uses.packages) {
            if (!same_package(line, package))
                continue;
            uses_it = true;
            // The same client under the same key: releasing it would take the other suite's entry.
            if (component && !component->m_shared.empty() && client.empty())
                client = package_fields(component, true);
            if (!client.empty() && line == client)
                user.same_client = true;
        }
        if (uses_it)
            users.push_back(user);
    }
    return users;
}

} // namespace

std::vector<KestSuiteUser> kest_package_users(session_t* session, const std::string& kind, const std::string& db_dir,
                                              const std::string& name)
{
    return users_of(session, package_line(kind, db_dir, name), nullptr, "kest_package_users");
}

std::vector<KestSuiteUser> kest_other_users(session_t* session, Component* component)
{
    return users_of(session, package_fields(component, false), component, "kest_other_users");
}

std::vector<KestClient> kest_package_clients(session_t* session, Component* component, bool& all_known)
{
    all_known = true;
    std::vector<KestClient> clients;
    const std::string package = package_fields(component, false);
    const std::string base = session ? base_user_dir(session) : std::string();
    if (package.empty() || base.empty())
        return clients;
    // An installed suite without a use record: its markers and settings file, no record.
    const std::string own = get(session, "SUITE_GUID");
    for (const std::string& guid : dir_contents(base + "/markers", ""))
        if (guid != own && installed(base, guid) && !file_exists(base + "/settings/" + guid + kSuffix))
            all_known = false;
    for (const Uses& uses : other_uses(session, "kest_package_clients"))
        for (const std::string& line : uses.packages) {
            if (!same_package(line, package))
                continue;
            // "\t<kind>\t<db>\t<name>\t<key>\t<client>"
            const std::vector<std::string> fields = splitString(line, "\t", true);
            if (fields.size() == 6 && !fields[5].empty())
                clients.push_back(KestClient{fields[4], fields[5]});
        }
    return clients;
}

bool kest_uses_name(session_t* session, Component* component)
{
    const std::string package = component ? package_fields(component, false) : std::string();
    const std::string own = kest_uses_file(session);
    if (package.empty() || own.empty() || !file_exists(own))
        return false;
    const std::vector<std::string> lines = own_uses(session, "kest_uses_name").packages;
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return same_package(line, package); });
}

bool kest_package_of_others(session_t* session, Component* component)
{
    if (kest_other_users(session, component).empty())
        return false;
    const std::string package = package_fields(component, false);
    // A suite installed without a use record (a run killed before it wrote one) may be using it.
    const std::string own = kest_uses_file(session);
    if (own.empty() || !file_exists(own))
        return !kest_uses_missing(session);
    const std::vector<std::string> lines = own_uses(session, "kest_package_of_others").packages;
    return std::none_of(lines.begin(), lines.end(),
                        [&](const std::string& line) { return same_package(line, package); });
}

std::vector<KestSuiteUser> kest_record_holders(session_t* session, const std::string& record)
{
    std::vector<KestSuiteUser> holders;
    if (!session || record.empty())
        return holders;
    for (const Uses& uses : other_uses(session, "kest_record_holders"))
        if (uses.record == field(record))
            holders.push_back(KestSuiteUser{uses.guid, uses.name, false});
    return holders;
}

std::string kest_held_record(session_t* session)
{
    return session ? own_uses(session, "kest_held_record").record : std::string();
}

std::string kest_user_names(const std::vector<KestSuiteUser>& users)
{
    std::string names;
    for (size_t i = 0; i < users.size(); ++i) {
        if (i > 0)
            names += i + 1 == users.size() ? " and " : ", ";
        names += users[i].name;
    }
    return names;
}
