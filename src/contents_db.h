// contents_db: the database of packages the engine installed itself, without the system's package
// tool (RPM payloads unpacked directly, TGZ archives, PKG relocations).
//
// One text file per kind in the database directory: "morva_zqn_products.db" for the rpm kind
// (empty name), "morva_zqn_products.<name>.db" for the others. One record per line,
// "<:name:file:location:listfile:>", fields written as they are. A record is split at every ":"
// with empty pieces kept in place, so an empty field reads as an empty field: piece 0 is "<",
// then name, file, location, list file, ">". A record without its file piece is damaged.
// `location` is absolute, or relative to the database directory (`relativePath`). The list file
// "." + package file + ".log" beside the database holds the installed paths, one per line.
//
// Writes: every change of the file goes through the file layer's replace (a new file beside it,
// flushed, renamed into place, the folder flushed), so a kill or a power cut at any moment leaves
// the old file or the new one, whole. Each change holds the database lock (DatabaseLock below)
// while it reads the file and replaces it, so that engines recording at the same time lose no
// record; temporary files of the folder's files that nobody holds are removed under it (a killed
// run left them). A package's record
// replaces an earlier record of the same name and file (an install done again). When
// the database name is a symbolic link (the link `migrateDB` leaves at the old location), the file
// it leads to is replaced and the link kept. A rewrite keeps damaged records as they were.
// Trust: a database or list file that others can write, or (when the engine runs as root) that
// belongs to another user than root, is refused with an error line: it is neither read nor
// rewritten.
//
// Ownership: the database holds only its lines and name; items stay the provider's. `addItem`
// puts the caller's item into the caller's list; `removeItem` takes items out of the list without
// deleting them.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "contents.h"
#include "fileops.h"

struct session_t;

class ContentsDatabase {
public:
    // Binds the database to the session and the kind's name, migrates an old database and loads
    // the file's lines (none when it is missing or refused).
    void init(session_t* session, std::string name);
    bool initialized();

    // Works out the database directory and keeps it for getDir: `nonrpm_db_dir` (copied into
    // NONRPM_DB_DIR), else NONRPM_DB_DIR, else the installer data directory + "/db"; expanded with
    // commands run. "" without a session (logged).
    std::string publishDir();
    // The directory publishDir last worked out, without looking at the properties again; "" before
    // the first (and, logged, without a session).
    std::string getDir() const;
    // The database file in the directory publishDir works out; "" without a session or directory.
    std::string getDbFilename();
    // Moves a database found in the old directory ("/opt/morva" for root, HOME + "/morva" for
    // other users) to the current one and leaves a link at the old name; with `removeOld` and no
    // current file, removes that link. The old folder is flushed after a change there. Nothing when
    // a custom directory is set. 0, -1 without a session.
    int migrateDB(bool removeOld);

    // Appends the item's record to the file (an earlier record of the same name and file goes),
    // refreshes the list's items of the same file and appends the item to the list. 0, or -1 with
    // the list untouched.
    int addItem(std::vector<ContentsItem*>* list, ContentsItem* item);
    // Drops from the list every item with the item's file and rewrites the file from the rest.
    int removeItem(std::vector<ContentsItem*>* list, ContentsItem* item);
    // Drops from the list every item whose file is that of one of `items` and rewrites the file
    // from the rest. The list changes only when the file was rewritten. 0 or -1.
    int removeItem(std::vector<ContentsItem*>* list, std::vector<ContentsItem*> items);
    // Reloads the lines and rewrites the file: one record for each item of the list that has a
    // record in the file, then the damaged records unchanged. An empty result removes the file, the
    // directory when empty, and the old link. 0 or -1.
    int rewriteContent(std::vector<ContentsItem*>* list);

    // The pieces of line `index` (empty fields kept); none for an index out of range.
    std::vector<std::string> getItem(int index);
    // The pieces of the first record with that name (piece 1) and file (piece 2); none when absent.
    std::vector<std::string> getItem(std::string name, std::string file);
    // Whether a record's pieces lack the opening "<" or the file name.
    static bool recordDamaged(const std::vector<std::string>& pieces);
    int size();

    // The path relative to the database directory when both lie inside KEST_INSTALL_DIR (compared
    // as whole leading path components), else "".
    std::string relativePath(std::string path);

    session_t* m_session = nullptr;
    std::vector<std::string> m_lines;
    std::string m_name;

private:
    std::string m_dir; // what publishDir last worked out

    // Reloads m_lines from the file. False when the file exists and cannot be used.
    bool load();
    // The name writes go to: the file a link at the database name leads to, else the name.
    std::string writeTarget();
    // rewriteContent, also dropping every record whose file is in `dropped`.
    int rewrite(std::vector<ContentsItem*>* list, const std::set<std::string>& dropped);
    // The file's text after such a rewrite, from m_lines.
    std::string records_after_rewrite(std::vector<ContentsItem*>* list, const std::set<std::string>& dropped);
};

// The lock of a database folder: the file "morva_zqn_products.lock" in it, of the running user, mode
// 0600, opened without following a link, so that no other user can open or hold it; flock on it
// for the life of the object. A lock held elsewhere is waited for at most a minute
// (contents_db_set_lock_wait), with a warning line and a line on the terminal saying that the run
// waits for the package database; a SIGTERM or SIGHUP held back meanwhile ends the wait at once.
// Both give up with an error line: `held` is then false. Where the file system refuses locks,
// the object counts as held after a warning line. Once held, the temporary files of the folder
// (databases, list files, %config lists, markers of steps) that nobody holds are removed.
class DatabaseLock {
public:
    // Locks the folder `dir`, made first (0755, with its parents) when `create` and missing.
    // Without the folder there is nothing to lock: `held` is then false.
    DatabaseLock(const std::string& dir, bool create);
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;
    bool held() const { return m_fd.ok(); }
    // With the lock held: when `dir` holds no database, list file or marker of a step any more,
    // the lock file goes, so that the folder can go. True when it went.
    bool remove_if_unused(const std::string& dir);

private:
    unique_fd m_fd;
    std::string m_name;
};

// With the folder's lock: when `dir` holds no database, list file or marker of a step any more,
// the lock goes and then the folder when it is empty. True when the folder went.
bool contents_db_remove_if_unused(const std::string& dir);
// The links the move of a database to its folder left at the old place (migrateDB) whose database
// is gone: a removal that emptied the database and could not remove its link left it. Only a link
// of the run's user that leads to a missing database file of the session's database folder goes.
void contents_db_remove_dangling_links(session_t* session);

// Removes the temporary files of the folder's databases, list files, %config lists and markers that
// nobody holds (runs that ended before renaming them left them), as the lock does once held.
void contents_db_remove_stale_temps(const std::string& dir);

// For tests: the seconds DatabaseLock waits (60).
void contents_db_set_lock_wait(int seconds);

// Piece `index` of a record's pieces; "" when the record has fewer.
std::string contents_record_piece(const std::vector<std::string>& pieces, std::size_t index);

// True when no item of the list has the item's m_file (also for an empty list).
bool exclude_specified_entries(ContentsItem* item, std::vector<ContentsItem*> list);

// The records of the kind `name`'s database file in the folder `dir` ("" the rpm kind), as pieces
// (getItem's form), damaged ones left out; none when the file is missing, unreadable or refused
// by the trust rule above.
std::vector<std::vector<std::string>> contents_db_records(const std::string& dir, const std::string& name);

// The lines of a list file (the "\n" cut, no empty line after the last one); none when the file is
// missing, unreadable or refused by the trust rule above.
std::vector<std::string> contents_read_list_file(const std::string& path);
// The same; `readable` false when a file stands there that cannot be read or is refused (a removal
// that goes by it must not go on as if it listed nothing).
std::vector<std::string> contents_read_list_file(const std::string& path, bool& readable);
