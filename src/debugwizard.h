// debugwizard: the engine's side of the debug-wizard exchange.
//
// When the property `__debug_wizard__` holds a port, every action is reported before it runs to a
// debugging tool listening on 127.0.0.1 at that port: a length-prefixed position text with a dump of
// all properties. The tool answers with a status; "wait" announces a property dump that is applied
// through env_restore before the action runs. Four empty texts send the end message (four zero
// bytes). One connection per message; no state is kept between calls.
//
// Since the position text carries every property, the client talks only to a listener that belongs
// to the engine's own user or, in an elevated re-run, to the calling user (the owner of
// `TEMP_FOLDER`); any other listener is refused with an error line.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

struct session_t;

int dump_debug_info(session_t* session, const std::string& sequence, const std::string& step,
                    const std::string& anchor, const std::string& action);

// The owners of the sockets listening on `port` of the loopback address (IPv4 and IPv6 tables of
// /proc/net). Empty when nothing listens there.
std::vector<uid_t> debugwizard_listener_owners(int port);
