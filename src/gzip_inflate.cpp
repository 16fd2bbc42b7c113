// gzip_inflate: see gzip_inflate.h for the contract.
#include "gzip_inflate.h"
#include "log.h"

#include <isa-l/igzip_lib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Has to hold at least kMemberHead bytes: next_member gathers a whole head in one block, and fill
// adds nothing to a full one.
constexpr std::size_t kInBlock = 256 << 10;   // compressed bytes read at once
constexpr std::size_t kOutBlock = 256 << 10;  // inflated bytes handed out at most at once
constexpr std::size_t kMemberHead = 4;        // magic, method and flags

enum class Step {
    Progress,   // took input or gave output, or needs more input
    MemberEnd,  // the member is complete, its check values verified
    Failed,
};

} // namespace

// One member at a time: inflate as far as the input and the output allow, or reset for the next.
class GzipInflater::Inflater {
public:
    virtual ~Inflater() = default;
    // The caller zeroes consumed and produced first, since a failure may return before setting
    // them. why is written only together with Failed.
    virtual Step step(const unsigned char* in, std::size_t in_length, std::size_t& consumed, unsigned char* out,
                      std::size_t out_length, std::size_t& produced, std::string& why) = 0;
    virtual void reset() = 0;
};

class GzipInflater::Igzip : public GzipInflater::Inflater {
public:
    Igzip() { reset(); }
    Step step(const unsigned char* in, std::size_t in_length, std::size_t& consumed, unsigned char* out,
              std::size_t out_length, std::size_t& produced, std::string& why) override
    {
        m_state.next_in = const_cast<unsigned char*>(in);
        m_state.avail_in = static_cast<uint32_t>(in_length);
        m_state.next_out = out;
        m_state.avail_out = static_cast<uint32_t>(out_length);
        const int result = isal_inflate(&m_state);
        // The library leaves the unread count in avail_in: of 1000 bytes given with 200 left, 800
        // were consumed.
        consumed = in_length - m_state.avail_in;
        produced = out_length - m_state.avail_out;
        // Negative codes are errors. Running out of input or output space gives a non-negative
        // code and counts as progress.
        if (result < 0) {
            why = "gzip decompression failed: igzip error " + std::to_string(result);
            return Step::Failed;
        }
        return m_state.block_state == ISAL_BLOCK_FINISH ? Step::MemberEnd : Step::Progress;
    }
    void reset() override
    {
        isal_inflate_init(&m_state);
        // Set after the init, which clears it; without it the gzip header would be taken for
        // deflate data.
        m_state.crc_flag = ISAL_GZIP;  // the header is read and the CRC and size are checked
    }

private:
    inflate_state m_state;
};

class GzipInflater::Zlib : public GzipInflater::Inflater {
public:
    // Adding 16 to the window bits (16 + 15 = 31) makes zlib expect a gzip wrapper. A constructor
    // returns no result, so a failure is kept in m_ok and comes out of step.
    Zlib() { m_ok = inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK; }
    ~Zlib() override
    {
        if (m_ok)
            inflateEnd(&m_stream);
    }
    Step step(const unsigned char* in, std::size_t in_length, std::size_t& consumed, unsigned char* out,
              std::size_t out_length, std::size_t& produced, std::string& why) override
    {
        if (!m_ok) {
            why = "gzip decompression failed: cannot start zlib";
            return Step::Failed;
        }
        m_stream.next_in = const_cast<unsigned char*>(in);
        m_stream.avail_in = static_cast<uInt>(in_length);
        m_stream.next_out = out;
        m_stream.avail_out = static_cast<uInt>(out_length);
        const int result = inflate(&m_stream, Z_NO_FLUSH);
        consumed = in_length - m_stream.avail_in;
        produced = out_length - m_stream.avail_out;
        if (result == Z_STREAM_END)
            return Step::MemberEnd;
        // Z_BUF_ERROR only says that nothing could move with these buffers; inflate can go on once
        // it gets more input or space.
        if (result == Z_OK || result == Z_BUF_ERROR)
            return Step::Progress;
        why = std::string("gzip decompression failed: ") + (m_stream.msg ? m_stream.msg : "zlib error");
        return Step::Failed;
    }
    void reset() override
    {
        // Reuses the allocated state and its gzip mode. If the reset fails, the next step returns
        // Failed.
        if (m_ok)
            m_ok = inflateReset(&m_stream) == Z_OK;
    }

private:
    // inflateInit2 reads the allocator fields, so they must be set before it runs; null ones
    // select zlib's own allocator.
    z_stream m_stream{};
    bool m_ok = false;
};

GzipInflater::GzipInflater(int fd, off_t start, GzipEngine first)
    : m_fd(fd), m_start(start), m_offset(start), m_engine(first), m_in(new unsigned char[kInBlock]),
      m_out(new unsigned char[kOutBlock])
{
    if (first == GzipEngine::Igzip)
        m_inflater.reset(new Igzip);
    else
        m_inflater.reset(new Zlib);
}

GzipInflater::~GzipInflater() = default;

bool GzipInflater::starts_member(const void* head, std::size_t length)
{
    const auto* bytes = static_cast<const unsigned char*>(head);
    // The length is tested first, so a short head is not read past its end. The mask covers the
    // top three flag bits: 0x08 passes, 0x20 does not.
    return length >= kMemberHead && bytes[0] == 0x1f && bytes[1] == 0x8b && bytes[2] == Z_DEFLATED &&
           (bytes[3] & 0xe0) == 0;
}

bool GzipInflater::fill()
{
    // Makes room behind the unread bytes: with 4 left at the end of the block, they move to the
    // front and 262140 bytes are free. The ranges can overlap, hence memmove.
    if (m_in_begin > 0) {
        std::memmove(m_in.get(), m_in.get() + m_in_begin, m_in_end - m_in_begin);
        m_in_end -= m_in_begin;
        m_in_begin = 0;
    }
    if (m_eof || m_in_end == kInBlock)
        return false;
    ssize_t n;
    do
        n = pread(m_fd, m_in.get() + m_in_end, kInBlock - m_in_end, m_offset);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        m_error = std::string("read failed: ") + log_errno_text(errno);
        return false;
    }
    // Zero bytes mark the end of the file, and later calls then return without reading.
    m_eof = n == 0;
    m_in_end += std::size_t(n);
    m_offset += n;
    return n > 0;
}

void GzipInflater::fall_back()
{
    // With the engine switched, a second refusal is final in read, so the stream is restarted at
    // most once.
    m_engine = GzipEngine::Zlib;
    m_inflater.reset(new Zlib);
    m_offset = m_start;
    m_in_begin = m_in_end = 0;
    m_eof = false;
    // After 300000 delivered bytes, zlib's first 262144 are dropped whole and then 37856 more.
    m_skip = m_delivered;
}

bool GzipInflater::next_member()
{
    // A head can straddle two reads, and pread may return less than asked, so this repeats until
    // four bytes are there or fill gives up.
    while (m_in_end - m_in_begin < kMemberHead && fill()) {
    }
    if (!m_error.empty() || !starts_member(m_in.get() + m_in_begin, m_in_end - m_in_begin))
        return false;
    // Only the inflater starts afresh; the unread input stays, as it already holds the next
    // member's head.
    m_inflater->reset();
    return true;
}

ssize_t GzipInflater::read(const void** data)
{
    for (;;) {
        if (!m_refusal.empty()) {
            // igzip's refusal is not the last word: zlib inflates the stream again.
            if (m_engine != GzipEngine::Igzip) {
                // m_refusal stays set, so further calls fail the same way.
                m_error = m_refusal;
                return -1;
            }
            m_refusal.clear();
            fall_back();
        }
        if (m_done)
            return 0;
        std::size_t consumed = 0;
        std::size_t produced = 0;
        std::string why;
        const std::size_t available = m_in_end - m_in_begin;
        const Step step = m_inflater->step(m_in.get() + m_in_begin, available, consumed, m_out.get(), kOutBlock,
                                           produced, why);
        m_in_begin += consumed;
        // Input on offer with nothing taken or given would loop forever, so it counts as a
        // refusal. With no input on offer it is normal, as on the first pass, and leads to fill.
        if (step == Step::Failed || (step == Step::Progress && produced == 0 && consumed == 0 && available > 0)) {
            m_refusal = why.empty() ? "gzip decompression failed" : why;
        } else if (step == Step::MemberEnd && !next_member()) {
            if (!m_error.empty())
                return -1;
            // Does not return yet: this step may have produced the last bytes, which go out below,
            // and the next call returns 0.
            m_done = true;
        } else if (step == Step::Progress && produced == 0 && m_in_begin == m_in_end && !fill()) {
            if (!m_error.empty())
                return -1;
            m_refusal = "truncated gzip input";
        }
        // What came out before a refusal goes out too (a wrong check value is found after the last
        // byte): the next call reports the refusal.
        const std::size_t dropped = std::size_t(std::min<unsigned long long>(m_skip, produced));
        m_skip -= dropped;
        // When all of it was skipped, the loop goes on, because returning 0 would tell the caller
        // that the stream has ended.
        if (produced > dropped) {
            *data = m_out.get() + dropped;
            // Skipped bytes are left out, as they were counted when first handed out.
            m_delivered += produced - dropped;
            return ssize_t(produced - dropped);
        }
    }
}
