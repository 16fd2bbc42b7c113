#include "pathutil.h"

#include "log.h"
#include "strutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Replaces `from` by `to` until no occurrence is left (`to` is shorter, so this ends).
std::string replace_until_gone(std::string text, const std::string& from, const std::string& to)
{
    while (text.find(from) != std::string::npos)
        text = replaceAllSubstrings(text, from, to);
    return text;
}

// path and path_as_named: the ".." pairs folded when `fold`.
std::string normalised(const std::string& text, bool fold)
{
    std::string prefix;
    std::string rest = text;
    size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        prefix = text.substr(0, scheme + 3);
        rest = text.substr(scheme + 3);
    }

    for (char& c : rest)
        if (c == '\\')
            c = '/';
    rest = trimSpaces(rest);
    rest = replace_until_gone(rest, "//", "/");
    rest = replace_until_gone(rest, "/./", "/");
    rest += '/';

    // Resolve "segment/../" pairs; a "/../" at the first slash has nothing of ours to climb
    // out of and stays.
    const size_t first = rest.find('/');
    size_t pos = first;
    while (fold) {
        size_t dots = rest.find("/../", pos);
        if (dots == std::string::npos)
            break;
        if (dots == first) {
            pos = dots + 1;
            continue;
        }
        size_t seg = rest.rfind('/', dots - 1);  // exists: dots > first
        rest.replace(seg, dots + 4 - seg, "/");
        pos = seg;
    }

    if (!(prefix.empty() && rest == "/"))
        rest.pop_back();
    return prefix + rest;
}

} // namespace

std::string path(const std::string& text)
{
    return normalised(text, true);
}

std::string path_as_named(const std::string& text)
{
    return normalised(text, false);
}

std::string resolved_path(const std::string& text)
{
    std::unique_ptr<char, decltype(&free)> real(realpath(text.c_str(), nullptr), &free);
    if (!real) {
        int err = errno;
        // A path that is not there yet (a folder an install is to make) is nothing wrong.
        LOG_CALL_FAILED(err == ENOENT ? LogLevel::ordinary : LogLevel::warning, err,
                        "Fail get real path of: [%s] error:[%s]", text.c_str());
        return text;
    }
    return real.get();
}

std::string absolute_path(const std::string& text)
{
    if (text.empty() || text[0] == '/')
        return text;
    std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
    return cwd ? std::string(cwd.get()) + "/" + text : text;
}

bool is_local_uri(const std::string& text)
{
    struct stat st {};
    return stat(text.c_str(), &st) == 0;
}

std::string build_url(const std::vector<std::string>& parts)
{
    if (parts.empty())
        return "";
    std::string url = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part.empty())
            continue;
        bool ends_slash = !url.empty() && url.back() == '/';
        if (part[0] == '/' && ends_slash)
            url.append(part, 1, std::string::npos);
        else if (part[0] != '/' && !ends_slash)
            url += "/" + part;
        else
            url += part;
    }
    return url;
}

std::string parse_base_url(const std::string& text, const std::string& base, bool decode)
{
    std::string result;
    if (text.compare(0, 7, "file://") == 0) {
        print_log("parse_base_url: path %s will be considered absolute", text.c_str());
        result = text.substr(7);
        if (result.size() >= 3 && result[2] == ':' && result[0] == '/')
            result.erase(0, 1);
    } else {
        print_log("parse_base_url: path %s will be considered relative", text.c_str());
        result = path(base + "/" + text);
    }
    if (decode && result.find('%') != std::string::npos)
        result = decode_url(result);
    // The trailing blank stays: log readers match this line as it is.
    print_log("parse_base_url: local path is %s ", result.c_str());
    return result;
}

std::string decode_url(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
        } else if (i + 2 < text.size()) {
            out += decode_char(text[i + 1], text[i + 2]);
            i += 2;
        }
        // a "%" too near the end is dropped; the bytes after it are copied as they are
    }
    return out;
}

char decode_char(char high, char low)
{
    auto value = [](char c) {
        unsigned u = static_cast<unsigned>(std::toupper(static_cast<unsigned char>(c)));
        return (u & 0x0F) + ((u & 0x40) ? 9u : 0u);
    };
    return static_cast<char>((value(high) * 16 + value(low)) & 0xFF);
}
