// Fuzzes the terminal dialogs with a dialog document and the answers typed to it.
//
// Input: the document, a NUL byte, then the bytes of standard input. Every "(" and "-" is removed
// first, so that no text can ever form a command substitution "$(" (directly, through a property
// reference or through a stored answer) and no condition can become a file test that starts a
// shell. The dialog then reads answers from a pipe until one is accepted or the input ends,
// which cancels it. Run with -close_fd_mask=3: the pages go to standard output and error.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dialog.h"
#include "env.h"
#include "log.h"
#include "session.h"
#include "xml.h"

namespace {

// Makes `text` the whole of standard input (up to what a pipe holds without a reader).
bool feed_stdin(const std::string& text)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const std::string input = text.substr(0, 60000);
    bool ok = write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fds[1]);
    ok = ok && dup2(fds[0], STDIN_FILENO) >= 0;
    close(fds[0]);
    clearerr(stdin);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string raw(reinterpret_cast<const char*>(data), size);
    raw.erase(std::remove_if(raw.begin(), raw.end(), [](char c) { return c == '(' || c == '-'; }), raw.end());
    const size_t split = raw.find('\0');
    const std::string xml = raw.substr(0, split);
    const std::string answers = split == std::string::npos ? std::string() : raw.substr(split + 1);
    if (!feed_stdin(answers))
        return 0;

    document_t doc{nullptr, 0};
    if (xml_parse(xml.c_str(), &doc) == 0 && doc.count > 0) {
        session_t session;
        env_init(&session);
        env_set_string(&session, "cli_indent", "  ");
        for (int32_t i = 0; i < doc.count; ++i) {
            try {
                show_dialog(&session, &doc.nodes[i]);
            } catch (const dialog_cancelled&) {
            }
        }
    }
    xml_free_doc(&doc);
    return 0;
}
