// Fuzzes the terminal dialogs with a dialog document and the answers typed to it.
//
// Input: the document, a NUL byte, then the bytes of standard input. The dialog reads answers from
// a pipe until one is accepted or the input ends, which cancels it. Run with -close_fd_mask=3: the
// pages go to standard output and error.
//
// Commands of the document, of its conditions and of the answers run nothing and start no process
// (fuzz_inert_commands.h): a $(command) reads "inert", a file test or the page title's shell
// function starts no shell. Their files stay in the target's private folder: TEMP_FOLDER is a
// folder of it that no document or answer can change, and so is the system's temporary directory
// (TMPDIR), so nothing lands in /tmp.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dialog.h"
#include "env.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"
#include "log.h"
#include "session.h"
#include "xml.h"

namespace {

// The private folder, with the run's temporary folder in it; the system's temporary directory
// points there too.
const std::string& temp_folder()
{
    static const std::string made = [] {
        log_disable();
        const std::string tmp = fuzzinput::folder_with({"tmp"}) + "/tmp";
        chmod(tmp.c_str(), 0700);
        setenv("TMPDIR", tmp.c_str(), 1);
        return tmp;
    }();
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& tmp = temp_folder();
    const std::vector<std::string> parts = fuzzinput::split(data, size, 2);
    if (!fuzzinput::feed_stdin(parts[1]))
        return 0;

    document_t doc{nullptr, 0};
    if (xml_parse(parts[0].c_str(), &doc) == 0 && doc.count > 0) {
        session_t session;
        env_init(&session);
        env_set_string(&session, "cli_indent", "  ");
        env_set_string(&session, "TEMP_FOLDER", tmp);
        session.env["TEMP_FOLDER"].on_change.handlers["fuzz"] =
            function_t<std::string>([](const std::string&, const std::string&, void*) { return 1; }, nullptr);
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
