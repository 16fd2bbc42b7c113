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

// What tells a file read before from one written since: its status, not followed.
struct FileStamp {
    // Stays false when the name is empty or lstat fails, with the other fields at zero, so two
    // absent files compare equal and a record whose list is still missing counts as unchanged.
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec modified{};
    // The status change time catches a rewrite that keeps the size and puts the modification time
    // back.
    timespec changed{};

    static FileStamp of(const std::string& name)
    {
        FileStamp stamp;
        struct stat st;
        if (name.empty() || lstat(name.c_str(), &st) != 0)
            return stamp;
        stamp.present = true;
        stamp.dev = st.st_dev;
        stamp.ino = st.st_ino;
        stamp.size = st.st_size;
        stamp.modified = st.st_mtim;
        stamp.changed = st.st_ctim;
        return stamp;
    }
    bool operator==(const FileStamp& other) const
    {
        return present == other.present && dev == other.dev && ino == other.ino && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// Takes one `value` out of `values`; the entry goes when it is empty.
template <class Map, class Value>
void take_one(Map& map, const std::string& key, const Value& value)
{
    const auto found = map.find(key);
    if (found == map.end())
        return;
    auto& values = found->second;
    const auto at = std::find(values.begin(), values.end(), value);
    if (at != values.end())
        values.erase(at);
    if (values.empty())
        map.erase(found);
}

// What tells one record of the database from another: its kind, file, location and list name.
std::string record_key(const std::string& kind, const std::string& file, const std::string& location,
                       const std::string& list)
{
    return kind + '\0' + file + '\0' + location + '\0' + list;
}

} // namespace

// One record of the database folder and what its list file and %config list held when last read.
struct InstalledFiles::Package {
    std::string kind;
    std::string file;
    std::string location;
    std::string list;
    // Both stamps are taken before the files are read, so a write that comes in between shows as a
    // difference at the next refresh.
    FileStamp list_stamp;
    FileStamp config_stamp;
    // Mark of the current refresh: set once a record of the database has claimed this package, and
    // whatever is still unmarked at the end is dropped.
    bool seen = false;
    bool whole = false;  // its list and %config list were read (none unreadable)
    std::vector<std::string> paths;                             // absolute, as listed
    std::vector<std::pair<std::string, std::string>> configs;  // absolute path, "<algorithm>:<digest>"
};

// Defined here and not inline in the class, because destroying the owned packages needs the
// complete Package type.
InstalledFiles::InstalledFiles() = default;
InstalledFiles::~InstalledFiles() = default;

// Both the index keys and the paths looked up in it are built here, so they match as plain
// strings. A path passed to others() or config_digests() has to have this same form.
std::string contents_listed_path(const std::string& location, const std::string& line)
{
    return path(location + "/" + contents_list_line(line));
}

// Must be paired with drop() on the same, unaltered paths and configs. A path listed twice puts
// the package in twice, and drop() takes it out twice.
void InstalledFiles::add(Package& package)
{
    for (const std::string& listed : package.paths)
        m_owners[listed].push_back(&package);
    for (const auto& config : package.configs)
        m_configs[config.first].push_back(config.second);
}

// Works from the package's current paths and configs, so it has to run before these are cleared or
// read anew; otherwise stale pointers and digests would stay in the indexes.
void InstalledFiles::drop(Package& package)
{
    for (const std::string& listed : package.paths)
        take_one(m_owners, listed, static_cast<const Package*>(&package));
    for (const auto& config : package.configs)
        take_one(m_configs, config.first, config.second);
}

// Brings the index in line with the database folder by marking and sweeping: unmark all packages,
// let each record claim or create one, then remove those left unclaimed. Only records that are
// new, changed or not fully read last time have their lists read again.
void InstalledFiles::refresh(const std::string& db_dir)
{
    // Nothing read from one folder holds for another, so a new folder starts from an empty index.
    if (db_dir != m_dir) {
        m_packages.clear();
        m_records.clear();
        m_owners.clear();
        m_configs.clear();
        m_dir = db_dir;
    }
    // Can be cleared each time because a package that was not read whole is never kept as is: it
    // is read again below and sets this anew if it still fails.
    m_unread.clear();
    for (const std::unique_ptr<Package>& package : m_packages)
        package->seen = false;
    for (const char* kind : kKinds) {
        for (const std::vector<std::string>& record : contents_db_records(db_dir, kind)) {
            const std::string file = contents_record_piece(record, 2);
            const std::string location = contents_record_location(db_dir, contents_record_piece(record, 3));
            const std::string list = contents_record_piece(record, 4);
            // A name that is not a plain list name gives an empty path, which is never opened and
            // whose stamp is that of an absent file.
            const std::string list_path = contents_plain_list_name(list) ? db_dir + "/" + list : std::string();
            const std::string configs = contents_config_list_name(file);
            const std::string config_path =
                contents_plain_list_name(configs) ? db_dir + "/" + configs : std::string();
            const FileStamp list_stamp = FileStamp::of(list_path);
            const FileStamp config_stamp = FileStamp::of(config_path);
            // The same record read before (a file recorded twice has two): kept when neither of its
            // files changed since.
            std::vector<Package*>& same = m_records[record_key(kind, file, location, list)];
            Package* known = nullptr;
            // Taking the first unclaimed package pairs equal records one to one. With two equal
            // records the first claims one package and the second the other; if one record has
            // since gone, the second package stays unclaimed and is swept.
            for (Package* package : same)
                if (!package->seen) {
                    known = package;
                    break;
                }
            if (known && known->whole && known->list_stamp == list_stamp && known->config_stamp == config_stamp) {
                known->seen = true;
                continue;
            }
            if (known) {
                // Takes out the old paths while the package still holds them; they are cleared
                // further down.
                drop(*known);
            } else {
                // Each package is allocated on its own, so the raw pointers in the indexes stay
                // valid when the vector grows or is compacted.
                m_packages.push_back(std::make_unique<Package>());
                known = m_packages.back().get();
                same.push_back(known);
                known->kind = kind;
                known->file = file;
                known->location = location;
                known->list = list;
            }
            known->seen = true;
            known->list_stamp = list_stamp;
            known->config_stamp = config_stamp;
            known->paths.clear();
            known->configs.clear();
            // Starts as true so that a record without a usable list name counts as read, with no
            // paths.
            bool list_read = true;
            bool configs_read = true;
            if (!list_path.empty())
                for (const std::string& line : contents_read_list_file(list_path, list_read))
                    if (!contents_list_line(line).empty())
                        known->paths.push_back(contents_listed_path(location, line));
            if (!config_path.empty())
                for (const std::string& line : contents_read_list_file(config_path, configs_read)) {
                    std::string algorithm;
                    std::string digest;
                    std::string listed;
                    if (contents_config_line(line, algorithm, digest, listed))
                        known->configs.emplace_back(contents_listed_path(location, listed), algorithm + ":" + digest);
                }
            known->whole = list_read && configs_read;
            // Only the first unreadable file is kept, and the list file is named before the
            // %config list when both fail.
            if (!known->whole && m_unread.empty())
                m_unread = list_read ? config_path : list_path;
            // Done even after a failed read, so whatever lines were returned still count; m_unread
            // tells callers that the picture is incomplete.
            add(*known);
        }
    }
    // Records that are gone take their paths along.
    for (const std::unique_ptr<Package>& package : m_packages) {
        if (package->seen)
            continue;
        // The index entries must go before the erase below frees the package, or m_owners and
        // m_records would keep dangling pointers.
        drop(*package);
        take_one(m_records, record_key(package->kind, package->file, package->location, package->list),
                 package.get());
    }
    m_packages.erase(std::remove_if(m_packages.begin(), m_packages.end(),
                                    [](const std::unique_ptr<Package>& package) { return !package->seen; }),
                     m_packages.end());
}

// Packages are told apart by file name, not by object, so a file recorded twice or under both
// kinds is not its own rival and appears once in the result. The result is empty when no other
// package lists the path.
std::vector<std::string> InstalledFiles::others(const std::string& path, const std::string& self) const
{
    std::vector<std::string> files;
    const auto found = m_owners.find(path);
    if (found == m_owners.end())
        return files;
    for (const Package* package : found->second)
        if (package->file != self && std::find(files.begin(), files.end(), package->file) == files.end())
            files.push_back(package->file);
    return files;
}

// The result refers into the index, so it holds only until the next refresh; an unlisted path
// gives a shared empty list.
const std::vector<std::string>& InstalledFiles::config_digests(const std::string& path) const
{
    static const std::vector<std::string> none;
    const auto found = m_configs.find(path);
    return found == m_configs.end() ? none : found->second;
}

// Every caller gets the same object, kept for the life of the process so that later calls reuse
// what was read. A call refreshes it in place, and one for another folder replaces what earlier
// references show.
const InstalledFiles& contents_installed_files(const std::string& db_dir)
{
    static InstalledFiles index;
    index.refresh(db_dir);
    return index;
}

namespace {

// What a step cannot see when a list of the installed packages could not be read; "" when it can.
std::string unseen_lists(const InstalledFiles& installed)
{
    return installed.unread().empty()
               ? std::string()
               : "what the installed packages hold cannot be read (" + installed.unread() + ")";
}

} // namespace

// Returns true when installing may go on. With an unreadable list a conflict could go unnoticed,
// so the install is refused and the reason logged.
bool contents_installed_files_known(const InstalledFiles& installed, const std::string& file, const char* caller)
{
    const std::string unseen = unseen_lists(installed);
    if (unseen.empty())
        return true;
    error("%s: %s is not installed: %s", caller, file.c_str(), unseen.c_str());
    return false;
}

// The sense is the reverse of the check for installing: an empty result means the removal may go
// on, otherwise it is the reason, already logged here.
std::string contents_removal_blind(const InstalledFiles& installed, const std::string& file, const char* caller)
{
    const std::string unseen = unseen_lists(installed);
    if (!unseen.empty())
        error("%s: %s is not removed: %s", caller, file.c_str(), unseen.c_str());
    return unseen;
}

// Takes out of `list` the lines that another package also lists, so that what remains belongs to
// `self` alone, and returns how many went. Blank lines stay and are not counted.
int contents_keep_shared(const InstalledFiles& installed, const std::string& self, const std::string& location,
                         std::vector<std::string>& list, const char* caller)
{
    const size_t before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::string& line) {
                                  if (contents_list_line(line).empty())
                                      return false;
                                  const std::string shown = contents_listed_path(location, line);
                                  const std::vector<std::string> others = installed.others(shown, self);
                                  if (others.empty())
                                      return false;
                                  struct stat st;
                                  // Shared folders are common and a missing file has nothing to
                                  // keep, so neither is logged, though both still leave the list.
                                  if (lstat(shown.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                                      print_log("%s: %s stays: %s lists it too", caller, shown.c_str(),
                                                join(others, ", ").c_str());
                                  return true;
                              }),
               list.end());
    return int(before - list.size());
}

std::vector<FileConflict> contents_unpacked_conflicts(const InstalledFiles& installed, const std::string& location,
                                                      const std::string& list, const std::string& file,
                                                      ArchiveUnpack& unpack, const std::vector<std::string>& skipped)
{
    std::vector<FileConflict> conflicts;
    for (const std::string& line : splitString(list, "\n")) {
        const std::string rel = contents_list_line(line);
        // `skipped` is compared with the cleaned line, so its entries must be in that form and not
        // absolute.
        if (rel.empty() || std::find(skipped.begin(), skipped.end(), rel) != skipped.end())
            continue;
        const std::string shown = contents_listed_path(location, line);
        std::vector<std::string> others = installed.others(shown, file);
        // The data is compared only for paths that another package lists, and any result but 0
        // counts as a conflict. Files held in common with the same data pass.
        if (!others.empty() && unpack.differs(rel) != 0)
            conflicts.push_back({shown, std::move(others)});
    }
    // A file or link of another package that gives way to a folder of this one is changed as well.
    for (const std::string& rel : unpack.moved_aside()) {
        const std::string shown = contents_listed_path(location, rel);
        std::vector<std::string> others = installed.others(shown, file);
        // The path may already have been reported by the loop above; this keeps it from being
        // listed and counted twice.
        const bool named = std::any_of(conflicts.begin(), conflicts.end(),
                                       [&](const FileConflict& conflict) { return conflict.path == shown; });
        if (!others.empty() && !named)
            conflicts.push_back({shown, std::move(others)});
    }
    return conflicts;
}

// Logs the conflicts, puts a short text for the user in `shown` and returns true when there are
// any. With 25 conflicts the log names 20 and says 5 more, while `shown` has 3 lines and "and 22
// more files (see the log)". With none, `shown` is emptied and the result is false.
bool contents_report_conflicts(const std::vector<FileConflict>& conflicts, const std::string& file,
                               const char* caller, std::string& shown)
{
    const size_t logged = 20;
    for (size_t i = 0; i < conflicts.size() && i < logged; ++i)
        error("%s: file %s from install of %s conflicts with file from package %s", caller,
              conflicts[i].path.c_str(), file.c_str(), join(conflicts[i].others, ", ").c_str());
    if (conflicts.size() > logged)
        error("%s: %zu more files of %s conflict with files of other packages", caller, conflicts.size() - logged,
              file.c_str());
    const size_t on_screen = 3;
    shown.clear();
    for (size_t i = 0; i < conflicts.size() && i < on_screen; ++i)
        shown += (i > 0 ? "\n" : "") + conflicts[i].path + " (held by " + join(conflicts[i].others, ", ") + ")";
    if (conflicts.size() > on_screen)
        shown += "\nand " + std::to_string(conflicts.size() - on_screen) +
                 (conflicts.size() - on_screen == 1 ? " more file" : " more files") + " (see the log)";
    if (!conflicts.empty())
        error("%s: %s is not installed: another installed package holds %s with other data", caller, file.c_str(),
              conflicts.size() == 1 ? "a file of it" : "files of it");
    return !conflicts.empty();
}
