// secret: masking of secret names and URL passwords for log lines.
#include "secret.h"

#include <cctype>

namespace {

std::string upper(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The end of a URL's authority part: the first "/", "?", "#" or blank after `from`.
size_t authority_end(const std::string& text, size_t from)
{
    size_t i = from;
    while (i < text.size()) {
        char c = text[i];
        if (c == '/' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c)) || c == '"' ||
            c == '\'')
            break;
        ++i;
    }
    return i;
}

} // namespace

bool secret_is_secret_name(const std::string& name)
{
    std::string u = upper(name);
    return u.find("__HIDE__") != std::string::npos || u.find("PASSWORD") != std::string::npos;
}

namespace {

// Every URL's user part: with `whole` the user name and password, else only the password.
std::string mask_urls(const std::string& text, bool whole)
{
    static const std::string kMask = "[HIDDEN]";
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t scheme = text.find("://", pos);
        if (scheme == std::string::npos)
            break;
        size_t start = scheme + 3;
        size_t end = authority_end(text, start);
        size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        out.append(text, pos, start - pos);
        if (at != std::string::npos && at >= start && at < end) {
            size_t colon = text.find(':', start);
            if (whole) {
                out += kMask;
                out.append(text, at, end - at);
            } else if (colon != std::string::npos && colon < at) {
                out.append(text, start, colon + 1 - start);
                out += kMask;
                out.append(text, at, end - at);
            } else {
                out.append(text, start, end - start);
            }
        } else {
            out.append(text, start, end - start);
        }
        pos = end;
    }
    if (pos < text.size())
        out.append(text, pos, std::string::npos);
    return out;
}

} // namespace

std::string secret_mask_url_passwords(const std::string& text)
{
    return mask_urls(text, false);
}

std::string secret_mask_url_userinfo(const std::string& text)
{
    return mask_urls(text, true);
}

std::string secret_log_value(const std::string& name, const std::string& value)
{
    if (secret_is_secret_name(name))
        return "[HIDDEN]";
    // A proxy setting may carry credentials without a scheme ("user:password@host:port").
    const std::string u = upper(name);
    const size_t at = value.rfind('@');
    if (at != std::string::npos &&
        (u.find("HTTP_PROXY") != std::string::npos || u.find("HTTPS_PROXY") != std::string::npos))
        return "[HIDDEN]" + value.substr(at);
    return secret_mask_url_passwords(value);
}
