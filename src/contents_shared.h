// contents_shared: what the packages installed into one database folder list, for the step of one
// package among them. As the rpm tool treats shared files: a removal leaves the entries another
// installed package still lists (they go with their last package), and an install that gives
// another package's file other data says so, naming both packages. An install also learns what
// the packages recorded of a %config file, to tell whether the user changed it.
//
// What is read: the databases of the engine's own kinds in the folder ("morva_zqn_products.db" of
// the rpm kind, "morva_zqn_products.tgz.db"), each record's list file and %config list (contents_files.h),
// all by the database's trust rule; a file that cannot be read adds nothing (its reader logs why).
// An entry is known by its absolute path: the record's location (a relative one joined to the
// folder's real path) with the list line, normalised, links not resolved, as installs record their
// real folder. The object reads everything once, when it is made: a step makes one as it starts.
//
// Cost: every list file of the folder is read and its paths kept, O(entries of all packages) in
// time and memory a step.
#pragma once

#include <map>
#include <string>
#include <vector>

class ArchiveUnpack;

class InstalledFiles {
public:
    // `db_dir`: the database folder; `self`: the file of the package the step works on, whose own
    // record is no other package.
    InstalledFiles(const std::string& db_dir, const std::string& self);

    // The files of the other packages whose lists hold the absolute path; none when no other does.
    const std::vector<std::string>& others(const std::string& path) const;
    // The digests the installed packages (`self` too) recorded for the %config file at the absolute
    // path, as "<algorithm>:<hex digest>" (lower case); none when nothing is recorded.
    const std::vector<std::string>& config_digests(const std::string& path) const;

private:
    std::map<std::string, std::vector<std::string>> m_others;
    std::map<std::string, std::vector<std::string>> m_configs;
};

// The absolute path of a list line of a package installed into `location`.
std::string contents_listed_path(const std::string& location, const std::string& line);

// Before a removal: takes out of `list` (the package's list-file lines, `location` its folder) the
// entries another installed package lists too, so that they stay; an ordinary log line names each
// of them that stands there and is no folder, with the packages that keep it. Returns how many were taken out.
int contents_keep_shared(const InstalledFiles& installed, const std::string& location, std::vector<std::string>& list,
                         const char* caller);

// Before an install's commit: a warning line for each file of `list` (the lines of the unpacking,
// "\n" after each; `location` the folder) that another installed package lists and that the
// unpacked one replaces with other data, naming the path, the other packages and `file`.
void contents_note_replaced(const InstalledFiles& installed, const std::string& location, const std::string& list,
                            const std::string& file, ArchiveUnpack& unpack, const char* caller);
