// tsd: the client records of shared components in "shared.db" (see tsd.h).
//
// One line per shared component: key ":" clients, the clients ";"-separated in the order they came.
// A client is a whole entry of that list: a client whose text lies inside another client's is still
// a client of its own, so the last real client's removal is what frees the package.
#include <algorithm>
#include <string>
#include <vector>

#include "datadir.h"
#include "env.h"
#include "fileops.h"
#include "inidb.h"
#include "log.h"
#include "strutil.h"
#include "trust.h"
#include "tsd.h"

namespace {

const char kSharedDb[] = "shared.db";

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
    std::vector<std::string> entries = splitString(db.value(key), ";");
    if (std::find(entries.begin(), entries.end(), client) == entries.end())
        entries.push_back(client);
    const std::string value = join(entries, ";");
    db.setValue(key, value, true);
    if (!db.save()) {
        error("Component::addRef: %s: the file %s cannot be written", m_abbr.c_str(), db.filePath().c_str());
        return -1;
    }
    return static_cast<int>(splitString(value, ";").size());
}

int Component::release()
{
    if (m_shared.empty())
        return 0;
    const std::string client = shared_component_client(*this);
    const std::string key = shared_component_key(*this);
    const std::string dir = shared_db_dir(m_session);
    if (refused(dir))
        return -1;
    IniDb db(dir, kSharedDb, ":");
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
        db.save();
    }
    if (is_file(db.filePath()) && file_size(db.filePath()) == 0)
        remove_file(db.filePath(), 1);
    // A directory that still holds files (other databases live there too) stays.
    if (is_dir(dir))
        remove_dir_if_empty(dir, 0);
    return static_cast<int>(left);
}

int Component::clients()
{
    if (m_shared.empty())
        return -1;
    const std::string key = shared_component_key(*this);
    IniDb db(shared_db_dir(m_session), kSharedDb, ":");
    const std::string value = db.value(key);
    if (value.empty())
        return 0;
    const int count = static_cast<int>(splitString(value, ";").size());
    print_log("Component::clients: %s: %d", key.c_str(), count);
    return count;
}
