// contents_keep: what an upgrade keeps of a package it removes, so that a run whose new version
// does not get in place puts the earlier one back as it was installed.
//
// Before an upgrade's removal takes a package the engine unpacked itself (a TGZ archive, an RPM
// package of INSTALL_MODE "NONRPM"), its kind keeps a copy of it (`ContentsKeeper::keep_copy`): an
// archive of every entry its list file names as it stands then (the install folder's own entry,
// folders, files with their data, links; read under the link rule through the folder's descriptor,
// the last component never followed; an archive's scriptlet ".scripts/NAME", which its install
// renamed, as it stands as ".scripts/NAME.<file>"), and the texts of its list file, its %config
// list and its scriptlet files. A kind whose tool keeps the package installed until its new
// version replaces it (the rpm tool's upgrade) keeps nothing, nor does a package whose install
// folder is gone: none of its files are left to put back.
//
// The copies lie in a folder private to the run (mode 0700: "kest_kept.XXXXXX" in TEMP_FOLDER when
// that passes the temporary-folder check, else in the system's temporary folder), which goes with
// the object that keeps them (the kind's provider, at the end of the run); the folder and each copy
// are the run's own files (termination.h), which an early end (SIGTERM, SIGHUP, an interrupt
// answered "Yes") removes. They are no record: a run killed or ended early meanwhile loses them,
// and the next run finishes the work by the reinstall record as before. The run holds its folder
// locked (flock) while it lives, so that the end of a later run of the same user can tell a folder
// a killed run left from one in use and remove it (`tempfolder_remove_left`, tempfolder.h). `put_back` installs a copy again through the kind's own install (its marker, its
// take-back of a failure, the install's scriptlets as a repair runs them), so that the package is
// recorded as it was and its files hold what they held, the user's edits included.
//
// Failure: results and the text `why`; nothing here logs but the folder's removal.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "contents.h"
#include "fileops.h"

class ContentsDatabase;
struct session_t;

// A folder private to the run (mode 0700, locked while the run lives): `prefix` and six random
// letters or digits in TEMP_FOLDER when that passes the temporary-folder check, else in the
// system's temporary folder; registered as one of the run's own files (termination.h), which an
// early end removes once it is empty. Its path, its descriptor in `held`; "" with the reason in
// `why` when none can be made.
std::string contents_make_private_folder(session_t* session, const char* prefix, unique_fd& held, std::string& why);
// Removes such a folder with everything in it, and forgets it as one of the run's own files.
void contents_remove_private_folder(const std::string& folder);

// The copy of one package.
struct KeptPackage {
    std::string file;       // the package file (its record's, its list file's and scriptlets' key)
    std::string name;       // the record's name
    std::string location;   // the install folder, as the removal reached it
    std::string shown;      // the product's name, for the screen
    std::string archive;    // the archive of its entries (gzip, tar), named `file`
    std::string list;       // its list file's text
    std::string config;     // its %config list's text ("" for none)
    bool install_dir = false;  // its list names the install folder ("/"): the install had made it
    // Its scriptlet files (NAME.<file>) as they stood: the name, the text, the mode.
    struct Script {
        std::string name;
        std::string text;
        unsigned int mode;
    };
    std::vector<Script> scripts;
};

// The copies a provider keeps, and their private folder (made on first need, removed with the
// object).
class KeptCopies {
public:
    KeptCopies() = default;
    ~KeptCopies();
    KeptCopies(const KeptCopies&) = delete;
    KeptCopies& operator=(const KeptCopies&) = delete;

    // Makes the copy of the package `item` names in `db`: its entries read through its install
    // folder as the removal reaches it (PackageFiles::open_removal_folder, errors as `caller`'s),
    // its list file and %config list from the database folder. A second copy of the same package
    // file replaces the first. 0; also when the install folder is gone, with nothing kept: none of
    // the package's files are left to put back. -1 with the reason (nothing is kept).
    int keep(session_t* session, ContentsDatabase& db, const ContentsItem& item, const char* caller, std::string& why);
    // The copy of the package file; null when none is kept.
    const KeptPackage* find(const std::string& file) const;
    const std::vector<KeptPackage>& packages() const { return m_packages; }

private:
    // The private folder, made on first need; "" (why) when none can be made.
    std::string folder(session_t* session, std::string& why);
    std::string m_folder;
    unique_fd m_held;  // the folder, while the copies live
    std::vector<KeptPackage> m_packages;
};

// While an object lives, the install of a kept copy takes the copy's folder as made for it when the
// package's first install had made it (KEST_COMPONENT_DIR_MADE, as the install loop says it), so
// that its list names the folder again and its removal takes the folder when it is empty.
class KeptFolderMade {
public:
    KeptFolderMade(session_t* session, const KeptPackage& kept);
    ~KeptFolderMade();
    KeptFolderMade(const KeptFolderMade&) = delete;
    KeptFolderMade& operator=(const KeptFolderMade&) = delete;

private:
    session_t* m_session;
};

// The kinds whose packages the engine unpacks itself keep copies (a class beside ContentsProvider,
// so that the provider's record stays as plug-ins know it).
class ContentsKeeper {
public:
    virtual ~ContentsKeeper() = default;
    // Before a removal that the install of a new version follows: keeps a copy of the item's package
    // as it is installed. 0 (also for a package the kind's removal leaves installed), or -1 with the
    // reason: then the removal must not take it.
    virtual int keep_copy(ContentsItem& item, std::string& why) = 0;
    // Installs the copy again into its folder, as the package was: the kind's install result
    // (CONTENTS_OK installed).
    virtual int put_back(const KeptPackage& kept) = 0;
    const std::vector<KeptPackage>& kept() const { return m_kept.packages(); }

protected:
    KeptCopies m_kept;
};
