// secret: the one place that decides what must not reach a log line in the clear.
//
// A name is secret when it contains "__HIDE__" or "PASSWORD" (letter case ignored). In a value,
// the password of a URL's "user:password@" part is secret, and in a proxy setting all before the
// last "@". Every module that logs property
// values, URLs or command lines runs them through these functions first. Dumps, hand-over files
// and plug-in hand-overs are not log lines and keep their values.
#pragma once

#include <string>

// Whether a property (or option) name names a secret value.
bool secret_is_secret_name(const std::string& name);

// The text with the password of every "scheme://user:password@host" replaced by "[HIDDEN]".
std::string secret_mask_url_passwords(const std::string& text);

// The text with the whole user part of every "scheme://user[:password]@host" (user name
// included) replaced by "[HIDDEN]"; for URLs of the transfers, whose user part is a login.
std::string secret_mask_url_userinfo(const std::string& text);

// What to log for the value of `name`: "[HIDDEN]" for a secret name; for a proxy setting (the name
// contains "HTTP_PROXY" or "HTTPS_PROXY", letter case ignored) with an "@", "[HIDDEN]" and the
// value from its last "@"; else the value with URL passwords masked.
std::string secret_log_value(const std::string& name, const std::string& value);
