// Fuzzes the values the process environment hands the engine: HOME, the proxies (http_proxy,
// https_proxy, all_proxy), HOSTNAME, SUDO_USER and USER, from one input cut in seven at NUL bytes
// (an empty part leaves the variable unset), as the start-up takes them in (init_configuration),
// the proxy set-up turns them into properties and the installer data folder is named after them.
//
// Safety: a value that becomes a property is inert (no "`", and no "$" before "{" or "(" or at its
// end: an expansion cannot run a command or reach a property through it); the host name that names a folder of the installer data is one plain name
// (no "/", not "." or "..", no line end), so the data folder of an ordinary user stays
// HOME + "/morva/.kest/" + that name (root's is "/opt/morva/.kest" whatever the environment says);
// the user name is cut to 32 bytes. Run it as an ordinary user (tools/fuzz-campaign.sh does so as
// root): root's data folder takes nothing from the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"
#include "datadir.h"
#include "env.h"
#include "kest_online.h"
#include "log.h"
#include "process.h"
#include "session.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

namespace {

const char* const kNames[] = {"HOME", "http_proxy", "https_proxy", "all_proxy", "HOSTNAME", "SUDO_USER", "USER"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    if (size > 8192)
        return 0;
    const std::vector<std::string> parts = fuzzinput::split(data, size, std::size(kNames));
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty())
            unsetenv(kNames[i]);
        else
            setenv(kNames[i], parts[i].c_str(), 1);
    }

    session_t session;
    env_init(&session);
    init_configuration(&session);
    env_set_string(&session, "KEST_PLATFORM", "Linux");
    setup_proxy_variables(&session);
    for (const char* name : {"HOME", "http_proxy", "https_proxy", "HOSTNAME", "HTTP_PROXY", "HTTPS_PROXY"})
        if (fuzzguard::could_expand(env_get_string(&session, name)))
            __builtin_trap();  // outside text became a property that can run a command

    const std::string host = get_hostname();
    if (host.find_first_of("/\n\r") != std::string::npos || host == "." || host == "..")
        __builtin_trap();  // the host's folder could lead out of the installer data
    if (base_user_dir(&session) !=
        (user_is_root() ? std::string("/opt/morva/.kest") : env_get_string(&session, "HOME") + "/morva/.kest/" + host))
        __builtin_trap();  // the data folder is not the one of the user's home and host
    if (get_username().size() > 32)
        __builtin_trap();
    (void)get_userhome();
    return 0;
}
