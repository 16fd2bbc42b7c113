// contents_tgz: the "tgz" kind, for components whose package is a gzip-compressed archive (any
// archive format the archive extraction reads). A file that is not a gzip stream (an empty file
// among them), holds no archive or ends before its gzip stream does is a damaged package
// (CONTENTS_ERROR_PAYLOAD), never an empty archive.
//
// An install extracts the archive into the install directory (archive_extract.h: nothing is
// written outside it, and a failure leaves nothing), writes the extracted paths to the list file
// ".<archive name>.log" of the "tgz" database (contents_db.h), records the package, gives the archive's scriptlets
// (".scripts/PREIN", "POSTIN", "PREUN", "POSTUN" and the display name ".scripts/SUMMARY") their
// installed names NAME.<archive name>, and runs POSTIN from the engine's copy of the archive's
// entry (contents_files.h). A removal moves the scriptlets to a stash folder, runs PREUN, removes
// the listed paths (".." lines refused, nothing above the install directory removed), runs POSTUN,
// removes the install directory when it is empty, and drops the list file and the record (the
// stashed scriptlets stay until the temporary folder goes); it follows a link on the way to the
// recorded location only by the rule of contents_files.h and else refuses the removal. Scriptlets are shell text sourced by the shell plug-in runner with the
// session's properties handed over and KEST_INSTALL_PREFIX set to the install directory.
//
// Items: m_name the product code given to installFile, m_file the archive's file name, m_location
// the install directory. Listing reads the database; a non-empty pattern lists nothing.
//
// Ownership: the provider owns its items: `reinitContents` and the destructor delete them; items a
// removal takes off the list stay alive until the provider goes.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "contents.h"
#include "contents_db.h"
#include "contents_keep.h"

class ContentsProviderTgz : public ContentsProvider, public ContentsKeeper {
public:
    ContentsProviderTgz();
    ~ContentsProviderTgz() override;

    // The base lookup with an empty version: by product code, else by archive file name.
    ContentsItem* findItem(std::string name, std::string file, std::string version) override;
    // Extracts the archive `file` into `dir` and records it for product code `name`. 0; -1 when
    // POSTIN failed (the package stays installed and recorded), or when the extraction failed, the
    // list file cannot be written, the database refuses the record or no directory is given
    // (CONTENTS_ERROR_PAYLOAD when the archive is damaged): then nothing of the install is left (the extracted files and the directories made go, what they
    // replaced comes back, the list file is as it was, no record).
    int installFile(std::string file, std::string dir, std::string name) override;
    // Removes the package found by (name, file). 0, also when no such package is known; -1 when
    // PREUN or POSTUN failed, the removal was refused (a link on the way to its location that it
    // may not follow), or a file of the package could not be removed: the package then stays
    // recorded, its list file naming what is left.
    int uninstallFile(const std::string& name, const std::string& file, const std::string& third) override;
    // Sources the shell script `script` with KEST_INSTALL_PREFIX = prefix; EXIT_CODE gets the result.
    // The shell plug-in runner's result; 0 when the script does not exist. A failure is a warning
    // line naming the scriptlet, its package and its exit code ("POSTIN of a.tgz failed with exit
    // code 7"): `script` is named "<SCRIPTLET>.<package>".
    int runTgzScript(std::string script, std::string prefix);
    // An empty pattern lists the database's records; any other lists nothing. 0.
    int registerFiles(std::string pattern) override;
    int registerAllFiles() override;
    int reinitContents() override;
    // The item's m_file.
    std::string coexId(int index) override;
    // The lines of the item's list file.
    std::vector<std::string> getItemContent(ContentsItem* item) override;
    // What the last install or removal shows of its failure: the files of a conflict, an earlier step
    // of the package that is not finished, what a removal could not do ("" after a success).
    std::string getErrorDescription() override;
    std::string getDBDir() override;

    // A copy of the installed archive (contents_keep.h), kept until the provider goes.
    int keep_copy(ContentsItem& item, std::string& why) override;
    // Installs the kept copy as an archive of its own (installFile), into the folder it was in.
    int put_back(const KeptPackage& kept) override;

    ContentsDatabase m_database;

private:
    // The last install's or removal's getErrorDescription.
    std::string m_error;
    // The database, bound to the session on first use.
    ContentsDatabase& database();
    // Finishes what runs that ended left of the packages (only the package file `only` when not
    // empty; contents_finish_steps); packages whose step is not finished (another run is busy with
    // it, this run's own failed, it cannot be finished now) go into m_busy. Their number.
    int finish_steps(const std::string& only);
    // The removal itself; PREUN and POSTUN are not run again when they ran already.
    int remove_package(ContentsItem* item, bool preun_done, bool postun_done);
    std::vector<std::unique_ptr<ContentsItem>> m_retired;
    std::set<std::string> m_busy;
};
