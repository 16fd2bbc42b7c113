/*
 * Plain text helpers that work on bytes, not on characters, so UTF-8 text passes through as
 * separate bytes. Splitting, joining, replacing, trimming and escaping return new strings and
 * leave their input alone. The newline and symbol replacements are built on one search-and-replace
 * routine, and JSON escaping takes its hex digits from the same helper that callers can use
 * directly. get_next_line is the one with a running state: the caller keeps the position and
 * passes it back on each call. The last functions handle raw pointers and accept null.
 */
#include "strutil.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_space(char c)
{
    // isspace is defined for unsigned char values and EOF; a plain char may be negative for bytes
    // from 0x80 up, hence the cast.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Compares ranges directly, so the locale has no influence on the result.
bool is_ascii_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <typename Container>
std::string join_range(const Container& items, const std::string& separator)
{
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            out += separator;
        out += item;
        first = false;
    }
    return out;
}

} // namespace

// Cuts at each delimiter. "a::b" with ":" gives "a", "", "b" when empties are kept, else "a", "b";
// "a:" gives "a" and "" when kept. An empty text gives no pieces in either case.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter, bool keepEmpty)
{
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    // An empty delimiter is found at every position without moving on, so the loop below would
    // never end.
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    std::size_t begin = 0;
    for (;;) {
        std::size_t at = text.find(delimiter, begin);
        std::size_t stop = at == std::string::npos ? text.size() : at;
        if (stop > begin || keepEmpty)
            pieces.emplace_back(text, begin, stop - begin);
        if (at == std::string::npos)
            break;
        begin = at + delimiter.size();
    }
    return pieces;
}

std::string join(const std::vector<std::string>& items, const std::string& separator)
{
    return join_range(items, separator);
}

std::string join(const std::set<std::string>& items, const std::string& separator)
{
    return join_range(items, separator);
}

std::string replaceAllSubstrings(const std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return text;
    std::string out;
    out.reserve(text.size());
    std::size_t begin = 0;
    for (;;) {
        std::size_t at = text.find(from, begin);
        if (at == std::string::npos)
            break;
        out.append(text, begin, at - begin);
        out += to;
        // The search goes on behind the match in the original text, so inserted text isn't
        // searched again: replacing "a" with "aa" ends normally.
        begin = at + from.size();
    }
    out.append(text, begin, std::string::npos);
    return out;
}

std::string replaceCommonUnicodeSymbol(const std::string& text)
{
    // The byte sequences are the UTF-8 forms of the registered and trade mark signs.
    return replaceAllSubstrings(replaceAllSubstrings(text, "\xC2\xAE", "(R)"), "\xE2\x84\xA2", "(TM)");
}

std::string remove_newlines(const std::string& text)
{
    return replaceAllSubstrings(replaceAllSubstrings(text, "\n", " "), "<br>", " ");
}

bool string_is_empty(const std::string& text)
{
    for (char c : text)
        if (!is_space(c))
            return false;
    return true;
}

std::string trimSpaces(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin]))
        ++begin;
    // The bound on begin makes a text of spaces alone end up as an empty range.
    while (end > begin && is_space(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Returns the next non-empty line and moves the position behind its line end. For "a\r\n\nb" with
// end 5, the first call returns "a" and sets 3, the second skips the blank line, returns "b" and
// sets 5, and the third returns "". Callers can thus take an empty result as the end.
std::string get_next_line(const std::string& text, int end, int* pos)
{
    if (!pos || *pos == end)
        return "";
    const int length = static_cast<int>(text.size());
    int cur = *pos;
    if (cur < 0 || cur > length)  // outside the contract; clamp rather than read out of bounds
        cur = cur < 0 ? 0 : length;
    const int limit = end < length ? end : length;
    int line_start = cur;
    int i = cur;
    while (i < limit && cur < end) {
        int next;
        int line_stop;
        if (text[i] == '\n') {
            line_stop = i;
            next = i + 1;
        } else if (text[i] == '\r' && i + 1 < limit && text[i + 1] == '\n') {
            line_stop = i;
            next = i + 2;
        } else {
            // A "\r" without a following "\n" is an ordinary character of the line.
            ++i;
            continue;
        }
        *pos = next;
        if (line_stop > line_start)
            return text.substr(line_start, line_stop - line_start);
        line_start = next;
        i = next;
    }
    *pos = end;
    return text.substr(line_start);
}

std::string get_next_line(const std::string& text, int end, int& pos)
{
    return get_next_line(text, end, &pos);
}

long long strtoint(const std::string& text)
{
    // Reads the leading number and ignores what follows; a text without one gives 0.
    return std::atoll(text.c_str());
}

std::string inttostr(long long value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", value);
    return buf;
}

std::string strtowidth(const std::string& text, int width)
{
    if (width <= 0 || text.size() >= static_cast<std::size_t>(width))
        return text;
    // Pads on the left: "42" at width 5 gets three spaces. Longer texts are returned whole, never
    // cut.
    return std::string(static_cast<std::size_t>(width) - text.size(), ' ') + text;
}

std::string strtoletters(const std::string& text, bool keepDot)
{
    std::string out = text;
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c);
        // Replaces per byte, so a two-byte UTF-8 letter becomes two underscores.
        if (!is_ascii_alnum(b) && !(keepDot && b == '.'))
            c = '_';
    }
    return out;
}

std::string strshowcontrols(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are kept, which leaves UTF-8 text readable; a newline becomes \x0a.
        if (u >= 0x20 && u != 0x7f) {
            out += c;
            continue;
        }
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 15];
    }
    return out;
}

std::string strtojson(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '/': out += "\\/"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20) {
                char hex[2];
                char_to_hex(c, hex);
                out += "\\u00";
                out.append(hex, 2);
            } else {
                out += ch;
            }
        }
    }
    return out;
}

void char_to_hex(unsigned char c, char* out)
{
    static const char digits[] = "0123456789ABCDEF";
    if (!out)
        return;
    out[0] = digits[c >> 4];
    out[1] = digits[c & 0x0F];
}

std::size_t safe_strlen(const char* s)
{
    return s ? std::strlen(s) : 0;
}

std::size_t safe_memcpy(void* dest, std::size_t dest_size, const void* src, std::size_t count)
{
    if (!dest || !src)
        return 0;
    std::size_t n = count < dest_size ? count : dest_size;
    // memmove allows the two areas to overlap. The count is cut to the room in dest and returned,
    // and no terminator is added.
    std::memmove(dest, src, n);
    return n;
}

void release_pointer(char** p)
{
    if (!p)
        return;
    // Clearing the caller's pointer makes a second call harmless, as free accepts null.
    std::free(*p);
    *p = nullptr;
}

const char* _str(const char* a, const char* b)
{
    if (a)
        return a;
    if (b)
        return b;
    return "";
}
