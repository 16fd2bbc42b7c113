// string_table: the localized texts of a package, set as properties.
//
// "_internal_/strings.ini" in the package store lists one table per line:
// LANGUAGE:CONTAINER:FILE[:CONDITION] ("#" lines and lines of fewer than three fields are skipped).
// `string_table_init` reads every listed XML table into the session's table set (at most
// SESSION_STRING_TABLES); `string_table_bind` picks the first eligible table of LANG (a table is
// eligible when its condition holds), else the last eligible "default" table, and sets every
// <string name="key">text</string> of it, at any depth, as a property. <include component=".."
// file=".."/> pulls in another table document from the store at that point.
// `read_external_string_table` reads the maintenance table beside the package
// ("${PACKAGE_DIR}/kest/[LANG/]maintenance_string_table.xml") and sets the texts of its "common"
// section and of the section named after KEST_MODE, each "default" part then the front end's part.
//
// Ownership: the table set (documents, language and condition copies) belongs to the session's
// string-table members; `string_table_init` releases an earlier set before reading a new one and
// `string_table_free` releases it. Binding only sets properties; it never clears texts that an
// earlier binding set.
//
// A table, listed or included, that does not parse as a named document (xml.h: an element left
// open fails too) or that holds a NUL byte (a table saved as UTF-16) is a mistake of the package
// (`wizard_package_error`), named with the table and the line.
//
// Includes nest at most STRING_TABLE_MAX_INCLUDE_DEPTH deep, and a document that includes itself
// (directly or through others) is refused with an error; the rest of the walk goes on. A document is
// its record in the store, however an include names its container. One walk over a table (a
// binding, the maintenance table with all its sections, or one call of string_xml2prop from
// outside) reads each document at most once: a further include of a document read already is skipped with a log line, so the work of a table's
// includes grows with the number of documents, not with the ways to reach them.
#pragma once

#include <string>

struct session_t;
struct node_t;

constexpr int STRING_TABLE_MAX_INCLUDE_DEPTH = 16;

// Creates an empty table set and reads every table of "strings.ini". 0; -1 on failure.
int string_table_init(session_t* session);

// Reads "_internal_/strings.ini" and hands its text to string_table_parse_ini. Its result, or -1.
int load_string_from_store(session_t* session);

// Parses the text of "strings.ini" and reads each listed table into the next slot. 0 at the end of
// the text; -1 for a null argument, a table set that was not created, a table that can't be read
// or no free slot (the tables read before stay).
int string_table_parse_ini(session_t* session, const char* text);

// Chooses the table for LANG and sets its texts as properties. 0; -1 when no table fits.
int string_table_bind(session_t* session);

// Processes one element of string-table content and everything inside it. 0; -1 for a null
// element or an include that can't be read or is refused.
int string_xml2prop(session_t* session, node_t* node);

// Whether a table set so far has a <string> element of that name, also one with an empty text
// (which sets no property).
bool string_table_declares(const std::string& key);

// Reads the maintenance string table, if there is one. 0 (also when it does not exist); -1 when it
// exists but can't be read or parsed.
int read_external_string_table(session_t* session);

// Releases the session's table set (documents and copies); the session has no tables afterwards.
void string_table_free(session_t* session);
