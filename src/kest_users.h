// kest_users: which installed suites use a package, and which component-upgrade record each holds,
// so that no suite's removal takes a package another installed suite still uses and no suite
// writes over or deletes another suite's record.
//
// Each installed suite keeps its use record, "settings/<SUITE_GUID>.uses" in the installer data
// directory beside its settings file: "\t"-separated lines,
//   suite    <SUITE_NAME>
//   record   <the component-upgrade record the suite keeps its answers in>      (none without one)
//   package  <kind> <database folder> <package name> <shared key> <client>     (one a package)
// the kind the component's Type, the database folder its provider's ("" for the rpm tool's own),
// the package name its RPMProductCode (else its package file), the shared key and client those of
// "shared.db" for a component with a Shared value (both "" without one). A tab or a line break in
// a field is written as a blank, on both sides of a comparison. A suite counts as installed while
// its settings file and its marker are there: an uninstall takes the marker away before it removes
// anything (kest_begin_removal, kest.h), so that a suite whose removal has begun (a cut uninstall)
// uses nothing. The record of a suite that is not installed is not looked at. Who uses a package
// is read from these records each time, never counted. The
// record is replaced whole (flushed, mode 0644) and read back only when nobody else can have
// written it (trust.h): a refused one stops the run before anything changes (kest_records_usable).
// "shared.db" keeps the format and meaning it has without these records.
#pragma once

#include <string>
#include <vector>

class Component;
struct session_t;

// Another installed suite, as its use record names it.
struct KestSuiteUser {
    std::string guid;
    std::string name;         // its SUITE_NAME, else its GUID
    bool same_client = false; // it recorded the component's package under the same shared key and client
};

// This suite's use record ("" when SUITE_GUID names no file or there is no data directory).
std::string kest_uses_file(session_t* session);
// The use records of the other installed suites (settings files and markers there, their own GUID
// not this suite's), by path.
std::vector<std::string> kest_other_uses_files(session_t* session);

// Whether the run gave the component's package up to other installed suites that keep it
// (KEST_RUN_GIVEN_UP): it is theirs from then on, a step of it left to finish too.
bool kest_given_up(session_t* session, Component* component);
// Writes this suite's use record: its name, its component-upgrade record (silent_record_file) and
// a package line for each component with a package that the model found installed or this run
// handed to its provider (KEST_RUN_HANDED_OVER), less those named in `dropped` ("abbr;abbr;", as
// the run's lists hold them) and those only other installed suites use that the run did not choose
// (kest_package_of_others, a component not selected); a package with a step left to finish
// (kest_unfinished_step) is named whatever the run removed. True, also for a suite that keeps no
// records (no usable SUITE_GUID); false, with an error line naming the file, when it cannot be
// written.
bool kest_write_uses(session_t* session, const std::string& dropped = std::string());
// At the end of a run whose records could not all be read (trust.h): this suite's use record, when
// it is there, keeps every package it names and adds those this run handed to a provider and did
// not remove, so that it names at least what is installed. True when nothing is to add or it is
// written; false, with an error line naming the file, when it cannot be read or written.
bool kest_cover_uses(session_t* session);
// Before the install loop installs the components of `installs`: this suite's use record, when it
// is there, keeps every package it names and adds theirs, so that a record the end of the run
// cannot write still names what the run installed (a failed run leaves it naming at least that;
// the next run's end writes it exactly). True when nothing is to add or it is written; false,
// with an error line naming the file, when it cannot be read or written: the run installs nothing.
bool kest_cover_uses_ahead(session_t* session, const std::vector<Component*>& installs);
// At the end of a removal: kest_write_uses with `dropped` (the components the run removed or gave
// up), when the suite's settings file is there and `dropped` names any; when a record of the run
// was refused (trust.h), the record as read loses the packages of `dropped` alone. True, or false
// as kest_write_uses.
bool kest_drop_uses(session_t* session, const std::string& dropped);
// At the end of every run: the temporary files of this suite's settings file, use record and
// reinstall record that a run killed while it wrote one left ("NAME.XXXXXX", nobody holding them)
// go, whether or not this run rewrote the file. (Those of the folder record go where the record is
// read, which takes their folders into account.)
void kest_remove_record_temps(session_t* session);
// Whether this suite's use record is missing while its settings file is there.
bool kest_uses_missing(session_t* session);
// Whether this suite's use record is there and does not name what the suite has installed: it
// does not name a package of the suite that its provider lists now (at any version), that this run
// did not remove (KEST_RUN_REMOVED) and that is not other installed suites' alone (a run that
// installed it failed or was killed before it rewrote the record); or it names one that is neither
// listed nor found installed, nor handed over by this run (KEST_RUN_HANDED_OVER), nor left with a
// step to finish (kest_unfinished_step: a run that removed it failed or was killed before it
// rewrote the record). False once this run wrote the record (KEST_RUN_USES_WRITTEN).
bool kest_uses_off(session_t* session);

// The other installed suites whose use records name the package `name` of the kind `kind` (a
// component's Type) in the database folder `db_dir` (its provider's getDBDir(), "" for the rpm
// tool's own), whatever its version; none for an empty name. The one answer to "who else uses this
// package": the loops, the configuration and the coexistence removal ask it.
std::vector<KestSuiteUser> kest_package_users(session_t* session, const std::string& kind, const std::string& db_dir,
                                              const std::string& name);
// The same for the component's package (whatever Abbr, Version or folder their component has),
// with `same_client` said of each; none for a component without a package.
std::vector<KestSuiteUser> kest_other_users(session_t* session, Component* component);
// A client entry another installed suite's use record gives a package: its "shared.db" key and
// client.
struct KestClient {
    std::string key;
    std::string client;
};
// The client entries the other installed suites' use records give the component's package (by
// kind, database folder and package name, whatever its version), one for each line with a client.
// `all_known` is false when an installed suite (settings file and marker there) has no use record
// (an installation older than use records): its clients are not known.
std::vector<KestClient> kest_package_clients(session_t* session, Component* component, bool& all_known);
// Whether the component's installed package is other suites' alone: another installed suite's use
// record names it, and this suite's does not (or this suite is not installed), so that it says
// nothing of where this suite is or whether it is installed.
bool kest_package_of_others(session_t* session, Component* component);
// Whether this suite's use record names the component's package (by its name, at any version).
bool kest_uses_name(session_t* session, Component* component);

// The other installed suites whose use records name `record` (a component-upgrade record's path).
std::vector<KestSuiteUser> kest_record_holders(session_t* session, const std::string& record);
// The component-upgrade record this suite's use record names; "" when none.
std::string kest_held_record(session_t* session);

// The names of `users` for a line: "Orca Suite", "Orca Suite and Pike Suite", "A, B and C".
std::string kest_user_names(const std::vector<KestSuiteUser>& users);
