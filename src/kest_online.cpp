// kest_online: the online set-up (see kest_online.h).
#include "kest_online.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "downloadmanager.h"
#include "env.h"
#include "held_folder.h"
#include "kest_location.h"
#include "kest_mode.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "run_mode.h"
#include "secret.h"
#include "session.h"
#include "soapmessenger.h"
#include "strutil.h"
#include "trust.h"
#include "tsd.h"
#include "webchannel.h"
#include "wizard.h"

namespace {

// HTTPS_PROXY when set, else HTTP_PROXY.
std::string current_proxy(session_t* session)
{
    std::string proxy = env_get_string(session, "HTTPS_PROXY");
    return proxy.empty() ? env_get_string(session, "HTTP_PROXY") : proxy;
}

// The CA file the exchange and the probe trust, when the session names one.
void apply_ca_file(session_t* session)
{
    // An unset property leaves both objects as they are. Each object is tested separately, because
    // the channel can exist before the messenger does.
    std::string ca = env_get_string(session, "WEBCHANNEL_CA_FILE");
    if (ca.empty())
        return;
    if (webChannel)
        webChannel->setOption(WEBCHANNEL_OPTION_CA_FILE, ca.c_str(), 1);
    if (messenger)
        messenger->setCaFile(ca.c_str());
}

// Whether the service's answer may become WEBCHANNEL_BASE: an http(s) URL that is inert as it
// stands, since every download URL expands it and a URL must stay exact.
bool acceptable_base(const std::string& url)
{
    // The URL is refused rather than repaired: if env_inert_text gives back anything other than
    // its input, the comparison fails and the caller drops the answer.
    return webchannel_is_http_url(url) && env_inert_text(url, "the service's root URL") == url;
}

// One level of the default download directory, `name` in the folder open as `at` (shown as
// `dir`): made with mode 0700, or an existing directory of the effective user that only it can
// write, looked at through that folder. A level that is not is refused with the line naming it and
// whoever else owns or can write it, in `refusal`. The level open, or not ok().
unique_fd private_level(int at, const std::string& name, const std::string& dir, std::string& refusal)
{
    // EEXIST is no failure: a directory that was already there goes through the same examination
    // below as one just made.
    if (mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
        LOG_CALL_FAILED(LogLevel::error, errno, "online_installer_init: cannot create the download directory %s: %s",
                        dir.c_str());
        return unique_fd();
    }
    struct stat st;
    std::string who;
    // AT_SYMLINK_NOFOLLOW makes this look at the entry itself, so a link is reported as a link and
    // not as the folder it leads to. The first test that matches supplies the reason; an empty
    // `who` means the level passed them all.
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        who = dir + " cannot be examined: " + log_errno_text(errno);
    else if (S_ISLNK(st.st_mode))
        who = dir + " is a symbolic link of user " + std::to_string(static_cast<unsigned long>(st.st_uid));
    else if (!S_ISDIR(st.st_mode))
        who = dir + " is not a folder";
    else if (st.st_uid != geteuid())
        who = "user " + std::to_string(static_cast<unsigned long>(st.st_uid)) + " owns " + dir;
    else if (st.st_mode & S_IWOTH)
        who = "every user can write " + dir;
    else if (st.st_mode & S_IWGRP)
        who = "group " + std::to_string(static_cast<unsigned long>(st.st_gid)) + " can write " + dir;
    if (!who.empty()) {
        refusal = trust_refuse_folder("online_installer_init", "download folder", dir, who);
        return unique_fd();
    }
    // O_NOFOLLOW and O_DIRECTORY repeat the demand at the open itself, so a name that has become a
    // link or a non-folder since the look above fails here. This failure is logged and leaves
    // `refusal` empty.
    unique_fd level(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!level.ok())
        LOG_CALL_FAILED(LogLevel::error, errno, "online_installer_init: cannot open the download directory %s: %s",
                        dir.c_str());
    return level;
}

// Creates every level of `dir` below `base` privately, each through the folder that holds it
// (`base` through the descriptor the run holds, when it holds it); `refusal` as for private_level.
bool make_private_below(const std::string& base, const std::string& dir, std::string& refusal)
{
    std::string root = path(base);
    // The prefix ends in a slash so that a sibling does not match: with base "/tmp", "/tmpx/a" is
    // turned away. A `dir` no longer than the prefix names no level below the base and is turned
    // away too. This exit leaves `refusal` empty.
    std::string prefix = root == "/" ? root : root + "/";
    if (base.empty() || dir.size() <= prefix.size() || dir.compare(0, prefix.size(), prefix) != 0) {
        error("online_installer_init: the download directory %s does not lie below tmp_dir '%s'", dir.c_str(),
              base.c_str());
        return false;
    }
    // A descriptor the run already holds is duplicated, since `at` closes what it owns and must
    // not close the held one.
    const int held = held_folder_descriptor(root);
    unique_fd at(held >= 0 ? fcntl(held, F_DUPFD_CLOEXEC, 0) : open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t pos = prefix.size();
    // For base "/tmp" and dir "/tmp/ann/Prod", pos starts at 5 and next is 8, giving the level
    // "ann" shown as "/tmp/ann"; then pos is 9, no slash follows, and "Prod" is the last level. A
    // failed level leaves `at` not ok, which ends the walk with false.
    while (at.ok()) {
        const size_t next = dir.find('/', pos);
        const std::string name = dir.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        // Doubled or trailing slashes give an empty name, which is skipped. The new level is
        // opened through the old descriptor before the assignment replaces it.
        if (!name.empty())
            at = private_level(at.get(), name, dir.substr(0, next), refusal);
        if (next == std::string::npos)
            return at.ok();
        pos = next + 1;
    }
    return false;
}

// Whether a directory can stand quoted inside a command of an expanded property text.
bool fits_command_text(const std::string& dir)
{
    // Quoting for the shell is not enough here, because the property expansion reads the text
    // first: "/data/a(1)" is turned away for its ")", while a lone "$" or "(" passes.
    return dir.find("$(") == std::string::npos && dir.find("${") == std::string::npos &&
           dir.find(')') == std::string::npos;
}

// Shell code that leaves in d the nearest existing directory of `dir`, as a physical path. No ")"
// and no "${", which the expansion would take for its own.
std::string nearest_existing_dir_code(const std::string& dir)
{
    // With only "/tmp" existing, "/tmp/ann/Prod" is cut to "/tmp/ann" and then "/tmp". An absolute
    // path ends at "/" at the latest, so the loop stops. The inner commands use backticks because
    // "$(...)" would bring in a closing parenthesis.
    return "d=" + shell_quote(dir) + "; while [ ! -d \"$d\" ]; do d=`dirname \"$d\"`; done; d=`cd \"$d\" && pwd -P`";
}

// The two command texts of the download directory.
void set_download_dir_commands(session_t* session, const std::string& dir)
{
    std::string temp = env_get_string(session, "TEMP_FOLDER");
    // TEMP_FOLDER is tested as well because the paths of the two cache files are built into the
    // second command.
    if (!fits_command_text(dir) || !fits_command_text(temp)) {
        warn("online_installer_init: the download directory or TEMP_FOLDER holds \"$(\", \"${\" or \")\"; "
             "no free-space texts");
        // Both properties are emptied, so no text from an earlier directory stays behind.
        env_set_string(session, "KEST_DOWNLOAD_DIR_BASE", "");
        env_set_string(session, "KEST_DOWNLOAD_DIR_FREE_SPACE", "");
        return;
    }
    env_set_string(session, "KEST_DOWNLOAD_DIR_BASE", "$(" + nearest_existing_dir_code(dir) + "; printf '%s' \"$d\")");
    // One file keeps the resolved directory and the other its free-space text. The stored text is
    // reused only while the first file matches the directory found now; another directory runs df
    // again and overwrites both.
    std::string cache = shell_quote(temp + "/download_dir_cache");
    std::string value = shell_quote(temp + "/download_dir_cache_val");
    // The figure is the fourth column of df's last line, the available space, with "B" appended:
    // "12G" becomes "12GB". The cached value is not refreshed while the directory stays the same.
    env_set_string(session, "KEST_DOWNLOAD_DIR_FREE_SPACE",
        "$(" + nearest_existing_dir_code(dir) + "; c=" + cache + "; v=" + value +
            "; if [ -f \"$c\" ] && [ -f \"$v\" ] && [ \"`cat \"$c\"`\" = \"$d\" ]; then cat \"$v\"; else "
            "s=`df -PkH \"$d\" | tail -n 1 | awk '{print $4}'`B; printf '%s' \"$d\" >\"$c\"; "
            "printf '%s' \"$s\" >\"$v\"; printf '%s' \"$s\"; fi)");
}

// The platform's proxy for a URL: the package's resolver program on Mac, the web channel on
// Windows; "" elsewhere.
std::string resolve_proxy(session_t* session, const std::string& platform, const std::string& resolver,
                          const std::string& url)
{
    // The program path and the URL are both shell-quoted, since they are joined into one command
    // line. The output is trimmed so that its line end does not become part of the proxy.
    if (platform == "Mac")
        return trimSpaces(get_command_output(shell_quote(resolver) + " " + shell_quote(url)));
    if (platform == "Windows" && webChannel)
        return trimSpaces(webChannel->resolveProxy(url.c_str()));
    return std::string();
}

} // namespace

// Fills the proxy properties by precedence: a value already set, then the lower-case property,
// then the platform's own setting. kest_initialize_qoru runs it before
// kest_apply_webchannel_proxy, which reads the result.
int setup_proxy_variables(session_t* session)
{
    print_log("%s: started", "setup_proxy_variables");
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    if (env_get_string(session, "HTTP_PROXY").empty())
        env_set_string(session, "HTTP_PROXY", env_get_string(session, "http_proxy"));
    if (env_get_string(session, "HTTPS_PROXY").empty())
        env_set_string(session, "HTTPS_PROXY", env_get_string(session, "https_proxy"));
    // This tests existence, not emptiness: a VXR_URL deliberately set empty stays empty, and
    // check_vxr_availability then gives up with the service marked unreachable.
    if (!env_exists(session, "VXR_URL"))
        env_set_string(session, "VXR_URL", VXR_DEFAULT_SERVICE_URL);

    std::string platform = env_get_string(session, "KEST_PLATFORM");
    if (env_get_string(session, "HTTP_PROXY").empty() && (platform == "Mac" || platform == "Windows")) {
        std::string resolver;
        if (platform == "Mac") {
            // The path climbs two levels from ENGINE_DIR: "/opt/a/b" leads to
            // "/opt/macProxyResolver".
            resolver = path(env_get_string(session, "ENGINE_DIR") + "/" + "/.." + "/../macProxyResolver");
            print_log("online_installer_init: resolving proxies using %s", resolver.c_str());
        }
        std::string check = env_get_string(session, "CONNECTION_CHECK_URL");
        // With a check URL a single lookup sets HTTP_PROXY and HTTPS_PROXY is left alone. Without
        // one, the download host and the service are looked up separately, as their proxies may
        // differ.
        if (!check.empty()) {
            env_set_string(session, "HTTP_PROXY", resolve_proxy(session, platform, resolver, check));
        } else {
            env_set_string(session, "HTTP_PROXY", resolve_proxy(session, platform, resolver, VXR_DEFAULT_DOWNLOAD_HOST_URL));
            env_set_string(session, "HTTPS_PROXY", resolve_proxy(session, platform, resolver, VXR_DEFAULT_SERVICE_URL));
        }
    }

    // PROXY_USAGE receives the message text stored under yes_msg or no_msg. When a download_url is
    // given it is left untouched.
    if (env_get_string(session, "download_url").empty()) {
        bool proxied = !env_get_string(session, "HTTP_PROXY").empty() || !env_get_string(session, "HTTPS_PROXY").empty();
        env_set_string(session, "PROXY_USAGE", env_get_string(session, proxied ? "yes_msg" : "no_msg"));
    }
    print_log("%s: finished", "setup_proxy_variables");
    return 0;
}

// Reads the proxy properties afresh on each call, so calling it again carries a changed proxy to
// the channel that already exists.
int kest_apply_webchannel_proxy(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    print_log("%s: started", "kest_apply_webchannel_proxy");
    std::string proxy = current_proxy(session);
    // The proxy is logged through webchannel_shown_proxy and not as the raw property value.
    print_log("%s: apply new proxy='%s'", "kest_apply_webchannel_proxy", webchannel_shown_proxy(proxy).c_str());
    if (!webChannel) {
        error("%s: there is no web channel", "kest_apply_webchannel_proxy");
        return -1;
    }
    webChannel->setProxy(proxy.empty() ? nullptr : proxy.c_str(), 0);
    print_log("%s: finished", "kest_apply_webchannel_proxy");
    return 0;
}

// May be called repeatedly: it creates just the object that is absent, while the CA file and the
// proxy are applied again each time. The results of the two proxy calls are not passed on.
int kest_initialize_qoru(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    std::string log_file = env_get_string(session, "log_file");
    // The log file is set before initialize, so the channel already has it when it starts up.
    if (!webChannel) {
        webChannel = QORUSecureWebChannelCreate();
        webChannel->setLogFile(log_file.c_str());
        webChannel->initialize(0);
    }
    if (!messenger) {
        messenger = QORUSoapMessengerVXRCreate();
        static_cast<SoapMessenger*>(messenger)->setLogFile(log_file.c_str());
    }
    apply_ca_file(session);
    setup_proxy_variables(session);
    kest_apply_webchannel_proxy(session);
    return 0;
}

// The verdict is in VXR_IS_NOT_REACHABLE, not in the return value: 0 is returned even when the
// exchange or the probe failed. -1 means a null session or an empty VXR_URL.
int check_vxr_availability(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    // A run with a download list returns with VXR_IS_NOT_REACHABLE as it was, so a caller must not
    // expect it to be set.
    if (env_exists(session, "download_list"))
        return 0;
    // When this property exists with a value other than "invoke", the service counts as reachable
    // without being contacted.
    if (env_exists(session, "KEST_CONNECTION_CHECK_FORCED_ONLY") && env_get_string(session, "KEST_CONNECTION_CHECK_FORCED_ONLY") != "invoke") {
        env_set_string(session, "VXR_IS_NOT_REACHABLE", "no");
        return 0;
    }
    print_log("check_vxr_availability: started");
    if (!webChannel) {
        print_log("check_vxr_availability: error: should not be here, re-initialize QORU");
        kest_initialize_qoru(session);
    } else if (!messenger) {
        // A plug-in's network object can make the channel alone; the exchange needs both.
        print_log("check_vxr_availability: no messenger, re-initialize QORU");
        kest_initialize_qoru(session);
    }
    // The pessimistic answer is stored first, so an early return or a failure below leaves "yes"
    // in place.
    env_set_string(session, "VXR_IS_NOT_REACHABLE", "yes");
    std::string vxr_url = env_get_string(session, "VXR_URL");
    if (vxr_url.empty())
        return -1;
    env_set_string(session, "KEST_STATUS_TEXT", env_get_string(session, "checking_vxr_message"));
    print_log("check_vxr_availability: vxr_url=%s", secret_mask_url_userinfo(vxr_url).c_str());
    // The channel may have been set up long before this call, so the current proxy and CA file are
    // applied again before anything is sent.
    kest_apply_webchannel_proxy(session);
    apply_ca_file(session);

    int status = 0;
    std::string product_id = env_get_string(session, "PRODUCT_ID");
    // Without a product there is nothing to ask the service: status stays 0, the base stays empty,
    // and the probe alone can decide.
    if (!product_id.empty()) {
        std::string proxy = current_proxy(session);
        messenger->setServiceUrl(vxr_url.c_str());
        status = messenger->configure(1, 0, proxy.empty() ? nullptr : proxy.c_str(), 0);
        messenger->setMethod("GetOnlinePackageRootURL");
        messenger->addParameter("bootstrapID", product_id.c_str());
        // A failed configure keeps its own status and nothing is sent.
        if (status == 0)
            status = messenger->send();
    }
    print_log("check_vxr_availability: SOAP exchange result %d(%d)", status, messenger->getStatusDetail());
    std::string base = status == 0 ? messenger->getResponseText() : std::string();
    // An empty answer is not refused here. It leaves status 0, but the last test of this function
    // still withholds "no" when a product was asked for.
    if (status == 0 && !base.empty() && !acceptable_base(base)) {
        error("check_vxr_availability: the service's root URL '%s' is not an http or https URL without command "
              "or property references; refused",
              secret_mask_url_userinfo(base).c_str());
        // The error status also skips the probe below, so a refused URL is never contacted through
        // a built address.
        status = VXR_ERROR_REPLY;
        base.clear();
    }
    // Stored even after a failure, when it is empty, so that a base from an earlier check does not
    // survive.
    env_set_string(session, "WEBCHANNEL_BASE", base);

    std::string url = env_get_string(session, "CONNECTION_CHECK_URL");
    // With no check URL configured, the first file to download is probed instead, under the base
    // just received.
    if (url.empty() && !session->download_list.empty()) {
        const DownloadManager::FileToDownload& first = session->download_list.front();
        url = build_url({base, first.m_subdirname, first.m_filename});
    }
    print_log("online_installer_init: looking up URL: %s", secret_mask_url_userinfo(url).c_str());

    if (!url.empty() && status == 0) {
        std::string login = env_get_string(session, "CONNECTION_CHECK_LOGIN__HIDE__");
        if (!login.empty()) {
            std::string password = env_get_string(session, "CONNECTION_CHECK_PASSWORD__HIDE__");
            webChannel->setOption(WEBCHANNEL_OPTION_LOGIN, login.c_str(), 1);
            webChannel->setOption(WEBCHANNEL_OPTION_PASSWORD, password.c_str(), 1);
        }
        if (env_get_string(session, "CONNECTION_CHECK_URL_TYPE") == "short")
            webChannel->setOption(WEBCHANNEL_OPTION_SHORT_URL, "1", 1);
        webChannel->setOption(WEBCHANNEL_OPTION_TIMEOUT, "10", 1);
        status = webChannel->fetch(url.c_str(), nullptr);
        // The channel is shared with later transfers, so the login, password and short-URL mode of
        // the probe are withdrawn whether or not the fetch succeeded.
        webChannel->setOption(WEBCHANNEL_OPTION_LOGIN, nullptr, 1);
        webChannel->setOption(WEBCHANNEL_OPTION_PASSWORD, nullptr, 1);
        webChannel->setOption(WEBCHANNEL_OPTION_SHORT_URL, nullptr, 1);
    }
    // With a product, both a successful status and a non-empty base are needed. Without one, a
    // status of 0 is enough, which also holds when there was no URL to probe.
    if (status == 0 && (!env_get_string(session, "WEBCHANNEL_BASE").empty() || product_id.empty()))
        env_set_string(session, "VXR_IS_NOT_REACHABLE", "no");

    webChannel->endCheck();
    env_remove(session, std::string("KEST_STATUS_TEXT"), false);
    print_log("check_vxr_availability: finished with result %d, base URL %s", status,
              secret_mask_url_userinfo(env_get_string(session, "WEBCHANNEL_BASE")).c_str());
    return 0;
}

// Prepares the network objects, then the base URL, then the download directory, which must be
// accepted and held before its name is published in download_dir. A service that cannot be reached
// does not make this fail; a directory that cannot be used does.
int online_installer_init(session_t* session)
{
    print_log("online_installer_init: started");
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    // Besides saving work, this protects download_dir, which is overwritten below with the full
    // path: a second pass would take "/data/Prod" as the given directory and make
    // "/data/Prod/Prod" of it.
    if (!env_get_string(session, "KEST_ONLINE_INSTALLER_INITIALIZED").empty())
        return 0;
    env_set_string(session, "KEST_STATUS_TEXT", env_get_string(session, "checking_vxr_message"));
    std::string platform = env_get_string(session, "KEST_PLATFORM");
    if (platform == "Linux")
        env_set_string(session, "WGET_SECURE_PROTOCOL", "auto");
    kest_initialize_qoru(session);

    // A download_url that exists beforehand becomes the base as it is, and the availability check
    // is skipped.
    if (env_exists(session, "download_url")) {
        env_set_string(session, "WEBCHANNEL_BASE", env_get_string(session, "download_url"));
    } else {
        int mode = get_kest_mode(session);
        // Only an online install or modify asks the service. Its result is ignored because the
        // outcome is left in the session's properties.
        if ((mode == KEST_MODE_INSTALL || mode == KEST_MODE_MODIFY) && is_online_installer_mode(session))
            check_vxr_availability(session);
        env_set_string(session, "download_url", env_get_string(session, "DOWNLOAD_URL"));
    }

    std::string given = env_get_string(session, "download_dir");
    std::string base = given.empty() ? env_get_string(session, "tmp_dir") : kest_to_abs(session, given);
    std::string name = expand_operand(session, std::string("${KEST_DOWNLOADED_ARCHIVE_NAME}"), true);
    if (name.empty())
        name = env_get_string(session, "PRODUCT_ID");
    // With tmp_dir "/tmp", user "ann" and name "Prod", the default is "/tmp/ann/Prod", or
    // "/tmp/Prod" on Mac. A given "/data" leads to "/data/Prod" on every platform.
    std::string dir = platform == "Mac" || !given.empty() ? base + "/" + name
                                                          : base + "/" + env_get_string(session, "USER") + "/" + name;
    dir = path(dir);
    // The default lies in the shared temporary directory, where others may have been first; a folder
    // another user holds or can steer ends the run with the line that names it.
    std::string refusal;
    if (given.empty() && !make_private_below(base, dir, refusal)) {
        // An empty refusal means the cause was a failed call or a directory outside the base,
        // already logged; the run is then not ended here, and the caller just gets -1.
        if (!refusal.empty())
            wizard_end_run(session, refusal);
        return -1;
    }
    // Decided here for the rest of the run: nothing is downloaded where another user can lead root.
    refusal = kest_hold_download_dir("online_installer_init", dir, tempfolder_calling_user());
    if (!refusal.empty()) {
        wizard_end_run(session, refusal);
        return -1;
    }
    env_set_string(session, "download_dir", dir);
    // A default that already exists is kept, so it can differ from the directory in use.
    if (!env_exists(session, "KEST_DOWNLOAD_DIR_DEFAULT"))
        env_set_string(session, "KEST_DOWNLOAD_DIR_DEFAULT", dir);
    set_download_dir_commands(session, dir);

    // Set last, so an attempt that failed on the directory is not taken for a finished one and can
    // be made again.
    env_set_string(session, "KEST_ONLINE_INSTALLER_INITIALIZED", "1");
    print_log("online_installer_init: finished");
    return 0;
}

// An empty string means no refusal, and is also the answer for an empty `dir`; otherwise the text
// is the line to end the run with. The caller decides whether to end it.
std::string kest_hold_download_dir(const char* caller, const std::string& dir, uid_t trusted, bool make)
{
    if (dir.empty())
        return std::string();
    held_folder_rules rules;
    rules.sticky = true;
    rules.trusted = trusted;
    rules.make = make;
    rules.mode = 0755;
    std::string why;
    if (held_folder_hold(caller, "download folder", dir, rules, why) == HELD_FOLDER_REFUSED)
        return why;
    // Its "kest" folder, when there is one, through the download folder's descriptor.
    rules.make = false;
    // Creation is switched off first, so a "kest" folder that does not exist is not made. The step
    // is skipped when the download folder itself is not held.
    if (held_folder_find(dir) &&
        held_folder_hold_in(caller, "download folder", dir, "kest", rules, false, why) == HELD_FOLDER_REFUSED)
        return why;
    return std::string();
}

int kest_init_online_mode(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    // Both properties must be "yes": an offline request alone does not switch the run to offline.
    // This path returns before any network object is made.
    if (env_get_string(session, "KEST_OFFLINE_REQUSTED") == "yes" && env_get_string(session, "IS_CACHED") == "yes") {
        env_set_string(session, "VXR_IS_NOT_REACHABLE", "yes");
        env_set_string(session, "ONLINE_INSTALLER_MODE", "0");
        return 0;
    }
    int result = 0;
    if (get_kest_mode(session) != KEST_MODE_UNINSTALL &&
        (is_online_installer_mode(session) || env_get_string(session, "THIRD_PARTY_COMPONENTS") == "online" ||
         env_exists(session, "download_list")))
        result = online_installer_init(session);
    // This depends on the property and not on `result`. The value must be exactly "no", so an
    // unset property, as when no check ran, leaves the third-party components uninitialized.
    if (!env_get_string(session, "THIRD_PARTY_COMPONENTS").empty() && env_get_string(session, "VXR_IS_NOT_REACHABLE") == "no")
        session_model(session).initThirdPartyComponents();
    return result;
}
