// net: single fetches for plug-ins through the web channel or wget (see net.h).
#include "net.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "env.h"
#include "log.h"
#include "process.h"
#include "secret.h"
#include "webchannel.h"

namespace {

// Reads a command's output to its end, in blocks of 64 bytes, and drops it.
void discard_output(FILE* pipe)
{
    char block[64];
    // A short count from fread means end of output or a read error, so both end the loop. 130
    // bytes come as 64, 64 and 2, and the 2 stops it; 128 bytes need a third read that returns 0.
    while (fread(block, 1, sizeof block, pipe) == sizeof block) {
    }
}

} // namespace

Net::Net() : m_mode(NETWORK_MODE_NONE), m_name("NET")
{
    print_log("%s: create", m_name.c_str());
}

Net::~Net()
{
    Reset();
}

int Net::Reset()
{
    // The web channel is the process's (the engine's download queue lives in it): it stays.
    m_mode = NETWORK_MODE_NONE;
    print_log("%s: reset", m_name.c_str());
    return 0;
}

int Net::Init(NETWORK_MODE mode, session_t* session)
{
    print_log("%s: Init: mode %d", m_name.c_str(), static_cast<int>(mode));
    if (m_mode != NETWORK_MODE_NONE) {
        print_log("%s: Already initialized", m_name.c_str());
        return -1;
    }
    int result;
    if (mode == NETWORK_MODE_QORU)
        result = InitQORUMode(session);
    else if (mode == NETWORK_MODE_NATIVE)
        result = InitNativeMode(session);
    else
        return -1;
    // The mode is stored only after success, so a failed Init leaves the object at
    // NETWORK_MODE_NONE and it may be initialised again without Reset.
    if (result == 0)
        m_mode = mode;
    return result;
}

int Net::InitQORUMode(session_t* session)
{
    bool made = false;
    if (!webChannel) {
        webChannel = QORUSecureWebChannelCreate();
        made = true;
    } else {
        print_log("%s: using the engine's web channel", m_name.c_str());
    }
    // From here on the steps apply to a channel that already existed as well as to a new one, so
    // the log file, proxy and time-out set here reach every user of that shared object.
    webChannel->setLogFile(env_get_string(session, std::string("log_file")).c_str());
    int status = webChannel->initialize(0);
    if (status != 0) {
        print_log("%s: Failed init QORU, status: %d", m_name.c_str(), status);
        if (made) {
            QORUSecureWebChannelDestroy(webChannel);
            // Without this the next InitQORUMode would take the destroyed channel for the engine's
            // own, and the null check in GetFile would let it through.
            webChannel = nullptr;
        }
        return status;
    }

    // The first of these properties that is not empty.
    static const char* const names[] = {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"};
    std::string proxy = env_get_string(session, names[0]);
    // Starting at 1 keeps names[i - 1] valid for the log line. With HTTPS_PROXY empty and
    // HTTP_PROXY set, one pass reads names[1] and the loop ends at i = 2.
    for (size_t i = 1; i < std::size(names) && proxy.empty(); ++i) {
        print_log("%s: %s is empty, read %s", m_name.c_str(), names[i - 1], names[i]);
        proxy = env_get_string(session, names[i]);
    }
    print_log("%s: Set QORU proxy: %s", m_name.c_str(), webchannel_shown_proxy(proxy).c_str());
    // When all four properties are empty, setProxy is not called at all. The log line above gets
    // the proxy in its shown form, the channel the full value.
    if (!proxy.empty())
        webChannel->setProxy(proxy.c_str(), 0);
    webChannel->setOption(WEBCHANNEL_OPTION_TIMEOUT, "10", 1);
    return 0;
}

int Net::InitNativeMode(session_t*)
{
    return FindWGET() ? 0 : -1;
}

int Net::GetFile(std::string& url, std::string& destination)
{
    if (url.empty() || destination.empty()) {
        print_log("%s: Fail: empty parameter", m_name.c_str());
        return -1;
    }
    switch (m_mode) {
    case NETWORK_MODE_NONE:
        print_log("%s: Fail: not initialized", m_name.c_str());
        return -1;
    case NETWORK_MODE_QORU: {
        if (!webChannel) {
            error("%s: no web channel", m_name.c_str());
            return -1;
        }
        int result = webChannel->fetch(url.c_str(), destination.c_str());
        std::string reply = webChannel->getResponse(0);
        print_log("%s: RESPONSE:\n%s\n", m_name.c_str(), reply.c_str());
        return result;
    }
    case NETWORK_MODE_NATIVE:
        return GetFileWget(url, destination);
    }
    // Reached only when m_mode, a public field, holds a value outside the three enumerators.
    return -1;
}

int Net::GetFileWget(std::string& url, std::string& destination)
{
    // Both values are single shell words; "--" keeps a URL that begins with "-" from being an
    // option of wget.
    const std::string command = "LD_LIBRARY_PATH= wget -T 2 -t 1 -q -O " + shell_quote(destination) + " -- " +
                                shell_quote(url) + " 2>/dev/null";
    // wget's -T 2 limits each wait for a lookup, a connection or data, not the whole transfer, so
    // a long download may take more than 6 seconds over three attempts. -O starts the file anew
    // each time, so no attempt appends to an earlier one's output.
    for (int attempt = 0; attempt < 3; ++attempt) {
        print_log("%s: secure command   [%s]", m_name.c_str(), secret_mask_url_passwords(command).c_str());
        if (CallWebService(command) == 0) {
            print_log("%s: File obtained successfully [%s]", m_name.c_str(), destination.c_str());
            return 0;
        }
    }
    return -1;
}

// The string goes to a shell unchanged, so the caller must quote every value in it, as GetFileWget
// does.
int Net::CallWebService(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        print_log("%s: fail: unable to execute command", m_name.c_str());
        return -1;
    }
    // The output is read to its end and dropped: a pipe closed unread would kill a command that
    // still writes with SIGPIPE and turn its success into a failure.
    discard_output(pipe);
    int status = pclose(pipe);
    // -1 means that pclose itself failed and is no wait status, so it skips the signal macros and
    // is caught by the non-zero test below.
    if (status != -1 && WIFSIGNALED(status)) {
        print_log("%s: signing web service call failed by signal %d - %s.\n", m_name.c_str(), WTERMSIG(status),
                  strsignal(WTERMSIG(status)));
        return -1;
    }
    // This is the raw wait status, not the exit code: on Linux exit code 4 is logged as 1024. A
    // shell that outlives a command killed by signal 9 exits with 137 and also ends up here.
    if (status != 0) {
        print_log("%s: : web service call failed with status %d", m_name.c_str(), status);
        return -1;
    }
    return 0;
}

bool Net::FindWGET()
{
    FILE* pipe = popen("which wget 2>/dev/null", "r");
    // A null pipe means the shell could not be started and says nothing about wget; the answer is
    // still false.
    if (!pipe) {
        print_log("%s: Not able to find wget", m_name.c_str());
        return false;
    }
    discard_output(pipe);
    int status = pclose(pipe);
    if (status != -1 && WIFSIGNALED(status)) {
        print_log("%s: command check failed by signal %d - %s.\n", "src/net", WTERMSIG(status),
                  strsignal(WTERMSIG(status)));
        return false;
    }
    // Only the exit status decides, the path that was printed is dropped. If "which" itself is not
    // installed, the shell exits with 127 and the result is the same as for a missing wget.
    if (status != 0) {
        print_log("%s: Fail: Find wget", m_name.c_str());
        return false;
    }
    print_log("%s: Success: Find wget", m_name.c_str());
    return true;
}
