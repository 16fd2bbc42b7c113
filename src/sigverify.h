// sigverify: OpenPGP signature checks over GPGME, for the plug-in class `Sign` (sign.h).
//
// The second text of `verify` and the third text of `verify_detached` name the trusted keys: a
// file of OpenPGP public keys (armored or binary). Only these keys count: each check imports them
// into a private GnuPG home of its own (a new directory below TMPDIR, else /tmp, mode 0700, no
// agent started) that is removed before the call returns; the user's keyring and its trust
// settings take no part. The file checked is read as a stream, never loaded whole.
//
// Result: (status, message). Status 0 means valid: the data carries at least one signature and
// every signature is good, made by one of the trusted keys, neither the key nor the signature
// revoked or expired; for `verify`, in addition, the file is exactly one signed message, with no
// text before or after a clear-signed block and no data after an opaque message (pgpframe.h),
// else the status is 89 (GPG_ERR_BAD_DATA) and the message says what was found. Otherwise the status is the GnuPG error code of the first failure
// (gpg-error.h: 8 bad signature, 9 unknown key, 58 no signature data ...), or the code of the
// system error that kept a file from being read; the message says what was found, in English.
#pragma once

#include <string>
#include <utility>

// `file` holds signed data with its signature (an opaque signed or a clear-signed file).
std::pair<int, std::string> verify(const char* file, const char* keys);
// `signature` is a detached signature (armored or binary) of the data in `file`.
std::pair<int, std::string> verify_detached(const char* file, const char* signature, const char* keys);
