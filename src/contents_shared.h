// contents_shared: what the packages installed into one database folder list, for the step of one
// package among them. As the rpm tool treats shared files: a removal leaves the entries another
// installed package still lists (they go with their last package), and an install that would give
// another package's file other data is refused before anything of it takes its place, naming the
// file and both packages. An install also learns what the packages recorded of a %config file, to
// tell whether the user changed it.
//
// What is read: the databases of the engine's own kinds in the folder ("morva_zqn_products.db" of
// the rpm kind, "morva_zqn_products.tgz.db"), each record's list file and %config list
// (contents_files.h), all by the database's trust rule; a file that cannot be read adds nothing
// (its reader logs why). An entry is known by its absolute path: the record's location (a relative
// one joined to the folder's real path) with the list line, normalised, links not resolved, as
// installs record their real folder.
//
// Cost: the index of one database folder is kept for the whole run and brought up to date on each
// use: the database files are read again (a line a package), every list file and %config list is
// looked at (its status), and only those that are new or changed since are read. So a suite's
// installs read each list file once, whatever the number of packages, and a check costs one lookup
// a listed path; the other package's file is read only where both list a path.
// State: the index lives outside the session (contents_installed_files): the rpm and tgz kinds'
// providers of a run share it, so that one kind's install sees the other's packages.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class ArchiveUnpack;

class InstalledFiles {
public:
    InstalledFiles();
    ~InstalledFiles();
    InstalledFiles(const InstalledFiles&) = delete;
    InstalledFiles& operator=(const InstalledFiles&) = delete;

    // The files of the installed packages but `self` (the package file the step works on, whose own
    // record is no other package) whose lists hold the absolute path; none when no other does.
    std::vector<std::string> others(const std::string& path, const std::string& self) const;
    // The digests the installed packages (`self` too) recorded for the %config file at the absolute
    // path, as "<algorithm>:<hex digest>" (lower case); none when nothing is recorded.
    const std::vector<std::string>& config_digests(const std::string& path) const;

    // Reads again what changed in the database folder `db_dir` since the last call (all of it for
    // another folder than the last one).
    void refresh(const std::string& db_dir);
    // A list file or %config list of an installed package that stands there and could not be read
    // (or was refused) by the last refresh: the index then does not know all the package lists, so
    // no check may go by it. "" when everything was read. Such a file is read again next time.
    const std::string& unread() const { return m_unread; }

private:
    struct Package;
    // Adds or takes out the paths of a package.
    void add(Package& package);
    void drop(Package& package);

    std::string m_dir;
    std::string m_unread;
    std::vector<std::unique_ptr<Package>> m_packages;
    // A record's kind, file, location and list name, joined by NULs -> its packages.
    std::unordered_map<std::string, std::vector<Package*>> m_records;
    // Path -> the packages that list it (a package recorded twice in the database counts twice).
    std::unordered_map<std::string, std::vector<const Package*>> m_owners;
    std::unordered_map<std::string, std::vector<std::string>> m_configs;
};

// The index of the database folder `db_dir` (see above), up to date with it now. The reference
// stays valid until the next call.
const InstalledFiles& contents_installed_files(const std::string& db_dir);

// Before an install: whether the index knows every installed package's files; false, with an error
// line "<caller>: FILE is not installed: what the installed packages hold cannot be read (LIST)",
// when a list could not be read (the reader noted the refused record, which the run's closing line
// names): a check that cannot see another package's files must not let the package in.
bool contents_installed_files_known(const InstalledFiles& installed, const std::string& file, const char* caller);
// Before a removal, ahead of its PREUN: the same check, "" when the index knows every installed
// package's files, else the reason "what the installed packages hold cannot be read (LIST)" after an
// error line "<caller>: FILE is not removed: <reason>": a removal that cannot see another package's
// files would delete a file that package still holds, so nothing of the package is removed.
std::string contents_removal_blind(const InstalledFiles& installed, const std::string& file, const char* caller);

// The absolute path of a list line of a package installed into `location`.
std::string contents_listed_path(const std::string& location, const std::string& line);

// Before a removal: takes out of `list` (the list-file lines of the package file `self`, `location`
// its folder) the entries another installed package lists too, so that they stay; an ordinary log
// line names each of them that stands there and is no folder, with the packages that keep it.
// Returns how many were taken out.
int contents_keep_shared(const InstalledFiles& installed, const std::string& self, const std::string& location,
                         std::vector<std::string>& list, const char* caller);

// One file of a package that another installed package lists with other data: its absolute path
// and the other packages' files.
struct FileConflict {
    std::string path;
    std::vector<std::string> others;
};

// Before an install's commit: the files of `list` (the lines of the unpacking, "\n" after each;
// `location` the folder) that another installed package than `file` lists and that the unpacked
// one would replace with other data (ArchiveUnpack::differs: a file of other content, a link to
// elsewhere, an entry of another kind), but for the lines of `skipped` (the package's %config
// files, which are never overwritten without a copy); and the files and links another installed
// package lists that gave way to a folder of the unpacking.
std::vector<FileConflict> contents_unpacked_conflicts(const InstalledFiles& installed, const std::string& location,
                                                      const std::string& list, const std::string& file,
                                                      ArchiveUnpack& unpack,
                                                      const std::vector<std::string>& skipped = {});

// Logs each conflict as the rpm tool names one, an error line "<caller>: file PATH from install of
// FILE conflicts with file from package OTHER" (the first 20 of them, then how many more), and
// says that nothing of the package is installed. True when there was any; `shown` is then what the
// install loop shows under the failure's line (the provider's getErrorDescription): a line
// "PATH (held by OTHER)" for each of the first three files, then "and N more files (see the log)".
bool contents_report_conflicts(const std::vector<FileConflict>& conflicts, const std::string& file,
                               const char* caller, std::string& shown);
