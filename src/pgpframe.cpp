// pgpframe: the framing check of files that carry their own signature (see pgpframe.h).
#include "pgpframe.h"
#include "log.h"

#include <bzlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr size_t kLineKept = 1024;  // of a line; an armor line longer than that is no armor
constexpr int kMostNesting = 4;     // compressed packets inside compressed packets
// What all compressed packets of the input may inflate to together: deflate's largest ratio,
// 1,032 bytes per byte, with room to spare, times the input's size, and 1 MiB more for small
// inputs. One level of deflate never reaches it; packets nested to multiply the ratio do.
constexpr uint64_t kInflateRatio = 1100;
constexpr uint64_t kInflateFloor = 1024 * 1024;

constexpr int kTagSignature = 2;
constexpr int kTagOnePass = 4;
constexpr int kTagCompressed = 8;
constexpr int kTagLiteral = 11;

const char kBeginSigned[] = "-----BEGIN PGP SIGNED MESSAGE-----";
const char kBeginSignature[] = "-----BEGIN PGP SIGNATURE-----";
const char kEndSignature[] = "-----END PGP SIGNATURE-----";
const char kBeginMessage[] = "-----BEGIN PGP MESSAGE-----";
const char kEndMessage[] = "-----END PGP MESSAGE-----";

// The first reason the check found, none while the input is fine; and what the compressed packets
// of the input inflated so far, against the bound that the input's size sets.
struct Verdict {
    std::string why;
    uint64_t input_bytes = 0; // the input's size, or what was read of it when it has none
    uint64_t inflated = 0;

    bool fail(const std::string& reason)
    {
        if (why.empty())
            why = reason;
        return false;
    }
    bool ok() const { return why.empty(); }

    // Counts `bytes` more inflated; false, with the reason, beyond the bound.
    bool inflate(size_t bytes)
    {
        inflated += bytes;
        if (inflated <= kInflateFloor + kInflateRatio * input_bytes)
            return true;
        return fail("compressed data inflates to more than " + std::to_string(kInflateRatio) +
                    " times the size of the file");
    }
};

// A stream of bytes. `read` gives up to `size` bytes; 0 at the end, and after a failure, which it
// records in the verdict.
class Stream {
public:
    explicit Stream(Verdict& verdict) : m_verdict(verdict) {}
    virtual ~Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    virtual size_t read(unsigned char* buf, size_t size) = 0;

    // One byte, or -1 at the end.
    int byte()
    {
        unsigned char b = 0;
        return read(&b, 1) == 1 ? b : -1;
    }
    // Reads to the end, keeping nothing.
    void drain()
    {
        std::vector<unsigned char> block(kBlock);
        while (read(block.data(), block.size()) > 0) {
        }
    }

protected:
    Verdict& m_verdict;
};

// The file or the bytes in memory, buffered, with a look at the next byte and line reading.
class Input : public Stream {
public:
    // The size of a regular file is known at the start (from the offset on); a pipe's is counted as
    // it is read.
    Input(Verdict& verdict, int fd) : Stream(verdict), m_fd(fd), m_buffer(kBlock)
    {
        struct stat st {};
        const off_t offset = lseek(fd, 0, SEEK_CUR);
        m_counting = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || offset < 0;
        if (!m_counting)
            verdict.input_bytes = st.st_size > offset ? static_cast<uint64_t>(st.st_size - offset) : 0;
    }
    Input(Verdict& verdict, const std::string& data) : Stream(verdict), m_data(&data)
    {
        verdict.input_bytes = data.size();
    }

    size_t read(unsigned char* buf, size_t size) override
    {
        if (m_start == m_end && !fill())
            return 0;
        size_t n = std::min(size, m_end - m_start);
        memcpy(buf, base() + m_start, n);
        m_start += n;
        return n;
    }

    // The next byte without taking it; -1 at the end.
    int peek()
    {
        if (m_start == m_end && !fill())
            return -1;
        return base()[m_start];
    }

    // The next line without its "\n"; at most kLineKept bytes of it are kept, `cut` tells whether
    // there were more. False at the end of the input.
    bool line(std::string& out, bool& cut)
    {
        out.clear();
        cut = false;
        bool any = false;
        while (m_start < m_end || fill()) {
            any = true;
            const unsigned char* from = base() + m_start;
            const size_t available = m_end - m_start;
            const void* newline = memchr(from, '\n', available);
            const size_t length = newline ? static_cast<size_t>(static_cast<const unsigned char*>(newline) - from)
                                          : available;
            const size_t keep = std::min(length, kLineKept - out.size());
            out.append(reinterpret_cast<const char*>(from), keep);
            cut = cut || keep < length;
            m_start += newline ? length + 1 : length;
            if (newline)
                return true;
        }
        return any;
    }

private:
    const unsigned char* base() const
    {
        return m_data ? reinterpret_cast<const unsigned char*>(m_data->data()) : m_buffer.data();
    }

    // More bytes into the buffer; false at the end or on a read failure.
    bool fill()
    {
        if (m_data) {
            if (m_end == m_data->size())
                return false;
            m_end = m_data->size();  // the whole text is the buffer
            return true;
        }
        while (true) {
            ssize_t got = ::read(m_fd, m_buffer.data(), m_buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                m_verdict.fail(std::string("cannot read the file: ") + log_errno_text(errno));
                return false;
            }
            m_start = 0;
            m_end = static_cast<size_t>(got);
            if (m_counting)
                m_verdict.input_bytes += m_end;
            return got > 0;
        }
    }

    int m_fd = -1;
    bool m_counting = false; // the input's size is counted as it is read
    const std::string* m_data = nullptr;
    std::vector<unsigned char> m_buffer;
    size_t m_start = 0;
    size_t m_end = 0;
};

// A new-format body length (RFC 4880 4.2.2) after its first octet: the length, and whether it is a
// partial one that more lengths follow. False when the stream ends inside it.
bool body_length(Stream& in, int first, uint64_t& length, bool& partial)
{
    partial = false;
    if (first < 192) {
        length = static_cast<uint64_t>(first);
        return true;
    }
    if (first < 224) {
        int second = in.byte();
        length = (static_cast<uint64_t>(first - 192) << 8) + static_cast<uint64_t>(second) + 192;
        return second >= 0;
    }
    if (first < 255) {
        length = uint64_t(1) << (first & 0x1f);
        partial = true;
        return true;
    }
    length = 0;
    for (int i = 0; i < 4; ++i) {
        int b = in.byte();
        if (b < 0)
            return false;
        length = (length << 8) | static_cast<uint64_t>(b);
    }
    return true;
}

// The body of one packet: a known length, a chain of partial lengths, or (an old-format packet of
// indeterminate length) the rest of the enclosing stream.
class PacketBody : public Stream {
public:
    PacketBody(Verdict& verdict, Stream& parent, uint64_t length, bool partial, bool to_end)
        : Stream(verdict), m_parent(parent), m_left(length), m_partial(partial), m_to_end(to_end)
    {
    }

    size_t read(unsigned char* buf, size_t size) override
    {
        if (m_to_end)
            return m_parent.read(buf, size);
        while (m_left == 0) {
            if (!m_partial)
                return 0;
            int first = m_parent.byte();
            if (first < 0 || !body_length(m_parent, first, m_left, m_partial)) {
                m_verdict.fail("a packet is cut short");
                return 0;
            }
        }
        size_t n = m_parent.read(buf, static_cast<size_t>(std::min<uint64_t>(size, m_left)));
        if (n == 0) {
            m_verdict.fail("a packet is cut short");
            return 0;
        }
        m_left -= n;
        return n;
    }

private:
    Stream& m_parent;
    uint64_t m_left;
    bool m_partial;
    bool m_to_end;
};

// The contents of a compressed packet: its compressed stream must end where the packet ends.
class Decompressed : public Stream {
public:
    // `algorithm`: 1 ZIP (raw deflate), 2 ZLIB, 3 BZip2.
    Decompressed(Verdict& verdict, Stream& body, int algorithm)
        : Stream(verdict), m_body(body), m_bzip2(algorithm == 3), m_in(kBlock)
    {
        if (m_bzip2) {
            m_ready = BZ2_bzDecompressInit(&m_bz, 0, 0) == BZ_OK;
        } else {
            m_ready = inflateInit2(&m_z, algorithm == 1 ? -15 : 15) == Z_OK;
        }
        if (!m_ready)
            m_verdict.fail("cannot start decompressing");
    }
    ~Decompressed() override
    {
        if (!m_ready)
            return;
        if (m_bzip2)
            BZ2_bzDecompressEnd(&m_bz);
        else
            inflateEnd(&m_z);
    }

    size_t read(unsigned char* buf, size_t size) override
    {
        if (!m_ready || m_done || !m_verdict.ok())
            return 0;
        size = std::min<size_t>(size, kBlock);
        while (true) {
            if (m_in_left == 0 && !m_in_end) {
                m_in_left = m_body.read(m_in.data(), m_in.size());
                m_in_next = m_in.data();
                m_in_end = m_in_left == 0;
            }
            size_t produced = 0;
            bool ended = false;
            if (!step(buf, size, produced, ended) || !m_verdict.inflate(produced))
                return 0;
            if (ended) {
                m_done = true;
                unsigned char extra = 0;
                if (m_in_left > 0 || m_body.read(&extra, 1) > 0) {
                    m_verdict.fail("data follows the compressed data inside its packet");
                    return 0;
                }
            }
            if (produced > 0 || ended)
                return produced;
            if (m_in_end) {
                m_verdict.fail("the compressed data is cut short");
                return 0;
            }
        }
    }

private:
    // One call of the decompressor over the pending input. False on corrupt data.
    bool step(unsigned char* buf, size_t size, size_t& produced, bool& ended)
    {
        if (m_bzip2) {
            m_bz.next_in = reinterpret_cast<char*>(m_in_next);
            m_bz.avail_in = static_cast<unsigned int>(m_in_left);
            m_bz.next_out = reinterpret_cast<char*>(buf);
            m_bz.avail_out = static_cast<unsigned int>(size);
            int rc = BZ2_bzDecompress(&m_bz);
            m_in_next = reinterpret_cast<unsigned char*>(m_bz.next_in);
            m_in_left = m_bz.avail_in;
            produced = size - m_bz.avail_out;
            ended = rc == BZ_STREAM_END;
            if (rc != BZ_OK && rc != BZ_STREAM_END)
                return m_verdict.fail("the compressed data is corrupt");
            return true;
        }
        m_z.next_in = m_in_next;
        m_z.avail_in = static_cast<uInt>(m_in_left);
        m_z.next_out = buf;
        m_z.avail_out = static_cast<uInt>(size);
        int rc = inflate(&m_z, Z_NO_FLUSH);
        m_in_next = m_z.next_in;
        m_in_left = m_z.avail_in;
        produced = size - m_z.avail_out;
        ended = rc == Z_STREAM_END;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return m_verdict.fail("the compressed data is corrupt");
        return true;
    }

    Stream& m_body;
    bool m_bzip2;
    bool m_ready = false;
    bool m_done = false;
    z_stream m_z{};
    bz_stream m_bz{};
    std::vector<unsigned char> m_in;
    unsigned char* m_in_next = nullptr;
    size_t m_in_left = 0;
    bool m_in_end = false;
};

// The value of a radix-64 character, -1 for any other.
int radix64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The line without trailing blanks and "\r".
std::string trimmed(const std::string& line)
{
    size_t end = line.find_last_not_of(" \t\r");
    return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

// The decoded bytes of an armor block's radix-64 lines, up to its end line `end_line` (an optional
// "=XXXX" checksum line before it). It ends only at that line.
class Radix64 : public Stream {
public:
    Radix64(Verdict& verdict, Input& in, const char* end_line) : Stream(verdict), m_in(in), m_end_line(end_line) {}

    size_t read(unsigned char* buf, size_t size) override
    {
        while (m_pos == m_out.size()) {
            if (m_done || !m_verdict.ok() || !next_line())
                return 0;
        }
        size_t n = std::min(size, m_out.size() - m_pos);
        memcpy(buf, m_out.data() + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    // Decodes the next line into m_out. False at the block's end or on a failure.
    bool next_line()
    {
        m_out.clear();
        m_pos = 0;
        std::string raw;
        bool cut = false;
        if (!m_in.line(raw, cut))
            return m_verdict.fail(std::string("the armor has no line ") + m_end_line);
        if (cut)
            return m_verdict.fail("an armor line is too long");
        const std::string text = trimmed(raw);
        if (text.compare(0, 5, "-----") == 0) {
            if (text != m_end_line)
                return m_verdict.fail("unexpected armor line " + text);
            if (m_count % 4 != 0)
                return m_verdict.fail("the armor is cut short");
            m_done = true;
            return false;
        }
        if (m_checksum_seen)
            return m_verdict.fail(std::string("a line between the armor checksum and ") + m_end_line);
        if (text.size() == 5 && text[0] == '=') {
            m_checksum_seen = true;
            return true;
        }
        if (text.empty())
            return m_verdict.fail("an empty line inside the armor");
        for (char c : text) {
            if (c == '=') {
                // Padding only in the last two places of the last group.
                if (m_count % 4 < 2)
                    return m_verdict.fail("misplaced armor padding");
                m_padded = true;
                ++m_count;
                continue;
            }
            int value = radix64_value(c);
            if (value < 0 || m_padded)
                return m_verdict.fail("not radix-64 inside the armor");
            m_bits = (m_bits << 6) | static_cast<uint32_t>(value);
            m_nbits += 6;
            ++m_count;
            if (m_nbits >= 8) {
                m_nbits -= 8;
                m_out.push_back(static_cast<unsigned char>((m_bits >> m_nbits) & 0xff));
            }
        }
        return true;
    }

    Input& m_in;
    const char* m_end_line;
    std::vector<unsigned char> m_out;
    size_t m_pos = 0;
    uint32_t m_bits = 0;
    int m_nbits = 0;
    uint64_t m_count = 0;  // radix-64 characters and padding so far
    bool m_padded = false;
    bool m_checksum_seen = false;
    bool m_done = false;
};

struct Header {
    int tag = 0;
    uint64_t length = 0;
    bool partial = false;
    bool to_end = false;  // old format, indeterminate length
};

// The next packet header. False at the end of the stream (nothing left) or on a failure.
bool next_header(Stream& in, Verdict& verdict, Header& h)
{
    int first = in.byte();
    if (first < 0)
        return false;
    if (!(first & 0x80))
        return verdict.fail("not an OpenPGP packet");
    h = Header();
    if (first & 0x40) {
        h.tag = first & 0x3f;
        int octet = in.byte();
        if (octet < 0 || !body_length(in, octet, h.length, h.partial))
            return verdict.fail("a packet header is cut short");
        // Only data packets may come in pieces.
        if (h.partial && h.tag != kTagLiteral && h.tag != kTagCompressed)
            return verdict.fail("a packet of kind " + std::to_string(h.tag) + " in pieces");
        return true;
    }
    h.tag = (first >> 2) & 0x0f;
    const int length_type = first & 3;
    if (length_type == 3) {
        h.to_end = true;
        return true;
    }
    for (int i = 0; i < (1 << length_type); ++i) {
        int b = in.byte();
        if (b < 0)
            return verdict.fail("a packet header is cut short");
        h.length = (h.length << 8) | static_cast<uint64_t>(b);
    }
    return true;
}

bool check_message(Stream& in, Verdict& verdict, int depth);

// A compressed packet's body holds one signed message.
bool check_compressed(Stream& body, Verdict& verdict, int depth)
{
    if (depth >= kMostNesting)
        return verdict.fail("compressed packets nested too deep");
    const int algorithm = body.byte();
    if (algorithm < 0)
        return verdict.fail("an empty compressed packet");
    if (algorithm == 0)
        return check_message(body, verdict, depth + 1);
    if (algorithm < 1 || algorithm > 3)
        return verdict.fail("unknown compression " + std::to_string(algorithm));
    Decompressed inner(verdict, body, algorithm);
    return check_message(inner, verdict, depth + 1) && verdict.ok();
}

// Reads `in` to its end: one signed message (see pgpframe.h).
bool check_message(Stream& in, Verdict& verdict, int depth)
{
    enum { Start, OnePass, AfterLiteral, SignaturesFirst, Complete } state = Start;
    uint64_t one_pass = 0;
    uint64_t signatures = 0;
    Header h;
    while (next_header(in, verdict, h)) {
        PacketBody body(verdict, in, h.length, h.partial, h.to_end);
        bool fits = false;
        switch (h.tag) {
        case kTagCompressed:
            if (state != Start)
                break;
            if (!check_compressed(body, verdict, depth))
                return false;
            state = Complete;
            continue;
        case kTagOnePass:
            fits = state == Start || state == OnePass;
            state = OnePass;
            ++one_pass;
            break;
        case kTagLiteral:
            fits = state == OnePass || state == SignaturesFirst;
            state = state == OnePass ? AfterLiteral : Complete;
            break;
        case kTagSignature:
            fits = state == Start || state == SignaturesFirst || (state == AfterLiteral && signatures < one_pass);
            if (state == Start)
                state = SignaturesFirst;
            ++signatures;
            break;
        default:
            break;
        }
        if (!fits)
            return verdict.fail("a packet of kind " + std::to_string(h.tag) + " where a signed message has none");
        body.drain();
        if (!verdict.ok())
            return false;
    }
    if (!verdict.ok())
        return false;
    if (state == Complete || (state == AfterLiteral && signatures == one_pass))
        return true;
    return verdict.fail(state == Start ? "no packet" : "the signed message is incomplete");
}

// Signature packets only, at least one.
bool check_signatures(Stream& in, Verdict& verdict)
{
    int count = 0;
    Header h;
    while (next_header(in, verdict, h)) {
        if (h.tag != kTagSignature)
            return verdict.fail("a packet of kind " + std::to_string(h.tag) + " in the signature block");
        PacketBody body(verdict, in, h.length, h.partial, h.to_end);
        body.drain();
        ++count;
    }
    if (verdict.ok() && count == 0)
        return verdict.fail("the signature block holds no signature");
    return verdict.ok();
}

// Armor header lines up to the empty line that ends them.
bool armor_headers(Input& in, Verdict& verdict)
{
    std::string raw;
    bool cut = false;
    while (in.line(raw, cut)) {
        // A cut line is never the empty line, whatever its first kilobyte holds.
        if (cut)
            return verdict.fail("an armor header line is too long");
        const std::string text = trimmed(raw);
        if (text.empty())
            return true;
        if (text.compare(0, 5, "-----") == 0 || text.find(": ") == std::string::npos)
            return verdict.fail("not an armor header line: " + text.substr(0, 80));
    }
    return verdict.fail("the armor headers do not end");
}

// The signed text of a clear-signed file, up to the line that begins its signature.
bool signed_text(Input& in, Verdict& verdict)
{
    std::string raw;
    bool cut = false;
    while (in.line(raw, cut)) {
        if (raw.empty() || raw[0] != '-' || raw.compare(0, 2, "- ") == 0)
            continue;
        // Nor is a cut line the line that begins the signature.
        if (cut)
            return verdict.fail("an armor line is too long");
        if (trimmed(raw) == kBeginSignature)
            return true;
        return verdict.fail("a line of the signed text is not dash-escaped: " + raw.substr(0, 80));
    }
    return verdict.fail("the signed text has no signature");
}

bool check(Input& in, Verdict& verdict)
{
    const int first = in.peek();
    if (first < 0)
        return verdict.fail("the file is empty");
    if (first & 0x80)
        return check_message(in, verdict, 0);

    std::string raw;
    bool cut = false;
    in.line(raw, cut);
    const std::string begin = cut ? std::string() : trimmed(raw);
    if (begin == kBeginSigned) {
        if (!armor_headers(in, verdict) || !signed_text(in, verdict) || !armor_headers(in, verdict))
            return false;
        Radix64 block(verdict, in, kEndSignature);
        if (!check_signatures(block, verdict))
            return false;
    } else if (begin == kBeginMessage) {
        if (!armor_headers(in, verdict))
            return false;
        Radix64 block(verdict, in, kEndMessage);
        if (!check_message(block, verdict, 0))
            return false;
    } else {
        return verdict.fail("the file does not begin with a signed message");
    }
    while (in.line(raw, cut)) {
        if (cut || !trimmed(raw).empty())
            return verdict.fail("text follows the signed message");
    }
    return verdict.ok();
}

} // namespace

bool pgpframe_one_signed_message(int fd, std::string& why)
{
    Verdict verdict;
    Input in(verdict, fd);
    check(in, verdict);
    why = verdict.why;
    return verdict.ok();
}

bool pgpframe_one_signed_message(const std::string& data, std::string& why)
{
    Verdict verdict;
    Input in(verdict, data);
    check(in, verdict);
    why = verdict.why;
    return verdict.ok();
}
