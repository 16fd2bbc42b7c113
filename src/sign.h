// sign: the signature class offered to plug-ins (`Sign`), over the checks of sigverify.h.
//
// `Validate`(file, keys) checks a file that carries its own signature (opaque signed or
// clear-signed); `ValidateDetached`(file, signature, keys) checks a file against a detached
// signature. In both, the last text is the file of trusted OpenPGP public keys (sigverify.h):
// only a good, unexpired signature by one of those keys is valid. Every call logs its outcome
// with the prefix "Sign"; nothing is thrown.
#pragma once

#include <string>

class Sign {
public:
    Sign();
    ~Sign();
    Sign(const Sign&) = delete;
    Sign& operator=(const Sign&) = delete;

    // True when the signature is valid; false for an empty argument (the library is not asked).
    bool Validate(std::string file, std::string second);
    bool ValidateDetached(std::string file, std::string signature, std::string third);

    const std::string m_name;
};
