// rpm_check: see rpm_check.h for the contract.
#include "rpm_check.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fileops.h"
#include "log.h"

namespace {

constexpr int64_t kLeadSize = 96;
constexpr int64_t kIntroSize = 16;
constexpr int64_t kEntrySize = 16;
constexpr unsigned char kLeadMagic[4] = {0xed, 0xab, 0xee, 0xdb};
constexpr unsigned char kHeaderMagic[8] = {0x8e, 0xad, 0xe8, 0x01, 0x00, 0x00, 0x00, 0x00};
// The lead's signature type of a package whose signature is a header.
constexpr int kHeaderSignature = 5;

// Region tags, and the type and size of a region entry and its trailer.
constexpr uint32_t kHeaderImage = 61;
constexpr uint32_t kHeaderSignatures = 62;
constexpr uint32_t kHeaderImmutable = 63;
constexpr uint32_t kBinType = 7;
constexpr int64_t kRegionSize = 16;
// Tags below this one are the regions' and the internal ones, never a value.
constexpr uint32_t kFirstValueTag = 100;
constexpr uint32_t kLastType = 9;

// The signature header's digests, and the main header's payload digest and its algorithm.
constexpr uint32_t kSigSha1 = 269;
constexpr uint32_t kSigSha256 = 273;
constexpr uint32_t kSigMd5 = 1004;
constexpr uint32_t kPayloadDigest = 5092;
constexpr uint32_t kPayloadDigestAlgo = 5093;

enum : uint32_t { kNull = 0, kChar = 1, kInt8 = 2, kInt16 = 3, kInt32 = 4, kInt64 = 5, kString = 6, kBin = 7,
                  kStringArray = 8, kI18nString = 9 };

uint32_t be32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}


struct Entry {
    uint32_t tag = 0;
    uint32_t type = 0;
    int32_t offset = 0;
    uint32_t count = 0;
};

// One header as the file holds it: the 16-byte intro, then the index and the data.
struct Header {
    const char* name = "";  // "signature" or "main", for the reasons
    int64_t at = 0;
    uint32_t entries = 0;
    uint32_t data_size = 0;
    std::string bytes;  // intro, index and data

    const unsigned char* index() const { return reinterpret_cast<const unsigned char*>(bytes.data()) + kIntroSize; }
    const unsigned char* data() const { return index() + kEntrySize * entries; }
    int64_t end() const { return at + int64_t(bytes.size()); }
    Entry entry(uint32_t i) const
    {
        const unsigned char* e = index() + kEntrySize * i;
        return {be32(e), be32(e + 4), int32_t(be32(e + 8)), be32(e + 12)};
    }
    // The first entry of the tag; false when there is none.
    bool find(uint32_t tag, Entry& found) const
    {
        for (uint32_t i = 0; i < entries; ++i) {
            found = entry(i);
            if (found.tag == tag)
                return true;
        }
        return false;
    }
};

std::string entry_text(const char* header, uint32_t i, const Entry& e)
{
    return std::string("the ") + header + " header's index entry " + std::to_string(i) + " is damaged (tag " +
           std::to_string(e.tag) + ", type " + std::to_string(e.type) + ", offset " + std::to_string(e.offset) +
           ", count " + std::to_string(e.count) + ")";
}

// Reads the header at `at`: its intro, then its index and data, each within the limits.
bool read_header(int fd, int64_t file_size, int64_t at, uint32_t max_entries, uint32_t max_data, Header& header,
                 std::string& why)
{
    header.at = at;
    unsigned char intro[kIntroSize];
    if (at + kIntroSize > file_size || !fd_pread_all(fd, intro, sizeof intro, at)) {
        why = std::string("it ends before its ") + header.name + " header";
        return false;
    }
    if (std::memcmp(intro, kHeaderMagic, sizeof kHeaderMagic) != 0) {
        why = std::string("its ") + header.name + " header does not begin with the header magic";
        return false;
    }
    header.entries = be32(intro + 8);
    header.data_size = be32(intro + 12);
    if (header.entries < 1 || header.entries > max_entries || header.data_size > max_data) {
        why = std::string("its ") + header.name + " header claims " + std::to_string(header.entries) +
              " index entries and " + std::to_string(header.data_size) + " bytes of data";
        return false;
    }
    const int64_t size = kIntroSize + kEntrySize * int64_t(header.entries) + int64_t(header.data_size);
    if (at + size > file_size) {
        why = std::string("it ends inside its ") + header.name + " header";
        return false;
    }
    header.bytes.resize(size_t(size));
    std::memcpy(&header.bytes[0], intro, sizeof intro);
    if (!fd_pread_all(fd, &header.bytes[kIntroSize], size_t(size - kIntroSize), at + kIntroSize)) {
        why = std::string("its ") + header.name + " header cannot be read: " + log_errno_text(errno);
        return false;
    }
    return true;
}

// The bytes `count` zero-terminated strings from `p` take, their zero bytes included; -1 when one
// does not end before `end`.
int64_t strings_length(const unsigned char* p, uint32_t count, const unsigned char* end)
{
    const unsigned char* start = p;
    for (uint32_t i = 0; i < count; ++i) {
        const void* nul = std::memchr(p, 0, size_t(end - p));
        if (!nul)
            return -1;
        p = static_cast<const unsigned char*>(nul) + 1;
    }
    return p - start;
}

// The bytes of a value of `type` with `count` values at `p`; -1 when it is not one.
int64_t value_length(uint32_t type, uint32_t count, const unsigned char* p, const unsigned char* end)
{
    static const int sizes[] = {0, 1, 1, 2, 4, 8, -1, 1, -1, -1};
    if (type == kString)
        return count == 1 ? strings_length(p, 1, end) : -1;
    if (type == kStringArray || type == kI18nString)
        return strings_length(p, count, end);
    const int64_t length = int64_t(sizes[type]) * count;
    return length > end - p ? -1 : length;
}

// The alignment a value of `type` needs in the data.
int64_t alignment(uint32_t type)
{
    return type == kInt16 ? 2 : type == kInt32 ? 4 : type == kInt64 ? 8 : 1;
}

// Whether a main-header entry of a tag the engine reads has the tag's type: texts are read from
// any text type, numbers from INT32 only. Other tags pass.
bool type_fits(uint32_t tag, uint32_t type)
{
    static const uint32_t texts[] = {1000, 1004, 1023, 1024, 1025, 1026, 1027, 1035, 1085, 1086, 1087, 1088,
                                     1098, 1117, 1118, 1124, 1125, 1126, 1151, 1152, 1153, 1154, kPayloadDigest};
    static const uint32_t numbers[] = {1037, 1116, 5011, kPayloadDigestAlgo};
    if (std::find(std::begin(texts), std::end(texts), tag) != std::end(texts))
        return type == kString || type == kStringArray || type == kI18nString;
    if (std::find(std::begin(numbers), std::end(numbers), tag) != std::end(numbers))
        return type == kInt32;
    return true;
}

// The rpm tool's checks of a header read from a package file: its region, then every entry.
bool verify_header(const Header& header, uint32_t region_tag, std::string& why)
{
    const int64_t data_size = header.data_size;
    const unsigned char* data = header.data();
    const unsigned char* data_end = data + data_size;
    Entry first = header.entry(0);
    bool region = false;
    int64_t region_end = 0;
    if (first.tag == region_tag) {
        if (first.type != kBinType || first.count != kRegionSize || first.offset < 0 ||
            int64_t(first.offset) + kRegionSize > data_size) {
            why = std::string("the ") + header.name + " header's region entry is damaged (type " +
                  std::to_string(first.type) + ", offset " + std::to_string(first.offset) + ", count " +
                  std::to_string(first.count) + ")";
            return false;
        }
        const unsigned char* trailer = data + first.offset;
        uint32_t tag = be32(trailer);
        // Old packages name the image in their signature region's trailer.
        if (region_tag == kHeaderSignatures && tag == kHeaderImage)
            tag = kHeaderSignatures;
        const int64_t index_size = -int64_t(int32_t(be32(trailer + 8)));
        region_end = int64_t(first.offset) + kRegionSize;
        if (tag != region_tag || be32(trailer + 4) != kBinType || be32(trailer + 12) != kRegionSize ||
            index_size != kEntrySize * int64_t(header.entries) || region_end != data_size) {
            why = std::string("the ") + header.name + " header's region does not cover it whole (its trailer: tag " +
                  std::to_string(be32(trailer)) + ", type " + std::to_string(be32(trailer + 4)) + ", index size " +
                  std::to_string(index_size) + ", count " + std::to_string(be32(trailer + 12)) + ")";
            return false;
        }
        region = true;
    }
    const bool typed = region_tag == kHeaderImmutable;
    int64_t end = 0;
    for (uint32_t i = region ? 1 : 0; i < header.entries; ++i) {
        const Entry e = header.entry(i);
        int64_t length = -1;
        bool sound = end <= e.offset && e.tag >= kFirstValueTag && e.type <= kLastType &&
                     e.offset % alignment(e.type) == 0 && e.offset >= 0 && e.offset <= data_size &&
                     (!typed || type_fits(e.tag, e.type));
        if (sound) {
            length = value_length(e.type, e.count, data + e.offset, data_end);
            sound = length >= 0;
        }
        if (sound) {
            end = e.offset + length;
            // No value reaches into the region's trailer.
            sound = !region || end <= region_end - kRegionSize;
        }
        if (!sound) {
            why = entry_text(header.name, i, e);
            return false;
        }
    }
    return true;
}

// A digest being computed, by its algorithm.
class Digest {
public:
    explicit Digest(const EVP_MD* md) : m_ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free)
    {
        m_ok = md && m_ctx && EVP_DigestInit_ex(m_ctx.get(), md, nullptr) == 1;
    }
    void add(const void* data, size_t length)
    {
        m_ok = m_ok && EVP_DigestUpdate(m_ctx.get(), data, length) == 1;
    }
    // The digest's bytes; empty when it could not be computed.
    std::string finish()
    {
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!m_ok || EVP_DigestFinal_ex(m_ctx.get(), sum, &length) != 1)
            return std::string();
        return std::string(reinterpret_cast<const char*>(sum), length);
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_ctx;
    bool m_ok = false;
};

// Adds the bytes of `fd` from `from` to `to` to the digest, read with pread in blocks of 1 MiB;
// "" or what failed.
std::string digest_payload(int fd, int64_t from, int64_t to, Digest& digest)
{
    constexpr size_t kBlock = 1 << 20;
    std::unique_ptr<char[]> block(new char[kBlock]);
    for (int64_t at = from; at < to;) {
        const size_t want = size_t(std::min<int64_t>(int64_t(kBlock), to - at));
        errno = 0;
        if (!fd_pread_all(fd, block.get(), want, at))
            return errno ? log_errno_text(errno) : "it ends early";
        digest.add(block.get(), want);
        at += int64_t(want);
    }
    return std::string();
}

std::string to_hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

bool same_hex(std::string expected, const std::string& computed)
{
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    return !computed.empty() && expected == to_hex(computed);
}

// The text of a STRING (or the first of a STRING_ARRAY) entry of a checked header.
std::string first_text(const Header& header, const Entry& e)
{
    return reinterpret_cast<const char*>(header.data() + e.offset);
}

// The algorithm of the payload digest by its number (the OpenPGP hash numbers the rpm tool uses).
const EVP_MD* payload_algorithm(uint32_t number)
{
    switch (number) {
    case 1: return EVP_md5();
    case 2: return EVP_sha1();
    case 8: return EVP_sha256();
    case 9: return EVP_sha384();
    case 10: return EVP_sha512();
    case 11: return EVP_sha224();
    case 12: return EVP_sha3_256();
    case 14: return EVP_sha3_512();
    default: return nullptr;
    }
}

// A signature-header digest of the main header, as a hex text: absent (false, nothing said), or
// its value; false with `why` when the entry is not a text.
bool hex_digest(const Header& sig, uint32_t tag, const char* name, std::string& value, bool& present,
                std::string& why)
{
    Entry e;
    present = sig.find(tag, e);
    if (!present)
        return true;
    if (e.type != kString) {
        why = std::string("its header digest (") + name + ") is not a text (type " + std::to_string(e.type) + ")";
        return false;
    }
    value = first_text(sig, e);
    return true;
}

} // namespace

int rpm_check_package(int fd, std::string& why, int64_t* payload)
{
    why.clear();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = std::string("it cannot be read: ") + log_errno_text(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return -1;
    }
    const int64_t file_size = st.st_size;
    unsigned char lead[kLeadSize];
    if (file_size < kLeadSize || !fd_pread_all(fd, lead, sizeof lead, 0) ||
        std::memcmp(lead, kLeadMagic, sizeof kLeadMagic) != 0) {
        why = "it is no RPM package (no RPM lead)";
        return -1;
    }
    if (lead[4] < 3 || lead[4] > 4) {
        why = "its lead gives the format version " + std::to_string(lead[4]) + ", not 3 or 4";
        return -1;
    }
    const int signature_type = lead[78] << 8 | lead[79];
    if (signature_type != kHeaderSignature) {
        why = "its lead gives the signature type " + std::to_string(signature_type) + ", not " +
              std::to_string(kHeaderSignature);
        return -1;
    }

    Header sig;
    sig.name = "signature";
    if (!read_header(fd, file_size, kLeadSize, 32, 64u << 20, sig, why) ||
        !verify_header(sig, kHeaderSignatures, why))
        return -1;
    // The main header begins at the next multiple of eight bytes after the signature header.
    const int64_t sig_length = sig.end() - kLeadSize;
    Header main;
    main.name = "main";
    if (!read_header(fd, file_size, sig.end() + (8 - sig_length % 8) % 8, 0xffff, 0x0fffffff, main, why) ||
        !verify_header(main, kHeaderImmutable, why))
        return -1;

    // The digests the signature header carries of the main header (and the payload).
    std::string sha1;
    std::string sha256;
    bool has_sha1 = false;
    bool has_sha256 = false;
    if (!hex_digest(sig, kSigSha1, "SHA1", sha1, has_sha1, why) ||
        !hex_digest(sig, kSigSha256, "SHA256", sha256, has_sha256, why))
        return -1;
    Entry md5_entry;
    const bool has_md5 = sig.find(kSigMd5, md5_entry);
    if (has_md5 && (md5_entry.type != kBin || md5_entry.count != 16)) {
        why = "its MD5 digest is no 16 bytes (type " + std::to_string(md5_entry.type) + ", count " +
              std::to_string(md5_entry.count) + ")";
        return -1;
    }
    if (!has_sha1 && !has_sha256 && !has_md5) {
        why = "it carries no digest of its header";
        return -1;
    }
    Entry payload_entry;
    const bool has_payload_digest = main.find(kPayloadDigest, payload_entry);
    const EVP_MD* payload_md = nullptr;
    if (has_payload_digest) {
        // SHA256 when the header names no algorithm, as the rpm tool writes it.
        Entry algo;
        payload_md = !main.find(kPayloadDigestAlgo, algo) || algo.count < 1
                         ? EVP_sha256()
                         : payload_algorithm(be32(main.data() + algo.offset));
        if (!payload_md) {
            why = "its payload digest names no algorithm the engine knows (" +
                  std::to_string(be32(main.data() + algo.offset)) + ")";
            return -1;
        }
        if (payload_entry.type != kStringArray || payload_entry.count < 1) {
            why = "its payload digest is not a list of texts";
            return -1;
        }
    }

    const std::string& header_bytes = main.bytes;
    // The main header's digest by one algorithm against the text the signature header holds.
    const auto header_matches = [&header_bytes](const EVP_MD* algorithm, const auto& want) {
        Digest digest(algorithm);
        digest.add(header_bytes.data(), header_bytes.size());
        return same_hex(want, digest.finish());
    };
    if (has_sha256 && !header_matches(EVP_sha256(), sha256)) {
        why = "its header digest (SHA256) does not match";
        return -1;
    }
    if (has_sha1 && !header_matches(EVP_sha1(), sha1)) {
        why = "its header digest (SHA1) does not match";
        return -1;
    }
    // The MD5 digest of header and payload and the payload digest side by side, MD5 (the slower)
    // in a thread of its own, each reading the payload itself.
    std::string md5_sum;
    std::string md5_failed;
    std::thread md5_thread;
    if (has_md5)
        md5_thread = std::thread([&] {
            // The engine's signal handlers run on its own thread, never on this one.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            Digest md5(EVP_md5());
            md5.add(header_bytes.data(), header_bytes.size());
            md5_failed = digest_payload(fd, main.end(), file_size, md5);
            md5_sum = md5.finish();
        });
    std::string payload_sum;
    std::string payload_failed;
    if (has_payload_digest) {
        Digest digest(payload_md);
        payload_failed = digest_payload(fd, main.end(), file_size, digest);
        payload_sum = digest.finish();
    }
    if (md5_thread.joinable())
        md5_thread.join();
    if (!payload_failed.empty() || !md5_failed.empty()) {
        why = "its payload cannot be read: " + (payload_failed.empty() ? md5_failed : payload_failed);
        return -1;
    }
    if (has_payload_digest && !same_hex(first_text(main, payload_entry), payload_sum)) {
        why = "its payload digest does not match";
        return -1;
    }
    if (has_md5 && (md5_sum.size() != 16 || std::memcmp(md5_sum.data(), sig.data() + md5_entry.offset, 16) != 0)) {
        why = "its MD5 digest (of its header and payload) does not match";
        return -1;
    }
    if (payload)
        *payload = main.end();
    return 0;
}

int rpm_check_package_file(const std::string& path, std::string& why)
{
    unique_fd fd(path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        why = std::string("it cannot be read: ") + log_errno_text(errno);
        return -1;
    }
    return rpm_check_package(fd.get(), why);
}
