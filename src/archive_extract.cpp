#include "archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fileops.h"
#include "gzip_inflate.h"
#include "log.h"
#include "pathutil.h"
#include "strutil.h"
#include "target_dir.h"

namespace {

constexpr size_t kReadBlock = 256 << 10;     // bytes asked of the archive file per read
constexpr size_t kBatchBytes = 1 << 20;      // entry data carried by one batch
constexpr size_t kBatchItems = 4096;         // headers and data pieces carried by one batch
constexpr size_t kBatches = 8;               // batches in flight: what bounds the memory
constexpr int64_t kWorkerThreshold = 1 << 20;  // smaller archives are unpacked without the worker
constexpr uint32_t kXzThreads = 4;             // decoder threads for a multi-block xz stream
constexpr uint64_t kXzThreadMemory = 256 << 20;  // beyond this the xz decoder uses fewer threads
constexpr int64_t kKeepLimit = 16 << 20;         // data kept in memory for one entry the caller wants
const char kCapability[] = "security.capability";

const char kHeaderStep[] = "decompress: archive_write_header";

// The target of the link `name` in the directory `at`, not followed.
bool link_target(int at, const std::string& name, std::string& target)
{
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = readlinkat(at, name.c_str(), &buffer[0], buffer.size());
    if (n < 0 || size_t(n) >= buffer.size())
        return false;
    target.assign(buffer, 0, size_t(n));
    return true;
}

bool is_control(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// A line feed in a name would split its line of the list file in two, and the removal would take
// the second half for a path of its own: names with any control character are refused.
bool has_control(const std::string& name)
{
    return std::any_of(name.begin(), name.end(), is_control);
}

// What the writer needs of one entry header, copied out of libarchive by the reading side.
struct EntryInfo {
    std::string path;
    std::string hardlink;
    std::string symlink;
    mode_t mode = 0;  // type and permission bits
    int64_t size = 0;
    bool size_set = false;
    bool sparse = false;  // the data has holes; the last one may reach the size
    int64_t uid = 0;
    int64_t gid = 0;
    dev_t rdev = 0;
    bool atime_set = false;
    bool mtime_set = false;
    timespec atime{};
    timespec mtime{};
    unsigned long fflags_set = 0;
    unsigned long fflags_clear = 0;
    std::vector<std::pair<std::string, std::string>> xattrs;

    explicit EntryInfo(archive_entry* e)
    {
        if (const char* p = archive_entry_pathname(e))
            path = p;
        if (const char* p = archive_entry_hardlink(e))
            hardlink = p;
        if (const char* p = archive_entry_symlink(e))
            symlink = p;
        mode = archive_entry_mode(e);
        size_set = archive_entry_size_is_set(e) != 0;
        size = archive_entry_size(e);
        sparse = archive_entry_sparse_count(e) > 0;
        uid = archive_entry_uid(e);
        gid = archive_entry_gid(e);
        rdev = archive_entry_rdev(e);
        atime_set = archive_entry_atime_is_set(e) != 0;
        atime = {archive_entry_atime(e), archive_entry_atime_nsec(e)};
        mtime_set = archive_entry_mtime_is_set(e) != 0;
        mtime = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
        archive_entry_fflags(e, &fflags_set, &fflags_clear);
        if (archive_entry_xattr_reset(e) > 0) {
            const char* name = nullptr;
            const void* value = nullptr;
            size_t length = 0;
            while (archive_entry_xattr_next(e, &name, &value, &length) == ARCHIVE_OK && name)
                xattrs.emplace_back(name, std::string(static_cast<const char*>(value), length));
        }
    }

    // The times to restore; false when the archive gives none.
    bool times(timespec out[2]) const
    {
        if (!atime_set && !mtime_set)
            return false;
        out[0] = atime_set ? atime : timespec{0, UTIME_NOW};
        out[1] = mtime_set ? mtime : timespec{0, UTIME_NOW};
        return true;
    }
};

// One unit of what the reading side hands to the writing side.
struct Item {
    enum Kind : unsigned char { Header, Data, End, Failure };
    Kind kind;
    size_t index;    // Header: position in the batch's entries; Data: position in the batch's bytes
    size_t length;   // Data: bytes
    int64_t offset;  // Data: position in the entry's file
};

struct Batch {
    std::vector<EntryInfo> entries;
    std::vector<Item> items;
    std::unique_ptr<char[]> bytes{new char[kBatchBytes]};
    size_t used = 0;
    std::string what;  // Failure: the failed step and libarchive's text
    std::string detail;

    bool full() const { return used == kBatchBytes || items.size() >= kBatchItems; }
    void clear()
    {
        entries.clear();
        items.clear();
        used = 0;
        what.clear();
        detail.clear();
    }
};

// What a batch that ends with a failure says of it: libarchive's text, else the failed step.
std::string failure_text(const Batch& batch)
{
    return batch.detail.empty() ? batch.what : batch.detail;
}

const char kNoReader[] = "no archive reader could be made";

// The reading side: libarchive's reader over a descriptor, turned into batches. Never logs: it may
// run in the worker thread, and its failures travel as a Failure item.
class Reader {
public:
    // `parallel`: this reader runs in the worker, which may start decoder threads of its own.
    // `gzip_archive`: the file must be one gzip stream that holds an archive (not nothing).
    Reader(int fd, std::string open_step, bool parallel, bool gzip_archive = false)
        : m_fd(fd), m_open_step(std::move(open_step)), m_parallel(parallel), m_gzip_archive(gzip_archive)
    {
    }
    ~Reader()
    {
        if (m_archive)
            archive_read_free(m_archive);
        if (m_xz)
            lzma_end(&m_lzma);  // joins the decoder's threads
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Creates the reader with every filter and format (logs its own failure).
    bool setup()
    {
        m_archive = archive_read_new();
        if (!m_archive) {
            error("decompress: archive_read failed");
            return false;
        }
        return verify_return(archive_read_support_filter_all(m_archive), ARCHIVE_OK,
                             "decompress: archive_read_support_filter_all", "") &&
               verify_return(archive_read_support_format_all(m_archive), ARCHIVE_OK,
                             "decompress: archive_read_support_format_all", "");
    }

    // Decoder threads may only be started from a thread that takes no signals.
    void set_parallel(bool parallel) { m_parallel = parallel; }

    // Ends the batch with a failure of `step`.
    static void end_with_failure(Batch& batch, const std::string& step, const std::string& detail,
                                 int result = ARCHIVE_FATAL)
    {
        batch.what = step;
        batch.detail = detail;
        batch.items.push_back({Item::Failure, 0, 0, result});
    }

    // Fills the batch with what comes next. False once the archive is done: the batch then ends
    // with the End or Failure item.
    bool fill(Batch& batch)
    {
        while (!batch.full()) {
            if (m_pending_length > 0) {
                take_pending(batch);
                continue;
            }
            switch (m_state) {
            case State::Open:
                if (archive_read_open(m_archive, this, nullptr, &Reader::read_block, nullptr) != ARCHIVE_OK)
                    return fail(batch, m_open_step);
                m_state = State::Header;
                break;
            case State::Header: {
                archive_entry* entry = nullptr;
                int r = archive_read_next_header(m_archive, &entry);
                if (r == ARCHIVE_EOF && !archive_ended_whole())
                    return fail(batch, "decompress: archive_read_next_header", ARCHIVE_FATAL);
                if (r == ARCHIVE_EOF) {
                    batch.items.push_back({Item::End, 0, 0, 0});
                    m_state = State::Done;
                    return false;
                }
                if (r != ARCHIVE_OK)
                    return fail(batch, "decompress: archive_read_next_header", r);
                batch.entries.emplace_back(entry);
                batch.items.push_back({Item::Header, batch.entries.size() - 1, 0, 0});
                m_state = State::Data;
                break;
            }
            case State::Data: {
                const void* block = nullptr;
                size_t length = 0;
                la_int64_t offset = 0;
                int r = archive_read_data_block(m_archive, &block, &length, &offset);
                if (r == ARCHIVE_EOF) {
                    m_state = State::Header;
                    break;
                }
                if (r != ARCHIVE_OK)
                    return fail(batch, "process_fs_entry: archive_read_data_block", r);
                m_pending = static_cast<const char*>(block);
                m_pending_length = length;
                m_pending_offset = offset;
                break;
            }
            case State::Done:
                return false;
            }
        }
        return true;
    }

private:
    enum class State { Open, Header, Data, Done };

    // At the archive's end: whether the file held an archive (when one is required) and the
    // compressed stream around it ends as it should. libarchive stops reading at the archive's
    // last block: what follows, up to the stream's check values, is read here, so that a file cut
    // after the last entry is not taken for a whole one. False with the reader's error set.
    bool archive_ended_whole()
    {
        if (m_gzip_archive && archive_format(m_archive) == ARCHIVE_FORMAT_EMPTY) {
            archive_set_error(m_archive, EILSEQ, "the file holds no archive");
            return false;
        }
        const void* rest = nullptr;
        if (m_gzip) {
            la_ssize_t n;
            while ((n = read_gzip(m_archive, &rest)) > 0) {
            }
            return n == 0;
        }
        if (m_xz) {
            while (!m_xz_done)
                if (read_xz(m_archive, &rest) < 0)
                    return false;
        }
        return true;
    }

    // libarchive's source of bytes: the archive file, or what the xz decoder or the gzip
    // inflater made of it.
    static la_ssize_t read_block(struct archive* a, void* client, const void** buffer)
    {
        auto* self = static_cast<Reader*>(client);
        if (!self->m_block) {
            self->m_block.reset(new char[kReadBlock]);
            const off_t start = lseek(self->m_fd, 0, SEEK_CUR);
            // xz streams written by several threads consist of blocks that liblzma decodes at
            // once in threads of its own (libarchive's xz filter decodes them one after another).
            la_ssize_t n = self->read_input(a, buffer);
            if (n >= 0 && self->m_gzip_archive && !GzipInflater::starts_member(*buffer, size_t(n))) {
                archive_set_error(a, EILSEQ, "the file is not a gzip stream");
                return -1;
            }
            if (n > 0 && self->m_parallel && self->start_xz(*buffer, size_t(n)))
                return self->read_xz(a, buffer);
            // gzip is inflated by igzip, several times faster than libarchive's zlib filter; it
            // reads the file again from the stream's start, which a pipe cannot give.
            if (n > 0 && start >= 0 && GzipInflater::starts_member(*buffer, size_t(n))) {
                self->m_gzip.reset(new GzipInflater(self->m_fd, start));
                return self->read_gzip(a, buffer);
            }
            return n;
        }
        if (self->m_gzip)
            return self->read_gzip(a, buffer);
        return self->m_xz ? self->read_xz(a, buffer) : self->read_input(a, buffer);
    }

    la_ssize_t read_gzip(struct archive* a, const void** buffer)
    {
        const ssize_t n = m_gzip->read(buffer);
        if (n < 0)
            archive_set_error(a, EILSEQ, "%s", m_gzip->error().c_str());
        return n;
    }

    // The next bytes of the archive file.
    la_ssize_t read_input(struct archive* a, const void** buffer)
    {
        *buffer = m_block.get();
        for (;;) {
            ssize_t n = ::read(m_fd, m_block.get(), kReadBlock);
            if (n >= 0)
                return n;
            if (errno != EINTR) {
                archive_set_error(a, errno, "Read failed: %s", log_errno_text(errno));
                return -1;
            }
        }
    }

    bool start_xz(const void* head, size_t length)
    {
        static const unsigned char kMagic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
        if (length < sizeof kMagic || std::memcmp(head, kMagic, sizeof kMagic) != 0)
            return false;
        lzma_mt options{};
        options.flags = LZMA_CONCATENATED;
        options.threads = std::min(kXzThreads, std::max(1u, lzma_cputhreads()));
        options.memlimit_threading = kXzThreadMemory;
        options.memlimit_stop = UINT64_MAX;
        m_lzma = LZMA_STREAM_INIT;
        if (lzma_stream_decoder_mt(&m_lzma, &options) != LZMA_OK)
            return false;  // libarchive's own filter takes the stream
        m_xz = true;
        m_xz_out.reset(new char[kReadBlock]);
        m_lzma.next_in = static_cast<const uint8_t*>(head);
        m_lzma.avail_in = length;
        return true;
    }

    la_ssize_t read_xz(struct archive* a, const void** buffer)
    {
        m_lzma.next_out = reinterpret_cast<uint8_t*>(m_xz_out.get());
        m_lzma.avail_out = kReadBlock;
        while (m_lzma.avail_out > 0 && !m_xz_done) {
            if (m_lzma.avail_in == 0 && !m_input_done) {
                const void* input = nullptr;
                la_ssize_t n = read_input(a, &input);
                if (n < 0)
                    return n;
                m_input_done = n == 0;
                m_lzma.next_in = static_cast<const uint8_t*>(input);
                m_lzma.avail_in = size_t(n);
            }
            lzma_ret r = lzma_code(&m_lzma, m_input_done ? LZMA_FINISH : LZMA_RUN);
            if (r == LZMA_STREAM_END) {
                m_xz_done = true;
            } else if (r != LZMA_OK) {
                archive_set_error(a, EILSEQ, "xz decompression failed (liblzma error %d)", int(r));
                return -1;
            }
        }
        *buffer = m_xz_out.get();
        return la_ssize_t(kReadBlock - m_lzma.avail_out);
    }

    // Copies as much of the pending data block as the batch holds; the rest waits for the next one.
    void take_pending(Batch& batch)
    {
        size_t room = kBatchBytes - batch.used;
        size_t n = std::min(room, m_pending_length);
        std::memcpy(batch.bytes.get() + batch.used, m_pending, n);
        batch.items.push_back({Item::Data, batch.used, n, m_pending_offset});
        batch.used += n;
        m_pending += n;
        m_pending_length -= n;
        m_pending_offset += int64_t(n);
    }

    bool fail(Batch& batch, const std::string& step, int result = ARCHIVE_FATAL)
    {
        const char* text = archive_error_string(m_archive);
        end_with_failure(batch, step, text ? text : "", result);
        m_state = State::Done;
        return false;
    }

    int m_fd;
    std::string m_open_step;
    bool m_parallel;
    bool m_gzip_archive;
    struct archive* m_archive = nullptr;
    std::unique_ptr<char[]> m_block;
    bool m_xz = false;    // the input goes through the xz decoder below
    lzma_stream m_lzma = LZMA_STREAM_INIT;
    std::unique_ptr<char[]> m_xz_out;
    std::unique_ptr<GzipInflater> m_gzip;  // the input goes through the gzip inflater
    bool m_input_done = false;
    bool m_xz_done = false;
    State m_state = State::Open;
    const char* m_pending = nullptr;  // data block handed out by libarchive and not yet copied
    size_t m_pending_length = 0;
    int64_t m_pending_offset = 0;
};

// Batches travelling between the worker (filling) and the calling thread (writing).
class Pipeline {
public:
    // Worker side: an empty batch to fill, or null once the writing side stopped. Batches are made
    // on first need, up to kBatches: an archive unpacked without the worker makes none.
    Batch* take_empty()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_free.empty() && m_owned.size() < kBatches && !m_stopped) {
            m_owned.push_back(std::make_unique<Batch>());
            return m_owned.back().get();
        }
        m_empty_ready.wait(lock, [this] { return !m_free.empty() || m_stopped; });
        if (m_stopped)
            return nullptr;
        Batch* batch = m_free.back();
        m_free.pop_back();
        return batch;
    }
    void put_filled(Batch* batch)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_filled.push_back(batch);
        m_filled_ready.notify_one();
    }

    // Writing side.
    Batch* take_filled()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_filled_ready.wait(lock, [this] { return !m_filled.empty(); });
        Batch* batch = m_filled.front();
        m_filled.pop_front();
        return batch;
    }
    void put_empty(Batch* batch)
    {
        batch->clear();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(batch);
        m_empty_ready.notify_one();
    }
    void stop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_empty_ready.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_empty_ready;
    std::condition_variable m_filled_ready;
    std::vector<std::unique_ptr<Batch>> m_owned;
    std::vector<Batch*> m_free;
    std::deque<Batch*> m_filled;
    bool m_stopped = false;
};

// A directory this extraction made, whose permissions and times are applied once every entry is
// at its name.
struct Fixup {
    std::string rel;
    std::vector<std::string> components;
    EntryInfo entry;
};

// File flags of a file, set once it is at its name (an immutable file could not be moved there).
struct LateFlags {
    std::vector<std::string> components;
    std::string shown;
    unsigned long set;
    unsigned long clear;
};

// The writing side: creates each entry below the target through a TargetDir that records every
// change. Files, hard links and special files are made at temporary names and moved to their names
// by `commit`; links take their names at once (later entries may lead through them); directories
// are made in place.
class Writer {
public:
    Writer(const std::string& dir, const std::string& prefix, std::string& list, ExtractKept* kept)
        : m_dir(dir), m_prefix(prefix), m_list(list), m_kept(kept)
    {
        m_umask = ::umask(022);
        ::umask(m_umask);
        m_root_is_slash = path(dir) == "/";
        m_target.record();
    }

    bool header(EntryInfo& entry);
    bool data(const char* bytes, size_t length, int64_t offset);
    // Completes the open entry (data size, mode, attributes, times).
    bool finish();
    // Moves every entry to its name, then applies the directories' permissions and times, deepest
    // first, and the files' flags. False (logged) with every change still undoable.
    bool commit();
    // Removes what the entries replaced: the extraction is final. With `durable`, the removals are
    // made to last; false when that failed.
    bool settle(bool durable)
    {
        m_target.settle();
        std::string why;
        if (!durable || m_target.flush_removed(why) == 0)
            return true;
        error("decompress: %s", why.c_str());
        return false;
    }
    // Before the commit (ArchiveUnpack's operations of the same names), for the path's components.
    bool divert(const std::vector<std::string>& components, const std::string& name, std::string& why);
    bool keep_copy(const std::vector<std::string>& components, const std::string& name, std::string& why);
    int differs(const std::vector<std::string>& components);
    std::vector<std::string> moved_aside() const { return m_target.moved_aside(); }
    // The journal of the temporary names (TargetDir::journal).
    void journal(int fd) { m_target.journal(fd); }
    // The target was made for this extraction (ArchiveUnpack::target_is_new).
    void target_is_new(bool made) { m_target_new = made; }
    // Undoes the extraction: the open entry is dropped and every change taken back (logged where
    // that fails).
    // False when something could not be undone (logged).
    bool rollback();

    // The detail of the first failure, the entry at fault named where there is one.
    const std::string& failure() const { return m_failure; }

private:
    bool fail(const std::string& what, const std::string& detail, int result = ARCHIVE_FAILED)
    {
        verify_return(result, ARCHIVE_OK, what, detail);
        if (m_failure.empty())
            m_failure = detail;
        return false;
    }
    bool map(const std::string& name, std::string& line, std::vector<std::string>& components) const;
    bool make_file(int parent, const std::vector<std::string>& components, EntryInfo& entry);
    bool make_hardlink(const std::vector<std::string>& components, EntryInfo& entry);
    // A hard link with data to a file this archive did not make: a new file staged for both names.
    bool make_hardlink_with_data(int parent, int target_dir, const std::vector<std::string>& components,
                                 const std::vector<std::string>& target, EntryInfo& entry);
    bool make_directory(int parent, const std::vector<std::string>& components, EntryInfo& entry);
    bool make_symlink(int parent, const std::vector<std::string>& components, const EntryInfo& entry);
    bool make_other(int parent, const std::vector<std::string>& components, const EntryInfo& entry);
    // Makes a new entry in `parent` with `create(name)` under a fresh temporary name for the last
    // of `components` and stages it for them; the name, or "" (logged).
    template <class Create>
    std::string create_staged(int parent, const std::vector<std::string>& components, const std::string& shown,
                              Create create);
    // Owners are not restored: a set-id bit stays only where the entry's owner is the running user
    // (set-user-id) or its group is the one the file gets (set-group-id).
    static bool owner_kept(const EntryInfo& entry) { return entry.uid == int64_t(geteuid()); }
    static bool group_kept(const EntryInfo& entry, gid_t file_group) { return entry.gid == int64_t(file_group); }
    mode_t final_mode(const EntryInfo& entry, gid_t file_group) const;
    bool apply(int fd, const EntryInfo& entry, const std::string& shown, bool mode_from_create);
    void apply_flags(int fd, unsigned long set, unsigned long clear, const std::string& shown);
    void open_entry(int fd, const std::vector<std::string>& components, EntryInfo& entry, bool created);
    // Starts or drops the copy of an entry the caller wants kept.
    void keep_entry(const std::vector<std::string>& components, const EntryInfo& entry);
    void keep_data(const char* bytes, size_t length, int64_t offset);
    void drop_kept(const char* why);

    std::string m_dir;
    std::string m_prefix;
    std::string& m_list;
    mode_t m_umask = 022;
    bool m_root_is_slash = false;
    bool m_target_new = false;  // the target was made for this extraction, by it or its caller
    TargetDir m_target;
    std::string m_shown;  // the open entry's path, for log lines
    std::vector<std::string> m_components;  // the open entry's components
    unique_fd m_file;     // the open entry's data goes here
    std::unique_ptr<EntryInfo> m_entry;
    int64_t m_written_end = 0;
    bool m_created = false;  // the open entry's file was made new with the entry's permission bits
    std::vector<Fixup> m_fixups;
    std::vector<LateFlags> m_late;
    ExtractKept* m_kept;       // the caller's wanted entries, or null
    std::string m_keep_name;   // the open entry's name in m_kept->data, "" when it is not kept
    std::string m_failure;
};

bool Writer::map(const std::string& name, std::string& line, std::vector<std::string>& components) const
{
    // Refused outright when any component is "..", before normalising could fold it away.
    std::string raw = name;
    std::replace(raw.begin(), raw.end(), '\\', '/');
    std::vector<std::string> parts;
    if (!TargetDir::split(raw, parts))
        return false;
    line = path_in_archive(m_prefix, m_dir, name, true);
    return TargetDir::split(line, components);
}

bool Writer::header(EntryInfo& entry)
{
    if (!finish())
        return false;
    m_keep_name.clear();
    if (has_control(entry.path) || has_control(entry.hardlink))
        return fail(kHeaderStep, strshowcontrols(entry.path) +
                                     (entry.hardlink.empty() ? "" : " -> " + strshowcontrols(entry.hardlink)) +
                                     ": a name with a control character is refused");
    std::string line;
    std::vector<std::string> components;
    if (!map(entry.path, line, components))
        return fail(kHeaderStep, entry.path + ": a path with a \"..\" component is refused");
    m_list += line;
    m_list += '\n';
    std::string why;
    if (!m_target.is_open() && m_target.open(m_dir, true, why) != 0)
        return fail(kHeaderStep, why);
    if (components.empty()) {
        // The archive's own top directory: it gives its permissions and times to the target only
        // when it was made for this extraction; a folder that stood there stays as it was.
        if (m_root_is_slash)
            return true;
        if (!S_ISDIR(entry.mode) || !entry.hardlink.empty())
            return fail(kHeaderStep, entry.path + ": cannot replace the target directory");
        if (m_target_new || m_target.made_itself())
            m_fixups.push_back({std::string(), components, std::move(entry)});
        return true;
    }
    if (m_kept)
        keep_entry(components, entry);
    // A later entry of a name takes the place of one staged earlier, as does a directory wanted there.
    m_target.unstage_path(components);
    if (!entry.hardlink.empty())
        return make_hardlink(components, entry);
    unique_fd holder;
    int parent = m_target.dir_at(components, components.size() - 1, true, holder, why);
    if (parent < 0)
        return fail(kHeaderStep, entry.path + ": " + why);
    switch (entry.mode & S_IFMT) {
    case S_IFREG:
        return make_file(parent, components, entry);
    case S_IFDIR:
        return make_directory(parent, components, entry);
    case S_IFLNK:
        return make_symlink(parent, components, entry);
    case S_IFIFO:
    case S_IFCHR:
    case S_IFBLK:
        return make_other(parent, components, entry);
    case S_IFSOCK:
        return true;  // sockets are not made from archives
    default:
        return fail(kHeaderStep, entry.path + ": unknown entry type");
    }
}

template <class Create>
std::string Writer::create_staged(int parent, const std::vector<std::string>& components, const std::string& shown,
                                  Create create)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string temp = m_target.temp_name(components);
        if (create(temp) == 0) {
            m_target.staged(components, temp);
            return temp;
        }
        if (errno != EEXIST)
            break;
        // Somebody else's entry at that name: a later undo leaves it alone.
        m_target.disown(components, temp);
    }
    fail(kHeaderStep, shown + ": " + log_errno_text(errno));
    return std::string();
}

bool Writer::make_file(int parent, const std::vector<std::string>& components, EntryInfo& entry)
{
    const mode_t create_mode = entry.mode & 0777;
    int fd = -1;
    // A new file under a name of its own: nothing that stands at the entry's name is written through.
    if (create_staged(parent, components, entry.path, [&](const std::string& name) {
            fd = create_new_file(parent, name, create_mode, existing_entry::fail).release();
            return fd < 0 ? -1 : 0;
        }).empty())
        return false;
    open_entry(fd, components, entry, true);
    return true;
}

void Writer::open_entry(int fd, const std::vector<std::string>& components, EntryInfo& entry, bool created)
{
    m_file = unique_fd(fd);
    m_shown = entry.path;
    m_components = components;
    m_entry = std::make_unique<EntryInfo>(std::move(entry));
    m_written_end = 0;
    m_created = created;
}

bool Writer::make_hardlink(const std::vector<std::string>& components, EntryInfo& entry)
{
    std::string line;
    std::vector<std::string> target;
    if (!map(entry.hardlink, line, target) || target.empty())
        return fail(kHeaderStep, entry.path + ": hard link to " + entry.hardlink + " is refused");
    const std::string& leaf = components.back();
    const size_t depth = components.size() - 1;
    std::string why;
    // A target this archive made waits at its temporary name.
    const std::string staged = m_target.staged_name(target);
    const std::string from = staged.empty() ? target.back() : staged;
    // The target's directory first, on a descriptor of its own: the entry's walk may reuse the cache.
    unique_fd holder;
    int at = m_target.dir_at(target, target.size() - 1, false, holder, why);
    unique_fd target_dir(at < 0 ? -1 : fcntl(at, F_DUPFD_CLOEXEC, 0));
    if (!target_dir.ok())
        return fail(kHeaderStep, entry.path + ": hard link to " + entry.hardlink + ": " + why);
    int parent = m_target.dir_at(components, depth, true, holder, why);
    if (parent < 0)
        return fail(kHeaderStep, entry.path + ": " + why);
    if (staged.empty() && entry.size > 0)
        return make_hardlink_with_data(parent, target_dir.get(), components, target, entry);
    struct stat a;
    struct stat b;
    const bool same = staged.empty() && fstatat(target_dir.get(), from.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
                      fstatat(parent, leaf.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
                      a.st_ino == b.st_ino;
    std::string name = leaf;
    if (!same) {
        name = create_staged(parent, components, entry.path, [&](const std::string& temp) {
            return linkat(target_dir.get(), from.c_str(), parent, temp.c_str(), 0);
        });
        if (name.empty())
            return false;
    }
    if (entry.size <= 0)
        return true;
    // The data of a group of links may come with its last member: it is written through the new
    // name into the file this archive made, and only into a regular file (never into a device or
    // a pipe the archive made).
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return fail(kHeaderStep, entry.path + ": data for a hard link to " + entry.hardlink + ", not a regular file");
    unique_fd fd(openat(parent, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok())
        return fail(kHeaderStep, entry.path + ": " + log_errno_text(errno));
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd.get(), 0) != 0)
        return fail(kHeaderStep, entry.path + ": data for a hard link to " + entry.hardlink + ", not a regular file");
    open_entry(fd.release(), components, entry, false);
    return true;
}

bool Writer::make_hardlink_with_data(int parent, int target_dir, const std::vector<std::string>& components,
                                     const std::vector<std::string>& target, EntryInfo& entry)
{
    // The data goes into a new file that takes both names at the commit: the file on disk is never
    // written in place, so a failure leaves it as it was (and its other names never see the data).
    struct stat st;
    if (fstatat(target_dir, target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return fail(kHeaderStep, entry.path + ": data for a hard link to " + entry.hardlink + ", not a regular file");
    int fd = -1;
    const std::string temp = create_staged(parent, components, entry.path, [&](const std::string& name) {
        fd = create_new_file(parent, name, entry.mode & 0777, existing_entry::fail).release();
        return fd < 0 ? -1 : 0;
    });
    if (temp.empty())
        return false;
    open_entry(fd, components, entry, true);
    if (target == components)
        return true;
    return !create_staged(target_dir, target, m_shown, [&](const std::string& name) {
                return linkat(parent, temp.c_str(), target_dir, name.c_str(), 0);
            }).empty();
}

bool Writer::make_directory(int parent, const std::vector<std::string>& components, EntryInfo& entry)
{
    const std::string& leaf = components.back();
    const size_t depth = components.size() - 1;
    bool made = true;
    // Named in the journal before it is made (a directory that stands there already is not): a run
    // killed in between leaves no folder the next run does not know of.
    struct stat before;
    if (fstatat(parent, leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        m_target.making_dir(components);
    // Made searchable and writable for us; the archive's mode is applied after the last entry.
    if (mkdirat(parent, leaf.c_str(), 0700) != 0) {
        if (errno != EEXIST)
            return fail(kHeaderStep, entry.path + ": " + log_errno_text(errno));
        struct stat st;
        if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(kHeaderStep, entry.path + ": " + log_errno_text(errno));
        made = !S_ISDIR(st.st_mode);
        if (made) {
            unique_fd holder;
            std::string why;
            // A link to a directory inside the target stands for it and is kept as it is.
            if (S_ISLNK(st.st_mode) && m_target.dir_at(components, components.size(), false, holder, why) >= 0)
                return true;
            // Anything else gives way to the directory. The parent is walked again: following the link
            // may have replaced the descriptors kept from the first walk.
            parent = m_target.dir_at(components, depth, false, holder, why);
            if (parent < 0 || m_target.clear(parent, depth, leaf, why) != 0)
                return fail(kHeaderStep, entry.path + ": " + why);
            m_target.making_dir(components);
            if (mkdirat(parent, leaf.c_str(), 0700) != 0)
                return fail(kHeaderStep, entry.path + ": " + log_errno_text(errno));
        }
    }
    // A directory that stood there keeps its mode, owner, times and flags: the archive's entry
    // for it changes nothing (an install folder a user made 0700, a shared 2770 or 1777 one).
    if (!made)
        return true;
    m_target.made_dir(components);
    std::string rel;
    for (const std::string& c : components)
        rel += (rel.empty() ? "" : "/") + c;
    m_fixups.push_back({std::move(rel), components, std::move(entry)});
    return true;
}

bool Writer::make_symlink(int parent, const std::vector<std::string>& components, const EntryInfo& entry)
{
    const std::string temp = create_staged(parent, components, entry.path, [&](const std::string& name) {
        return symlinkat(entry.symlink.c_str(), parent, name.c_str());
    });
    if (temp.empty())
        return false;
    timespec ts[2];
    if (entry.times(ts) && utimensat(parent, temp.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(kHeaderStep, entry.path + ": cannot set the times: " + log_errno_text(errno));
    // Later entries may lead through the link: it takes its name now.
    std::string why;
    if (m_target.place(parent, components, why) != 0)
        return fail(kHeaderStep, entry.path + ": " + why);
    return true;
}

bool Writer::make_other(int parent, const std::vector<std::string>& components, const EntryInfo& entry)
{
    const mode_t type = entry.mode & S_IFMT;
    const std::string temp = create_staged(parent, components, entry.path, [&](const std::string& name) {
        return mknodat(parent, name.c_str(), type | (entry.mode & 0777), entry.rdev);
    });
    if (temp.empty())
        return false;
    const mode_t mode = final_mode(entry, getegid());
    if ((entry.mode & 0777 & ~m_umask) != mode && fchmodat(parent, temp.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0 &&
        (errno != EOPNOTSUPP || fchmodat(parent, temp.c_str(), mode, 0) != 0))
        return fail(kHeaderStep, entry.path + ": cannot set the mode: " + log_errno_text(errno));
    timespec ts[2];
    if (entry.times(ts) && utimensat(parent, temp.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(kHeaderStep, entry.path + ": cannot set the times: " + log_errno_text(errno));
    return true;
}

bool Writer::data(const char* bytes, size_t length, int64_t offset)
{
    if (!m_file.ok())
        return true;  // an entry without a file of its own (directory, link ...) or a skipped one
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(m_file.get(), bytes + done, length - done, offset + int64_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail("process_fs_entry: archive_write_data_block", m_shown + ": " + log_errno_text(n < 0 ? errno : ENOSPC),
                 ARCHIVE_FATAL);
            error("decompress: process_fs_entry failed");
            return false;
        }
        done += size_t(n);
    }
    m_written_end = std::max(m_written_end, offset + int64_t(length));
    if (!m_keep_name.empty())
        keep_data(bytes, length, offset);
    return true;
}

void Writer::keep_entry(const std::vector<std::string>& components, const EntryInfo& entry)
{
    std::string name;
    for (const std::string& c : components)
        name += (name.empty() ? "" : "/") + c;
    const std::vector<std::string>& wanted = m_kept->names;
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end())
        return;
    // Only a plain file's own data is kept; anything else at the name leaves nothing kept.
    if (!S_ISREG(entry.mode) || !entry.hardlink.empty() || (entry.size_set && entry.size > kKeepLimit)) {
        m_kept->data.erase(name);
        return;
    }
    m_keep_name = name;
    m_kept->data[name].clear();
}

void Writer::keep_data(const char* bytes, size_t length, int64_t offset)
{
    if (offset < 0 || offset > kKeepLimit || int64_t(length) > kKeepLimit - offset)
        return drop_kept("its data is too large");
    std::string& kept = m_kept->data[m_keep_name];
    const size_t end = size_t(offset) + length;
    if (kept.size() < end)
        kept.resize(end, '\0');
    kept.replace(size_t(offset), length, bytes, length);
}

void Writer::drop_kept(const char* why)
{
    warn("decompress: %s is not kept: %s", m_keep_name.c_str(), why);
    m_kept->data.erase(m_keep_name);
    m_keep_name.clear();
}

mode_t Writer::final_mode(const EntryInfo& entry, gid_t file_group) const
{
    mode_t mode = entry.mode & 07777;
    if ((mode & S_ISUID) && !owner_kept(entry))
        mode &= ~mode_t(S_ISUID);
    if ((mode & S_ISGID) && !group_kept(entry, file_group))
        mode &= ~mode_t(S_ISGID);
    return mode;
}

bool Writer::apply(int fd, const EntryInfo& entry, const std::string& shown, bool mode_from_create)
{
    const bool capability = std::any_of(entry.xattrs.begin(), entry.xattrs.end(),
                                        [](const auto& attribute) { return attribute.first == kCapability; });
    gid_t group = getegid();
    struct stat st;
    if (((entry.mode & S_ISGID) || capability) && fstat(fd, &st) == 0)
        group = st.st_gid;
    const mode_t mode = final_mode(entry, group);
    const bool exact = mode_from_create && (entry.mode & 0777 & ~m_umask) == mode;
    if (!exact && fchmod(fd, mode) != 0)
        return fail("decompress: archive_write_finish_entry",
                    shown + ": cannot set the mode: " + log_errno_text(errno));
    for (const auto& attribute : entry.xattrs) {
        // A file capability is a privilege like a set-id bit: it stays only where one would.
        if (attribute.first == kCapability && !owner_kept(entry) && !group_kept(entry, group)) {
            print_log("decompress: the file capability of %s is not restored: the archive gives it to user %lld, "
                      "group %lld", shown.c_str(), static_cast<long long>(entry.uid), static_cast<long long>(entry.gid));
            continue;
        }
        if (fsetxattr(fd, attribute.first.c_str(), attribute.second.data(), attribute.second.size(), 0) != 0)
            LOG_CALL_FAILED(LogLevel::warning, errno, "decompress: cannot restore the extended attribute %s of %s: %s",
                            attribute.first.c_str(), shown.c_str());
    }
    timespec ts[2];
    if (entry.times(ts) && futimens(fd, ts) != 0)
        return fail("decompress: archive_write_finish_entry",
                    shown + ": cannot set the times: " + log_errno_text(errno));
    return true;
}

void Writer::apply_flags(int fd, unsigned long set, unsigned long clear, const std::string& shown)
{
    if (!set && !clear)
        return;
    int flags = 0;
    int wanted = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        ((wanted = (flags | int(set)) & ~int(clear)) != flags && ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0))
        LOG_CALL_FAILED(LogLevel::warning, errno, "decompress: cannot restore the file flags of %s: %s", shown.c_str());
}

bool Writer::finish()
{
    if (!m_file.ok())
        return true;
    unique_fd file(m_file.release());
    std::unique_ptr<EntryInfo> entry = std::move(m_entry);
    if (entry->size_set && entry->size > m_written_end) {
        // A sparse file may end in a hole: its size comes from the header. Any other entry whose
        // data ends early was cut short, and is never made up to the size it claims.
        if (!entry->sparse)
            return fail("decompress: archive_write_finish_entry", m_shown + ": the data ends before the entry's size");
        if (ftruncate(file.get(), entry->size) != 0)
            return fail("decompress: archive_write_finish_entry", m_shown + ": " + log_errno_text(errno));
        if (!m_keep_name.empty())
            keep_data("", 0, entry->size);
    }
    if (!apply(file.get(), *entry, m_shown, m_created))
        return false;
    if (entry->fflags_set || entry->fflags_clear)
        m_late.push_back({m_components, m_shown, entry->fflags_set, entry->fflags_clear});
    if (file.reset() != 0)
        return fail("decompress: archive_write_finish_entry", m_shown + ": " + log_errno_text(errno));
    return true;
}

bool Writer::commit()
{
    if (!finish())
        return false;
    std::string why;
    if (m_target.is_open() && m_target.flush_staged(why) != 0)
        return fail("decompress: archive_write_close", why);
    if (m_target.is_open() && m_target.commit(why) != 0)
        return fail("decompress: archive_write_close", why);
    bool ok = true;
    // Deepest first, so that a directory made read-only no longer needs to take entries; among
    // entries of one directory the archive's last one wins.
    std::stable_sort(m_fixups.begin(), m_fixups.end(),
                     [](const Fixup& a, const Fixup& b) { return a.rel > b.rel; });
    for (const Fixup& fixup : m_fixups) {
        unique_fd holder;
        int fd = fixup.components.empty()
                     ? m_target.fd()
                     : m_target.dir_at(fixup.components, fixup.components.size(), false, holder, why);
        if (fd < 0) {
            ok = fail("decompress: archive_write_close", fixup.entry.path + ": " + why);
            continue;
        }
        ok = apply(fd, fixup.entry, fixup.entry.path, false) && ok;
        apply_flags(fd, fixup.entry.fflags_set, fixup.entry.fflags_clear, fixup.entry.path);
    }
    m_fixups.clear();
    for (const LateFlags& late : m_late) {
        unique_fd holder;
        const int parent = m_target.dir_at(late.components, late.components.size() - 1, false, holder, why);
        unique_fd file(parent < 0 ? -1
                                  : openat(parent, late.components.back().c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.ok())
            apply_flags(file.get(), late.set, late.clear, late.shown);
    }
    m_late.clear();
    if (ok && m_target.is_open() && m_target.flush_folders(why) != 0)
        ok = fail("decompress: archive_write_close", why);
    return ok;
}

bool Writer::divert(const std::vector<std::string>& components, const std::string& name, std::string& why)
{
    if (!finish())
        return false;
    if (!m_target.restage(components, name)) {
        why = "nothing is unpacked for it";
        return false;
    }
    std::vector<std::string> to = components;
    to.back() = name;
    for (LateFlags& late : m_late)
        if (late.components == components)
            late.components = to;
    return true;
}

bool Writer::keep_copy(const std::vector<std::string>& components, const std::string& name, std::string& why)
{
    if (!finish())
        return false;
    unique_fd holder;
    const int parent = m_target.dir_at(components, components.size() - 1, false, holder, why);
    if (parent < 0)
        return false;
    std::vector<std::string> copy = components;
    copy.back() = name;
    // The second name is made at a temporary name of the copy's, so that the commit gives it its
    // name (what stands there kept aside until the extraction is settled) and a rollback takes it back.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string temp = m_target.temp_name(copy);
        if (linkat(parent, components.back().c_str(), parent, temp.c_str(), 0) == 0) {
            m_target.staged(copy, temp);
            return true;
        }
        if (errno != EEXIST)
            break;
        m_target.disown(copy, temp);
    }
    why = "cannot give it the second name " + name + ": " + log_errno_text(errno);
    return false;
}

int Writer::differs(const std::vector<std::string>& components)
{
    if (!finish())
        return -1;
    // The new entry and what stood at its name: a staged entry waits at its temporary name beside
    // what still stands; a link placed at once stands where the entry it replaced waits aside.
    std::string now = m_target.staged_name(components);
    std::string before = components.back();
    if (now.empty()) {
        bool gone = false;
        before = m_target.displaced_name(components, gone);
        if (gone)
            return 1;  // an empty directory gave way
        if (before.empty())
            return 0;
        now = components.back();
    }
    std::string why;
    unique_fd holder;
    const int parent = m_target.dir_at(components, components.size() - 1, false, holder, why);
    if (parent < 0)
        return 0;
    struct stat now_st;
    struct stat before_st;
    if (fstatat(parent, now.c_str(), &now_st, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstatat(parent, before.c_str(), &before_st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    // A link where a file stands, a file where a link or a directory stands: other data.
    if ((now_st.st_mode & S_IFMT) != (before_st.st_mode & S_IFMT))
        return 1;
    if (S_ISLNK(now_st.st_mode)) {
        std::string now_to;
        std::string before_to;
        if (!link_target(parent, now, now_to) || !link_target(parent, before, before_to))
            return 0;
        return now_to == before_to ? 0 : 1;
    }
    if (!S_ISREG(now_st.st_mode))
        return 0;
    auto regular = [parent](const std::string& name, struct stat& st) {
        unique_fd fd(openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.ok() && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
            fd.reset();
        return fd;
    };
    unique_fd staged = regular(now, now_st);
    unique_fd standing = regular(before, before_st);
    if (!staged.ok() || !standing.ok())
        return 0;
    if (now_st.st_size != before_st.st_size)
        return 1;
    std::string a(65536, '\0');
    std::string b(65536, '\0');
    for (;;) {
        const ssize_t n = fd_read_full(staged.get(), &a[0], a.size());
        const ssize_t m = fd_read_full(standing.get(), &b[0], b.size());
        if (n < 0 || m < 0)
            return -1;
        if (n != m || a.compare(0, size_t(n), b, 0, size_t(m)) != 0)
            return 1;
        if (n == 0)
            return 0;
    }
}

bool Writer::rollback()
{
    m_file.reset();
    m_entry.reset();
    m_fixups.clear();
    m_late.clear();
    std::vector<std::string> problems;
    m_target.rollback(problems);
    for (const std::string& problem : problems)
        error("decompress: not undone: %s", problem.c_str());
    return problems.empty();
}

// Failed: the target refused what was written; Damaged: the archive itself could not be read
// through (not what was required, cut, corrupt, unreadable).
enum class Outcome { More, Done, Failed, Damaged };

// Writes what one batch carries; a failure of the reading side leaves its text in `why`.
Outcome consume(Batch& batch, Writer& writer, std::string& why)
{
    for (const Item& item : batch.items) {
        switch (item.kind) {
        case Item::Header:
            if (!writer.header(batch.entries[item.index]))
                return Outcome::Failed;
            break;
        case Item::Data:
            if (!writer.data(batch.bytes.get() + item.index, item.length, item.offset))
                return Outcome::Failed;
            break;
        case Item::End:
            return Outcome::Done;
        case Item::Failure:
            verify_return(int(item.offset), ARCHIVE_OK, batch.what, batch.detail);
            why = failure_text(batch);
            return Outcome::Damaged;
        }
    }
    return Outcome::More;
}

// Bytes of the archive still to read from `fd`, or -1 when that cannot be told (a pipe).
int64_t bytes_left(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    off_t at = lseek(fd, 0, SEEK_CUR);
    return at < 0 ? -1 : int64_t(st.st_size) - at;
}

// Reads every entry of the archive at `fd` into the writer (`gzip_archive` as the Reader takes
// it). 0 when the archive ended well; -1 when the target failed; -2 when the archive was at fault;
// then `why` says what failed (the reader's text, or the entry the writer failed on).
int run(int fd, Writer& writer, const std::string& open_step, bool gzip_archive, std::string& why)
{
    const int64_t left = bytes_left(fd);
    const bool threaded = left < 0 || left >= kWorkerThreshold;
    Reader reader(fd, open_step, threaded, gzip_archive);
    if (!reader.setup()) {
        why = kNoReader;
        return -2;
    }
    Outcome outcome = Outcome::More;

    Pipeline pipeline;
    std::thread worker;
    // However this function is left, the worker is stopped and joined first.
    struct Joiner {
        Pipeline& pipeline;
        std::thread& worker;
        ~Joiner()
        {
            if (worker.joinable()) {
                pipeline.stop();
                worker.join();
            }
        }
    } joiner{pipeline, worker};
    if (threaded) {
        // The worker decompresses while this thread creates files. It takes no signal: they stay
        // with the engine's own thread and its handlers.
        sigset_t all;
        sigset_t saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        try {
            worker = std::thread([&reader, &pipeline] {
                Batch* batch = nullptr;
                try {
                    for (batch = pipeline.take_empty(); batch; batch = pipeline.take_empty()) {
                        bool more = reader.fill(*batch);
                        pipeline.put_filled(batch);
                        batch = nullptr;
                        if (!more)
                            break;
                    }
                } catch (const std::exception& e) {
                    if (batch || (batch = pipeline.take_empty()) != nullptr) {
                        Reader::end_with_failure(*batch, "decompress: archive_read_data", e.what());
                        pipeline.put_filled(batch);
                    }
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had: the same work is done in turns below.
            reader.set_parallel(false);
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    if (worker.joinable()) {
        while (outcome == Outcome::More) {
            Batch* batch = pipeline.take_filled();
            outcome = consume(*batch, writer, why);
            pipeline.put_empty(batch);
        }
        pipeline.stop();
        worker.join();
    } else {
        Batch batch;
        while (outcome == Outcome::More) {
            reader.fill(batch);
            outcome = consume(batch, writer, why);
            batch.clear();
        }
    }
    if (outcome == Outcome::Failed)
        why = writer.failure();
    return outcome == Outcome::Done ? 0 : outcome == Outcome::Damaged ? -2 : -1;
}

} // namespace

// One extraction and what it changed, from the reading to the settling.
struct ArchiveUnpack::State {
    State(const std::string& dir, const std::string& prefix, std::string& list, ExtractKept* kept)
        : writer(dir, prefix, list, kept)
    {
    }
    Writer writer;
};

bool verify_return(int result, int expected, const std::string& what, const std::string& detail)
{
    if (result == expected)
        return true;
    error("verify_return: [%s] failed with: [%d]; [%s]", what.c_str(), result, detail.c_str());
    return false;
}

std::string path_in_archive(const std::string& prefix, const std::string& dir, const std::string& name,
                            bool relative)
{
    std::string entry = path(name);
    // "./x" and "." lose their dot; a name that merely begins with a dot (".scripts") keeps it.
    if (entry == "." || entry.compare(0, 2, "./") == 0)
        entry.erase(0, 1);
    std::string cut = prefix.empty() ? std::string() : path(prefix);
    while (cut.size() > 1 && cut.back() == '/')
        cut.pop_back();
    if (cut.size() > 1 && entry.compare(0, cut.size(), cut) == 0 &&
        (entry.size() == cut.size() || entry[cut.size()] == '/'))
        entry.erase(0, cut.size());
    return relative ? entry : path(dir + "/" + entry);
}

int process_fs_entry(struct archive* reader, struct archive* writer)
{
    for (;;) {
        const void* block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(reader, &block, &length, &offset);
        if (r == ARCHIVE_EOF)
            return 0;
        const char* text = archive_error_string(reader);
        if (!verify_return(r, ARCHIVE_OK, "process_fs_entry: archive_read_data_block", text ? text : ""))
            return -1;
        la_ssize_t written = archive_write_data_block(writer, block, length, offset);
        text = archive_error_string(writer);
        if (!verify_return(written < 0 ? int(written) : ARCHIVE_OK, ARCHIVE_OK,
                           "process_fs_entry: archive_write_data_block", text ? text : ""))
            return -1;
    }
}

ArchiveUnpack::ArchiveUnpack() = default;

ArchiveUnpack::~ArchiveUnpack()
{
    rollback();
}

int ArchiveUnpack::start(int fd, const std::string& dir, const std::string& prefix, std::string& list,
                         const char* open_step, ExtractKept* kept)
{
    if (m_state) {
        error("decompress: an extraction is already open");
        return -1;
    }
    if (dir.empty()) {
        error("decompress: no target directory given");
        return -1;
    }
    int result = -1;
    try {
        m_state = std::make_unique<State>(dir, prefix, list, kept);
        m_state->writer.journal(m_journal);
        m_state->writer.target_is_new(m_target_new);
        result = run(fd, m_state->writer, open_step, m_gzip_archive, m_failure);
    } catch (const std::exception& e) {
        error("decompress: %s", e.what());
        m_failure = e.what();
    }
    m_damaged = result == -2;
    if (result != 0)
        rollback();
    return result == 0 ? 0 : -1;
}

int ArchiveUnpack::extract_fd(int fd, const std::string& dir, const std::string& prefix, std::string& list)
{
    return start(fd, dir, prefix, list, "decompress: archive_read_open", nullptr);
}

int ArchiveUnpack::extract(const std::string& archive, const std::string& dir, const std::string& prefix,
                           std::string& list, ExtractKept* kept)
{
    unique_fd fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        m_failure = "Failed to open '" + archive + "': " + log_errno_text(errno);
        verify_return(ARCHIVE_FATAL, ARCHIVE_OK, "decompress: archive_read_open_filename", m_failure);
        m_damaged = true;
        return -1;
    }
    return start(fd.get(), dir, prefix, list, "decompress: archive_read_open_filename",
                 kept && !kept->names.empty() ? kept : nullptr);
}

int ArchiveUnpack::commit()
{
    if (!m_state)
        return -1;
    bool done = false;
    try {
        done = m_state->writer.commit();
    } catch (const std::exception& e) {
        error("decompress: %s", e.what());
    }
    if (done)
        return 0;
    rollback();
    return -1;
}

bool ArchiveUnpack::settle(bool durable)
{
    const bool lasting = !m_state || m_state->writer.settle(durable);
    m_state.reset();
    return lasting;
}

namespace {

// The components of a path as the list has it; false (why) for the target itself or a refused one.
bool list_path(const std::string& line, std::vector<std::string>& components, std::string& why)
{
    if (TargetDir::split(line, components) && !components.empty())
        return true;
    why = line + " names no entry below the target";
    return false;
}

} // namespace

bool ArchiveUnpack::divert(const std::string& path, const std::string& name, std::string& why)
{
    std::vector<std::string> components;
    return m_state && list_path(path, components, why) && m_state->writer.divert(components, name, why);
}

bool ArchiveUnpack::keep_copy(const std::string& path, const std::string& name, std::string& why)
{
    std::vector<std::string> components;
    return m_state && list_path(path, components, why) && m_state->writer.keep_copy(components, name, why);
}

std::vector<std::string> ArchiveUnpack::moved_aside() const
{
    return m_state ? m_state->writer.moved_aside() : std::vector<std::string>();
}

int ArchiveUnpack::differs(const std::string& path)
{
    std::vector<std::string> components;
    std::string why;
    if (!m_state || !list_path(path, components, why))
        return 0;
    return m_state->writer.differs(components);
}

void ArchiveUnpack::rollback()
{
    const bool whole = !m_state || m_state->writer.rollback();
    m_state.reset();
    if (!whole && m_not_undone)
        m_not_undone();
}

int archive_read_through(int fd, bool gzip_archive, std::string& why)
{
    Reader reader(fd, "decompress: archive_read_open", false, gzip_archive);
    if (!reader.setup()) {
        why = kNoReader;
        return -1;
    }
    try {
        Batch batch;
        while (reader.fill(batch))
            batch.clear();
        if (!batch.items.empty() && batch.items.back().kind == Item::End)
            return 0;
        why = failure_text(batch);
    } catch (const std::exception& e) {
        why = e.what();
    }
    return -1;
}

int decompress_fd(int fd, const std::string& dir, const std::string& prefix, std::string& list)
{
    ArchiveUnpack unpack;
    if (unpack.extract_fd(fd, dir, prefix, list) != 0 || unpack.commit() != 0)
        return -1;
    unpack.settle();
    return 0;
}

int decompress(const std::string& archive, const std::string& dir, const std::string& prefix, std::string& list)
{
    ArchiveUnpack unpack;
    if (unpack.extract(archive, dir, prefix, list) != 0 || unpack.commit() != 0)
        return -1;
    unpack.settle();
    return 0;
}

// The error lines name the repository reader's step (yum_reader::init), not this function: log
// readers match them as they are.
int ungzip(const std::string& source, const std::string& target)
{
    gzFile in = gzopen(source.c_str(), "rb");
    if (!in) {
        error("yum_reader::init: can not read file %s", source.c_str());
        return -1;
    }
    std::unique_ptr<gzFile_s, int (*)(gzFile)> input(in, gzclose);
    // Never written through a link planted at the target's name.
    unique_fd out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.ok()) {
        error("yum_reader::init: can not open file %s", target.c_str());
        return -1;
    }
    gzrewind(in);
    std::unique_ptr<char[]> block(new char[64 << 10]);
    while (!gzeof(in)) {
        int n = gzread(in, block.get(), 64 << 10);
        if (n < 0) {
            error("yum_reader::init: error in file %s", source.c_str());
            return -1;
        }
        if (n == 0)
            break;
        if (fd_write_all(out.get(), block.get(), size_t(n)) != size_t(n)) {
            error("yum_reader::init: can not write file %s", target.c_str());
            return -1;
        }
    }
    return out.reset() == 0 ? 0 : -1;
}
