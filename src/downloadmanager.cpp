// downloadmanager: the download queue, its progress properties and its failure handling (see
// downloadmanager.h).
#include "downloadmanager.h"

#include <resolv.h>

#include <algorithm>
#include <set>
#include <vector>

#include "env.h"
#include "kest_mode.h"
#include "kest_stats.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "secret.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"
#include "webchannel.h"

// s_slots runs beside this list: the same index means the same file, so both must grow and shrink
// together.
std::vector<DownloadManager::FileToDownload> DownloadManager::m_files;
std::vector<std::string> DownloadManager::components;
session_t* g_session = nullptr;
// A reference to g_session: setting either name changes both.
session_t*& DownloadManager::m_session = g_session;
// A queue position, not a channel number; -1 when no failed record is known.
int DownloadManager::m_failedFileId = -1;
int DownloadManager::m_downloaded_percents = 0;

time_t gStartTime = 0;
// When progressHandler last renewed the slower status texts.
time_t gHandledTime = 0;
// Seconds the last run took, whatever its result; progressHandler adds them to the time of the
// next run.
int gElapsedTime = 0;

namespace {

// What the queue knows of each record beside it: the expanded URL and the web channel's number
// of the file handed over (-1 when it never reached the channel).
struct Slot {
    std::string url;
    int channel = -1;
};

std::vector<Slot> s_slots;
WebChannel* s_channel = nullptr;  // the channel the numbers refer to
int s_channel_count = 0;          // files handed to it and not taken out again
std::vector<int> s_positions;     // channel number -> first queue position, made when a run starts

// A plug-in may have changed m_files directly: the slots then follow its length.
void sync_slots()
{
    // After this call every record has a slot, which the code that indexes s_slots by queue
    // position relies on.
    if (s_slots.size() != DownloadManager::m_files.size()) {
        warn("DownloadManager: the queue was changed from outside (%d records, %d known)",
             static_cast<int>(DownloadManager::m_files.size()), static_cast<int>(s_slots.size()));
        s_slots.resize(DownloadManager::m_files.size());
    }
}

// Hands record `pos` to the web channel with its per-file options.
void hand_over(size_t pos)
{
    const DownloadManager::FileToDownload& file = DownloadManager::m_files[pos];
    Slot& slot = s_slots[pos];
    // Cleared first, so each early return below leaves the record marked as not held by the
    // channel.
    slot.channel = -1;
    // Such a record stays in the queue and is counted there, but the channel never sees it.
    if (!download_url_is_remote(slot.url))
        return;
    if (!webChannel) {
        error("DownloadManager::enqueueFile: no web channel for %s", secret_mask_url_userinfo(slot.url).c_str());
        return;
    }
    std::string destination = file.destination();
    int result = webChannel->addFile(slot.url.c_str(), destination.c_str(), file.m_size, file.m_cksum.c_str(),
                                     file.m_cksum_alg.c_str());
    s_channel = webChannel;
    // No new number is given out and the count stays, because the channel still holds a single
    // file for both.
    if (result == WEBCHANNEL_FILE_KNOWN) {
        // The same URL and destination were queued before: both records share that file.
        for (size_t k = 0; k < pos; ++k)
            if (s_slots[k].channel >= 0 && s_slots[k].url == slot.url &&
                DownloadManager::m_files[k].destination() == destination) {
                slot.channel = s_slots[k].channel;
                break;
            }
        return;
    }
    if (result != 0) {
        error("DownloadManager::enqueueFile: the web channel refused %s (%d)",
              secret_mask_url_userinfo(slot.url).c_str(), result);
        return;
    }
    // Numbers follow the order in which the channel accepts files: of three files whose second is
    // refused, the first gets 0 and the third gets 1.
    slot.channel = s_channel_count++;
    // The option calls name no file, so they belong directly behind the addFile of the same
    // record.
    if (!file.m_login.empty()) {
        webChannel->setOption(WEBCHANNEL_OPTION_LOGIN, file.m_login.c_str(), 0);
        webChannel->setOption(WEBCHANNEL_OPTION_PASSWORD, file.m_password.c_str(), 0);
    }
    if (!file.m_option_3018.empty())
        webChannel->setOption(WEBCHANNEL_OPTION_HEADER, file.m_option_3018.c_str(), 0);
    if (file.m_url_type == "short")
        webChannel->setOption(WEBCHANNEL_OPTION_SHORT_URL, "1", 0);
}

// The channel's file set must be the one the numbers refer to; a new channel object (or one that
// lost files) gets the queue handed over again.
void check_channel()
{
    sync_slots();
    // No file has an empty URL, so this removes nothing and tells how many files the channel has.
    if (webChannel == s_channel && webChannel->removeFile("") == s_channel_count)
        return;
    // The first channel of the run gets the queue now: nothing was lost.
    if (s_channel)
        warn("DownloadManager: the web channel does not hold the queue; handing it over again");
    else
        print_log("DownloadManager: the queue is handed to the web channel");
    s_channel = webChannel;
    // Numbering goes on behind the files the channel already holds: with two in it, the first
    // record handed over gets 2.
    s_channel_count = webChannel->removeFile("");
    for (Slot& slot : s_slots)
        slot.channel = -1;
    // In queue order, because hand_over looks for a shared file among the records before the
    // current one only.
    for (size_t pos = 0; pos < s_slots.size(); ++pos)
        hand_over(pos);
}

// The run's look-up from channel numbers to queue positions.
void index_positions()
{
    // A negative count gives an empty table instead of a huge size.
    s_positions.assign(static_cast<size_t>(std::max(s_channel_count, 0)), -1);
    // Goes backwards so that the first record wins when several share a file: if positions 1 and 4
    // both have channel 0, 4 is written first and then replaced by 1.
    for (size_t pos = s_slots.size(); pos-- > 0;) {
        int channel = s_slots[pos].channel;
        if (channel >= 0 && static_cast<size_t>(channel) < s_positions.size())
            s_positions[static_cast<size_t>(channel)] = static_cast<int>(pos);
    }
}

// The queue position of the channel's file `index`, -1 when no record has it.
int position_of(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= s_positions.size())
        return -1;
    int pos = s_positions[static_cast<size_t>(index)];
    // As an unsigned number -1 is larger than any queue, so this one comparison rejects both an
    // unassigned number and a position past the end.
    return static_cast<size_t>(pos) < DownloadManager::m_files.size() ? pos : -1;
}

// Appends the usage-statistics member of a failed download of `component`.
void add_failure_statistics(session_t* session, Component* component, int code, const std::string& message)
{
    // The channel's message may quote the URL, so user information is masked before it goes into
    // the statistics.
    kest_add_unit_statistics(session, component, "download", "download_fail", std::to_string(code),
                             secret_mask_url_userinfo(message));
}

} // namespace

// A plain prefix test that also takes "https"; upper case does not match.
bool download_url_is_remote(const std::string& url)
{
    return url.compare(0, 4, "http") == 0;
}

// The text helpers are used as tests only: a value they would change is refused, never repaired.
// The ".." test goes by whole components, so "a/../b" is refused and "a..b" passes. An empty value
// passes, which lets a file have no subdirectory.
bool download_name_is_safe(const std::string& value, const char* what)
{
    const char* reason = nullptr;
    if (env_inert_text(value, what) != value)
        reason = "it holds \"$\" or \"`\", which an expansion could take for its own";
    else if (env_replace_tags(value) != value)
        reason = "it holds an entity, which an expansion would decode";
    else if (!value.empty() && (value[0] == '/' || value[0] == '\\'))
        reason = "it begins with \"/\"";
    else if (std::any_of(value.begin(), value.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        reason = "it holds a control character";
    else if (value.find("://") != std::string::npos)
        reason = "it holds \"://\"";
    else
        // A path loses the blanks at its ends: "x/.. " is "x/.." to it.
        for (const std::string& part : splitString(replaceAllSubstrings(value, "\\", "/"), "/"))
            if (trimSpaces(part) == "..")
                reason = "it holds a \"..\" component";
    if (!reason)
        return true;
    error("DownloadManager: refused %s '%s': %s", what, value.c_str(), reason);
    return false;
}

std::string DownloadManager::FileToDownload::destination() const
{
    // hand_over compares these texts to find records that share a file, so equal parts must give
    // an equal result.
    return path(m_dirname + "/" + m_subdirname + "/" + m_filename);
}

bool DownloadManager::FileToDownload::verifyChecksum() const
{
    // Without a channel nothing can be checked, and the file counts as not verified.
    if (!webChannel) {
        error("FileToDownload::verifyChecksum: webChannel is NULL");
        return false;
    }
    return webChannel->verifyFile(destination().c_str(), m_cksum.c_str(), m_cksum_alg.c_str());
}

// Leaves out m_login, m_password and m_option_3018 and masks the URL's user information; a field
// added here should be weighed the same way, since the log is plain text.
void DownloadManager::FileToDownload::dumpToLog() const
{
    print_log("FileToDownload::dumpToLog: started");
    print_log("m_url='%s'", secret_mask_url_userinfo(m_url).c_str());
    print_log("m_filename='%s'", m_filename.c_str());
    print_log("m_dirname='%s'", m_dirname.c_str());
    print_log("m_subdirname='%s'", m_subdirname.c_str());
    print_log("m_cksum='%s'", m_cksum.c_str());
    print_log("m_cksum_alg='%s'", m_cksum_alg.c_str());
    print_log("m_size='%lld'", static_cast<long long>(m_size));
    print_log("m_perm='%d'", m_perm);
    print_log("FileToDownload::dumpToLog: finished");
}

// Works on its own copy of the record. A refused file leaves the queue as it was and shows only as
// an error line, as there is no return value.
void DownloadManager::enqueueFile(FileToDownload file, const std::string& dir, Component* component)
{
    file.m_component = component;
    if (!dir.empty())
        file.m_dirname = dir;
    if (!download_name_is_safe(file.m_filename, "file name") || !download_name_is_safe(file.m_subdirname, "subdirectory"))
        return;
    // Without a folder the destination would be a path below the root directory.
    if (file.m_dirname.empty()) {
        error("DownloadManager: no folder to download '%s' into; not queued", file.m_filename.c_str());
        return;
    }
    sync_slots();
    m_files.push_back(file);
    Slot slot;
    // Expanded once, here: a property that changes later does not alter the slot's URL, while
    // m_url keeps its unexpanded text.
    slot.url = expand_operand(m_session, file.m_url, true);
    s_slots.push_back(slot);
    // Comes after both lists have grown, since hand_over reads the record and its slot by
    // position. If the channel refuses the file, the record still stays queued.
    hand_over(m_files.size() - 1);
}

// Prepares the properties, brings the channel in line with the queue and runs it; progressHandler
// is called during the run. True only when the channel's run returns 0.
bool DownloadManager::execute(session_t* session, int)
{
    print_log("DownloadManager::execute: started");
    if (!session) {
        LOG_NULL_PARAM();
        return false;
    }
    // progressHandler gets no context pointer and finds its session through this member.
    if (!m_session)
        m_session = session;
    env_set_string(session, "KEST_DOWNLOAD_FAILED", "no");
    if (!env_exists(m_session, "KEST_DOWNLOAD_FAILURE_ANSWER"))
        env_set_string(m_session, "KEST_CURRENT_COMPONENT", "1");

    bool gui = is_gui_mode(session);
    std::string silent = env_get_string(session, "silent");
    std::string verbose = env_get_string(session, "VERBOSE_INSTALL");
    env_set_string(session, "KEST_TOTAL_COMPONENTS", std::to_string(m_files.size()));

    gStartTime = time(nullptr);
    // Five seconds back, so the first progress report already passes the five-second limit in
    // progressHandler.
    gHandledTime = gStartTime - 5;
    m_failedFileId = -1;
    // Reads the resolver configuration again, so name servers changed since the last attempt are
    // used.
    res_init();
    // Without this a retry would show no progress until it passed the percentage of the failed
    // run.
    m_downloaded_percents = 0;

    if (!webChannel) {
        error("DownloadManager::execute: webChannel is NULL");
        env_set_string(session, "KEST_DOWNLOAD_FAILED", "yes");
        return false;
    }
    // May renumber the files, so the position table is built after it.
    check_channel();
    index_positions();
    webChannel->setProgressHandler(progressHandler, nullptr);
    webChannel->setOption(WEBCHANNEL_OPTION_TIMEOUT, "30", 1);
    std::string ca_file = env_get_string(session, "WEBCHANNEL_CA_FILE");
    if (!ca_file.empty())
        webChannel->setOption(WEBCHANNEL_OPTION_CA_FILE, ca_file.c_str(), 1);

    env_set_string(session, "KEST_CAN_CLOSE", "0");
    int result = webChannel->run(1);
    // Set back before the result is looked at, so that a failed run does not leave "0" behind.
    env_set_string(session, "KEST_CAN_CLOSE", "1");
    gElapsedTime = static_cast<int>(time(nullptr) - gStartTime);

    if (result != 0) {
        env_set_string(session, "KEST_DOWNLOAD_FAILED", "yes");
        print_log("DownloadManager::execute: finished with result %d", result);
        return false;
    }
    if ((silent.empty() || !verbose.empty()) && !gui && !m_files.empty()) {
        // The backspaces move the cursor back five columns, and the text then overwrites what
        // stood there.
        print_string("\b\b\b\b\b" + expand_operand(session, std::string("${install_component_done}"), true) + "\n");
        print_dashes();
    }
    print_log("DownloadManager::execute: finished with result %d", result);
    return true;
}

// Called by the channel during execute; both `index` and `failedFileId` are channel numbers and
// must go through position_of before they touch the queue. A failure is recorded first, then the
// progress, whose costlier part is limited by time.
void DownloadManager::progressHandler(bool& cancel, int index, long long done, long long total, int failedFileId,
                                      void*)
{
    session_t* session = m_session;
    // Set before any return, so a request to close is passed on even by calls that report no
    // progress.
    cancel = env_get_string(session, "KEST_CLOSING") == "1";

    if (failedFileId >= 0) {
        int pos = position_of(failedFileId);
        print_log("DownloadManager::progressHandler: failed file %d", pos);
        // Kept for ignoreFailedDownload; it becomes -1 when no record has the failed file.
        m_failedFileId = pos;
        env_set_string(session, "KEST_DOWNLOAD_FAILED", "yes");
        if (pos >= 0) {
            const FileToDownload& file = m_files[static_cast<size_t>(pos)];
            env_set_string(session, "KEST_FAILED_DOWNLOAD_FILE_URL", file.m_url);
            if (file.m_component && webChannel) {
                // The channel is told of 4095 bytes only, so the last zero byte stays and ends the
                // text.
                std::vector<char> buffer(4096, '\0');
                int code = webChannel->getLastError(buffer.data(), 4095);
                add_failure_statistics(session, file.m_component, code, buffer.data());
            }
        }
    }

    // An unknown total has no percentage, and 0 would be a division by zero.
    if (total <= 0)
        return;
    // Taking the missing part from 100 rounds up: 1 of 1000 bytes gives 100 - 99 = 1, and 333 of
    // 1000 give 100 - 66 = 34.
    int p = static_cast<int>(100 - ((total - done) * 100 / total));
    // Only a higher percentage goes on, so the display does not move back when the total grows; 0
    // is let through at any time.
    if (static_cast<unsigned>(p) <= static_cast<unsigned>(m_downloaded_percents) && p != 0)
        return;
    m_downloaded_percents = p;
    env_set_string(session, "KEST_TOTAL_PROGRESS", std::to_string(total / 1024));
    env_set_string(session, "KEST_CURRENT_PROGRESS", std::to_string(done / 1024));
    int pos = position_of(index);
    // Shown counting from 1. Without a known queue position the channel's own number is used.
    env_set_string(session, "KEST_CURRENT_COMPONENT", std::to_string((pos >= 0 ? pos : index) + 1));

    time_t now = time(nullptr);
    if (now - gHandledTime < 5)
        return;
    // Whole MiB plus one: 1572864 bytes give 2, and a start below 1 MiB gives 1 instead of 0.
    env_set_string(session, "KEST_DOWNLOAD_CURRENT_SIZE",
                   Component::getUserFriendlySizeString(static_cast<int>(done / 1048576 + 1)));
    env_set_string(session, "KEST_DOWNLOAD_TOTAL_SIZE",
                   Component::getUserFriendlySizeString(static_cast<int>(total / 1048576 + 1)));
    long long elapsed = static_cast<long long>(now - gStartTime) + gElapsedTime;
    std::string time_text;
    if (done > 0) {
        // Assumes the average speed so far: 100 of 400 bytes after 20 seconds leave 300 * 20 / 100
        // = 60 seconds.
        int seconds = static_cast<int>(static_cast<float>(total - done) * static_cast<float>(elapsed) /
                                       static_cast<float>(done));
        if (seconds != 0)
            time_text = "<br>" + getUserFriendlyDownloadTime(session, seconds);
    }
    env_set_string(session, "KEST_STATUS_TEXT",
                   expand_operand(session, env_get_string(session, "download_progress_text"), true) + time_text);
    // Reaches into the session itself, hence the null test.
    if (session)
        env_set_string_internal(&session->env, "KEST_USER_STAT_DOWNLOAD_TIME", std::to_string(elapsed), false);
    gHandledTime = now;
}

// Whole minutes, rounded down: 59 seconds give the "less than a minute" text, 150 give 2 minutes,
// and 3725 give 1 hour and 2 minutes.
std::string DownloadManager::getUserFriendlyDownloadTime(session_t* session, int seconds)
{
    auto text = [session](const char* key) { return expand_operand(session, std::string(key), true); };
    std::string prefix = text("${download_time_prefix}");
    if (seconds < 60)
        return prefix + " " + text("${download_less_than_a_minute_text}");
    if (seconds >= 3600)
        return prefix + " " + std::to_string(seconds / 3600) + " " + text("${download_hour}") + " " +
               text("${download_and}") + " " + std::to_string((seconds % 3600) / 60) + " " + text("${download_minute}");
    return prefix + " " + std::to_string(seconds / 60) + " " + text("${download_minute}");
}

// Leaves the queue as it is; execute clears the failure marks before it runs the channel again.
bool DownloadManager::retryDownload(session_t* session)
{
    print_log("DownloadManager::retryDownload: started");
    return execute(session, 0);
}

// Takes the failed file out of the channel and the queue, then runs what is left. Without a known
// failed file it is a plain retry.
bool DownloadManager::ignoreFailedDownload(session_t* session)
{
    print_log("DownloadManager::ignoreFailedDownload");
    sync_slots();
    if (m_failedFileId >= 0 && static_cast<size_t>(m_failedFileId) < m_files.size()) {
        size_t pos = static_cast<size_t>(m_failedFileId);
        // A copy, because the record is erased below while its component is a matter of this block
        // still.
        FileToDownload file = m_files[pos];
        print_log("DownloadManager::ignoreFailedDownload: ignored downloading file '%s'", file.m_filename.c_str());
        std::string url = s_slots[pos].url;
        // A set, so that a file shared by several records counts once in the renumbering.
        std::set<int> removed;
        for (const Slot& slot : s_slots)
            if (slot.url == url && slot.channel >= 0)
                removed.insert(slot.channel);
        // Works by URL, so it also takes out files with the same URL and another destination; that
        // is why their numbers were collected first.
        int left = webChannel ? webChannel->removeFile(url.c_str()) : 0;
        env_set_string(m_session ? m_session : session, "KEST_TOTAL_COMPONENTS", std::to_string(left));
        // The channel's later files moved up by the number taken out before them.
        for (Slot& slot : s_slots) {
            if (slot.url == url) {
                slot.channel = -1;
            } else if (slot.channel >= 0) {
                // With files 1 and 3 taken out, number 4 becomes 2, number 2 becomes 1 and number
                // 0 stays.
                int shift = 0;
                for (int r : removed)
                    shift += r < slot.channel ? 1 : 0;
                slot.channel -= shift;
            }
        }
        // Must equal the channel's own count, or check_channel would hand the whole queue over
        // again.
        s_channel_count -= static_cast<int>(removed.size());
        if (file.m_component)
            file.m_component->setSelected(false, true);
        // Both lists lose the same position, which keeps records and slots paired.
        m_files.erase(m_files.begin() + static_cast<long>(pos));
        s_slots.erase(s_slots.begin() + static_cast<long>(pos));
        m_failedFileId = -1;
    }
    return execute(session, 0);
}

void DownloadManager::clearQueue()
{
    sync_slots();
    // Each URL once, because one removeFile call takes out all its files.
    std::set<std::string> handed;
    for (const Slot& slot : s_slots)
        if (slot.channel >= 0)
            handed.insert(slot.url);
    // Another channel object never got these files from this queue, so it is left alone.
    if (webChannel && webChannel == s_channel)
        for (const std::string& url : handed)
            s_channel_count = webChannel->removeFile(url.c_str());
    m_files.clear();
    s_slots.clear();
    // A late progress call then finds no position instead of one in the emptied queue.
    s_positions.clear();
    m_failedFileId = -1;
}

// Counts records, so local files and records that share a download are included.
int DownloadManager::getTotalDownloadCount()
{
    return static_cast<int>(m_files.size());
}

long long DownloadManager::getTotalDownloadSize()
{
    long long total = 0;
    for (const FileToDownload& file : m_files)
        total += file.m_size;
    return total;
}

// Searches the session's download_list, not the queue, and returns the first record with that file
// name; the two directory arguments play no part. The pointer leads into the list and holds only
// until the list changes.
DownloadManager::FileToDownload* DownloadManager::getFileToDownloadByFilename(session_t* session,
                                                                             const std::string& name,
                                                                             const std::string&, const std::string&)
{
    // Done before the null test, so a null session also clears the one the queue uses.
    m_session = session;
    if (!session)
        return nullptr;
    for (FileToDownload& file : session->download_list)
        if (file.m_filename == name)
            return &file;
    return nullptr;
}

// The bytes still to be fetched for a package: 0 when the file at its destination already passes
// the checksum. An empty name or an unknown file also gives 0, with an error line.
long long get_component_rpm_size(session_t* session, const std::string& fileName, const std::string& directory)
{
    if (fileName.empty()) {
        error("get_component_rpm_size: rpm_name is empty");
        return 0;
    }
    const DownloadManager::FileToDownload* record = DownloadManager::getFileToDownloadByFilename(
        session, fileName, env_get_string(session, std::string("PACKAGE_DIR")), directory);
    if (!record) {
        error("get_component_rpm_size: cannot find RPM file description for file %s", fileName.c_str());
        return 0;
    }
    const long long size = record->verifyChecksum() ? 0 : static_cast<long long>(record->m_size);
    print_log("get_component_rpm_size: size is %lld for '%s'", size, fileName.c_str());
    return size;
}
