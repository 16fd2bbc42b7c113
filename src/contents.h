// contents: the package back-ends (content providers) and the items they know.
//
// A content provider installs, lists and removes the packages of one kind and matches them against
// coexistence patterns. There is at most one provider per kind word in a session:
// `ContentsProvider::create` is the only way in; it returns the session's provider of that kind,
// or makes one (a built-in kind from the table in contents.cpp, any other word from the provider
// library of that name in TEMP_FOLDER, through its argument-less entry "create") and appends it to
// the session's provider list. A provider library is loaded only when TEMP_FOLDER passes
// `tempfolder_check` and the library is no link and belongs to the running (or calling) user.
//
// Ownership: the session's list holds its providers; `contents_release_providers` deletes them at
// exit, each before the library it came from is closed. A provider's destructor takes it off its
// session's list. Items are heap objects in a provider's `m_contents`: the provider that lists or
// installs a package makes its item, `reinitContents` deletes its items, the base destructor frees
// the list but not the items (a kind that owns its items deletes them in its own destructor).
//
// The records below are seen by provider plug-ins and native plug-ins: their members, their order
// and the order of the virtual operations stay as they are.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct session_t;

// Results of installFile and uninstallFile the install and uninstall loops rely on. Any other
// value is a kind's own failure code; the loops show it through the string-table text
// "component_(un)installation_status_message_<code>" and class it by CONTENTS_ERROR_ABOVE.
constexpr int CONTENTS_OK = 0;                // installed or removed
constexpr int CONTENTS_OK_TOO = 10;           // a kind's second success code: counted as CONTENTS_OK
constexpr int CONTENTS_FAILED = -1;           // a null argument, or the kind's tool could not be started
constexpr int CONTENTS_TOOL_FAILED = 1;       // the kind's tool's general failure status
constexpr int CONTENTS_ERROR_ABOVE = 150;     // a failing code above this one is an error, else a warning
constexpr int CONTENTS_ERROR_PAYLOAD = 152;   // the package is not readable or its payload not unpacked
constexpr int CONTENTS_ERROR_NO_ROOM = 153;   // the install loop's space probe failed; directory writable
constexpr int CONTENTS_ERROR_NO_ROOM_READ_ONLY = 154;  // the probe failed; directory not writable
constexpr int CONTENTS_ERROR_CONFLICT = 155;  // another installed package holds a file of it with other data

// The `mode` of coexMatch.
constexpr int CONTENTS_MATCH_EXACT = 1;       // the pattern equals the subject (any mode but REGEX)
constexpr int CONTENTS_MATCH_REGEX = 2;       // a POSIX extended expression found anywhere in the subject

// One installed or known package. All texts empty and all integers 0 after construction.
class ContentsItem {
public:
    std::string m_name;      // package name or product code
    std::string m_file;      // package file name without directory; the key of the rpm and tgz kinds
    std::string m_location;  // install directory, absolute
    std::string m_summary;   // display name of the product the package belongs to
    std::string m_version;   // version text compared by findItem
    std::string m_listFile;  // name of the package's list file in the database directory
    int m_choice = 0;        // number under which the coexistence dialog offers the item
    int m_show = 0;          // 1 listed, 2 a further item of a listed group
    int m_uninstall = 0;     // removal kind of the matching rule: 3 required, 4 optional, 5 forbidden
    int m_state = 0;         // 0 new, 2 matched by a coexistence rule or refreshed by the database
    int m_selected = 0;      // 1 chosen for removal
    std::string m_run;       // removal command of the matching rule
    std::string m_options;   // its arguments
    std::string m_reserved_text1;  // carried; nothing sets or reads it
    std::string m_reserved_text2;  // carried
    std::string m_reserved_text3;  // carried
    int m_group = 0;         // -1, or the index of the group of listed items sharing the summary
    std::string m_condition; // condition of the matching rule
    std::string m_reserved_text4;  // carried
    int m_reserved_int1 = 0;       // carried
    int m_reserved_int2 = 0;       // carried
    std::string m_skiplist;  // skip list of the matching rule
    std::string m_reserved_text5;  // carried
};

class ContentsProvider {
public:
    ContentsProvider();
    ContentsProvider(const ContentsProvider&) = delete;
    ContentsProvider& operator=(const ContentsProvider&) = delete;

    // The first item whose m_name equals a non-empty name, or else whose m_file equals a non-empty
    // file with the version empty or equal to the item's m_version. The version is compared after
    // sanitizeVersion. Null when none matches.
    virtual ContentsItem* findItem(std::string name, std::string file, std::string version);
    // Installs the package file into dir for the product code name. The install loop reads the
    // code as: CONTENTS_OK (0) and CONTENTS_OK_TOO (10) installed; CONTENTS_ERROR_NO_ROOM (153,
    // install directory writable) and CONTENTS_ERROR_NO_ROOM_READ_ONLY (154, not writable) no room
    // for the package; any other code above CONTENTS_ERROR_ABOVE (CONTENTS_ERROR_PAYLOAD, 152: the
    // package cannot be read; CONTENTS_ERROR_CONFLICT, 155: another installed package holds a file of
    // it with other data), CONTENTS_FAILED (-1) and CONTENTS_TOOL_FAILED (1) a failure of the
    // run (KEST_EXIT_CODE "2"); any other code a warning ("3"). A failure is shown with the
    // string-table text component_installation_status_message_<code>.
    virtual int installFile(std::string file, std::string dir, std::string name) = 0;
    // Removes an installed package. CONTENTS_OK and CONTENTS_OK_TOO removed; any other code is a
    // failed removal, shown with component_uninstallation_status_message_<code>, which the
    // uninstall loop counts as a warning (KEST_EXIT_CODE "3").
    virtual int uninstallFile(const std::string& name, const std::string& file, const std::string& third) = 0;
    // Adds the installed packages that match the pattern. 0 or -1.
    virtual int registerFiles(std::string pattern) = 0;
    virtual int registerAllFiles() = 0;
    // Deletes the items and lists the installed packages again.
    virtual int reinitContents() = 0;
    // The text a coexistence pattern is matched against; the base gives "".
    virtual std::string coexId(int index);
    // Whether item `index` matches the pattern: mode CONTENTS_MATCH_REGEX a POSIX extended regular
    // expression found anywhere in the subject, any other mode exact equality. A pattern "ProductName:<p>" matches
    // <p> against the item's m_summary; a pattern with any other word before its first colon
    // matches nothing. The base compiles each expression once and keeps it for the next items.
    virtual bool coexMatch(int index, std::string pattern, int mode);
    // The files of an installed package.
    virtual std::vector<std::string> getItemContent(ContentsItem* item) = 0;
    virtual std::string getErrorDescription() = 0;
    // Directory of the kind's database; "" when the kind has none.
    virtual std::string getDBDir() = 0;
    // Takes the provider off its session's list (first equal entry); items are not deleted.
    virtual ~ContentsProvider();

    // The session's provider of that kind, made and appended on first use; null for a null
    // session or when no provider can be made (the reason is logged).
    static ContentsProvider* create(session_t* session, std::string kind);

    std::string type();
    std::vector<ContentsItem*>* contents();
    void* handle();
    // Item `index` of m_contents; null when there is none.
    ContentsItem* itemAt(int index);

    std::string m_type;                  // kind word
    session_t* m_session = nullptr;      // owning session, set by create
    std::vector<ContentsItem*> m_contents;
    void* m_handle = nullptr;            // library of a provider plug-in; null for built-in kinds
};

// The version text with every character removed that is neither a decimal digit nor ".".
std::string sanitizeVersion(std::string version);

// For the kinds that key a package by its file ("rpm", "tgz"): the first item of the provider whose
// package name (m_name) is `name` and whose file is none of `skip`, whatever its version: a version
// of the package other than the one a medium names. Null for any other kind, an empty name, or when
// none is left.
ContentsItem* contents_find_by_package_name(ContentsProvider* provider, const std::string& name,
                                            const std::vector<std::string>& skip);

// Deletes every provider of the session, first to last, and closes the library each one came from
// after the provider is gone. The list is empty afterwards.
void contents_release_providers(session_t* session);

// Deletes the items of a list that owns them and empties the list.
void contents_delete_items(std::vector<ContentsItem*>& items);

// Keeps the items that left a provider's list alive until the provider goes: every item of
// `before` that `now` no longer holds moves into `retired` (once), so that a caller still holding
// one (a removal by the item's own m_file) is never left dangling.
void contents_retire_removed(const std::vector<ContentsItem*>& before, const std::vector<ContentsItem*>& now,
                             std::vector<std::unique_ptr<ContentsItem>>& retired);
