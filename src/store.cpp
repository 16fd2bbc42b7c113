// store: reader of the package store. See store.h for the contract.
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "fileops.h"
#include "fsinfo.h"
#include "log.h"

namespace {

constexpr int64_t kMaxText = 8191;                // longest text field accepted
constexpr int64_t kPositionLimit = int64_t(1) << 31;  // content positions and sizes stay below
constexpr int64_t kFieldCount = 14;
constexpr int64_t kMinRecordBytes = kFieldCount * (2 + 8);  // each field: gap + length or number
const unsigned char kStartMarker[4] = {0xAA, 0xAA, 0xAA, 0xAA};
const unsigned char kEndMarker[4] = {0xBB, 0xBB, 0xBB, 0xBB};

// What an opened store owns: its stream, its record table and the record texts. Handles point
// into it; it lives in the process-wide list below until the process ends or `store_close`.
struct StoreBody {
    unique_file file;
    std::vector<entry_t> entries;
    std::vector<std::unique_ptr<char[]>> texts;

    explicit StoreBody(FILE* f) : file(f) {}
};

std::vector<std::unique_ptr<StoreBody>>& open_stores() {
    static std::vector<std::unique_ptr<StoreBody>> stores;
    return stores;
}

// The body that owns `file`, made (taking the stream over) when there is none yet.
StoreBody& body_of(FILE* file) {
    for (auto& body : open_stores())
        if (body->file.get() == file) return *body;
    open_stores().push_back(std::make_unique<StoreBody>(file));
    return *open_stores().back();
}

// Closes the stream and releases the body that owns it; false when no body owns it.
bool release_body(FILE* file) {
    auto& stores = open_stores();
    for (auto it = stores.begin(); it != stores.end(); ++it) {
        if ((*it)->file.get() == file) {
            stores.erase(it);
            return true;
        }
    }
    return false;
}

// Sequential reads from the store stream.
class Reader {
public:
    explicit Reader(FILE* file) : file_(file) {}

    bool skip(size_t n) {
        unsigned char gap[8];
        return n <= sizeof gap && std::fread(gap, 1, n, file_) == n;
    }

    bool read_i64(int64_t& out) {
        unsigned char raw[8];
        if (std::fread(raw, 1, sizeof raw, file_) != sizeof raw) return false;
        out = unpack_i64(raw);
        return true;
    }

    bool read_exact(std::string& out, size_t n) {
        out.resize(n);
        return n == 0 || std::fread(&out[0], 1, n, file_) == n;
    }

    int64_t position() const { return ftello(file_); }

private:
    FILE* file_;
};

int64_t stream_size(FILE* file) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0) return -1;
    return st.st_size;
}

enum class Field { components, name, install_name, target_name, duplicated, type, install_size,
                   install_uid, group_id, attrs, cksum, store_size, store_offset, condition };

struct FieldSpec {
    Field field;
    bool text;
    const char* error_line;  // short read of the length or number
};

// The record layout, in file order.
const FieldSpec kFields[kFieldCount] = {
    {Field::components, true, "store_read_cab: can not read component's name"},
    {Field::name, true, "store_read_cab: can not read name in CAB"},
    {Field::install_name, true, "store_read_cab: can not read install name in CAB"},
    {Field::target_name, true, "store_read_cab: can not read target name in CAB"},
    {Field::duplicated, true, "store_read_cab: can not read duplicated in CAB"},
    {Field::type, false, "store_read_cab: can not read type in CAB"},
    {Field::install_size, false, "store_read_cab: can not read install size in CAB"},
    {Field::install_uid, true, "store_read_cab: can not install UID in CAB"},
    {Field::group_id, true, "store_read_cab: can not group ID in CAB"},
    {Field::attrs, true, "store_read_cab: can not attrs in CAB"},
    {Field::cksum, true, "store_read_cab: can not read cksum in CAB"},
    {Field::store_size, false, "store_read_cab: can not read store size in CAB"},
    {Field::store_offset, false, "store_read_cab: can not read store offset in CAB"},
    {Field::condition, true, "store_read_cab: can not read condition in CAB"},
};

// Copies a text field into the store's storage; the text ends at its first zero byte.
char* keep_text(StoreBody& body, const std::string& raw) {
    const size_t len = std::strlen(raw.c_str());
    std::unique_ptr<char[]> copy(new char[len + 1]);
    std::memcpy(copy.get(), raw.data(), len);
    copy[len] = '\0';
    body.texts.push_back(std::move(copy));
    return body.texts.back().get();
}

// Reads one record into `entry`; false after logging the failing field.
bool read_record(StoreBody& body, Reader& in, int64_t file_size, entry_t& entry) {
    for (const FieldSpec& field_def : kFields) {
        if (!in.skip(2)) {
            error("%s", field_def.field == Field::name
                            ? "store_read_cab: can not skip 2 bytes after component in CAB"
                            : "store_read_cab: can not skip 2 bytes in CAB");
            return false;
        }
        int64_t value = 0;
        if (!in.read_i64(value)) {
            error("%s", field_def.error_line);
            return false;
        }
        if (!field_def.text) {
            switch (field_def.field) {
            case Field::type: entry.type = static_cast<int32_t>(static_cast<uint32_t>(value)); break;
            case Field::install_size: entry.install_size = value; break;
            case Field::store_size: entry.store_size = value; break;
            case Field::store_offset: entry.store_offset = value; break;
            default: break;
            }
            continue;
        }
        if (value == 0) continue;  // absent text
        if (value < 0 || value > kMaxText) {
            error("store_read_cab: text field of %lld bytes is out of range in CAB",
                  static_cast<long long>(value));
            return false;
        }
        std::string raw;
        // A field that runs past the end of the file is a truncated store.
        if (value > file_size - in.position() || !in.read_exact(raw, static_cast<size_t>(value))) {
            error("%s", field_def.field == Field::components ? "store_read_cab: can not read conponents"
                                                         : field_def.error_line);
            return false;
        }
        if (field_def.field == Field::components && !raw.empty() &&
            (raw.back() == '\n' || raw.back() == '\r'))
            raw.pop_back();
        char* text = keep_text(body, raw);
        switch (field_def.field) {
        case Field::components: entry.components = text; break;
        case Field::name: entry.name = text; break;
        case Field::install_name: entry.install_name = text; break;
        case Field::target_name: entry.target_name = text; break;
        case Field::install_uid: entry.install_uid = text; break;
        case Field::group_id: entry.group_id = text; break;
        case Field::attrs: entry.attrs = text; break;
        case Field::cksum: entry.cksum = text; break;
        case Field::condition: entry.condition = text; break;
        default: break;  // duplicated: read and discarded
        }
    }
    return true;
}

// True when `container` is empty or equals one whole ";"-separated item of `components`.
bool container_matches(const char* components, const char* container) {
    if (container[0] == '\0') return true;
    const size_t want = std::strlen(container);
    const char* item = components;
    for (;;) {
        const char* end = std::strchr(item, ';');
        const size_t len = end ? static_cast<size_t>(end - item) : std::strlen(item);
        if (len == want && std::memcmp(item, container, want) == 0) return true;
        if (!end) return false;
        item = end + 1;
    }
}

// Index of the first record named `name` in `container`, or -1.
int find_record(const cab_t& cab, const char* container, const char* name) {
    if (!cab.items) return -1;
    for (int i = 0; i <= cab.count; ++i) {
        const entry_t& e = cab.items[i];
        if (!e.components || !e.name) continue;
        if (std::strcmp(e.name, name) == 0 && container_matches(e.components, container)) return i;
    }
    return -1;
}

// Reads the content of record `index` into `out` (already sized to install_size).
// false after an error line when the position or size is out of range or the store is short.
bool check_content_range(const cab_t& cab, const entry_t& e, const char* container) {
    if (e.store_offset < 0 || e.install_size < 0 || e.store_offset >= kPositionLimit ||
        e.install_size >= kPositionLimit || cab.data_base + e.store_offset >= kPositionLimit) {
        error("store_file_get_content: content of %s/%s is out of range", container, e.name);
        return false;
    }
    const int64_t pos = cab.data_base + e.store_offset;
    // The content lies in the data area, which ends where the 16-byte trailer begins.
    const int64_t size = stream_size(cab.file);
    if (size < 16 || pos + e.install_size > size - 16) {
        error("store_file_get_content: content of %s/%s is truncated", container, e.name);
        return false;
    }
    return true;
}

bool read_content(const cab_t& cab, const entry_t& e, const char* container, char* out) {
    if (fseeko(cab.file, static_cast<off_t>(cab.data_base + e.store_offset), SEEK_SET) != 0 ||
        std::fread(out, 1, static_cast<size_t>(e.install_size), cab.file) !=
            static_cast<size_t>(e.install_size)) {
        error("store_file_get_content: content of %s/%s is truncated", container, e.name);
        return false;
    }
    return true;
}

// Common checks of both content readers: the matching index, or -2 / -1.
int locate_content(cab_t* cab, const char* container, const char* name) {
    if (!cab || !container || !name) {
        LOG_NULL_PARAM();
        return -1;
    }
    if (!cab->file || cab->count < 0) return -2;
    const int index = find_record(*cab, container, name);
    if (index < 0) return -2;
    if (!check_content_range(*cab, cab->items[index], container)) return -1;
    return index;
}

}  // namespace

int64_t unpack_i64(const unsigned char* bytes) {
    if (!bytes) {
        log_null_arg("unpack_i64: buffer is null");
        return 0;
    }
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return static_cast<int64_t>(value);
}

size_t store_read_bytes(void* buffer, size_t size, size_t element_size, size_t count, FILE* stream) {
    if (!buffer) {
        log_null_arg("store_read_bytes: buffer is NULL");
        return 0;
    }
    if (size == 0 || element_size == 0 || !stream) return 0;
    // Never read more than the buffer holds.
    if (count > size / element_size) count = size / element_size;
    const size_t got = std::fread(buffer, element_size, count, stream);
    const size_t end = got * element_size;
    static_cast<char*>(buffer)[end < size ? end : size - 1] = '\0';
    return got;
}

int store_read_header(session_t* session, cab_t* cab, const char* path) {
    if (!path) {
        error("store_read_header: name of the executable is not defined");
        return -1;
    }
    if (!cab) {
        LOG_NULL_PARAM();
        return -1;
    }
    *cab = cab_t{};  // an earlier store stays open for its other handles
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        error("store_read_header: can't open '%s'", path);
        return -1;
    }
    cab->file = file;
    print_log("store_read_header: inited cab");
    return store_read_cab(cab);
}

int store_read_cab(cab_t* cab) {
    if (!cab) {
        log_null_arg("store_read_cab: cab file is null");
        return -1;
    }
    if (!cab->file) {
        log_null_arg("store_read_cab: cab file is null");
        return -1;
    }
    FILE* file = cab->file;
    // Forget anything read before; on failure the stream is closed and the handle left empty.
    StoreBody& body = body_of(file);
    body.entries.clear();
    body.texts.clear();
    *cab = cab_t{};
    cab->file = file;
    auto fail = [cab, file]() {
        release_body(file);
        *cab = cab_t{};
        return -1;
    };

    Reader in(file);
    if (fseeko(file, 0, SEEK_END) != 0) {
        error("store_read_cab: can not seek to the end of CAB file");
        return fail();
    }
    const int64_t size = ftello(file);
    int64_t tail_a = 0, tail_b = 0;
    if (size < 16 || fseeko(file, static_cast<off_t>(size - 16), SEEK_SET) != 0 ||
        !in.read_i64(tail_a) || !in.read_i64(tail_b)) {
        error("store_read_cab: can not read 8 bytes from tail");
        return fail();
    }
    int64_t distance = 0;
    if (tail_a < 0 || tail_b < 0 || __builtin_add_overflow(tail_a, tail_b, &distance) ||
        distance > size || fseeko(file, static_cast<off_t>(size - distance), SEEK_SET) != 0) {
        error("store_read_cab: can not seek to the start of CAB file");
        return fail();
    }
    std::string marker;
    if (!in.read_exact(marker, 4)) {
        error("store_read_cab: can not read first 4 bytes from CAB");
        return fail();
    }
    if (std::memcmp(marker.data(), kStartMarker, 4) != 0) {
        error("store_read_cab: It's not a valid store");
        return fail();
    }
    int64_t raw_count = 0;
    if (!in.read_i64(raw_count)) {
        error("store_read_cab: can not get number of enties in CAB");
        return fail();
    }
    const int count = static_cast<int32_t>(static_cast<uint32_t>(raw_count));
    print_log("store_read_cab: detected %d enties in CAB", count);
    if (!in.skip(2)) {
        error("store_read_cab: can not skip 2 bytes in CAB");
        return fail();
    }
    // Every record takes at least kMinRecordBytes: a larger count cannot be real.
    if (count >= 0 && (static_cast<int64_t>(count) + 1) > (size - in.position()) / kMinRecordBytes) {
        error("store_read_cab: %d entries do not fit in CAB of %lld bytes", count,
              static_cast<long long>(size));
        return fail();
    }
    try {
        body.entries.assign(count >= 0 ? static_cast<size_t>(count) + 1 : 0, entry_t{});
    } catch (const std::bad_alloc&) {
        error("store_read_cab: cab->items allocation failed");
        return fail();
    }
    for (entry_t& entry : body.entries) {
        if (!read_record(body, in, size, entry)) return fail();
        print_log("store_read_cab: %s::%s", entry.components ? entry.components : "(none)",
                  entry.name ? entry.name : "(none)");
    }
    if (!in.read_exact(marker, 4) || std::memcmp(marker.data(), kEndMarker, 4) != 0) {
        print_log("store_read_cab: It's not a valid store\n");
        return fail();
    }
    cab->items = body.entries.empty() ? nullptr : body.entries.data();
    cab->count = count;
    cab->data_base = in.position();
    return 0;
}

int store_file_exists(cab_t* cab, const char* container, const char* name) {
    if (!cab || !container || !name) {
        error("store_file_exists: parameters are NULL");
        return 0;
    }
    if (cab->count < 0 || !cab->items) return 0;
    return find_record(*cab, container, name) >= 0 ? 1 : 0;
}

int store_file_find(cab_t* cab, const char* container, const char* name) {
    if (!cab || !container || !name) {
        LOG_NULL_PARAM();
        return -1;
    }
    if (cab->count < 0 || !cab->items) return -1;
    return find_record(*cab, container, name);
}

int store_file_get_content(cab_t* cab, const char* container, const char* name,
                           unsigned char** buffer, int* length, entry_t* entry) {
    if (!buffer || !length) {
        LOG_NULL_PARAM();
        return -1;
    }
    const int index = locate_content(cab, container, name);
    if (index < 0) return index;
    const entry_t& e = cab->items[index];
    char* data = static_cast<char*>(std::calloc(static_cast<size_t>(e.install_size) + 1, 1));
    if (!data) {
        LOG_ALLOC_FAILED();
        return -1;
    }
    if (!read_content(*cab, e, container, data)) {
        std::free(data);
        return -1;
    }
    *buffer = reinterpret_cast<unsigned char*>(data);
    *length = static_cast<int>(e.install_size);
    if (entry) *entry = e;
    return index;
}

int store_file_get_content(cab_t* cab, const char* container, const char* name, char** buffer,
                           int* length, entry_t* entry) {
    return store_file_get_content(cab, container, name, reinterpret_cast<unsigned char**>(buffer),
                                  length, entry);
}

int store_file_get_content(cab_t* cab, const char* container, const char* name,
                           std::string& content, entry_t* entry) {
    const int index = locate_content(cab, container, name);
    if (index < 0) return index;
    const entry_t& e = cab->items[index];
    std::string data;
    try {
        data.resize(static_cast<size_t>(e.install_size));
    } catch (const std::bad_alloc&) {
        LOG_ALLOC_FAILED();
        return -1;
    }
    if (e.install_size > 0 && !read_content(*cab, e, container, &data[0])) return -1;
    content.swap(data);
    if (entry) *entry = e;
    return index;
}

int store_file_extract(session_t* session, cab_t* cab, const char* container, const char* name,
                       const char* output_path) {
    if (!cab || !container || !name || !output_path) {
        LOG_NULL_PARAM();
        return -1;
    }
    std::string content;
    entry_t entry;
    // Record 0 is never written out.
    if (store_file_get_content(cab, container, name, content, &entry) <= 0) {
        // The trailing number is always 0: log readers match the line as it is.
        print_log("store_file_extract: unable to get content of file/component: %s/%s - %d", name,
                  container, 0);
        return -1;
    }
    const std::string dir = get_dirname(output_path);
    if (!dir.empty() && !file_exists(dir)) folder_create(dir, 0775);

    // An entry already at the output path is removed and the file created exclusively: a
    // symbolic or hard link planted there is replaced, never written through.
    unique_fd fd = create_new_file(output_path, 0666, existing_entry::replace_non_directory);
    if (!fd.ok()) {
        error("store_file_extract: can't create %s\n", output_path);
        return -1;
    }
    const bool written = fd_write_all(fd.get(), content);
    const int saved_errno = errno;
    // Without permission bits in the record the creation mask decides.
    const int mode = entry.attrs ? oct_string2dec(entry.attrs) : 0;
    // Never set-user-ID, set-group-ID or sticky: a package file must not hand out its owner's rights.
    if (mode != 0) (void)fchmod(fd.get(), static_cast<mode_t>(mode) & 0777);
    if (fd.reset() != 0 || !written) {
        LOG_CALL_FAILED(LogLevel::error, written ? errno : saved_errno, "store_file_extract: can't write %s: %s",
                        output_path);
        unlink(output_path);  // no partial file stays behind
        return -1;
    }
    return 0;
}

void store_close(cab_t* cab) {
    if (!cab) return;
    if (cab->file) release_body(cab->file);
    *cab = cab_t{};
}

bool store_is_safe_name(const char* name) {
    if (!name || name[0] == '\0' || name[0] == '/') return false;
    const char* part = name;
    for (;;) {
        const char* end = std::strchr(part, '/');
        const size_t len = end ? static_cast<size_t>(end - part) : std::strlen(part);
        if (len == 2 && part[0] == '.' && part[1] == '.') return false;
        if (!end) return true;
        part = end + 1;
    }
}
