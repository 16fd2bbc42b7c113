// gzip_inflate: inflates a gzip stream read from a file descriptor (one member, or several in a
// row as gzip and libarchive read them) with ISA-L's igzip inflater, and with zlib where igzip
// refuses the stream: zlib then inflates it again from its start and the bytes already handed out
// are skipped, so that the caller sees one stream either way. The stream ends after a member when
// the bytes that follow do not begin another member (libarchive's gzip filter ignores them too).
//
// Reading: pread from the given offset on; the descriptor must be seekable, stays the caller's and
// is never moved. Memory: one input and one output block and the inflaters' states, whatever the
// stream's size. Never logs (the extraction runs it in its worker thread): a failure comes back as
// a text.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

enum class GzipEngine { Igzip, Zlib };

class GzipInflater {
public:
    // `first`: the inflater to start with; with Zlib igzip is not used at all.
    GzipInflater(int fd, off_t start, GzipEngine first = GzipEngine::Igzip);
    ~GzipInflater();
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    // True when `head` begins a gzip member: the magic bytes, the deflate method and no reserved
    // flag (libarchive's gzip filter takes nothing else either).
    static bool starts_member(const void* head, std::size_t length);

    // The next inflated bytes: their number, with `*data` pointing at them until the next call;
    // 0 at the end of the stream; -1 on failure (see error()).
    ssize_t read(const void** data);
    // What failed: "gzip decompression failed: ..." or "truncated gzip input".
    const std::string& error() const { return m_error; }
    // The inflater at work: Zlib from the start or after igzip refused the stream.
    GzipEngine engine() const { return m_engine; }

private:
    class Inflater;
    class Igzip;
    class Zlib;

    // Moves the unread input to the block's start and reads more after it; true when bytes came,
    // false at the end of the file, with a full block or on a read error (m_error).
    bool fill();
    // Starts the zlib inflater at the stream's start, skipping what was handed out already.
    void fall_back();
    // After a member: true when another one follows (the inflater is reset for it).
    bool next_member();

    int m_fd;
    off_t m_start;
    off_t m_offset;  // where the next pread reads
    GzipEngine m_engine;
    std::unique_ptr<unsigned char[]> m_in;
    std::size_t m_in_begin = 0;  // the unread input is [m_in_begin, m_in_end)
    std::size_t m_in_end = 0;
    bool m_eof = false;
    std::unique_ptr<unsigned char[]> m_out;
    std::unique_ptr<Inflater> m_inflater;
    unsigned long long m_delivered = 0;  // bytes handed out so far
    unsigned long long m_skip = 0;       // bytes zlib makes again after a fall-back, dropped
    bool m_done = false;
    std::string m_refusal;  // the inflater at work refused the stream; reported by the next read
    std::string m_error;
};
