// contents_rpm: the "rpm" kind. RPM packages are installed, listed and erased with the system's rpm
// tool when INSTALL_MODE is "RPM" (and for installs and removals when it is anything but
// "NONRPM"); with "NONRPM" the engine unpacks the payload itself and records the package in the
// database of packages installed without the system tool (`m_database`, the unnamed database).
//
// rpm tool command lines (every value quoted as one shell word; rpm's output is appended to the
// file named by `log_file`):
//   install  rpm -ivh --ignorearch --oldpackage --force --nodeps [--prefix=DIR] FILE 1>> LOG 2>> LOG
//   erase    rpm -e --nodeps NAME-VERSION-RELEASE.ARCH 1>> LOG 2>> LOG
//   list     rpm -q --qf "%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\n%{SUMMARY}\n" `rpm -qa 2>/dev/null` 2>/dev/null
//   query    rpm -q --qf "%{NAME}:%{VERSION}.%{RELEASE}:%{SUMMARY}:%{INSTPREFIXES}" ID 2>/dev/null
// The list query runs once per provider (until it yields lines) and its lines are kept; every later
// pattern is matched against them.
//
// Items are keyed by package file name (name-version-release.arch.rpm). The provider owns its
// items: they are deleted by `reinitContents` and by the destructor; items a removal takes off the
// list stay alive until the provider goes, so callers holding one are never left dangling.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "contents.h"
#include "contents_db.h"

// The argument the POSTTRANS scriptlet gets on install and the POSTUN scriptlet on removal.
extern const std::string rpm_posttrans_argument;
extern const std::string rpm_postun_argument;

class ContentsProviderRpm : public ContentsProvider {
public:
    ContentsProviderRpm();
    ~ContentsProviderRpm() override;

    // The first item with that package file; name and version are not looked at.
    ContentsItem* findItem(std::string name, std::string file, std::string version) override;
    // The rpm tool's exit status, or the NONRPM install's result (0, 152, -1).
    int installFile(std::string file, std::string dir, std::string name) override;
    // Only `file` (the package file name) is used. The erase command's exit status, or the NONRPM
    // removal's result (-1 when no item has that file). Emptied directories of the package's
    // location are removed afterwards.
    int uninstallFile(const std::string& name, const std::string& file, const std::string& third) override;
    // "RPM": the rpm listing filtered by the pattern; otherwise the database for an empty pattern
    // and nothing for any other.
    int registerFiles(std::string pattern) override;
    // "NONRPM": the database listing; otherwise nothing.
    int registerAllFiles() override;
    int reinitContents() override;
    // The item's m_file.
    std::string coexId(int index) override;
    // The lines of the item's list file in the database directory.
    std::vector<std::string> getItemContent(ContentsItem* item) override;
    std::string getErrorDescription() override;
    // "NONRPM": the database directory; otherwise "".
    std::string getDBDir() override;

    // The rpm listing: items for the kept lines that match the pattern (a POSIX extended
    // expression; "word:expression" matches the summaries; empty matches every package). 0, or -1
    // for a pattern that does not compile.
    int registerFilesRpm(std::string pattern);
    // Items for the records of the database. 0; -1 on an unexpected failure.
    int registerFilesNonRpm();
    // Unpacks the package file into dir, runs its scriptlets and records it. 0, 152 when the
    // payload cannot be copied or unpacked, -1 for a null argument.
    int nonrpm_install_item(const char* file, const char* dir);
    // Runs the removal scriptlets, deletes the package's files by its list file and drops its
    // record. 0.
    int nonrpm_uninstall_item(ContentsItem* item);

    std::vector<std::string> m_rpmLines;
    ContentsDatabase m_database;

private:
    // The database, bound to the session on first use.
    ContentsDatabase& database();
    // Items that left m_contents; deleted with the provider.
    std::vector<std::unique_ptr<ContentsItem>> m_retired;
    void retireRemoved(const std::vector<ContentsItem*>& before);
};
