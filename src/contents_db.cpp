// contents_db: the database of packages installed without the system tool (see contents_db.h).
#include "contents_db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "config.h"
#include "datadir.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "strutil.h"
#include "termination.h"
#include "trust.h"

namespace {

int g_lock_wait_seconds = 60;

// The bases of the temporary files of this folder's files (file_replace): the databases, the list
// files, the lists of %config files and the markers of unfinished steps.
bool database_temp_base(const std::string& base)
{
    auto ends = [&base](const std::string& end) {
        return base.size() > end.size() && base.compare(base.size() - end.size(), end.size(), end) == 0;
    };
    if (base.compare(0, 19, "morva_zqn_products.") == 0 && ends(".db"))
        return true;
    return !base.empty() && base[0] == '.' && (ends(".log") || ends(".config") || ends(".pending"));
}

constexpr mode_t kNewFileMode = 0644;
constexpr unsigned kDirMode = 0755;
const char kLockFile[] = "morva_zqn_products.lock";

using ReadResult = trust_read;

// The file a database or list name stands for: the name itself, or the file the link at the name
// leads to when root or the engine's user made that link in a folder no other user can write (the
// link migrateDB leaves at the old location). "" for any other link.
std::string followed_name(const std::string& name)
{
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return name;
    char real[PATH_MAX];
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || !trust_other_writers(get_dirname(name)).empty() ||
        !::realpath(name.c_str(), real))
        return std::string();
    return real;
}

// Reads a database or list file whole, under the rule of records read back (trust.h): a file
// anyone else can change must not decide what root removes or records. `caller` prefixes the
// error lines.
ReadResult read_trusted(const std::string& name, std::string& text, mode_t* mode, const char* caller)
{
    const std::string file = followed_name(name);
    if (file.empty()) {
        text.clear();
        const std::string line = name + " is a symbolic link that another user could have made, not used";
        error("%s: %s", caller, line.c_str());
        trust_note_refused_record(line);
        return ReadResult::refused;
    }
    return trust_read_record(file, text, caller, mode);
}

// Lines without their "\n"; no empty line after a final "\n".
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines = splitString(text, "\n", true);
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

std::vector<std::string> record_pieces(const std::string& line)
{
    return splitString(line, ":", true);
}

std::string record_of(const ContentsItem* item)
{
    return "<:" + item->m_name + ":" + item->m_file + ":" + item->m_location + ":" + item->m_listFile + ":>\n";
}

std::string db_file_in(const std::string& dir, const std::string& name)
{
    return dir + "/morva_zqn_products." + (name.empty() ? std::string() : name + ".") + "db";
}

bool custom_dir_set(session_t* session)
{
    return !env_get_string(session, std::string("NONRPM_DB_DIR")).empty() ||
           !env_get_string(session, std::string("nonrpm_db_dir")).empty();
}


// Moves the database `from` to `to` (a new file written whole, then the old one removed).
bool move_database(const std::string& from, const std::string& to)
{
    DatabaseLock lock(get_dirname(to), true);
    // Another engine may have moved it meanwhile.
    if (file_exists(to))
        return true;
    std::string text;
    mode_t mode = kNewFileMode;
    if (read_trusted(from, text, &mode, "ContentsDatabase::migrateDB") != ReadResult::read)
        return false;
    if (!file_replace(to, text, static_cast<int>(mode & kNewFileMode)))
        return false;
    return remove_file(from, 1) == 0;
}

// Removes the folder when it is empty, its removal on disk before anything is written next. True
// when it went.
bool remove_dir_flushed(const std::string& dir)
{
    if (remove_dir_if_empty(dir, 0) != 0)
        return false;
    flush_dir(get_dirname(dir));
    return true;
}

} // namespace

void ContentsDatabase::init(session_t* session, std::string name)
{
    m_session = session;
    m_name = std::move(name);
    m_lines.clear();
    if (!m_session)
        return;
    migrateDB(false);
    load();
}

bool ContentsDatabase::initialized()
{
    return m_session != nullptr;
}

bool ContentsDatabase::load()
{
    m_lines.clear();
    std::string text;
    if (!trust_root_folder("ContentsDatabase::init", "database folder", publishDir()).empty())
        return false;
    if (read_trusted(getDbFilename(), text, nullptr, "ContentsDatabase::init") == ReadResult::refused)
        return false;
    m_lines = split_lines(text);
    return true;
}

std::string ContentsDatabase::publishDir()
{
    if (!m_session) {
        log_null_arg("ContentsDatabase::getDir: session is null");
        return std::string();
    }
    std::string dir = env_get_string(m_session, std::string("nonrpm_db_dir"));
    if (!dir.empty()) {
        env_set_string(m_session, std::string("NONRPM_DB_DIR"), dir);
    } else {
        dir = env_get_string(m_session, std::string("NONRPM_DB_DIR"));
        if (dir.empty())
            dir = base_user_dir(m_session) + "/db";
    }
    m_dir = expand_operand(m_session, dir, true);
    return m_dir;
}

std::string ContentsDatabase::getDir() const
{
    if (!m_session) {
        error("ContentsDatabase::getDir: session is null");
        return std::string();
    }
    return m_dir;
}

std::string ContentsDatabase::getDbFilename()
{
    if (!m_session) {
        log_null_arg("ContentsDatabase::getDbFilename: session is null");
        return std::string();
    }
    const std::string dir = publishDir();
    if (dir.empty()) {
        error("ContentsDatabase::getDbFilename: db_dir is empty");
        return std::string();
    }
    return db_file_in(dir, m_name);
}

std::string ContentsDatabase::writeTarget()
{
    const std::string name = getDbFilename();
    // The link left at an old location: the file behind it is replaced, the link stays. Any other
    // link at the name is replaced, never written through.
    const std::string followed = followed_name(name);
    return followed.empty() || !is_file(followed) ? name : followed;
}

int ContentsDatabase::migrateDB(bool removeOld)
{
    if (!m_session) {
        log_null_arg("ContentsDatabase::getDbFilename: session is null");
        return -1;
    }
    if (custom_dir_set(m_session)) {
        // "Datatabase" and the trailing blank stay: log readers match this line as it is.
        print_log("ContentsDatatabase::migrateDB: the custom database directory will be used, migration isn't needed ");
        return 0;
    }
    const std::string oldDir =
        user_is_root() ? std::string("/opt/morva") : env_get_string(m_session, std::string("HOME")) + "/morva";
    const std::string oldFile = db_file_in(oldDir, m_name);
    const std::string newFile = getDbFilename();
    if (newFile.empty())
        return -1;

    // Once the database file is gone, only the link left here goes (also one a run that emptied the
    // database could not remove: it leads nowhere now); a database file that was never moved keeps
    // its records. Its removal is on disk before anything is written next: a name that came back
    // after a power cut would lead to the file that took the link's inode (a marker, a record).
    if (!file_exists(newFile) && is_link(oldFile) && (removeOld || !file_exists(oldFile))) {
        remove_file_flushed(oldFile);
        return 0;
    }
    if (removeOld && !file_exists(newFile))
        return 0;
    if (file_exists(oldFile) && !file_exists(newFile)) {
        if (!move_database(oldFile, newFile))
            error("ContentsDatabase::migrateDB: couldn't move the old db");
    } else {
        print_log("ContentsDatabase::migrateDB: db %s exists", newFile.c_str());
    }
    if (!file_exists(oldFile) && file_exists(newFile)) {
        folder_create_exact(oldDir, kDirMode);
        if (is_link(oldFile))
            remove_file(oldFile, 1);  // a link that leads nowhere
        link_create(oldFile, newFile, 0);
        // The old file moved, or a link replaced: the folder's names are on disk before the next write.
        flush_dir(oldDir);
    }
    return 0;
}

int ContentsDatabase::addItem(std::vector<ContentsItem*>* list, ContentsItem* item)
{
    if (!m_session || !list || !item) {
        log_null_arg("ContentsDatabase::addItem: parameter is null");
        return -1;
    }
    const std::string file = getDbFilename();
    if (file.empty()) {
        error("ContentsDatabase::addItem: db path is empty");
        return -1;
    }
    {
        DatabaseLock lock(publishDir(), true);
        std::string text;
        const ReadResult found = read_trusted(file, text, nullptr, "ContentsDatabase::addItem");
        if (found == ReadResult::refused || !lock.held()) {
            error("ContentsDatabase::addItem: can not open %s", file.c_str());
            return -1;
        }
        print_log("ContentsDatabase::addItem: started with %s", file.c_str());
        // The package's record replaces one it left before (an install done again): one record
        // for one package file of one name.
        std::string kept;
        for (const std::string& line : split_lines(text)) {
            const std::vector<std::string> pieces = record_pieces(line);
            if (!recordDamaged(pieces) && pieces[1] == item->m_name && pieces[2] == item->m_file)
                continue;
            kept += line + "\n";  // a last line cut short stays a line of its own
        }
        kept += record_of(item);
        const std::string target = writeTarget();
        if (!file_replace(target, kept, record_mode(target, kNewFileMode))) {
            error("ContentsDatabase::addItem: can not open %s", file.c_str());
            return -1;
        }
    }

    bool refreshed = false;
    int lastState = 0;
    for (ContentsItem* existing : *list) {
        if (!existing || existing == item || existing->m_name.empty() || existing->m_file != item->m_file)
            continue;
        print_log("ContentsDatabase::addItem: existing item, status %d", existing->m_state);
        refreshed = true;
        lastState = existing->m_state;
        existing->m_state = 2;
        existing->m_name = item->m_name;
        existing->m_file = item->m_file;
        existing->m_location = item->m_location;
        existing->m_listFile = item->m_listFile;
    }
    const bool listed = std::find(list->begin(), list->end(), item) != list->end();
    if (!listed && !(refreshed && lastState == -1))
        list->push_back(item);

    migrateDB(false);
    print_log("ContentsDatabase::addItem: finished");
    return 0;
}

int ContentsDatabase::removeItem(std::vector<ContentsItem*>* list, ContentsItem* item)
{
    if (!m_session || !list || !item) {
        log_null_arg("ContentsDatabase::removeItem: session is null");
        return -1;
    }
    print_log("ContentsDatabase::removeItem: delete %s ", item->m_file.c_str());
    return removeItem(list, std::vector<ContentsItem*>{item});
}

int ContentsDatabase::removeItem(std::vector<ContentsItem*>* list, std::vector<ContentsItem*> items)
{
    if (!m_session || !list) {
        log_null_arg("ContentsDatabase::removeItem: session is null");
        return -1;
    }
    std::vector<ContentsItem*> kept;
    for (ContentsItem* entry : *list)
        if (!entry || exclude_specified_entries(entry, items))
            kept.push_back(entry);
    std::set<std::string> dropped;
    for (const ContentsItem* entry : items)
        if (entry)
            dropped.insert(entry->m_file);
    int result = rewrite(&kept, dropped);
    if (result == 0)
        *list = std::move(kept);
    return result;
}

int ContentsDatabase::rewriteContent(std::vector<ContentsItem*>* list)
{
    return rewrite(list, std::set<std::string>());
}

int ContentsDatabase::rewrite(std::vector<ContentsItem*>* list, const std::set<std::string>& dropped)
{
    if (!m_session) {
        log_null_arg("ContentsDatabase::rewriteContent: session is null");
        return -1;
    }
    const std::string file = getDbFilename();
    if (file.empty()) {
        error("ContentsDatabase::rewriteContent: can not open %s", file.c_str());
        return -1;
    }
    const std::string dir = publishDir();
    bool emptied = false;
    {
        // The file is read again under the lock: records another engine added meanwhile stay.
        DatabaseLock lock(dir, false);
        if (!load() || (!lock.held() && is_dir(dir))) {
            error("ContentsDatabase::rewriteContent: can not open %s", file.c_str());
            return -1;
        }
        std::string text = records_after_rewrite(list, dropped);
        const std::string target = writeTarget();
        if (text.empty()) {
            print_log("ContentsDatabase::removeItem: db file %s is empty, remove it", file.c_str());
            // A file that stays (or may come back) still holds the records it had: nothing is
            // dropped.
            if (remove_file_flushed(target) != 0) {
                error("ContentsDatabase::rewriteContent: can not remove %s", target.c_str());
                return -1;
            }
            // The lock goes with the last database file, and the folder when nothing is left in it.
            if (lock.remove_if_unused(dir))
                remove_dir_flushed(dir);
            emptied = true;
        } else if (!file_replace(target, text, record_mode(target, kNewFileMode))) {
            error("ContentsDatabase::rewriteContent: can not open %s", file.c_str());
            return -1;
        }
        m_lines = split_lines(text);
    }
    if (emptied)
        migrateDB(true);
    print_log("ContentsDatabase::removeItem: finished");
    return 0;
}

std::string ContentsDatabase::records_after_rewrite(std::vector<ContentsItem*>* list,
                                                    const std::set<std::string>& dropped)
{
    std::string text;
    std::vector<const ContentsItem*> written;
    if (list) {
        for (const ContentsItem* item : *list) {
            if (!item || getItem(item->m_name, item->m_file).empty())
                continue;
            // One record for a package file of one name, however many items stand for it.
            const bool again = std::any_of(written.begin(), written.end(), [item](const ContentsItem* other) {
                return other->m_name == item->m_name && other->m_file == item->m_file;
            });
            if (again)
                continue;
            text += record_of(item);
            written.push_back(item);
        }
    }
    // Every other line stays as it was: damaged records, and the records of packages this run has
    // not listed. Only the records of the removed packages, and those just written, go.
    for (const std::string& line : m_lines) {
        if (string_is_empty(line))
            continue;
        const std::vector<std::string> pieces = record_pieces(line);
        if (!recordDamaged(pieces)) {
            if (dropped.count(pieces[2]))
                continue;
            const bool rewritten = std::any_of(written.begin(), written.end(), [&](const ContentsItem* item) {
                return item->m_name == pieces[1] && item->m_file == pieces[2];
            });
            if (rewritten)
                continue;
        }
        text += line + "\n";
    }
    return text;
}

std::vector<std::string> ContentsDatabase::getItem(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= m_lines.size())
        return std::vector<std::string>();
    return record_pieces(m_lines[static_cast<std::size_t>(index)]);
}

std::vector<std::string> ContentsDatabase::getItem(std::string name, std::string file)
{
    for (const std::string& line : m_lines) {
        std::vector<std::string> pieces = record_pieces(line);
        if (!recordDamaged(pieces) && pieces[1] == name && pieces[2] == file)
            return pieces;
    }
    return std::vector<std::string>();
}

bool ContentsDatabase::recordDamaged(const std::vector<std::string>& pieces)
{
    return pieces.size() < 3 || pieces[0] != "<" || pieces[2].empty();
}

int ContentsDatabase::size()
{
    return static_cast<int>(m_lines.size());
}

std::string ContentsDatabase::relativePath(std::string target)
{
    print_log("ContentsDatabase::relativePath: started");
    if (!m_session)
        return std::string();
    target = resolved_path(absolute_path(target));
    const std::string installDir = env_get_string(m_session, std::string("KEST_INSTALL_DIR"));
    if (installDir.empty())
        return std::string();
    const std::string prefix = path(resolved_path(installDir) + "/");
    std::string db = path(resolved_path(publishDir()) + "/");
    std::string rel = path(target + "/");
    // Inside means below the install directory as whole leading components, not anywhere in the text.
    if (db.compare(0, prefix.size(), prefix) != 0 || rel.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    db.erase(0, prefix.size());
    rel.erase(0, prefix.size());
    for (std::string* text : {&db, &rel})
        if (!text->empty() && ((*text)[0] == '/' || (*text)[0] == '\\'))
            text->erase(0, 1);
    print_log("ContentsDatabase::relativePath: pid %s, db %s, path %s", prefix.c_str(), db.c_str(), rel.c_str());
    const std::vector<std::string> levels = splitString(db, "/", true);
    for (std::size_t i = 1; i < levels.size(); ++i)
        rel = "../" + rel;
    if (!rel.empty() && (rel.back() == '/' || rel.back() == '\\'))
        rel.pop_back();
    print_log("ContentsDatabase::relativePath: finished with result %s", rel.c_str());
    return rel;
}

std::string contents_record_piece(const std::vector<std::string>& pieces, std::size_t index)
{
    return index < pieces.size() ? pieces[index] : std::string();
}

bool exclude_specified_entries(ContentsItem* item, std::vector<ContentsItem*> list)
{
    if (!item)
        return true;
    return std::none_of(list.begin(), list.end(),
                        [item](const ContentsItem* entry) { return entry && entry->m_file == item->m_file; });
}

std::vector<std::vector<std::string>> contents_db_records(const std::string& dir, const std::string& name)
{
    std::vector<std::vector<std::string>> records;
    std::string text;
    if (read_trusted(db_file_in(dir, name), text, nullptr, "contents_db_records") != ReadResult::read)
        return records;
    for (const std::string& line : split_lines(text)) {
        std::vector<std::string> pieces = record_pieces(line);
        if (!ContentsDatabase::recordDamaged(pieces))
            records.push_back(std::move(pieces));
    }
    return records;
}

std::vector<std::string> contents_read_list_file(const std::string& name)
{
    bool readable = true;
    return contents_read_list_file(name, readable);
}

std::vector<std::string> contents_read_list_file(const std::string& name, bool& readable)
{
    std::string text;
    const ReadResult read = read_trusted(name, text, nullptr, "contents_read_list_file");
    // A file that is there but cannot be read comes back as refused (trust_read_record).
    readable = read != ReadResult::refused;
    if (read != ReadResult::read)
        return std::vector<std::string>();
    return split_lines(text);
}

DatabaseLock::DatabaseLock(const std::string& dir, bool create)
{
    // Root keeps no records where another user could lead its writes elsewhere; looked at again
    // once the folder is made (below a sticky folder, who made it decides).
    if (!trust_root_folder("ContentsDatabase", "database folder", dir).empty())
        return;
    if (create && !is_dir(dir) &&
        (folder_create_exact(dir, kDirMode) != 0 || !trust_root_folder("ContentsDatabase", "database folder", dir).empty()))
        return;
    const std::string name = dir + "/" + kLockFile;
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    for (;;) {
        // Never through a link: another user must not lead root's lock to a file of theirs.
        unique_fd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        if (!fd.ok()) {
            // Without the folder there is nothing to lock.
            if (errno != ENOENT || is_dir(dir))
                LOG_CALL_FAILED(LogLevel::error, errno, "ContentsDatabase: can not open the lock %s: %s",
                                name.c_str());
            return;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_nlink != 1) {
            error("ContentsDatabase: the lock %s is not a file of this user, not used", name.c_str());
            return;
        }
        if ((st.st_mode & 077) != 0)
            (void)::fchmod(fd.get(), 0600);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK) {
                LOG_CALL_FAILED(LogLevel::warning, errno,
                                "ContentsDatabase: the file system of %s refuses locks (%s); going on without",
                                dir.c_str());
                m_fd = std::move(fd);
                return;
            }
            const auto waited = std::chrono::steady_clock::now() - start;
            if (termination_pending() != 0) {
                error("ContentsDatabase: a signal ends the wait for the package database %s", dir.c_str());
                return;
            }
            if (waited >= std::chrono::seconds(g_lock_wait_seconds)) {
                error("ContentsDatabase: the package database %s is still in use by another run after %d "
                      "seconds; giving up",
                      dir.c_str(), g_lock_wait_seconds);
                return;
            }
            if (!told) {
                told = true;
                warn("ContentsDatabase: waiting for the package database %s, in use by another run",
                     dir.c_str());
                print_string("Waiting for the package database " + dir + ", in use by another run...\n");
            }
            struct timespec pause = {0, 100 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        // The lock file may have been removed (the database emptied) while we waited.
        struct stat now;
        if (::lstat(name.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            m_fd = std::move(fd);
            m_name = name;
            // Temporary files found under the lock were left by runs that ended before they
            // renamed them: those nobody holds go.
            remove_stale_temps(dir, database_temp_base);
            return;
        }
    }
}

bool DatabaseLock::remove_if_unused(const std::string& dir)
{
    if (m_name.empty())
        return false;
    for (const std::string& name : dir_contents(dir, std::string()))
        if (name != kLockFile && (database_temp_base(name) || name.compare(0, 19, "morva_zqn_products.") == 0))
            return false;
    return remove_file_flushed(m_name) == 0;
}

bool contents_db_remove_if_unused(const std::string& dir)
{
    DatabaseLock lock(dir, false);
    return lock.held() && lock.remove_if_unused(dir) && remove_dir_flushed(dir);
}

void contents_db_remove_dangling_links(session_t* session)
{
    if (!session || custom_dir_set(session))
        return;
    ContentsDatabase db;
    db.m_session = session;
    const std::string dir = db.publishDir();
    const std::string old_dir =
        user_is_root() ? std::string("/opt/morva") : env_get_string(session, std::string("HOME")) + "/morva";
    if (dir.empty() || path(old_dir) == path(dir))
        return;
    for (const std::string& name : dir_contents(old_dir, "morva_zqn_products.")) {
        const std::string link = old_dir + "/" + name;
        const std::string target = dir + "/" + name;
        struct stat st;
        if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        char led[PATH_MAX];
        const ssize_t n = ::readlink(link.c_str(), led, sizeof led - 1);
        if (n <= 0 || std::string(led, size_t(n)) != target || file_exists(target) || is_link(target))
            continue;
        if (remove_file_flushed(link) == 0)
            print_log("contents_db_remove_dangling_links: %s led to %s, which is gone: removed", link.c_str(),
                      target.c_str());
    }
}

void contents_db_remove_stale_temps(const std::string& dir)
{
    remove_stale_temps(dir, database_temp_base);
}

void contents_db_set_lock_wait(int seconds)
{
    g_lock_wait_seconds = seconds;
}

