// Fuzzes the reader of the download service's replies: a result comes only with success, a fault
// text exactly with the fault's code, and a result never keeps surrounding blanks.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "log.h"
#include "soapmessenger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        log_disable();
        return true;
    }();
    (void)quiet;
    std::string body(reinterpret_cast<const char*>(data), size);
    std::string result, fault;
    int code = soap_read_reply(body, "GetOnlinePackageRootURL", result, fault);
    if (code != 0 && !result.empty())
        __builtin_trap();
    if ((code == VXR_ERROR_FAULT) != !fault.empty())
        __builtin_trap();
    if (!result.empty() && (isspace(static_cast<unsigned char>(result.front())) ||
                            isspace(static_cast<unsigned char>(result.back()))))
        __builtin_trap();
    return 0;
}
