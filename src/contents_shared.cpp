// contents_shared: entries that more than one installed package lists (see contents_shared.h).
#include "contents_shared.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "archive_extract.h"
#include "contents_db.h"
#include "contents_files.h"
#include "log.h"
#include "pathutil.h"
#include "strutil.h"

namespace {

// The databases of the kinds whose packages the engine unpacks itself.
const char* const kKinds[] = {"", "tgz"};

const std::vector<std::string>& found_in(const std::map<std::string, std::vector<std::string>>& map,
                                         const std::string& path)
{
    static const std::vector<std::string> none;
    const auto found = map.find(path);
    return found == map.end() ? none : found->second;
}

} // namespace

std::string contents_listed_path(const std::string& location, const std::string& line)
{
    return path(location + "/" + contents_list_line(line));
}

InstalledFiles::InstalledFiles(const std::string& db_dir, const std::string& self)
{
    for (const char* kind : kKinds) {
        for (const std::vector<std::string>& record : contents_db_records(db_dir, kind)) {
            const std::string file = contents_record_piece(record, 2);
            const std::string location = contents_record_location(db_dir, contents_record_piece(record, 3));
            const std::string list = contents_record_piece(record, 4);
            if (file != self && contents_plain_list_name(list)) {
                for (const std::string& line : contents_read_list_file(db_dir + "/" + list)) {
                    if (contents_list_line(line).empty())
                        continue;
                    std::vector<std::string>& owners = m_others[contents_listed_path(location, line)];
                    if (std::find(owners.begin(), owners.end(), file) == owners.end())
                        owners.push_back(file);
                }
            }
            const std::string configs = contents_config_list_name(file);
            if (!contents_plain_list_name(configs))
                continue;
            for (const std::string& line : contents_read_list_file(db_dir + "/" + configs)) {
                std::string algorithm;
                std::string digest;
                std::string path;
                if (contents_config_line(line, algorithm, digest, path))
                    m_configs[contents_listed_path(location, path)].push_back(algorithm + ":" + digest);
            }
        }
    }
}

const std::vector<std::string>& InstalledFiles::others(const std::string& path) const
{
    return found_in(m_others, path);
}

const std::vector<std::string>& InstalledFiles::config_digests(const std::string& path) const
{
    return found_in(m_configs, path);
}

int contents_keep_shared(const InstalledFiles& installed, const std::string& location, std::vector<std::string>& list,
                         const char* caller)
{
    const size_t before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::string& line) {
                                  if (contents_list_line(line).empty())
                                      return false;
                                  const std::string shown = contents_listed_path(location, line);
                                  const std::vector<std::string>& others = installed.others(shown);
                                  if (others.empty())
                                      return false;
                                  struct stat st;
                                  if (lstat(shown.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                                      print_log("%s: %s stays: %s lists it too", caller, shown.c_str(),
                                                join(others, ", ").c_str());
                                  return true;
                              }),
               list.end());
    return int(before - list.size());
}

void contents_note_replaced(const InstalledFiles& installed, const std::string& location, const std::string& list,
                            const std::string& file, ArchiveUnpack& unpack, const char* caller)
{
    for (const std::string& line : splitString(list, "\n")) {
        if (contents_list_line(line).empty())
            continue;
        const std::string shown = contents_listed_path(location, line);
        const std::vector<std::string>& others = installed.others(shown);
        if (!others.empty() && unpack.differs(contents_list_line(line)) == 1)
            warn("%s: %s of %s is replaced with other data by %s", caller, shown.c_str(), join(others, ", ").c_str(),
                 file.c_str());
    }
}
