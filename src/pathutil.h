// pathutil: text operations on paths and URLs.
//
// `path` is the one normaliser every built path or URL passes through: backslashes become
// slashes, blanks at both ends go, doubled slashes and "/./" fold, and "dir/.." pairs resolve,
// except a ".." standing at the first slash, which is kept. A "scheme://" prefix is kept as it is.
// No function here keeps state or owns memory beyond its returned string; only `resolved_path`
// and `is_local_uri` look at the file system, `absolute_path` at the working directory. None of
// them fails: `resolved_path` falls back to its input with a warning line.
#pragma once

#include <string>
#include <vector>

// The normalised form of a path or URL; "" and blanks give "/".
std::string path(const std::string& text);
// As `path`, but every ".." stays where it is: a folder's name as the user gave it, for the walk
// that climbs a ".." as the system does, from where the levels before it lead (trusted_path_climb).
std::string path_as_named(const std::string& text);

// The canonical absolute path (realpath); the text unchanged, with a warning line, on failure.
std::string resolved_path(const std::string& text);

// A relative path prefixed with the working directory and "/"; an absolute or empty one, or any
// path when the working directory cannot be read, unchanged. Not normalised.
std::string absolute_path(const std::string& text);

// True when a file-system entry of that name exists (stat succeeds; nothing is logged).
bool is_local_uri(const std::string& text);

// The parts joined with single slashes; empty parts after the first are skipped; {} gives "".
std::string build_url(const std::vector<std::string>& parts);

// A local path for a location: a "file://" URL gives the path after the scheme ("/C:/x" gives
// "C:/x"); anything else is taken relative to `base` and normalised. With `decode` set,
// percent escapes in the result are decoded.
std::string parse_base_url(const std::string& text, const std::string& base, bool decode);

// The text with every "%XY" replaced by the byte XY; a "%" with fewer than two bytes after it
// is dropped. "+" stays "+".
std::string decode_url(const std::string& text);

// The byte that two hexadecimal digits encode (upper or lower case). Other characters are not
// rejected: each gives its low four bits, plus 9 when its 0x40 bit is set.
char decode_char(char high, char low);
