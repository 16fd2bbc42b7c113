// kest: the disk-space requirement lists and their merge (see kest.h).
#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "env.h"
#include "fsinfo.h"
#include "kest.h"
#include "kest_mode.h"
#include "log.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"

namespace {

// Keeps three parallel ";"-separated lists of directories, sizes and messages, in which the
// entries at one position belong together, and works out the figures that fill them.
// kest_calculate_require_disk_space empties the stored lists, writes its new entries to the
// request properties and calls kest_add_space_requirement, which merges the requests into the
// stored lists and then empties the requests. The message is the key of an entry, so a repeated
// message replaces the earlier entry. All state lives in the session's properties, and nothing is
// held here between calls.
const char* const kDir = "KEST_SPACE_REQUIREMENT_DIR";
const char* const kSize = "KEST_SPACE_REQUIREMENT_SIZE";
const char* const kMessage = "KEST_SPACE_REQUIREMENT_MESSAGE";
const char* const kDirRequest = "KEST_SPACE_REQUIREMENT_DIR_REQUEST";
const char* const kSizeRequest = "KEST_SPACE_REQUIREMENT_SIZE_REQUEST";
const char* const kMessageRequest = "KEST_SPACE_REQUIREMENT_MESSAGE_REQUEST";

// Message key -> (size, directory), in byte order of the key.
using requirements_t = std::map<std::string, std::pair<std::string, std::string>>;

// Puts the entries of three parallel lists into the map, a later entry replacing an earlier one of
// the same key. False when the lists differ in length.
bool merge_lists(requirements_t& into, const std::string& dirs, const std::string& sizes,
                 const std::string& messages)
{
    const std::vector<std::string> d = splitString(dirs, ";");
    const std::vector<std::string> s = splitString(sizes, ";");
    const std::vector<std::string> m = splitString(messages, ";");
    // The lengths are compared before anything is inserted, so a false result leaves the map as it
    // was.
    if (d.size() != s.size() || s.size() != m.size())
        return false;
    // Directories "/a;/b;", sizes "10;20;" and messages "m1;m2;" give m1 -> (10, /a) and m2 ->
    // (20, /b).
    for (size_t i = 0; i < m.size(); ++i)
        into[m[i]] = {s[i], d[i]};
    return true;
}

// The stored lists are written straight into the session's own environment, as they are read; the
// request lists go through env_set_string.
void set_own(session_t* session, const char* name, const std::string& value)
{
    env_set_string_internal(&session->env, name, value, false);
}

const long long kMegabyte = 1048576;

// The size text of a number of megabytes; one beyond what the text takes shows as the largest.
std::string size_text(long long megabytes)
{
    // The limit is applied before the cast, because a count such as 3000000000 does not fit an
    // int; it is shown as 2147483647 megabytes.
    return Component::getUserFriendlySizeString(
        static_cast<int>(std::min<long long>(megabytes, std::numeric_limits<int>::max())));
}

} // namespace

// Returns -1 for a null session or for lists of differing length, else 0. Nothing is written until
// both merges have succeeded, so a length mismatch leaves the stored lists and the requests
// unchanged.
int kest_add_space_requirement(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    const std::string dirs = env_get_string_internal(&session->env, kDir);
    const std::string sizes = env_get_string_internal(&session->env, kSize);
    const std::string messages = env_get_string_internal(&session->env, kMessage);
    const std::string dir_requests = env_get_string(session, kDirRequest);
    const std::string size_requests = env_get_string(session, kSizeRequest);
    const std::string message_requests = env_get_string(session, kMessageRequest);
    print_log("kest_add_space_requirement: started with KEST_SPACE_REQUIREMENT_DIR='%s', "
              "KEST_SPACE_REQUIREMENT_SIZE='%s', KEST_SPACE_REQUIREMENT_MESSAGE='%s'",
              dirs.c_str(), sizes.c_str(), messages.c_str());

    // One empty request list is enough to end here, and the stored lists are then cleared, not
    // kept. A call without requests is therefore a reset.
    if (dir_requests.empty() || size_requests.empty() || message_requests.empty()) {
        print_log("kest_add_space_requirement: parameter is empty. cleanup and exit");
        set_own(session, kDir, "");
        set_own(session, kSize, "");
        set_own(session, kMessage, "");
        return 0;
    }
    // The stored entries go in first and the requests second, so a request wins over a stored
    // entry with the same message. Sizes are not added up: a stored 10 and a requested 25 leave
    // 25.
    requirements_t merged;
    if (!merge_lists(merged, dirs, sizes, messages)) {
        error("kest_add_space_requirement: variables KEST_SPACE_REQUIREMENT_DIR, KEST_SPACE_REQUIREMENT_SIZE and "
              "KEST_SPACE_REQUIREMENT_MESSAGE contain different amount of parameters");
        return -1;
    }
    if (!merge_lists(merged, dir_requests, size_requests, message_requests)) {
        error("kest_add_space_requirement: variables KEST_SPACE_REQUIREMENT_DIR_REQUEST, "
              "KEST_SPACE_REQUIREMENT_SIZE_REQUEST and KEST_SPACE_REQUIREMENT_MESSAGE_REQUEST contain different "
              "amount of parameters");
        return -1;
    }
    // One walk over the map builds all three strings, which keeps their positions in step. The
    // order is that of the message keys, not of the requests: "b" requested before "a" comes out
    // as "a;b;".
    std::string new_dirs, new_sizes, new_messages;
    for (const auto& entry : merged) {
        new_messages += entry.first + ";";
        new_sizes += entry.second.first + ";";
        new_dirs += entry.second.second + ";";
    }
    set_own(session, kMessage, new_messages);
    set_own(session, kSize, new_sizes);
    set_own(session, kDir, new_dirs);
    print_log("kest_add_space_requirement: cleaning KEST_SPACE_REQUIREMENT_DIR_REQUEST, "
              "KEST_SPACE_REQUIREMENT_SIZE_REQUEST, KEST_SPACE_REQUIREMENT_DIR_MESSAGE");
    // The requests are used up by the merge. A second call without new ones takes the empty branch
    // above and clears the lists just stored.
    env_set_string(session, kDirRequest, "");
    env_set_string(session, kSizeRequest, "");
    env_set_string(session, kMessageRequest, "");
    return 0;
}

// Returns 0 on every path, a null session included; the results are in the properties it sets.
int kest_calculate_require_disk_space(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return 0;
    }
    std::string sizes, dirs, messages;
    print_log("kest_calculate_require_disk_space: start");
    // Both totals are set further down only under conditions, so they are emptied first to keep a
    // figure of an earlier calculation from showing.
    env_set_string(session, "TOTAL_REQUIRED_DISK_SPACE", "");
    env_set_string(session, "TOTAL_REQUIRED_DOWNLOAD_DISK_SPACE", "");
    TSD& tsd = session_model(session);
    const bool online = is_online_installer_mode(session) != 0;
    const bool download_only = env_exists(session, "download_only");

    // Stays 0 when there is nothing to download, which also leaves out the download entry and
    // total below. 5000000 bytes give 4 + 1 = 5, and exactly 1048576 give 2.
    long long download_mb = 0;
    if (online || env_get_string(session, "THIRD_PARTY_COMPONENTS") == "online") {
        const long long bytes = tsd.getTotalDownloadSize();
        print_log("kest_calculate_require_disk_space: total_download_space is %lld", bytes);
        // A started megabyte counts whole, an exact multiple one more.
        if (bytes > 0)
            download_mb = bytes / kMegabyte + 1;
    }

    // Install space is asked for when the run is not online, or is online with INSTALL_TYPE
    // present; a download-only run never asks for it.
    if ((env_exists(session, "INSTALL_TYPE") || !online) && !download_only) {
        env_set_string(session, "TOTAL_REQUIRED_DISK_SPACE", inttostr(tsd.getTotalInstallSize()));
        tsd.prepareInstallSizeRequest(sizes, dirs, messages, "prerequisite_no_space_install_location_error");
    }

    if (download_mb != 0) {
        const std::string download_dir = env_get_string(session, "download_dir");
        // An empty directory entry would put the lists out of step, and the merge would then drop
        // the install entries too: the download entry is left out instead.
        if (download_dir.empty()) {
            warn("kest_calculate_require_disk_space: download_dir is empty; the space for %lld MB of downloads is "
                 "not requested",
                 download_mb);
        } else {
            // Each string gets exactly one entry, so the positions stay in step: 5 MB for /tmp/dl
            // adds "5;" and "/tmp/dl;" beside the message.
            sizes += inttostr(download_mb) + ";";
            dirs += download_dir + ";";
            messages += "prerequisite_no_space_download_location_error;";
        }
        // The totals are set even when the entry was left out for want of a directory.
        env_set_string(session, "TOTAL_REQUIRED_DOWNLOAD_DISK_SPACE", inttostr(download_mb));
        env_set_string(session, "TOTAL_REQUIRED_DOWNLOAD_DISK_SPACE_USER_FRIENDLY", size_text(download_mb));
        print_log("kest_calculate_require_disk_space: total required download disk space is %sM",
                  inttostr(download_mb).c_str());
    }

    // The three install parts are joined with nothing between them, so any separator has to come
    // from the values themselves.
    const std::string target = download_only ? env_get_string(session, "download_dir")
                                             : env_get_string(session, "KEST_INSTALL_DIR") +
                                                   env_get_string(session, "KEST_INSTALL_SUBDIR") +
                                                   env_get_string(session, "KEST_INNER_INSTALL_SUBDIR");
    // Without a target the two properties for available space keep whatever they held before.
    if (!target.empty()) {
        const long long available = getPartitionFreeSpace(getFilePartition(target));
        env_set_string(session, "TOTAL_AVAILABLE_DISK_SPACE", inttostr(available));
        env_set_string(session, "TOTAL_AVAILABLE_DISK_SPACE_USER_FRIENDLY", size_text(available));
    }

    // Emptied before the merge, or entries of an earlier calculation whose message is no longer
    // requested would survive in the result.
    set_own(session, kDir, "");
    set_own(session, kSize, "");
    set_own(session, kMessage, "");
    env_set_string(session, kDirRequest, dirs);
    env_set_string(session, kSizeRequest, sizes);
    env_set_string(session, kMessageRequest, messages);
    print_log("kest_calculate_require_disk_space: finish");
    kest_add_space_requirement(session);
    return 0;
}
