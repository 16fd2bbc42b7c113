// The digests of an RPM package file computed again after its bytes were changed, in memory: the
// main header's payload digest (when its entry can be found), then the signature header's SHA1 and
// SHA256 of the main header and its MD5 of the main header and the payload, each written over its
// old value. A package crafted after its build (a header entry changed, a payload replaced) then
// meets the engine's other checks, not its digest check. Header-only: the tests and the fuzz
// targets share it; needs OpenSSL's libcrypto.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace rpmreseal {

inline uint32_t be32(const std::string& bytes, long at)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The digest of `data` by the algorithm `md`: raw bytes.
inline std::string digest_of(const EVP_MD* md, const std::string& data)
{
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), sum, &length, md, nullptr) != 1)
        return std::string();
    return std::string(reinterpret_cast<const char*>(sum), length);
}

inline std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The offset of the value of the first entry with `tag` in the header whose index begins at
// `index` with `entries` entries and whose data begins at `data`; -1 when there is none, or it lies
// outside the file.
inline long value_at(const std::string& file, long index, uint32_t entries, long data, uint32_t tag)
{
    for (uint32_t i = 0; i < entries && index + 16 * long(i) + 16 <= long(file.size()); ++i) {
        const long entry = index + 16 * long(i);
        if (be32(file, entry) != tag)
            continue;
        const long at = data + long(int32_t(be32(file, entry + 8)));
        return at >= data && at < long(file.size()) ? at : -1;
    }
    return -1;
}

// Where the main header begins and the payload begins, by the intros' claims; false when the file
// is too short for them.
inline bool layout(const std::string& file, long& main, long& payload)
{
    if (file.size() < 112)
        return false;
    const long signature = 16 + 16 * long(be32(file, 104)) + long(be32(file, 108));
    main = 96 + signature + (8 - signature % 8) % 8;
    if (main + 16 > long(file.size()))
        return false;
    payload = main + 16 + 16 * long(be32(file, main + 8)) + long(be32(file, main + 12));
    return payload <= long(file.size());
}

// Computes the digests again in `file`; false when its layout cannot be found.
inline bool reseal(std::string& file)
{
    long main = 0;
    long payload = 0;
    if (!layout(file, main, payload))
        return false;
    const uint32_t main_entries = be32(file, main + 8);
    const long main_data = main + 16 + 16 * long(main_entries);
    const uint32_t sig_entries = be32(file, 104);
    const long sig_data = 112 + 16 * long(sig_entries);
    // The payload digest, by the algorithm the header names (SHA256 when it names none it knows).
    const long payload_digest = value_at(file, main + 16, main_entries, main_data, 5092);
    if (payload_digest >= 0) {
        const long algo = value_at(file, main + 16, main_entries, main_data, 5093);
        const uint32_t number = algo >= 0 && algo + 4 <= long(file.size()) ? be32(file, algo) : 8;
        const EVP_MD* md = number == 1    ? EVP_md5()
                           : number == 2  ? EVP_sha1()
                           : number == 9  ? EVP_sha384()
                           : number == 10 ? EVP_sha512()
                           : number == 11 ? EVP_sha224()
                                          : EVP_sha256();
        const std::string sum = hex(digest_of(md, file.substr(size_t(payload))));
        if (payload_digest + long(sum.size()) <= payload)
            file.replace(size_t(payload_digest), sum.size(), sum);
    }
    const std::string header = file.substr(size_t(main), size_t(payload - main));
    const struct {
        uint32_t tag;
        std::string value;
    } sums[] = {{269, hex(digest_of(EVP_sha1(), header))},
                {273, hex(digest_of(EVP_sha256(), header))},
                {1004, digest_of(EVP_md5(), file.substr(size_t(main)))}};
    for (const auto& sum : sums) {
        const long at = value_at(file, 112, sig_entries, sig_data, sum.tag);
        if (at >= 0 && at + long(sum.value.size()) <= main)
            file.replace(size_t(at), sum.value.size(), sum.value);
    }
    return true;
}

} // namespace rpmreseal
