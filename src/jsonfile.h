// jsonfile: JSON files in any Unicode encoding, read into and written from RapidJSON documents.
//
// `autoEncodedParseJSON` detects the file's encoding (byte-order mark, else the pattern of zero
// bytes among the first four bytes, else UTF-8), skips the mark and parses strictly into a UTF-8
// document; nesting depth is bounded only by memory (the parser does not recurse).
// `WriteJSONFile` writes a document compactly in the chosen encoding, with its byte-order mark
// when asked, to a new file (0666 less the creation mask): a regular file or a symbolic link at
// the name is replaced, never written through; anything else there is a failure. Neither logs;
// the caller owns the document. A write that cannot be completed (create, write or close failing,
// or an encoding outside the five UTF types) gives false.
#pragma once

#include <string>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>

// True when the file was opened and parsed without error. An unopenable file leaves the document
// unchanged; after a parse error the document holds RapidJSON's error code and offset.
bool autoEncodedParseJSON(const std::string& path, rapidjson::Document& document);

// True when the file was opened and the whole document written and flushed.
bool WriteJSONFile(const std::string& path, rapidjson::UTFType type, bool putBOM,
                   const rapidjson::Document& document);
