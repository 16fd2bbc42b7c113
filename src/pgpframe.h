// pgpframe: whether a file is exactly one OpenPGP signed message, with nothing before or after it.
//
// GnuPG checks the signatures it finds and passes over what lies around them: text before or after
// a clear-signed block, data after an opaque message, even a further unsigned message. A file
// "signed" that way is not what its signature covers, so sigverify.h runs this check first. It
// reads the framing only (armor lines, packet headers and lengths, the contents of compressed
// packets); signatures themselves are GnuPG's business. Accepted are:
//
//   - a clear-signed text: "-----BEGIN PGP SIGNED MESSAGE-----" as the very first line, armor
//     header lines ("Name: value"), an empty line, the signed text (a line of it that begins with
//     "-" is dash-escaped as "- "), then "-----BEGIN PGP SIGNATURE-----", header lines, an empty
//     line, the radix-64 lines of signature packets only (at least one), an optional "=XXXX"
//     checksum line and "-----END PGP SIGNATURE-----";
//   - an armored message, "-----BEGIN PGP MESSAGE-----" ... "-----END PGP MESSAGE-----" in the
//     same way, or a binary one (the first byte has its high bit set), whose packets form one
//     signed message: one-pass signature packets, one literal data packet and as many signature
//     packets; or signature packets and then one literal data packet; or one compressed packet
//     (uncompressed, ZIP, ZLIB or BZip2; at most 4 inside each other) holding such a message whose
//     compressed stream ends exactly where the packet does.
//
// After an armored block nothing may follow but blank lines; a binary message ends where the file
// does. Trailing blanks and "\r" are allowed on armor lines; a line longer than 1 KiB is never an
// armor, header or empty separator line, whatever its start holds. All compressed packets together
// may inflate to at most 1,100 times the input's size plus 1 MiB (one level of deflate stays
// below that; packets nested to multiply the ratio do not), so a small file never makes the check
// inflate gigabytes. The input is read as a stream: nothing is kept but one armor line (at most
// 1 KiB of it) and fixed-size blocks.
#pragma once

#include <string>

// Reads `fd` from its offset to its end. True when it holds one signed message; else false with
// the reason in `why` (English, one line). The offset is left wherever reading stopped.
bool pgpframe_one_signed_message(int fd, std::string& why);
// The same for bytes in memory.
bool pgpframe_one_signed_message(const std::string& data, std::string& why);
