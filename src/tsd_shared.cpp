// tsd: the client records of shared components in "shared.db" (see tsd.h).
//
// One line per shared component: key ":" clients, the clients ";"-separated in the order they came.
// A client is a whole entry of that list: a client whose text lies inside another client's is still
// a client of its own, so the last real client's removal is what frees the package.
//
// The entries follow the installed suites (kest_users.h): a client that no installed suite's use
// record gives the component's package belongs to a suite that is not installed (removed, or its
// removal begun) and goes when a run reads the package's records; so does one of this suite that
// no longer uses the package. The package's records are the component's own key, the keys the
// other suites' use records give it, and the other versions' keys of the component's Abbr.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "contents.h"
#include "datadir.h"
#include "env.h"
#include "fileops.h"
#include "inidb.h"
#include "kest_users.h"
#include "log.h"
#include "strutil.h"
#include "trust.h"
#include "tsd.h"

namespace {

const char kSharedDb[] = "shared.db";

// Whether `key` is a record of the Abbr: the Abbr alone (an exclusive component) or one of its
// versions ("<Abbr>." Version "." release).
bool of_abbr(const std::string& key, const std::string& abbr)
{
    return key == abbr || (key.size() > abbr.size() && key.compare(0, abbr.size() + 1, abbr + ".") == 0);
}

// The records of the component's package in a "shared.db" (`key` the component's own) and the
// clients the other installed suites' use records give the package.
struct PackageRecords {
    // The component's own key, the keys the other suites' use records give the package, and the
    // other versions' keys of the component's Abbr.
    std::set<std::string> keys;
    std::set<std::string> live;
    // False while an installed suite keeps no use record, or a use record or the settings folder
    // cannot be read: its clients are not known.
    bool all_known = true;
};

PackageRecords package_records(const IniDb& db, Component& component, const std::string& key)
{
    PackageRecords records;
    records.keys.insert(key);
    for (const KestClient& other : kest_package_clients(component.m_session, &component, records.all_known)) {
        records.live.insert(other.client);
        records.keys.insert(other.key);
    }
    // A settings folder or use record the run could not read hides clients: none is taken for gone.
    if (!trust_refused_record().empty())
        records.all_known = false;
    for (const auto& entry : db.entries())
        if (of_abbr(entry.first, component.m_abbr))
            records.keys.insert(entry.first);
    return records;
}

// Whether the component's package is in place at another version than the component's: its
// provider lists another version of the package and not the component's own file.
bool at_another_version(Component& component)
{
    ContentsProvider* provider = component.provider();
    return provider && !provider->findItem(std::string(), component.m_nonrpm_product_code, std::string()) &&
           contents_find_by_package_name(provider, component.m_rpm_product_code, {component.m_nonrpm_product_code});
}

// The record that this suite's client of the component's package goes on: a record of the package
// that holds it already (another suite's upgrade of the package moved it there); else, while the
// package is in place at another version than the component's, the one record of the Abbr that
// holds the other installed suites' clients (the suite uses that version); else the component's own.
std::string client_record(const IniDb& db, Component& component, const std::string& key, const std::string& client)
{
    const PackageRecords records = package_records(db, component, key);
    std::set<std::string> theirs;
    for (const std::string& record : records.keys)
        for (const std::string& entry : splitString(db.value(record), ";")) {
            if (entry == client)
                return record;
            if (records.live.count(entry) && of_abbr(record, component.m_abbr))
                theirs.insert(record);
        }
    return theirs.size() == 1 && at_another_version(component) ? *theirs.begin() : key;
}

// Brings the records of the component's package in `db` (`key` and `client` the component's) in
// line with the installed suites: a client that no other installed suite's use record gives the
// package goes, this suite's own too unless `own_live`; with `to_own`, the clients of the package on
// another version's record of the Abbr move to the component's record. Nothing goes while an
// installed suite keeps no use record, or a use record or the settings folder cannot be read (its
// clients are not known). The number of clients left on
// the package's records, each counted once. Logged as `caller`'s; nothing logged without one.
size_t follow_installed_suites(IniDb& db, Component& component, const std::string& key, const std::string& client,
                               bool own_live, bool to_own, const char* caller)
{
    PackageRecords records = package_records(db, component, key);
    std::set<std::string>& live = records.live;
    const std::set<std::string>& keys = records.keys;
    const bool all_known = records.all_known;
    if (own_live)
        live.insert(client);
    std::set<std::string> left;
    std::vector<std::string> moved;
    for (const std::string& record : keys) {
        const std::vector<std::string> entries = splitString(db.value(record), ";");
        std::vector<std::string> kept;
        for (const std::string& entry : entries) {
            const bool dead = !live.count(entry) && (all_known || (entry == client && !own_live));
            if (dead) {
                if (caller)
                        print_log("%s: %s: the client %s is no installed suite's, its entry goes", caller, record.c_str(),
                              entry.c_str());
            } else if (to_own && record != key && of_abbr(record, component.m_abbr)) {
                moved.push_back(entry);
            } else {
                kept.push_back(entry);
            }
        }
        if (kept.size() == entries.size())
            continue;
        if (kept.empty())
            db.purgeKey(record);
        else
            db.setValue(record, join(kept, ";"), true);
    }
    if (!moved.empty()) {
        std::vector<std::string> entries = splitString(db.value(key), ";");
        for (const std::string& entry : moved)
            if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
                if (caller)
                        print_log("%s: %s: the client %s moves to %s with its package", caller,
                              component.m_abbr.c_str(), entry.c_str(), key.c_str());
                entries.push_back(entry);
            }
        db.setValue(key, join(entries, ";"), true);
    }
    for (const std::string& record : keys)
        for (const std::string& entry : splitString(db.value(record), ";"))
            left.insert(entry);
    return left.size();
}

std::string shared_db_dir(session_t* session)
{
    return base_user_dir(session) + "/db";
}

// Whether the record file is one the engine refuses to read (a refusal line is logged): its clients
// are then unknown, and nothing is added to or taken from it.
bool refused(const std::string& dir)
{
    std::string text;
    return trust_read_record(dir + "/" + kSharedDb, text, "Component") == trust_read::refused;
}

// Whether the component's records follow the installed suites: it has a package, by which the use
// records name it. Without one its clients are kept as they came.
bool follows_suites(Component& component)
{
    return component.m_session && component.provider() &&
           !(component.m_rpm_product_code.empty() && component.m_nonrpm_product_code.empty());
}

} // namespace

// Each version of a component has its own record, unless the component is exclusive: then one
// record holds the clients of every version (for counting too).
std::string shared_component_key(const Component& component)
{
    if (component.m_shared.empty())
        return std::string();
    if (!component.m_exclusive.empty())
        return component.m_abbr;
    return component.m_abbr + "." + component.m_version + "." + component.m_rpm_product_release;
}

std::string shared_component_client(Component& component)
{
    return component.m_shared.empty() ? std::string() : expand_operand(component.m_session, component.m_shared, true);
}

int Component::addRef()
{
    if (m_shared.empty())
        return 0;
    const std::string client = shared_component_client(*this);
    const std::string key = shared_component_key(*this);
    if (refused(shared_db_dir(m_session)))
        return -1;
    // ";" separates the clients of a record: a client holding one would count as two.
    if (client.find(';') != std::string::npos) {
        error("Component::addRef: %s: the client name \"%s\" is not recorded", m_abbr.c_str(), client.c_str());
        return -1;
    }
    IniDb db(shared_db_dir(m_session), kSharedDb, ":");
    // The suite's use of the package is recorded once, on the record of the version in place.
    const std::string record = follows_suites(*this) ? client_record(db, *this, key, client) : key;
    std::vector<std::string> entries = splitString(db.value(record), ";");
    if (std::find(entries.begin(), entries.end(), client) == entries.end())
        entries.push_back(client);
    db.setValue(record, join(entries, ";"), true);
    if (follows_suites(*this))
        follow_installed_suites(db, *this, key, client, true, false, "Component::addRef");
    if (!db.save()) {
        error("Component::addRef: %s: the file %s cannot be written", m_abbr.c_str(), db.filePath().c_str());
        return -1;
    }
    return static_cast<int>(splitString(db.value(record), ";").size());
}

namespace {

// Takes the component's client out of `db`; the clients left (see Component::release).
size_t take_out(IniDb& db, Component& component, const char* caller)
{
    const std::string client = shared_component_client(component);
    const std::string key = shared_component_key(component);
    const std::string value = db.value(key);
    size_t left = 0;
    if (!value.empty()) {
        std::vector<std::string> entries = splitString(value, ";");
        entries.erase(std::remove(entries.begin(), entries.end(), client), entries.end());
        left = entries.size();
        if (left == 0)
            db.purgeKey(key);
        else
            db.setValue(key, join(entries, ";"), true);
    }
    // The package stays while a client of any of its records is left.
    if (follows_suites(component))
        left = follow_installed_suites(db, component, key, client, false, false, caller);
    return left;
}

} // namespace

int shared_component_left(Component& component)
{
    if (component.m_shared.empty())
        return 0;
    const std::string dir = shared_db_dir(component.m_session);
    if (refused(dir))
        return -1;
    IniDb db(dir, kSharedDb, ":");
    return static_cast<int>(take_out(db, component, nullptr));
}

int Component::release()
{
    if (m_shared.empty())
        return 0;
    const std::string dir = shared_db_dir(m_session);
    if (refused(dir))
        return -1;
    IniDb db(dir, kSharedDb, ":");
    const std::multimap<std::string, std::string> before = db.entries();
    const size_t left = take_out(db, *this, "Component::release");
    // A client entry that could not be taken out is still recorded: the package is not given up.
    if (db.entries() != before && !db.save()) {
        error("Component::release: %s: the file %s cannot be written", m_abbr.c_str(), db.filePath().c_str());
        return -1;
    }
    // An emptied file goes, its folder flushed: the removal lasts as the package's does.
    if (is_file(db.filePath()) && file_size(db.filePath()) == 0 && remove_file_flushed(db.filePath()) != 0)
        return -1;
    // A directory that still holds files (other databases live there too) stays.
    if (is_dir(dir))
        remove_dir_if_empty(dir, 0);
    return static_cast<int>(left);
}

int shared_component_follow(Component& component)
{
    if (component.m_shared.empty() || !follows_suites(component))
        return 0;
    const std::string dir = shared_db_dir(component.m_session);
    if (refused(dir))
        return -1;
    IniDb db(dir, kSharedDb, ":");
    const std::multimap<std::string, std::string> before = db.entries();
    const std::string key = shared_component_key(component);
    follow_installed_suites(db, component, key, shared_component_client(component), true, true,
                            "shared_component_follow");
    if (db.entries() == before)
        return 0;
    if (!db.save()) {
        error("shared_component_follow: %s: the file %s cannot be written", component.m_abbr.c_str(),
              db.filePath().c_str());
        return -1;
    }
    return 0;
}

int Component::clients()
{
    if (m_shared.empty())
        return -1;
    const std::string key = shared_component_key(*this);
    const std::string dir = shared_db_dir(m_session);
    IniDb db(dir, kSharedDb, ":");
    // Only installed suites' clients count, on any record of the package (an upgrade of it moves
    // them to its version's); the others' go now.
    if (follows_suites(*this) && !refused(dir)) {
        const std::multimap<std::string, std::string> before = db.entries();
        const size_t count =
            follow_installed_suites(db, *this, key, shared_component_client(*this), true, false, "Component::clients");
        if (db.entries() != before)
            db.save();
        print_log("Component::clients: %s: %zu on the records of its package", key.c_str(), count);
        return static_cast<int>(count);
    }
    const std::string value = db.value(key);
    if (value.empty())
        return 0;
    const int count = static_cast<int>(splitString(value, ";").size());
    print_log("Component::clients: %s: %d", key.c_str(), count);
    return count;
}
