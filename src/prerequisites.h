// prerequisites: the prerequisite definitions, the checks that read them, the issue lists and the
// issue dialogs.
//
// Definitions: "prerequisites_prod_def.xml" of the container "_internal_" and at most two files it
// includes (a further include is refused with an error line) are read into the session's
// `prerequisites_t` by the action "prerequisites_init". The record owns every table and text and
// the parsed documents; running the action again releases the earlier content and starts afresh
// (keeping only the detected help key). Product numbers are positions: the n-th product group read
// has number n (from 0), whatever its name. A package whose store holds no main file has no
// definitions (an error line, nothing else). An included file that the store does not hold, or a
// definition file that does not parse, is a mistake of the package (`wizard_package_error`,
// wizard.h), named with the file and the line.
//
// Issue lists: SIGNIFICANCE, SHORT_DESC and FULL_DESC each hold one token per issue, every token
// preceded by ";". A significance token is a signed decimal number, compared with g_critical_sig
// and g_optional_sig; a short or full token is the name of the property (a string-table key)
// whose value is the text to show, never the text itself. Nothing here empties the lists.
//
// Checks (operating system, system tools, packages, disk space) report through the issue lists
// and never fail the wizard: their actions return 0 and the sequence decides what follows.
//
// Issue dialogs: "kest_fill_prerequisites_list" turns the three lists into one de-duplicated
// issue list kept in the session data slot "prerequisite_dialog" (the slot's list is owned by this
// module and replaced by the next fill); the other dialog actions read it and fail with -1 when no
// fill has run.
//
// Texts from the string tables are never used as printf formats: the package-not-detected
// template gets its "%s" places filled by the engine's own substitution.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "xml.h"

struct session_t;
struct node_t;

// One "os" element: how one operating-system release is recognised. Each text is a copy of the
// attribute of the same name, absent when the element has none.
struct os_definition_t {
    std::optional<std::string> tag;      // short identifier used in lists and detected tags
    std::optional<std::string> release;  // display name of the release
    std::optional<std::string> file1;    // a file path, or a command written as $(...)
    std::optional<std::string> file2;
    std::optional<std::string> content1; // text that file1 must contain
    std::optional<std::string> content2;
    std::optional<std::string> fakes;    // ";"-separated tags of definitions that look like this one
    std::optional<std::string> help;     // name of the property holding this release's help text
    std::optional<std::string> family;   // heading under which the supported-OS text lists it
};

// One "required" element that names a package.
struct required_package_t {
    int product = 0;                        // number of the product group holding the element
    std::optional<std::string> package;     // name; a POSIX extended pattern for the own database
    std::optional<std::string> version;     // version condition, entities decoded
    std::optional<std::string> condition;   // the package is checked only when it holds
    std::optional<std::string> rpm;         // package kind as decimal text
    int severity = 0;                       // significance reported on failure
    std::optional<std::string> short_desc;  // property names of the descriptions
    std::optional<std::string> full_desc;
    std::optional<std::string> flag;        // property set to "1" when the check fails
};

// The session's prerequisite definitions. Every count stays below its capacity (a table grows as
// soon as its count reaches its capacity), so each table has a free slot; the three per-product
// tables share the product capacity and hold absent entries beyond the count.
struct prerequisites_t {
    static constexpr int kDocumentCapacity = 3;

    prerequisites_t() = default;
    ~prerequisites_t();
    prerequisites_t(const prerequisites_t&) = delete;
    prerequisites_t& operator=(const prerequisites_t&) = delete;

    // Releases the documents and empties every table (the detected help key stays).
    void reset();

    std::array<document_t, kDocumentCapacity> documents{}; // parsed definition files, in read order
    int document_count = 0;
    int document_capacity = kDocumentCapacity;
    std::vector<os_definition_t> os_definitions;           // every "os" element, in the order met
    int os_count = 0;
    int os_capacity = 0;
    std::vector<std::optional<std::string>> current_arch_lists; // supported-OS list per product, ARCH
    std::vector<std::optional<std::string>> other_arch_lists;   // the same for the other architecture
    std::string detected_tags;                  // tags of detected definitions, each followed by ";"
    std::optional<std::string> detected_help;   // "help" of the last detected definition
    std::vector<required_package_t> packages;   // every "required" element naming a package
    int package_count = 0;
    int package_capacity = 0;
    std::vector<std::optional<std::string>> product_names; // the groups' "name" attributes
    int product_capacity = 0;
    int product_count = 0;
};

// Significance numbers of a critical issue and of a warning, read by "prerequisites_init" from the
// string-table values prerequisite_critical_significance and prerequisite_warn_significance; 0
// before that.
extern int g_critical_sig;
extern int g_optional_sig;

// ---- definitions --------------------------------------------------------------------------------

// Action "prerequisites_init": reads the definitions afresh and the two significance numbers.
// 0; -1 when a table cannot be allocated or a definition file is a mistake (what was read stays).
int prerequisites_init_data(session_t* session);
// Reads one definition file of the store into the next document slot. 0; -1 for a null
// argument, no free document slot, a file not in the store (an error line), or one that does not
// parse (a mistake of the package).
int prerequisites_read_config(session_t* session, char* container, char* file);
// One "os" element. 0; -1 when the table cannot grow.
int prerequisites_proceed_os_node(session_t* session, node_t* node);
// One "supported_os" element of product group `product`. 0; -1 when ARCH is not defined.
int prerequisites_proceed_supported_os_list_node(session_t* session, int product, node_t* node);
// One "required" element: 0 when it names no package, else prerequisites_proceed_package_node.
int prerequisites_proceed_required_node(session_t* session, int product, node_t* node);
// Appends a package record. 0; -1 when the table cannot grow.
int prerequisites_proceed_package_node(session_t* session, int product, node_t* node);

// The package-not-detected template with its text places filled: "%s" takes the next argument,
// "%1$s" and "%2$s" a given one, "%%" gives "%", "%n" gives nothing; any other "%" sequence stays
// as written. At most 4094 bytes are kept.
std::string prerequisites_fill_template(const std::string& format, const std::string& first,
                                        const std::string& second);

// ---- issue lists --------------------------------------------------------------------------------

// Appends one issue as it stands: ";" and the token to SIGNIFICANCE, SHORT_DESC and FULL_DESC, in
// this order. The writers that report without a product group use it directly.
void prerequisites_append_issue(session_t* session, const std::string& significance, const std::string& short_token,
                                const std::string& full_token);
// Appends one issue. For a product group with a name the short token becomes short_desc + "_" +
// the product number, a property holding "<name>: <text of short_desc>". 0; -1 (nothing
// appended) for a null session or description. A product number outside the groups read counts
// as a group without a name.
int prerequisites_report_issue(session_t* session, int product, int significance, const char* short_desc,
                               const char* full_desc);

// ---- operating-system detection and check -------------------------------------------------------

// Deepest chain of fakes lookups a check follows (one definition's list naming another's, and so on).
constexpr int PREREQUISITES_MAX_FAKES_DEPTH = 64;

// The text to inspect for one definition: the output of a "$(command)" source (entities decoded,
// run through the shell), else the content of the file; "" when it cannot be read.
std::string get_file_or_command(char* source);
// 1 when the definition at that index is detected, else 0. A file source is read below the folder
// in KEST_OS_ROOT_PREFIX when that property is set (tests point it at fixture files).
// Within one check (one call of these two functions or of prerequisites_os_check) a definition is
// detected at most once: met again through another fakes list, it gives its first result and sets
// again the values its first detection left, so a check's work grows with the number of
// definitions, not with the paths through their fakes lists. Fakes lists are followed at most
// PREREQUISITES_MAX_FAKES_DEPTH deep; a definition met deeper is detected without its list, after
// an error line.
int prerequisites_check_os_release_files(session_t* session, int definition);
// 1 when a definition whose tag is in the ";"-separated list is detected. Every definition but
// the one at `start` (the one whose list this is) is examined; a definition already being checked
// further up the chain is not checked again, so lists that name each other end.
int prerequisites_check_fakes(session_t* session, int start, const std::string& fakes);
// Action "prerequisites_os_check": detects the release and reports unsupported products. 0.
int prerequisites_os_check(session_t* session);
// The supported-OS text of one product group (markup form when the property gui exists).
std::string prerequisites_prepare_supported_os_list(session_t* session, int product);

// ---- system, package and disk-space checks ------------------------------------------------------

// Action "prerequisites_system_check": the checks the mode and switches ask for. 0.
int prerequisites_system_check(session_t* session);
// Appends the signature-option warning when ignore_signature exists.
void prerequisites_signature_verification_disabled(session_t* session);
// 0 when the package record is satisfied or not applicable, -1 when it is missing or no version
// found satisfies its condition.
int prerequisites_check_package(session_t* session, int package);
// Sets the record's flag property to "1" (when it has one) and reports its issue.
int prerequisites_report_package_issue(session_t* session, int package);
// Action "prerequisites_disk_space_check": refreshes the space requirements and evaluates them.
// 0; -1 when the three requirement lists differ in length.
int prerequisites_disk_space_check(session_t* session);
// The evaluation alone, on the requirement lists as they stand: sums per file system, writes
// prerequisite_no_space_generated_error and reports one critical issue when space is short.
// 0; -1 when the lists differ in length (nothing written then).
int prerequisites_check_space_requirements(session_t* session);

// ---- issue dialogs ------------------------------------------------------------------------------

// One listed issue: its position in the issue lists (from 1), significance and expanded texts.
struct prerequisite_issue_t {
    int e_index = 0;
    int significance = 0;
    std::string short_text;
    std::string full_text;
};

// The list kept in the data slot "prerequisite_dialog".
struct prerequisite_issue_list_t {
    std::vector<prerequisite_issue_t> issues;
};

int kest_fill_prerequisites_list(session_t* session);
int kest_prepare_prerequisites_formatted_text(session_t* session);
int kest_prepare_prerequisites_critical_summary_dialog(session_t* session);
int kest_prepare_prerequisites_optional_summary_dialog(session_t* session);
int kest_prepare_prerequisites_critical_dialog_pre(session_t* session);
int kest_prepare_prerequisites_critical_dialog_post(session_t* session);
int kest_prepare_prerequisites_optional_dialog_pre(session_t* session);
int kest_prepare_prerequisites_optional_dialog_post(session_t* session);

// The shared work of the summary, page-preparation and answer actions. 0; -1 (nothing set) when no
// fill has run or a property they need is missing.
int prepare_prerequisites_summary_dialog(session_t* session, int significance, std::string header_key,
                                         std::string property);
int prepare_prerequisites_dialog_pre(session_t* session, int significance, std::string total_property,
                                     std::string title_key, std::string next_dialog_key);
int prepare_prerequisites_dialog_post(session_t* session, int significance);
