// net: the network class offered to plug-ins (`Net`); the download queue and its file records are
// in downloadmanager.h, the transfer layer in webchannel.h.
//
// A `Net` object fetches single files, either through the process's web channel (`webChannel`,
// mode NETWORK_MODE_QORU) or with the system's wget (NETWORK_MODE_NATIVE), and can run a shell
// command. It is initialised at most once; `Reset` (also run by the destructor) returns it to
// NETWORK_MODE_NONE.
//
// The web channel belongs to the process, not to a `Net` object: a `Net` uses the channel the
// engine already has, or makes it (and publishes it in `webChannel`) when there is none. Neither
// the constructor nor `Reset` forgets or destroys it, so the engine's download queue, which lives
// in that channel, survives a plug-in's network object; the main program destroys the channel at
// exit. Only a channel that a failed initialisation has just made is destroyed again at once.
//
// Every step is logged with the object's name ("NET") as prefix; proxy credentials and URL
// passwords never reach a log line. Failures are results (-1, false), nothing is thrown.
#pragma once

#include <string>

#include "downloadmanager.h"

struct session_t;

enum NETWORK_MODE {
    NETWORK_MODE_NONE = 0,   // not initialised
    NETWORK_MODE_QORU = 1,   // the web channel
    NETWORK_MODE_NATIVE = 2, // wget
};

class Net {
public:
    Net();
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    // Back to NETWORK_MODE_NONE. 0.
    int Reset();
    // Initialises the object for `mode` (1 or 2). 0; -1 when already initialised or for another
    // mode; the failing initialisation's result otherwise (the mode then stays 0).
    int Init(NETWORK_MODE mode, session_t* session);
    // Web channel mode: the process's channel (made when missing), its proxy from HTTPS_PROXY,
    // HTTP_PROXY, https_proxy or http_proxy (the first not empty), a 10-second time-out.
    // 0, or the channel's initialisation failure.
    int InitQORUMode(session_t* session);
    // wget mode: 0 when wget is on the search path, else -1.
    int InitNativeMode(session_t* session);
    // Fetches `url` to the file `destination` in the object's mode. 0 when fetched; -1 for an
    // empty argument or an object not initialised; in web channel mode the channel's result.
    int GetFile(std::string& url, std::string& destination);
    // wget with a 2-second time-out, one try each, up to three attempts. 0 or -1.
    int GetFileWget(std::string& url, std::string& destination);
    // Runs the shell command, its output discarded. 0 when it exited with status 0, else -1.
    int CallWebService(const std::string& command);
    // Whether "which wget" finds wget.
    bool FindWGET();

    NETWORK_MODE m_mode;
    const std::string m_name;
};
