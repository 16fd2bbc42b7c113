// store: reader of the package store ("install.cab").
//
// A store is a read-only, big-endian container of named files, each tagged with the ";"-separated
// list of containers it belongs to. It may follow any other data in the same file and is found
// through the 16-byte trailer at the very end. `store_read_header` opens the file and reads the
// record table once; the handle then serves lookups, content reads and extraction.
//
// Ownership: the stream and the record table of an opened store (the `entry_t` array and every
// record text) belong to the store module, which keeps them until the process ends; a `cab_t` only
// points at them, so copies of a handle share one store. `store_close` releases a store early
// (tools and tests that open many). A buffer returned by the pointer forms of
// `store_file_get_content` is allocated with malloc and freed by the caller with free().
//
// Failure: every read failure is logged with the function's name and reported by the result.
// After `store_read_cab` failed, its stream is closed and the handle holds no stream and no
// records (count -1).
//
// Limits checked against outside input: the record count and every length are bounded by the file
// size before anything is allocated; a text field holds at most 8191 bytes; content positions and
// sizes stay below 2^31. A short (truncated) read is always an error, never zero-filled success.
//
// Record names are paths relative to a target folder. A caller that builds an output path from a
// record name must check it with `store_is_safe_name` first (no leading "/", no ".." component).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct session_t;

// One record of a store. Absent text fields are null. The texts belong to the store's table
// (see cab_t) and are never freed by the caller.
struct entry_t {
    char* components = nullptr;  // containers, ";"-separated
    char* name = nullptr;        // file name inside the containers
    char* install_name = nullptr;
    char* target_name = nullptr;
    int type = 0;
    int64_t install_size = 0;  // content length in bytes
    char* install_uid = nullptr;
    char* group_id = nullptr;
    char* attrs = nullptr;  // permission bits as octal digits
    int64_t store_size = 0;
    int64_t store_offset = 0;  // content position relative to data_base
    char* condition = nullptr;
    char* cksum = nullptr;
};

// An opened store: records items[0] .. items[count]; count is negative for none.
// A plain record that plug-ins may declare and fill themselves: copies share the stream and the
// table, which stay open until the process ends (or until `store_close`).
struct cab_t {
    FILE* file = nullptr;
    entry_t* items = nullptr;
    int count = -1;
    int64_t data_base = 0;  // absolute file position of the data area
};

// Opens `path` read-only and reads its record table into `cab` (whose earlier store, if any, is
// forgotten, not closed). 0, or -1 on failure.
int store_read_header(session_t* session, cab_t* cab, const char* path);

// Reads the record table from cab->file, which the store module takes over. 0, or -1 on failure
// (the stream is then closed and the handle emptied).
int store_read_cab(cab_t* cab);

// 1 when a record named `name` is found in `container` ("" matches every container), else 0.
int store_file_exists(cab_t* cab, const char* container, const char* name);

// The index of the first record named `name` in `container` ("" matches every container), the
// record store_file_get_content reads, without reading its content; -1 when none matches.
int store_file_find(cab_t* cab, const char* container, const char* name);

// Reads the content of the first matching record into a new zero-terminated malloc'd buffer
// (*buffer, length in *length), copies the record into *entry when given.
// Returns the record index; -2 when none matches; -1 when the content cannot be read
// (allocation failure, truncated store, position or size out of range).
// *buffer and *length are written only on success.
int store_file_get_content(cab_t* cab, const char* container, const char* name,
                           unsigned char** buffer, int* length, entry_t* entry);
int store_file_get_content(cab_t* cab, const char* container, const char* name, char** buffer,
                           int* length, entry_t* entry);

// The same into a string; results as above.
int store_file_get_content(cab_t* cab, const char* container, const char* name,
                           std::string& content, entry_t* entry = nullptr);

// Writes the first matching record (never record 0) to `output_path`, creating its directory
// (mode 0775) and applying the record's permission bits without the set-user-ID, set-group-ID and
// sticky bits. An entry already at `output_path` is removed and the file created exclusively, so a
// link there is replaced, never written through; a failed write leaves no file. 0 when written,
// else -1.
int store_file_extract(session_t* session, cab_t* cab, const char* container, const char* name,
                       const char* output_path);

// fread into `buffer` of `size` bytes, then zero-terminates within the buffer. Elements read.
size_t store_read_bytes(void* buffer, size_t size, size_t element_size, size_t count, FILE* stream);

// The eight bytes at `bytes` as a big-endian number; 0 (and an error line) for null.
int64_t unpack_i64(const unsigned char* bytes);

// Closes the store's stream, releases its record table and empties the handle (and every copy's
// view of it, which must not be used afterwards). A handle of no open store is only emptied.
void store_close(cab_t* cab);

// True when `name` can be placed under a target folder: non-empty, no leading "/", and no ".."
// component. Subdirectories ("a/b") are allowed.
bool store_is_safe_name(const char* name);
