// inidb: key-value line files. See inidb.h for the contract.
#include "inidb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "fileops.h"
#include "log.h"
#include "pathutil.h"

namespace {

// Writes `text` to a new file beside `target` and renames it over `target`.
bool replace_file(const std::string& target, const std::string& text) {
    std::string temp = target + ".XXXXXX";
    const int fd = mkstemp(&temp[0]);
    if (fd < 0) return false;
    // The new file keeps the mode and owner of the one it replaces; a new one gets 0666 less the
    // creation mask, as a plainly created file would.
    struct stat old;
    if (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        (void)fchmod(fd, old.st_mode & 07777);
        if (geteuid() == 0) (void)fchown(fd, old.st_uid, old.st_gid);
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        (void)fchmod(fd, 0666 & ~mask);
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == text.size() && close(fd) == 0;
    if (!written || std::rename(temp.c_str(), target.c_str()) != 0) {
        if (done != text.size()) close(fd);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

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
    std::ifstream in(m_path, std::ios::binary);
    if (!in) {
        print_log("IniDb::load(): cannot open file for reading: %s", m_path.c_str());
        return false;
    }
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
    folder_create(m_directory, 0755);
    std::string text;
    for (const auto& entry : m_entries) text += entry.first + m_separator + entry.second + "\n";
    // Written beside the file and renamed into place: a failure leaves the old file as it was,
    // and a link planted at the file's name is replaced, never written through.
    if (!replace_file(m_path, text)) {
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
