// inidb: key-value line files. See inidb.h for the contract.
#include "inidb.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "fileops.h"
#include "log.h"
#include "pathutil.h"
#include "trust_writers.h"

IniDb::IniDb(const std::string& directory, const std::string& file_name, const std::string& separator)
    : m_directory(directory), m_path(path(directory + "/" + file_name)), m_separator(separator) {
    if (exists()) load();
}

IniDb::~IniDb() = default;

bool IniDb::exists() const {
    struct stat st;
    return stat(m_path.c_str(), &st) == 0;
}

bool IniDb::load() {
    m_entries.clear();
    // The engine's own records: read back only when nobody else can have written them.
    std::string text;
    if (trust_read_record(m_path, text, "IniDb::load()") != trust_read::read) {
        print_log("IniDb::load(): cannot open file for reading: %s", m_path.c_str());
        return false;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (m_separator.empty()) continue;
        const size_t at = line.find(m_separator);
        if (at == std::string::npos) continue;
        m_entries.emplace(line.substr(0, at), line.substr(at + m_separator.size()));
    }
    return true;
}

bool IniDb::save() {
    // A file the engine refuses to read is never written over with what was read of it: nothing.
    std::string kept;
    if (trust_read_record(m_path, kept, "IniDb::save()") == trust_read::refused) {
        error("IniDb::save(): %s is refused, not written", m_path.c_str());
        return false;
    }
    folder_create_exact(m_directory, 0755);
    std::string text;
    for (const auto& entry : m_entries) text += entry.first + m_separator + entry.second + "\n";
    // What a run killed while it wrote the file left beside it goes first.
    const std::string name = get_basename(m_path);
    remove_stale_temps(get_dirname(m_path), [&name](const std::string& base) { return base == name; });
    // Written beside the file, flushed and renamed into place: a failure, a kill or a power cut
    // leaves the old file as it was, and a link planted at the file's name is replaced, never
    // written through.
    if (!file_replace(m_path, text, record_mode(m_path, 0644))) {
        print_log("IniDb::save(): cannot open file for saving: %s", m_path.c_str());
        return false;
    }
    return true;
}

bool IniDb::purge() {
    print_log("IniDb::purge(): removing filename: %s", m_path.c_str());
    return std::remove(m_path.c_str()) == 0;
}

bool IniDb::purgeKey(const std::string& key) {
    if (key.empty()) return false;
    m_entries.erase(key);
    return true;
}

std::string IniDb::value(const std::string& key) const {
    const auto it = m_entries.lower_bound(key);  // the first of equal keys (find may pick any)
    return it == m_entries.end() || it->first != key ? std::string() : it->second;
}

bool IniDb::setValue(const std::string& key, const std::string& value, bool replace) {
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos ||
        (!m_separator.empty() && key.find(m_separator) != std::string::npos)) {
        warn("IniDb::setValue(): refusing a key or value that breaks the line format: %s",
             key.c_str());
        return false;
    }
    if (replace) {
        const auto it = m_entries.lower_bound(key);
        if (it != m_entries.end() && it->first == key) {
            it->second = value;
            return true;
        }
    }
    // multimap::insert places an equal key after the existing ones.
    m_entries.emplace(key, value);
    return true;
}
