// sign: signature checks for plug-ins (see sign.h).
#include "sign.h"

#include "log.h"
#include "sigverify.h"

// Reduces the (code, message) pair from verify or verify_detached to a bool; the code and message
// themselves go only to the log. The checks share no state but the constant m_name, which prefixes
// the log lines, so neither depends on an earlier call.
Sign::Sign() : m_name("Sign")
{
    print_log("%s: create", m_name.c_str());
}

Sign::~Sign()
{
    print_log("%s: destroy", m_name.c_str());
}

bool Sign::Validate(std::string file, std::string second)
{
    if (file.empty() || second.empty()) {
        print_log("%s: validate: incorrect incoming parameters", m_name.c_str());
        return false;
    }
    // Here second is the key file: verify hands on a null signature, which selects the check that
    // file is exactly one signed message.
    std::pair<int, std::string> outcome = verify(file.c_str(), second.c_str());
    // Only code 0 passes; a key file holding no public key, for example, gives GPG_ERR_NO_PUBKEY
    // and so false.
    bool valid = outcome.first == 0;
    print_log("%s: validate: result for [%s]:  is valid: %d Status: %d Status message %s", m_name.c_str(),
              file.c_str(), valid ? 1 : 0, outcome.first, outcome.second.c_str());
    return valid;
}

bool Sign::ValidateDetached(std::string file, std::string signature, std::string third)
{
    if (file.empty() || third.empty() || signature.empty()) {
        print_log("%s: validate: incorrect incoming parameters", m_name.c_str());
        return false;
    }
    // The key file goes last; all three parameters are const char*, so swapped arguments would
    // still compile.
    std::pair<int, std::string> outcome = verify_detached(file.c_str(), signature.c_str(), third.c_str());
    bool valid = outcome.first == 0;
    print_log("%s: validate: result for [%s] signature [%s]: is valid: %d Status: %d Status message %s",
              m_name.c_str(), file.c_str(), signature.c_str(), valid ? 1 : 0, outcome.first, outcome.second.c_str());
    return valid;
}
