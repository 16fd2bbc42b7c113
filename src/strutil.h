// strutil: free functions on byte strings used throughout the engine and by plug-ins.
//
// Texts are byte strings (UTF-8 by convention); nothing here decodes UTF-8, every test is on
// single bytes, and "whitespace" is what isspace() accepts in the C locale. All functions are
// re-entrant and keep no state. Results are new strings; arguments are never changed, except the
// position that get_next_line advances and the pointer that release_pointer clears.
// No function reports failures: a non-number converts to 0, an empty delimiter or search text
// splits or replaces nothing (it never loops).
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

// Pieces between occurrences of `delimiter`; empty pieces are kept only with keepEmpty.
// An empty text gives no pieces, also with keepEmpty ("a;;b;" -> a,b or a,"",b,"").
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter, bool keepEmpty = false);

// The elements in order with `separator` between them; "" for no elements.
std::string join(const std::vector<std::string>& items, const std::string& separator);
std::string join(const std::set<std::string>& items, const std::string& separator);

// Every occurrence of `from` replaced by `to`; the inserted text is never searched again.
std::string replaceAllSubstrings(const std::string& text, const std::string& from, const std::string& to);

// "\xC2\xAE" -> "(R)", then "\xE2\x84\xA2" -> "(TM)".
std::string replaceCommonUnicodeSymbol(const std::string& text);

// Every line feed, then every "<br>", becomes one blank; carriage returns stay.
std::string remove_newlines(const std::string& text);

// True when every byte is whitespace (and for the empty text).
bool string_is_empty(const std::string& text);

// The text without leading and trailing whitespace.
std::string trimSpaces(const std::string& text);

// Next non-empty line of `text` starting at *pos and scanning up to `end` (exclusive). Lines end
// at "\n" or "\r\n"; a lone "\r" belongs to the line. *pos moves past the line end. When no line
// end comes before `end`, *pos becomes `end` and the rest of the whole text from the old position
// is returned. At *pos == end the result is "" and *pos is unchanged. A null pos gives "".
std::string get_next_line(const std::string& text, int end, int* pos);
std::string get_next_line(const std::string& text, int end, int& pos);

// atoll() of the text: leading whitespace and a sign accepted, stops at the first non-digit, 0
// when there is no number.
long long strtoint(const std::string& text);

// Decimal text ("%lld").
std::string inttostr(long long value);

// The text right-aligned with leading blanks to `width` bytes; never cut.
std::string strtowidth(const std::string& text, int width);

// Every byte that is not an ASCII letter or digit (nor "." with keepDot) becomes "_".
std::string strtoletters(const std::string& text, bool keepDot = false);

// The text for a line of the screen or the log: each control character (below 0x20, and 0x7f)
// written as "\xNN" (lower-case hex digits).
std::string strshowcontrols(const std::string& text);

// The text escaped for the inside of a JSON string value (no quotes added).
std::string strtojson(const std::string& text);

// Writes the byte's two upper-case hex digits to out[0], out[1]; no terminator.
void char_to_hex(unsigned char c, char* out);

// strlen that accepts null (0).
std::size_t safe_strlen(const char* s);

// Copies min(count, dest_size) bytes; returns the number copied (0 when either pointer is null).
std::size_t safe_memcpy(void* dest, std::size_t dest_size, const void* src, std::size_t count);

// free()s *p (a malloc'd C string) and sets it to null; a null address does nothing.
void release_pointer(char** p);

// The first non-null of a and b, else "".
const char* _str(const char* a, const char* b);
