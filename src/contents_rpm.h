// contents_rpm: the "rpm" kind. RPM packages are installed, listed and erased with the system's rpm
// tool when INSTALL_MODE is "RPM" (and for installs and removals when it is anything but
// "NONRPM"); with "NONRPM" the engine unpacks the payload itself and records the package in the
// database of packages installed without the system tool (`m_database`, the unnamed database).
//
// rpm tool command lines (every value quoted as one shell word; the output of install, upgrade and
// erase goes into the log through its open descriptor, never through its name, and nowhere when the
// run keeps no log - no `log_file`):
//   install  rpm -ivh --ignorearch --oldpackage --force --nodeps [--prefix=DIR] FILE
//   upgrade  rpm -Uvh --ignorearch --oldpackage --force --nodeps [--prefix=DIR] FILE
//   erase    rpm -e --nodeps NAME-VERSION-RELEASE.ARCH
//   list     ids=$(rpm -qa) || exit; [ -z "$ids" ] || rpm -q --qf "%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\n%{SUMMARY}\n" $ids
//   query    rpm -q --qf "%{NAME}:%{VERSION}.%{RELEASE}:%{SUMMARY}:%{INSTPREFIXES}" ID
//   verify   rpm -V --nodeps --noscript --noghost --nouser --nogroup --nomtime --nomode
//            --nordev --nocaps ID 2>&1   (files_whole)
// The list query runs once per provider (until it yields lines) and its lines are kept; every later
// pattern is matched against them. A query's standard error is read apart: the tool that says an
// error there read its database only in part (its status may be 0), and the query is asked again,
// then is no answer. A list query that fails (a database the tool cannot read) lists
// nothing and is noted as a refused record (trust_writers.h): the run ends before it installs or
// removes anything, and nothing of the suite is taken for not installed.
//
// An upgrade as the rpm tool makes it: a removal that an install of the suite follows (while a
// ConfigFilesStay lives: the coexistence rules replacing an earlier version) erases nothing yet;
// the package waits, installed and listed, and the install of a package of the same NAME upgrades
// it (the upgrade command), so that the new version is in place before the rpm tool erases the
// earlier one, and the rpm tool keeps the %config files the user changed in force as it keeps them
// at any upgrade (NAME.rpmnew beside a %config(noreplace) one, NAME.rpmsave of a plain one). What
// no install upgraded is erased by `erase_replaced`, which the install loop calls once every
// component of the suite is in place; a run that ends otherwise (a failed install, a rollback)
// leaves it installed. An erase while a ConfigFilesStay lives all the same (a rollback whose run
// puts back what its upgrade replaced: the put-back has no copy of the rpm tool's packages), or of
// the new version of a package this run upgraded (a rollback: the earlier version is gone), leaves
// a %config(noreplace) file the user changed at its name: the file the tool saved as NAME.rpmsave
// takes its name again, for the install that finishes the work.
//
// The rpm database decides what the provider lists after each of its steps: after an install,
// upgrade or erase the installed versions of the package's NAME are asked again (`follow_database`),
// a package is installed when the database holds it and removed when it does not, whatever the
// tool's exit status says, and the items follow. An install meets another version of its NAME that
// nothing in the run replaces as a conflict (CONTENTS_ERROR_CONFLICT): the rpm tool would keep both.
//
// Without the rpm tool, a package lives as its files under the install dir, its scriptlet files in
// the install dir's ".scripts", its list file and its record in the unnamed database.
//
// Items are keyed by package file name (name-version-release.arch.rpm). The provider owns its
// items: they are deleted by `reinitContents` and by the destructor; items a removal takes off the
// list stay alive until the provider goes, so callers holding one are never left dangling.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "contents.h"
#include "contents_db.h"
#include "contents_keep.h"
#include "fileops.h"

// Where the suite's records fixed the back-end for this run ("RPM" or "NONRPM"): a step of the
// package that sets INSTALL_MODE later changes nothing of it.
constexpr char KEST_INSTALL_MODE_KEPT[] = "KEST_INSTALL_MODE_KEPT";

// The back-end in force: KEST_INSTALL_MODE_KEPT where the run set it, else INSTALL_MODE.
std::string contents_install_mode(session_t* session);

// The first error line the rpm tool wrote to its standard error (`errors`: "error: ..."); "" for
// none. A database it could not read to the end says so there, while its status may still be 0
// and its output cut short (a listing of part of the packages, or of none).
std::string rpm_tool_error_line(const std::string& errors);

// The rpm tool's database folder, as the probe of the tool found it (kest_init): from then on every
// command of the tool the engine runs names it (`--dbpath`). A tool that could not read the file
// naming a user's own database (`~/.rpmmacros`) would read its default one instead, and say
// nothing of it. "" names none: the tool goes by its own configuration.
void rpm_tool_use_database(const std::string& folder);

// `command` ("rpm ARGUMENTS") with the database folder in force named after "rpm"; as it is when
// none is, or when it does not start with "rpm ".
std::string rpm_tool_command(const std::string& command);

// The argument the POSTTRANS scriptlet gets on install and the POSTUN scriptlet on removal.
extern const std::string rpm_posttrans_argument;
extern const std::string rpm_postun_argument;

// Scriptlet files of a package installed without the rpm tool (contents_files.h has the folder and
// the naming: <target>/.scripts/NAME.<package file name>).
//
// Writes the file of scriptlet NAME (PREIN, POSTIN, PREUN, POSTUN, PRETRANS, POSTTRANS, or SUMMARY)
// from the package's header value `tag`, fresh: a scriptlet gets "#!" + its interpreter,
// "RPM_INSTALL_PREFIX=" + target (quoted for the shell when it holds anything but letters, digits
// and "/._+,:@%=-"), then the whole body, and mode 0754; SUMMARY gets the text alone. No value: no
// file. 0 written or nothing to write, -1 for an empty argument or a file that cannot be written.
int nonrpm_generate_rpm_script(const std::string& file, const std::string& target, const std::string& name, int tag);
// The interpreter of scriptlet NAME: the value of its interpreter tag, an array's elements joined by
// blanks (one "#!" line), else "/bin/sh". A new C buffer the caller frees; null for an empty argument.
char* nonrpm_get_rpm_prog(const std::string& file, const std::string& name);
// Runs dir/NAME.<base> (a regular file, not followed through a link; mode set to 0700 first) with
// the words of `argument` ("" or "0") as its arguments, as its "#!" line says (a shell's text runs
// as "-c" text with the file's path as $0), standard input /dev/null, its output into the log line
// by line and a failure logged with its exit code. 0, also when there is no such file or the
// scriptlet fails; -1 when base, dir or NAME is empty.
int nonrpm_run_rpm_script(const std::string& base, const std::string& dir, const std::string& name,
                          const std::string& argument);

class ContentsProviderRpm : public ContentsProvider, public ContentsKeeper {
public:
    ContentsProviderRpm();
    ~ContentsProviderRpm() override;

    // The first item with that package file; name and version are not looked at.
    ContentsItem* findItem(std::string name, std::string file, std::string version) override;
    // With the rpm tool: 0 when the rpm database holds the package afterwards, else the tool's
    // status (CONTENTS_TOOL_FAILED when it said 0), CONTENTS_ERROR_CONFLICT for another version of
    // the package (above); the NONRPM install's result (0, 152, -1). In either mode a package whose
    // NAME is not the product code `name` (when one is given) is refused with 152 before anything
    // of it is written or run (contents_code_refusal).
    int installFile(std::string file, std::string dir, std::string name) override;
    // Only `file` (the package file name) is used. With the rpm tool the erase command's exit
    // status, judged for a listed package by the rpm database as an install is (0 for an erase put
    // off for an upgrade, above; a package the database still holds whose files the tool's
    // verification no longer finds whole is noted in erases_not_finished); the NONRPM removal's result (-1 when no item has that file or a
    // file could not be removed). The package's location is removed afterwards when it is empty;
    // nothing above it is.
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
    // What the last install or removal shows of its failure: the files of a conflict, an earlier step
    // of the package that is not finished, what a removal could not do ("" after a success).
    std::string getErrorDescription() override;
    // "NONRPM": the database directory; otherwise "".
    std::string getDBDir() override;

    // The rpm listing: items for the kept lines that match the pattern (a POSIX extended
    // expression; "word:expression" matches the summaries; empty matches every package). 0, or -1
    // for a pattern that does not compile.
    int registerFilesRpm(std::string pattern);
    // Items for the records of the database. 0; -1 on an unexpected failure.
    int registerFilesNonRpm();
    // Unpacks the package's payload into dir (expanded; read in place from the package file, the
    // PREFIXES prefix stripped), writes and runs its scriptlets (PRETRANS, PREIN before the
    // unpacking; POSTIN, POSTTRANS after the record; each from the engine's copy of what it wrote,
    // contents_files.h) and records it with its list file. 0, 152 when
    // the file is not a readable RPM package or its payload cannot be unpacked, -1 for a null
    // argument or when the list file cannot be written or the database refuses the record. A
    // failure after PREIN leaves nothing of the install (contents_files.h InstallUndo); what the
    // scriptlets that ran did stays. A package whose NAME is not `code` (when one is given) gives
    // 152 before anything is written or run (contents_code_refusal).
    int nonrpm_install_item(const char* file, const char* dir, const std::string& code = std::string());
    // Runs PREUN (from a stash folder), removes the package's files by its list file (contents_files.h:
    // ".." lines refused, nothing above the location removed), runs POSTUN, and drops the scriptlet
    // files, the list file, the record and the %config list. The item leaves m_contents but is not
    // deleted. 0; -1 when the removal is refused for a link on the way to its location that it may
    // not follow (contents_files.h; nothing is removed), when an earlier step of the package is not
    // finished (nothing is removed), or when, once PREUN ran, a file could not be removed (the record
    // stays, the list file naming what is left) or a record could not go: the marker then stays and
    // the next run finishes the removal.
    int nonrpm_uninstall_item(ContentsItem* item);

    // With "NONRPM", a copy of the installed package (contents_keep.h), kept until the provider
    // goes; with the rpm tool nothing (its removal before an install keeps the package installed).
    int keep_copy(ContentsItem& item, std::string& why) override;
    // Installs the kept copy as nonrpm_install_item installs a package, from the copy's archive,
    // its scriptlet files, list file and %config list as they were.
    int put_back(const KeptPackage& kept) override;

    std::vector<std::string> m_rpmLines;
    ContentsDatabase m_database;

private:
    // The database, bound to the session on first use.
    ContentsDatabase& database();
    // Finishes what runs that ended left of the packages (only the package file `only` when not
    // empty; contents_finish_steps); packages whose step is not finished (another run is busy with
    // it, this run's own failed, it cannot be finished now) go into m_busy. Their number.
    int finish_steps(const std::string& only);
    // The removal itself; PREUN and POSTUN are not run again when they ran already.
    int remove_package(ContentsItem* item, bool preun_done, bool postun_done);
    // What one install without the rpm tool unpacks and writes: an RPM package read by its header,
    // or a kept copy of one (`kept`), whose scriptlet files, list and %config list it brings.
    struct InstallSource {
        std::string package;  // the file read: the RPM package, or the copy's archive
        std::string base;     // the package file's name: the record's, the list file's, the scriptlets'
        std::string name;     // the record's name
        std::string prefix;   // cut from the payload's paths
        std::string target;   // the install folder
        unique_fd payload;    // at the payload's first byte
        const KeptPackage* kept;
    };
    // The install of nonrpm_install_item from `source` on, once the package is read.
    int install_source(InstallSource source);
    // The last install's or removal's getErrorDescription.
    std::string m_error;
    // What failed of the last install's POSTIN (%post), the package installed all the same.
    std::string m_postin_failure;
    // Package files whose step is not finished (contents_finish_steps): not listed as installed,
    // neither installed nor removed by this run.
    std::set<std::string> m_busy;
    // Items that left m_contents; deleted with the provider.
    std::vector<std::unique_ptr<ContentsItem>> m_retired;
    // Erases put off for an upgrade: package NAME -> the packages (NAME-VERSION-RELEASE.ARCH) of it
    // that wait for the install of that NAME.
    std::map<std::string, std::vector<std::string>> m_replaced;
    // Earlier packages an upgrade replaced that the rpm database still holds (their erase failed).
    std::vector<std::string> m_not_erased;
    // Earlier packages an upgrade replaced, by NAME.
    std::map<std::string, std::vector<std::string>> m_upgraded;
    // Earlier packages whose upgrade failed once the tool had replaced some of their files.
    std::vector<std::string> m_cut;
    // Packages the database held before a failed install or upgrade of this run and no longer
    // held after it (the tool took the record out and wrote no new one), by NAME.
    std::map<std::string, std::vector<std::string>> m_taken_out;
    // The packages of `by_name` whose NAME the rpm database no longer holds at all.
    std::vector<std::string> gone_of(const std::map<std::string, std::vector<std::string>>& by_name);
    // Package files whose erase failed once the tool had removed files of them (erases_not_finished).
    std::vector<std::string> m_erase_cut;
    // What files_whole found, by package, until the tool changes a package of that NAME.
    std::map<std::string, bool> m_whole;
    // Why the rpm database could not be read after a step of the tool ("" while it could): the
    // step then fails, and nothing is taken for installed or removed.
    std::string m_unread;
    // Package files whose install by the rpm tool in this run left the rpm database as it found
    // it: refused before the tool ran, or installed over themselves with their record unchanged. A
    // rollback's erase of one (KEST_ROLLBACK set) leaves it: a package held then was there before
    // the run.
    std::set<std::string> m_untouched;
    // What erase_replaced's erases left that could not be removed (take_erase_left).
    std::vector<std::string> m_erase_left;
    // The rpm tool's install or upgrade of a package file into dir.
    int install_with_tool(const std::string& file, const std::string& dir, const std::string& code);
    // Asks the rpm database for the installed packages of NAME and makes the kept listing, the
    // items and the waiting erases follow it. Their identifications.
    std::vector<std::string> follow_database(const std::string& name);
    // Notes that the rpm database gave no answer to a query of `what` (a NAME or an identification):
    // the line saying so, which the run's refused record and m_unread keep.
    std::string unread_query(const char* caller, const std::string& what);
    // Names the folders the package's files go into below the install folder in the suite's folder
    // record before the tool makes them (cleanup.h): the uninstall removes those it leaves empty. 0,
    // or -1 when the record cannot be written.
    int record_folders(const std::string& file, const std::string& target) const;
    // A new item of an installed package (NAME-VERSION-RELEASE.ARCH), filled by the per-package query.
    ContentsItem* listed_item(const std::string& id);

public:
    // Once every component of the suite is in place: erases the packages an upgrade's removal put
    // off that no install upgraded. Those the rpm database still holds afterwards; nothing waits
    // any more.
    std::vector<std::string> erase_replaced();
    // What those erases left that could not be removed (the engine finishes an erase the tool left
    // files of), a line each, taken: the next call gives only those found since.
    std::vector<std::string> take_erase_left() { return std::exchange(m_erase_left, {}); }
    // The earlier packages that an upgrade replaced and the rpm database still holds (their erase
    // failed), taken: the next call gives only those found since.
    std::vector<std::string> take_not_erased();
    // The packages put off for an upgrade that still wait; they are installed.
    std::vector<std::string> waiting() const;
    // Whether a query of the rpm database gave no answer in this run: what is installed is not
    // known (the run ends without writing its records).
    bool database_unread() const { return !m_unread.empty(); }
    // Whether the install of the package file upgrades an earlier version that waits for it (the
    // rpm tool's mode): the earlier one is gone for good once it is in.
    bool upgrades(const std::string& file) const;
    // Whether this run's install of the package file left the rpm database as it found it (refused
    // before the tool ran, or installed over itself with its record unchanged): a rollback's erase
    // of it takes nothing.
    bool untouched(const std::string& file) const { return m_untouched.count(file) != 0; }
    // Whether the files of the installed package `id` (NAME-VERSION-RELEASE.ARCH) hold what it put
    // there, by the rpm tool's verification: their data and link targets, none missing; its %config
    // files are the user's to change and are not looked at. False also when the tool cannot tell.
    bool files_whole(const std::string& id);
    // The earlier packages whose upgrade failed (the tool killed or failing amid it) once the tool had
    // replaced some of their files, and which the rpm database still holds: installed, but not as
    // they were.
    std::vector<std::string> cut_short() const;
    // The earlier packages an upgrade of this run replaced, of whose NAME the rpm database holds no
    // package now (the new one was erased since: a rollback): gone, and the rpm tool keeps no copy.
    std::vector<std::string> replaced_and_gone();
    // The packages whose record a failed install or upgrade of this run took out of the rpm database
    // without writing its own, of whose NAME the database holds no package now: removed by this run,
    // their files gone with them.
    std::vector<std::string> taken_out();
    // The earlier packages an upgrade of this run replaced whose new package the rpm database still
    // holds: a run that ends before its install loop does leaves the suite changed.
    std::vector<std::string> replaced_and_held();
    // The package files (NAME-VERSION-RELEASE.ARCH.rpm) whose erase by this run removed files of
    // them while the rpm database still holds them (a database write of the tool's that failed):
    // their removal is not finished, and the next run's erase finishes it.
    const std::vector<std::string>& erases_not_finished() const { return m_erase_cut; }
    // After an install that succeeded: "" when the package's POSTIN (%post) ran well or it has none,
    // else what failed ("its POSTIN failed (exit code 137)", "... (signal 9)"). The package is
    // installed and recorded all the same.
    const std::string& postin_failure() const { return m_postin_failure; }
};
