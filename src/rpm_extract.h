// rpm_extract: reads RPM package files without the rpm tool: the value of one tag of the main
// header, the payload's compression, and the payload itself.
//
// File layout: a 96-byte lead (never read), the signature header (its intro checked, the rest
// stepped over), padding to the next multiple of eight bytes, the main header (intro, index of
// 16-byte entries, data store) and the payload. Digests and signatures are not checked here: the
// check of a whole package before it is installed is rpm_check.h's.
//
// Ownership: every non-null value returned by `rpm_get_field` and the `extract_*` blocks is a new
// buffer from the C allocator that the caller releases with free(); a text value is zero-terminated.
//
// Limits checked against outside input: every size and position is 64-bit and must lie inside the
// file; the main header holds at most 65535 index entries and 256 MiB of data; a value must lie
// inside the data store, and a text value must end (zero byte) inside it. A text value is as long
// as the header says: nothing is cut.
//
// Failure: silent (no log line, except the one of `get_compression_info`); reported by the result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fileops.h"

// Header value types.
enum : int {
    RPM_NULL_TYPE = 0,
    RPM_CHAR_TYPE = 1,
    RPM_INT32_TYPE = 4,
    RPM_STRING_TYPE = 6,
    RPM_STRING_ARRAY_TYPE = 8,
    RPM_I18NSTRING_TYPE = 9,
};

// Tags of the main header that the engine reads.
enum : uint32_t {
    RPMTAG_NAME = 1000,
    RPMTAG_SUMMARY = 1004,
    RPMTAG_PREIN = 1023,
    RPMTAG_POSTIN = 1024,
    RPMTAG_PREUN = 1025,
    RPMTAG_POSTUN = 1026,
    RPMTAG_PREINPROG = 1085,
    RPMTAG_POSTINPROG = 1086,
    RPMTAG_PREUNPROG = 1087,
    RPMTAG_POSTUNPROG = 1088,
    RPMTAG_PREFIXES = 1098,
    RPMTAG_PAYLOADFORMAT = 1124,
    RPMTAG_PAYLOADCOMPRESSOR = 1125,
    RPMTAG_PAYLOADFLAGS = 1126,
    RPMTAG_PRETRANS = 1151,
    RPMTAG_POSTTRANS = 1152,
    RPMTAG_PRETRANSPROG = 1153,
    RPMTAG_POSTTRANSPROG = 1154,
    RPMTAG_OLDFILENAMES = 1027,
    RPMTAG_FILEDIGESTS = 1035,
    RPMTAG_FILEFLAGS = 1037,
    RPMTAG_DIRINDEXES = 1116,
    RPMTAG_BASENAMES = 1117,
    RPMTAG_DIRNAMES = 1118,
    RPMTAG_FILEDIGESTALGO = 5011,
};

// The file flags of a %config file and of a %config(noreplace) one (RPMTAG_FILEFLAGS).
constexpr int32_t RPMFILE_CONFIG = 1 << 0;
constexpr int32_t RPMFILE_NOREPLACE = 1 << 4;

// The payload's archive format, compression and compression flags; each empty when its tag is absent.
struct compression_info {
    std::string format;
    std::string compressor;
    std::string flags;
};

// The value of the first main-header entry with `tag`, or null. `type` receives 0 (NULL), 1 (CHAR:
// one byte), 4 (INT32: a host-order int) or 6 (any text type: STRING, or the elements of a
// STRING_ARRAY or I18NSTRING joined with "\n"); `size` the value's size (1, 4, the text length).
// Both are -1 whenever the result is null, except 0/-1 for a NULL-typed entry. Both must be given:
// a null one is a programming error and stops the program.
void* rpm_get_field(const std::string& path, uint32_t tag, int* type, int* size);

// The text value of `tag` (any text type, as `rpm_get_field` joins it) in `value`; false, with
// `value` emptied, when the tag is absent, not a text or the file is not a readable RPM file.
bool rpm_get_text(const std::string& path, uint32_t tag, std::string& value);

// The elements of an array value of `tag`, one per element: the texts of a text type, or the
// numbers of an INT32 type (host order). False, with `values` emptied, when the tag is absent, of
// another type, has more than 1,048,576 elements, or its value does not lie inside the data store.
bool rpm_get_texts(const std::string& path, uint32_t tag, std::vector<std::string>& values);
bool rpm_get_int32s(const std::string& path, uint32_t tag, std::vector<int32_t>& values);

// A file of a package: its path as the header names it ("/opt/pkg/bin/tool"), the hex digest of
// its data (empty for anything but a regular file) and its file flags (RPMTAG_FILEFLAGS).
struct RpmFileEntry {
    std::string path;
    std::string digest;
    int32_t flags = 0;
};
// Every file of the package, in header order, and the name of their digest's algorithm ("md5",
// "sha1", "sha256", "sha384", "sha512", "sha224"). False, with `files` emptied, when the header's
// file lists cannot be read or disagree, or the algorithm is unknown; true with no files for a
// package without any.
bool rpm_file_entries(const std::string& path, std::vector<RpmFileEntry>& files, std::string& algorithm);

// A %config file of a package: its path as the header names it ("/opt/pkg/etc/app.conf"), the
// hex digest of what the package holds there, and whether it is %config(noreplace).
struct RpmConfigFile {
    std::string path;
    std::string digest;
    bool noreplace = false;
};
// The package's %config files that hold data (those with a digest: regular files), in header
// order, and the name of their digest's algorithm ("md5", "sha1", "sha256", "sha384", "sha512",
// "sha224"). False, with `files` emptied, when the header's file lists cannot be read or disagree,
// or the algorithm is unknown; true with no files for a package without any.
bool rpm_config_files(const std::string& path, std::vector<RpmConfigFile>& files, std::string& algorithm);

// While an object of this class lives (on any thread), the header last read by `rpm_get_field`,
// `rpm_get_text` or `get_compression_info` is kept and read again only when its file is another
// one or has changed (device, inode, size, modification or change time): one install asks its
// package for many values. Without one, every call reads the file.
class RpmHeaderKeeper {
public:
    RpmHeaderKeeper();
    ~RpmHeaderKeeper();
    // From now until the last keeper goes, the header of `path` is the one read now from `fd` (the
    // file a check looked at), whatever stands at the path afterwards; other files are read anew
    // each time. False when `fd` holds no readable RPM package.
    bool hold(const std::string& path, int fd);
    RpmHeaderKeeper(const RpmHeaderKeeper&) = delete;
    RpmHeaderKeeper& operator=(const RpmHeaderKeeper&) = delete;
};

// Copies the payload of `package` into the file `output` (created with 0666 less the umask, or
// emptied; a link at that name is refused). In a gzip payload whose extra-flags byte (offset 8) is
// 0, that byte is written as 2. 0, or -1 when either path is empty, the package is not an RPM file
// or the copy fails (the output is left as far as it was written).
int rpm_get_archive(const std::string& package, const std::string& output);

// Opens `package` and leaves the descriptor in `fd` positioned at the payload's first byte, so
// that the payload can be read in place. 0, or -1 (fd closed) when the file is not a readable RPM file.
int rpm_open_payload(const std::string& package, unique_fd& fd);

// Unpacks the payload of `package` into `dir` like `decompress` (archive_extract.h), reading it
// in place from the package file: `prefix` is stripped from the entry paths and the entry paths
// are appended to `list`. 0, or -1 when the package is not a readable RPM file or the extraction
// failed.
int rpm_extract_payload(const std::string& package, const std::string& dir, const std::string& prefix,
                        std::string& list);

// Fills `info` from the tags PAYLOADFORMAT, PAYLOADCOMPRESSOR and PAYLOADFLAGS and logs them.
// 0 when all three were found, -1 when any is missing (the found ones are filled all the same).
int get_compression_info(const std::string& package, compression_info& info);

// Building blocks, exported for plug-ins.
// The big-endian 32-bit number in the four bytes after `position` (position -1 reads bytes 0-3).
// A null buffer is a programming error and stops the program.
uint32_t buf2i(const unsigned char* buffer, int position);
// The value at store + offset of an open file: `count` zero-terminated strings joined with "\n",
// one byte, or one big-endian INT32 as a host-order int. Null when the position lies before the
// start of the file, or a string runs into the end of the file. The file position is restored.
char* extract_string(FILE* file, int64_t store, int32_t offset, uint32_t count);
int32_t* extract_int32(FILE* file, int64_t store, int32_t offset);
char* extract_char(FILE* file, int64_t store, int32_t offset);
