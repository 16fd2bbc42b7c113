// contents_pkg: the "pkg" kind, for hosts whose packages the system tool pkgutil manages.
//
// The provider lists the installed packages by package id. Its install moves the files of a package
// the system already installed from where the system put them into the chosen directory (a
// relocation) and records that in the "pkg" database; its removal deletes the relocated files by
// the package's file list, removes the emptied directories and makes the system forget the package.
//
// pkgutil runs through the shell by its absolute path: the property KEST_PKGUTIL_PATH when it names
// one, else "/usr/sbin/pkgutil". Commands: --packages, --pkg-info ID, --files ID, --forget ID, every
// value quoted as one shell word; standard output is split into lines, empty lines dropped. Files
// move with "mv -f SOURCE TARGET".
//
// A relocation record is written before anything moves and stays when the move fails, so that a
// removal (the rollback) deletes what was moved. File-list lines that are absolute or hold a ".."
// component are refused: nothing is moved or deleted outside the package's directories.
//
// Ownership: the provider owns the items of `m_contents` and `m_relocations`; items a removal takes
// off a list stay alive until the provider goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "contents.h"
#include "contents_db.h"

class ContentsProviderPkg : public ContentsProvider {
public:
    ContentsProviderPkg();
    ~ContentsProviderPkg() override;

    // The base lookup with an empty file: by package id, else by version.
    ContentsItem* findItem(std::string name, std::string file, std::string version) override;
    // Records the relocation of package id `name` into `dir` and moves its files there. 0, or -1
    // when the record cannot be written or a file cannot be moved.
    int installFile(std::string file, std::string dir, std::string name) override;
    // Removes the relocated files of package id `name` and forgets the package. 0 (also when the
    // engine never relocated it), -1 when its record names no directory.
    int uninstallFile(const std::string& name, const std::string& file, const std::string& third) override;
    // Loads the relocation records and lists the installed packages whose id matches the pattern
    // (POSIX extended; empty lists every package). 0, or -1 for a pattern that does not compile.
    int registerFiles(std::string pattern) override;
    int registerAllFiles() override;
    int reinitContents() override;
    // The item's m_name.
    std::string coexId(int index) override;
    // The file list of the package whose id is the item's m_name.
    std::vector<std::string> getItemContent(ContentsItem* item) override;
    std::string getErrorDescription() override;
    std::string getDBDir() override;

    // The value of the package's attribute from --pkg-info (the last line "ATTRIBUTE: value"); "".
    static std::string getAttr(std::string id, std::string attribute);
    // Moves the files of package `id` from `source` (its volume and location when empty, plus
    // "/" + subpath when one is given) into `target`. 0, or -1.
    static int relocateFile(std::string target, std::string id, std::string source, std::string subpath);

    ContentsDatabase m_database;
    std::vector<ContentsItem*> m_relocations;

private:
    ContentsDatabase& database();
    std::vector<std::unique_ptr<ContentsItem>> m_retired;
};
