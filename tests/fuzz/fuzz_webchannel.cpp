// Fuzzes the web channel's handling of what a server answers: its status lines (interim replies
// and redirects included), header lines (announced lengths above the limit among them) and body.
// Each input is a byte of options and the raw bytes a loopback server (tests/support/raw_server.h,
// 127.0.0.1 only) sends to every request, closing the connection after them. With them the channel
// fetches a file, checks a URL (HEAD), posts a request and fetches a file of the file set with an
// announced size and checksum. Option bits: 0-1 the announced size (none, the body's, one more, one less), 2 a sha256
// checksum of the body (the bytes after the first blank line), 3 a cap of 64 bytes for every
// transfer. Redirects are never followed (no short-link option), so nothing but the loopback
// server is asked.
//
// What must hold: every result is 0, an HTTP status (three digits) of 400 or more, a redirect
// status, 1000 plus a transfer code or one of the channel's own codes; a success came with a 2xx
// status line; a last status line whose status is not exactly three digits fails with the code of
// a broken reply, never a success or another code's number; a file fetched with success is complete (the announced size, the checksum), a
// failed one left the old file as it was; no partial file is left; a post's reply is kept only for
// a status it keeps (below 300, or 400 and more) and never beyond WEBCHANNEL_MAX_REPLY; the head
// kept stays within its bound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "webchannel.h"
#include "fuzz_input_file.h"
#include "../support/raw_server.h"

namespace {

constexpr size_t kMaxHead = 64 * 1024;

bool known_code(int code)
{
    return code == 0 || (code >= 300 && code <= 999) || (code > WEBCHANNEL_ERROR_TRANSPORT && code < 1100) ||
           (code >= WEBCHANNEL_ERROR_CHECKSUM && code <= WEBCHANNEL_ERROR_INIT);
}

// The status of the last status line of the kept head, read whole (every digit after the version):
// 0 without a status line, -1 for one whose status is not three digits followed by a blank or
// the line's end.
int head_status(const std::string& head)
{
    if (head.compare(0, 5, "HTTP/") != 0)
        return 0;
    const size_t space = head.find(' ');
    const size_t digits = space == std::string::npos ? head.size() : space + 1;
    size_t end = digits;
    while (end < head.size() && end - digits < 4 && std::isdigit(static_cast<unsigned char>(head[end])))
        ++end;
    if (end - digits != 3 || (end < head.size() && head[end] != ' ' && head[end] != '\r' && head[end] != '\n'))
        return -1;
    return std::atoi(head.substr(digits, 3).c_str());
}

std::string read_text(const std::string& name)
{
    std::unique_ptr<char, void (*)(void*)> text(get_file(name, 1, nullptr), free);
    return text ? std::string(text.get()) : std::string("<none>");
}

// Checks one operation's result; `file` is the destination ("" for none), which held "old" before.
void check(WebChannel* channel, int code, const std::string& file)
{
    if (!known_code(code))
        __builtin_trap();
    const std::string head = channel->getResponse(0);
    if (head.size() > kMaxHead)
        __builtin_trap();
    char text[8];
    if (channel->getLastError(text, sizeof text) != code || std::strlen(text) >= sizeof text || (code == 0) != (text[0] == 0))
        __builtin_trap();
    if (code == 0 && (head_status(head) < 200 || head_status(head) >= 300))
        __builtin_trap();  // a success without a 2xx status line
    if (head_status(head) == -1 && code != WEBCHANNEL_ERROR_TRANSPORT + CURLE_WEIRD_SERVER_REPLY)
        __builtin_trap();  // a broken status line read as a status, or as another failure
    if (!file.empty() && code != 0 && read_text(file) != "old")
        __builtin_trap();  // a failed transfer changed the destination
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static testsupport::RawServer* server = [] {
        log_disable();
        return new testsupport::RawServer();
    }();
    static const std::string& dir = fuzzinput::folder_with({"files"});
    if (size < 1 || size > 65536)
        return 0;
    const unsigned options = data[0];
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    server->answer(reply);
    const size_t blank = reply.find("\r\n\r\n");
    const std::string body = blank == std::string::npos ? std::string() : reply.substr(blank + 4);
    const std::string url = server->url("/f");
    const std::string file = dir + "/files/file", member = dir + "/files/member", body_file = dir + "/body";
    fuzzinput::write_file(file, "old");
    fuzzinput::write_file(member, "old");
    fuzzinput::write_file(body_file, body);

    // One channel for the run, as the engine keeps one; the file set is emptied after each input.
    static WebChannel* channel = [] {
        WebChannel* made = QORUSecureWebChannelCreate();
        made->setOption(WEBCHANNEL_OPTION_TIMEOUT, "2", 1);
        return made;
    }();
    channel->setOption(WEBCHANNEL_OPTION_MAX_BYTES, (options & 8) ? "64" : nullptr, 1);

    check(channel, channel->fetch(url.c_str(), file.c_str()), file);
    check(channel, channel->fetch(url.c_str(), nullptr), "");

    std::string kept;
    const int posted = channel->post(url.c_str(), {"Content-Type: text/xml"}, "<request/>", kept);
    check(channel, posted, "");
    if (kept.size() > size_t(WEBCHANNEL_MAX_REPLY) || (!kept.empty() && posted != 0 && !(posted >= 400 && posted <= 999)))
        __builtin_trap();

    const long long sizes[] = {0, (long long)body.size(), (long long)body.size() + 1, (long long)body.size() - 1};
    const long long announced = sizes[options & 3] < 0 ? 0 : sizes[options & 3];
    const std::string digest = (options & 4) ? webchannel_file_digest(body_file, "sha256") : std::string();
    if (channel->addFile(url.c_str(), member.c_str(), announced, digest.c_str(), "sha256") == 0) {
        const int ran = channel->run(0);
        check(channel, ran, member);
        struct stat st;
        if (ran == 0 && (stat(member.c_str(), &st) != 0 || (announced > 0 && st.st_size != announced) ||
                         (!digest.empty() && webchannel_file_digest(member, "sha256") != digest)))
            __builtin_trap();  // a file in place that is not the one announced
    }
    channel->removeFile(url.c_str());
    for (const std::string& name : dir_contents(dir + "/files", ""))
        if (name != "file" && name != "member")
            __builtin_trap();  // a partial file left
    return 0;
}
