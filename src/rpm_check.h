// rpm_check: whether an RPM package file holds together and the digests it carries match, checked
// as the rpm tool checks a package before it installs it. The engine makes this check before it
// unpacks a package itself, and before an upgrade or a repair removes what a package replaces.
//
// Holds together:
// - the lead: its magic, format version 3 or 4, signature type 5 (the rest of it is not read);
// - the signature header right after the lead, and the main header at the next multiple of eight
//   bytes after it: each intro's eight magic bytes; at least one index entry, at most 32 (signature)
//   or 65535 (main), and at most 64 MiB (signature) or 256 MiB (main) of data, inside the file;
// - a header whose first entry has its region tag (62, 63) has a sane region: that entry BIN of 16
//   bytes at an offset whose 16 bytes inside the data are its trailer (the same tag, BIN, 16, minus
//   the index's size), and the region covers the whole header (a header without one is an old
//   format's and passes);
// - every other entry: a tag of 100 or more, a known type (0 to 9), an offset aligned for its type,
//   inside the data and not before the end of the entry before it, and a value (count values of
//   its type, each string ending with its zero byte) that ends inside the data and before the
//   region's trailer; in the main header, the tags the engine reads hold their own types (a text
//   type for a text, INT32 for a number).
//
// Digests: the signature header carries at least one digest of the main header (SHA256, SHA1, or
// MD5 of the main header and the payload), and every one it carries matches; so does the main
// header's payload digest (PAYLOADDIGEST, by the algorithm PAYLOADDIGESTALGO names, SHA256 when it
// names none; one it names that is not known refuses the package) when there is one. Not checked: signatures (no keys are known), the digest of the uncompressed payload
// (PAYLOADDIGESTALT), the lead's other fields and the signature header's other values, which no
// digest covers (the rpm tool passes damage there too).
//
// Cost: the headers are read once and held in memory while they are checked; the payload is read
// once for its digest and once, in a thread of this module (every signal blocked in it, ended
// before the call returns), for the MD5 digest of header and payload, side by side. Never logs: a
// failure comes back as a text.
#pragma once

#include <cstdint>
#include <string>

// Checks the package open at `fd` (read with pread, from its start; the position is not used).
// 0 when it holds together and its digests match, with `payload` (when given) set to where its
// payload begins; -1 with the reason in `why` ("its header digest (SHA256) does not match", "the
// main header's index entry 4 lies outside its data", ...).
int rpm_check_package(int fd, std::string& why, int64_t* payload = nullptr);

// The same for the file at `path`; "it cannot be read: REASON" when it cannot be opened.
int rpm_check_package_file(const std::string& path, std::string& why);
