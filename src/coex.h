// coex: the coexistence rules of a package ("coex.xml" of the store's "_internal_" container).
//
// This build reads the rules into the session's coexistence document at start-up; the document
// lives as long as the session's run (the main program frees it at exit through the session).
// Matching the rules against installed packages is not part of this build.
#pragma once

struct session_t;

// Parses "_internal_/coex.xml" of the session's store into session->coex (any earlier document
// is released first). The parser's result: 0 when read and parsed; -1 for a null session, a
// missing or unreadable file or a parse failure.
int coex_read_config(session_t* session);
