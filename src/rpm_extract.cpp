#include "rpm_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "archive_extract.h"
#include "fileops.h"
#include "log.h"

// The argument checks of rpm_get_field and buf2i are assertions on purpose: a null out-parameter or
// buffer is the caller's programming error, not an input case. They stay active in every build, and
// are written with __null so that their message reads "type != __null" as it always has.
#undef NDEBUG
#include <cassert>

namespace {

constexpr int64_t kLeadSize = 96;
constexpr int64_t kIntroSize = 16;
constexpr int64_t kIndexEntrySize = 16;
// The format's own limits of a header: index entries and bytes of data store.
constexpr uint32_t kMaxIndexEntries = 0xffff;
constexpr uint32_t kMaxStoreSize = 256u << 20;
constexpr unsigned char kHeaderMagic[3] = {0x8e, 0xad, 0xe8};
// The most elements an array value is read with (rpm_get_texts, rpm_get_int32s).
constexpr uint32_t kMaxArrayElements = 1u << 20;

uint32_t be32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}


// The header intro at `at`: magic, index entry count, data store size.
bool read_intro(int fd, int64_t at, int64_t file_size, uint32_t& entries, uint32_t& store)
{
    unsigned char intro[kIntroSize];
    if (at + kIntroSize > file_size || !fd_pread_all(fd, intro, sizeof intro, at))
        return false;
    if (std::memcmp(intro, kHeaderMagic, sizeof kHeaderMagic) != 0)
        return false;
    entries = be32(intro + 8);
    store = be32(intro + 12);
    return true;
}

// Where the main header of an open RPM file lies.
struct Layout {
    int64_t header = 0;  // position of the main header's intro
    uint32_t entries = 0;
    uint32_t store_size = 0;

    int64_t index() const { return header + kIntroSize; }
    int64_t store() const { return index() + kIndexEntrySize * entries; }
    int64_t payload() const { return store() + store_size; }
};

bool locate_main_header(int fd, Layout& out)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int64_t size = st.st_size;
    uint32_t entries = 0;
    uint32_t store = 0;
    if (!read_intro(fd, kLeadSize, size, entries, store))
        return false;
    // The signature header is stepped over unread; the main header begins at the next multiple of
    // eight bytes after it, as the rpm tool reads it (rpm_check.h).
    const int64_t signature = kIntroSize + kIndexEntrySize * entries + store;
    const int64_t pos = kLeadSize + signature + (8 - signature % 8) % 8;
    if (!read_intro(fd, pos, size, entries, store))
        return false;
    if (entries > kMaxIndexEntries || store > kMaxStoreSize)
        return false;
    out.header = pos;
    out.entries = entries;
    out.store_size = store;
    return out.payload() <= size;
}

unique_fd open_package(const std::string& path, Layout& layout)
{
    unique_fd fd(path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.ok() && !locate_main_header(fd.get(), layout))
        fd.reset();
    return fd;
}

// One index entry of the main header.
struct Value {
    uint32_t type = 0;
    int64_t offset = 0;  // from the start of the data store; may be negative (damaged header)
    uint32_t count = 0;
};

// The main header's index and data store, read in one piece.
class MainHeader {
public:
    // Reads the header of the package at `path`; `identity` receives the status of the file read.
    bool load(const std::string& path, struct stat& identity)
    {
        unique_fd fd(path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return fd.ok() && load(fd.get(), identity);
    }
    // The same from an open file.
    bool load(int fd, struct stat& identity)
    {
        Layout layout;
        if (!locate_main_header(fd, layout) || fstat(fd, &identity) != 0)
            return false;
        m_entries = layout.entries;
        m_index_size = size_t(kIndexEntrySize) * layout.entries;
        m_bytes.resize(m_index_size + layout.store_size);
        return fd_pread_all(fd, m_bytes.data(), m_bytes.size(), layout.index());
    }
    size_t size() const { return m_bytes.size(); }

    // The first entry with the tag; later entries with the same tag are never looked at.
    bool find(uint32_t tag, Value& value) const
    {
        const auto* index = reinterpret_cast<const unsigned char*>(m_bytes.data());
        for (uint32_t i = 0; i < m_entries; ++i) {
            const unsigned char* e = index + kIndexEntrySize * i;
            if (be32(e) != tag)
                continue;
            value.type = be32(e + 4);
            value.offset = int32_t(be32(e + 8));
            value.count = be32(e + 12);
            return true;
        }
        return false;
    }

    // The `length` bytes at `offset` of the data store; null when they do not lie inside it.
    const char* at(int64_t offset, size_t length) const
    {
        const int64_t store = int64_t(m_bytes.size() - m_index_size);
        if (offset < 0 || offset > store || int64_t(length) > store - offset)
            return nullptr;
        return m_bytes.data() + m_index_size + offset;
    }

    // `count` zero-terminated strings from `offset`, joined with "\n"; each must end inside the store.
    bool text(int64_t offset, uint32_t count, std::string& out) const
    {
        out.clear();
        const char* p = at(offset, 0);
        if (!p)
            return false;
        const char* end = m_bytes.data() + m_bytes.size();
        for (uint32_t i = 0; i < count; ++i) {
            const auto* nul = static_cast<const char*>(std::memchr(p, 0, size_t(end - p)));
            if (!nul)
                return false;
            if (i)
                out += '\n';
            out.append(p, nul);
            p = nul + 1;
        }
        return true;
    }

private:
    std::string m_bytes;
    uint32_t m_entries = 0;
    size_t m_index_size = 0;
};

// The header kept while an RpmHeaderKeeper lives; headers larger than kKeptHeaderSize are not kept.
struct KeptHeader {
    std::mutex guard;
    int keepers = 0;
    bool held = false;  // RpmHeaderKeeper::hold: neither read again nor replaced
    std::string path;
    struct stat identity {};
    std::shared_ptr<const MainHeader> header;
};
constexpr size_t kKeptHeaderSize = 16u << 20;

KeptHeader& kept_header()
{
    static KeptHeader kept;
    return kept;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The main header of the package at `path`, or null when it cannot be read.
std::shared_ptr<const MainHeader> package_header(const std::string& path)
{
    KeptHeader& kept = kept_header();
    std::lock_guard<std::mutex> lock(kept.guard);
    struct stat now;
    if (kept.header && path == kept.path &&
        (kept.held || (stat(path.c_str(), &now) == 0 && same_file(now, kept.identity))))
        return kept.header;
    auto header = std::make_shared<MainHeader>();
    struct stat identity;
    if (!header->load(path, identity))
        return nullptr;
    if (kept.held)
        return header;
    kept.header.reset();
    if (kept.keepers > 0 && header->size() <= kKeptHeaderSize) {
        kept.header = header;
        kept.path = path;
        kept.identity = identity;
    }
    return header;
}

bool is_text_type(uint32_t type)
{
    return type == RPM_STRING_TYPE || type == RPM_STRING_ARRAY_TYPE || type == RPM_I18NSTRING_TYPE;
}

// A STRING holds one string whatever the entry's count says.
uint32_t string_count(const Value& value)
{
    return value.type == RPM_STRING_TYPE ? 1 : value.count;
}

void* copy_out(const void* data, size_t length, size_t allocated)
{
    void* out = std::malloc(allocated);
    if (out) {
        std::memcpy(out, data, length);
        std::memset(static_cast<char*>(out) + length, 0, allocated - length);
    }
    return out;
}

char* copy_text(const std::string& text)
{
    return static_cast<char*>(copy_out(text.data(), text.size(), text.size() + 1));
}

// Seeks an open file to store + offset for one read and restores its position afterwards.
class FileAt {
public:
    FileAt(FILE* file, int64_t store, int32_t offset) : m_file(file)
    {
        const int64_t pos = store + offset;
        m_saved = file ? ftello(file) : -1;
        m_ok = m_saved >= 0 && pos >= 0 && fseeko(file, pos, SEEK_SET) == 0;
    }
    ~FileAt()
    {
        if (m_saved >= 0)
            fseeko(m_file, m_saved, SEEK_SET);
    }
    FileAt(const FileAt&) = delete;
    FileAt& operator=(const FileAt&) = delete;
    bool ok() const { return m_ok; }
    bool read(void* out, size_t length) { return std::fread(out, 1, length, m_file) == length; }
    int next() { return std::getc(m_file); }

private:
    FILE* m_file;
    off_t m_saved;
    bool m_ok;
};

} // namespace

RpmHeaderKeeper::RpmHeaderKeeper()
{
    KeptHeader& kept = kept_header();
    std::lock_guard<std::mutex> lock(kept.guard);
    ++kept.keepers;
}

RpmHeaderKeeper::~RpmHeaderKeeper()
{
    KeptHeader& kept = kept_header();
    std::lock_guard<std::mutex> lock(kept.guard);
    if (--kept.keepers == 0) {
        kept.header.reset();
        kept.held = false;
    }
}

bool RpmHeaderKeeper::hold(const std::string& path, int fd)
{
    auto header = std::make_shared<MainHeader>();
    struct stat identity;
    if (!header->load(fd, identity))
        return false;
    KeptHeader& kept = kept_header();
    std::lock_guard<std::mutex> lock(kept.guard);
    kept.header = header;
    kept.path = path;
    kept.identity = identity;
    kept.held = true;
    return true;
}

void* rpm_get_field(const std::string& path, uint32_t tag, int* type, int* size)
{
    assert(type != __null);
    assert(size != __null);
    *type = -1;
    *size = -1;
    const std::shared_ptr<const MainHeader> loaded = package_header(path);
    Value value;
    if (!loaded || !loaded->find(tag, value))
        return nullptr;
    const MainHeader& header = *loaded;
    if (value.type == RPM_NULL_TYPE) {
        *type = RPM_NULL_TYPE;
        return nullptr;
    }
    void* out = nullptr;
    int out_size = -1;
    if (value.type == RPM_CHAR_TYPE) {
        if (const char* p = header.at(value.offset, 1)) {
            out = copy_out(p, 1, 1);
            out_size = 1;
        }
    } else if (value.type == RPM_INT32_TYPE) {
        if (const char* p = header.at(value.offset, 4)) {
            int32_t number = int32_t(be32(reinterpret_cast<const unsigned char*>(p)));
            out = copy_out(&number, sizeof number, sizeof number);
            out_size = 4;
        }
    } else if (is_text_type(value.type)) {
        std::string text;
        if (header.text(value.offset, string_count(value), text)) {
            out = copy_text(text);
            out_size = int(text.size());
        }
    }
    if (out) {
        *type = is_text_type(value.type) ? RPM_STRING_TYPE : int(value.type);
        *size = out_size;
    }
    return out;
}

bool rpm_get_text(const std::string& path, uint32_t tag, std::string& value)
{
    value.clear();
    const std::shared_ptr<const MainHeader> header = package_header(path);
    Value entry;
    return header && header->find(tag, entry) && is_text_type(entry.type) &&
           header->text(entry.offset, string_count(entry), value);
}

bool rpm_get_texts(const std::string& path, uint32_t tag, std::vector<std::string>& values)
{
    values.clear();
    const std::shared_ptr<const MainHeader> header = package_header(path);
    Value entry;
    if (!header || !header->find(tag, entry) || !is_text_type(entry.type) || string_count(entry) > kMaxArrayElements)
        return false;
    const uint32_t count = string_count(entry);
    int64_t offset = entry.offset;
    for (uint32_t i = 0; i < count; ++i) {
        // Each element must end with its zero byte inside the store.
        std::string element;
        if (!header->text(offset, 1, element)) {
            values.clear();
            return false;
        }
        offset += int64_t(element.size()) + 1;
        values.push_back(std::move(element));
    }
    return true;
}

bool rpm_get_int32s(const std::string& path, uint32_t tag, std::vector<int32_t>& values)
{
    values.clear();
    const std::shared_ptr<const MainHeader> header = package_header(path);
    Value entry;
    if (!header || !header->find(tag, entry) || entry.type != RPM_INT32_TYPE || entry.count > kMaxArrayElements)
        return false;
    const char* p = header->at(entry.offset, size_t(entry.count) * 4);
    if (!p)
        return false;
    for (uint32_t i = 0; i < entry.count; ++i)
        values.push_back(int32_t(be32(reinterpret_cast<const unsigned char*>(p) + 4 * i)));
    return true;
}

bool rpm_file_entries(const std::string& path, std::vector<RpmFileEntry>& files, std::string& algorithm)
{
    files.clear();
    algorithm.clear();
    std::vector<int32_t> flags;
    std::vector<std::string> digests;
    if (!rpm_get_int32s(path, RPMTAG_FILEFLAGS, flags))
        return package_header(path) != nullptr;  // a package without files
    if (!rpm_get_texts(path, RPMTAG_FILEDIGESTS, digests) || digests.size() != flags.size())
        return false;
    // The paths: base names with their folders, or the whole names of old packages.
    std::vector<std::string> names;
    std::vector<std::string> bases;
    std::vector<std::string> dirs;
    std::vector<int32_t> dir_of;
    if (rpm_get_texts(path, RPMTAG_BASENAMES, bases)) {
        if (!rpm_get_texts(path, RPMTAG_DIRNAMES, dirs) || !rpm_get_int32s(path, RPMTAG_DIRINDEXES, dir_of) ||
            dir_of.size() != bases.size())
            return false;
        for (size_t i = 0; i < bases.size(); ++i) {
            if (dir_of[i] < 0 || size_t(dir_of[i]) >= dirs.size())
                return false;
            names.push_back(dirs[size_t(dir_of[i])] + bases[i]);
        }
    } else if (!rpm_get_texts(path, RPMTAG_OLDFILENAMES, names)) {
        return false;
    }
    if (names.size() != flags.size())
        return false;
    // The algorithm's number as rpm gives it (PGPHASHALGO); none given is MD5.
    std::vector<int32_t> algo;
    rpm_get_int32s(path, RPMTAG_FILEDIGESTALGO, algo);
    static const std::pair<int32_t, const char*> kAlgorithms[] = {{1, "md5"},    {2, "sha1"},    {8, "sha256"},
                                                                  {9, "sha384"}, {10, "sha512"}, {11, "sha224"}};
    const int32_t wanted = algo.empty() ? 1 : algo[0];
    for (const auto& known : kAlgorithms)
        if (known.first == wanted)
            algorithm = known.second;
    if (algorithm.empty())
        return false;
    files.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        files.push_back({std::move(names[i]), std::move(digests[i]), flags[i]});
    return true;
}

bool rpm_config_files(const std::string& path, std::vector<RpmConfigFile>& files, std::string& algorithm)
{
    files.clear();
    std::vector<RpmFileEntry> entries;
    if (!rpm_file_entries(path, entries, algorithm))
        return false;
    for (RpmFileEntry& entry : entries)
        if ((entry.flags & RPMFILE_CONFIG) && !entry.digest.empty())
            files.push_back({std::move(entry.path), std::move(entry.digest), (entry.flags & RPMFILE_NOREPLACE) != 0});
    return true;
}

int rpm_open_payload(const std::string& package, unique_fd& fd)
{
    Layout layout;
    fd.reset();
    unique_fd opened = open_package(package, layout);
    if (!opened.ok() || lseek(opened.get(), layout.payload(), SEEK_SET) != layout.payload())
        return -1;
    fd = std::move(opened);
    return 0;
}

int rpm_get_archive(const std::string& package, const std::string& output)
{
    if (package.empty() || output.empty())
        return -1;
    unique_fd in;
    if (rpm_open_payload(package, in) != 0)
        return -1;
    // Never written through a link planted at the output name.
    unique_fd out(open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.ok())
        return -1;
    constexpr size_t kBlock = 1 << 20;
    std::unique_ptr<char[]> block(new char[kBlock]);
    bool first = true;
    for (;;) {
        ssize_t n = read(in.get(), block.get(), kBlock);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        // Offset 8 of a gzip member header is its extra-flags byte; 2 declares maximum compression.
        if (first && n > 8 && static_cast<unsigned char>(block[0]) == 0x1f &&
            static_cast<unsigned char>(block[1]) == 0x8b && block[8] == 0)
            block[8] = 2;
        first = false;
        if (fd_write_all(out.get(), block.get(), size_t(n)) != size_t(n))
            return -1;
    }
    return out.reset() == 0 ? 0 : -1;
}

int rpm_extract_payload(const std::string& package, const std::string& dir, const std::string& prefix,
                        std::string& list)
{
    unique_fd payload;
    if (rpm_open_payload(package, payload) != 0) {
        error("rpm_extract_payload: %s is not a readable RPM package", package.c_str());
        return -1;
    }
    return decompress_fd(payload.get(), dir, prefix, list);
}

int get_compression_info(const std::string& package, compression_info& info)
{
    const bool format = rpm_get_text(package, RPMTAG_PAYLOADFORMAT, info.format);
    const bool compressor = rpm_get_text(package, RPMTAG_PAYLOADCOMPRESSOR, info.compressor);
    const bool flags = rpm_get_text(package, RPMTAG_PAYLOADFLAGS, info.flags);
    print_log("get_compression_info: format[%s] compressor[%s] flags[%s] file [%s]", info.format.c_str(),
              info.compressor.c_str(), info.flags.c_str(), package.c_str());
    return format && compressor && flags ? 0 : -1;
}

uint32_t buf2i(const unsigned char* buffer, int position)
{
    assert(buffer != __null);
    return be32(buffer + position + 1);
}

char* extract_string(FILE* file, int64_t store, int32_t offset, uint32_t count)
{
    FileAt at(file, store, offset);
    if (!at.ok())
        return nullptr;
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        if (i)
            text += '\n';
        for (int c = at.next(); c != 0; c = at.next()) {
            if (c == EOF)
                return nullptr;
            text += char(c);
        }
    }
    return copy_text(text);
}

int32_t* extract_int32(FILE* file, int64_t store, int32_t offset)
{
    FileAt at(file, store, offset);
    unsigned char bytes[4];
    if (!at.ok() || !at.read(bytes, sizeof bytes))
        return nullptr;
    int32_t number = int32_t(be32(bytes));
    return static_cast<int32_t*>(copy_out(&number, sizeof number, sizeof number));
}

char* extract_char(FILE* file, int64_t store, int32_t offset)
{
    FileAt at(file, store, offset);
    char c = 0;
    if (!at.ok() || !at.read(&c, 1))
        return nullptr;
    return static_cast<char*>(copy_out(&c, 1, 1));
}
