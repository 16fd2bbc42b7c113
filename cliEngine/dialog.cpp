/*
 * Shows one wizard page on the terminal, asks for an answer until one passes the page's
 * validation, and stores it in the session's properties. show_dialog turns the dialog element into
 * a Page once, so line conditions are evaluated a single time, and then loops over drawing,
 * prompting, reading, validating and storing. A rejected answer repeats just the prompt, while an
 * interrupt draws the same Page again. End of input leaves through an exception instead of a
 * return value. The jump buffer and its flag are the state shared with the interrupt handler.
 */
#include "dialog.h"

#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "cond.h"
#include "env.h"
#include "fileops.h"
#include "log.h"
#include "pathinput.h"
#include "process.h"
#include "secret.h"
#include "session.h"
#include "shellplugin.h"
#include "strutil.h"
#include "xml.h"

using session_props::expand;

// Jump target for the interrupt handler, filled by sigsetjmp in dialog_read_byte. It may be used
// only while g_is_dialog is true: once that function has returned, its stack frame is gone and a
// jump there is undefined.
sigjmp_buf position;
bool g_is_dialog = false;

namespace {

constexpr size_t kMaxLine = 4096;
// This literal text can still stand in an expanded title or description, where draw_page turns it
// into a line break.
constexpr char kNewlineMark[] = "&#xa;";

// The value of an attribute, or `fallback` when the element does not carry it.
std::string attr(node_t* node, const char* name, const char* fallback = "")
{
    // The fallback replaces a missing attribute; an empty value returned by the lookup stays
    // empty.
    const char* value = xml_node_get_key(node, name);
    return value ? value : fallback;
}

bool has_attr(node_t* node, const char* name)
{
    return xml_node_get_key(node, name) != nullptr;
}

// A decimal value as atol reads it, held as a 32-bit int.
int32_t decimal(const std::string& text)
{
    // Text without leading digits gives 0, which validate_list and store_answer take as "not a
    // number"; "12abc" gives 12.
    return static_cast<int32_t>(strtoint(text));
}

// The element's children named `name`, in document order.
template <typename F>
void for_children(node_t* node, const char* name, F&& visit)
{
    // A null name visits all named children. Children without a name are skipped, so visitors may
    // use child->name without a check.
    if (!node->childs)
        return;
    for (int32_t i = 0; i < node->childs_count; ++i) {
        node_t* child = &node->childs[i];
        if (child->name && (!name || strcmp(child->name, name) == 0))
            visit(child);
    }
}

// Reads one byte for the open dialog. The jump point is armed only around the blocking read(2),
// which is the one place the interrupt handler may return into: nothing else is under way there.
int dialog_read_byte(unsigned char* byte)
{
    // The prompt may still sit in the stdout buffer, so it is pushed out before the wait for
    // input.
    fflush(stdout);
    // Bytes that the path reader has already taken from stdin come first; a direct read(2) would
    // skip past them and mix up the order of the input.
    if (pathinput_stdin_buffered())
        return pathinput_read_byte(byte);
    for (;;) {
        // sigsetjmp returns 0 when it arms the jump point and non-zero when the handler jumps
        // back. Its second argument saves the signal mask, so the jump also unblocks the signal
        // that was being handled. The flag is raised after the buffer is filled, never before.
        if (sigsetjmp(position, 1) != 0) {
            g_is_dialog = false;
            return -1;
        }
        g_is_dialog = true;
        ssize_t n = read(STDIN_FILENO, byte, 1);
        g_is_dialog = false;
        if (n == 1)
            return 1;
        // A signal whose handler returned normally just restarts the wait, with the jump point
        // armed anew. End of input and other read errors both come out as 0.
        if (n < 0 && errno == EINTR)
            continue;
        return 0;
    }
}

enum class Got { answer, closed, interrupted };

// One line of at most kMaxLine bytes; the newline is not kept, the rest of a longer line stays
// unread.
Got read_line(std::string& answer)
{
    answer.clear();
    while (answer.size() < kMaxLine) {
        unsigned char c = 0;
        int got = dialog_read_byte(&c);
        // A last line without a newline does not count as an answer: "y" followed by end of input
        // is reported as closed.
        if (got == 0)
            return Got::closed;
        if (got < 0)
            return Got::interrupted;
        if (c == '\n')
            break;
        answer += static_cast<char>(c);
    }
    return Got::answer;
}

class Regex {
public:
    // A pattern the condition language would refuse counts as one that does not compile.
    explicit Regex(const std::string& pattern)
        : m_ok(cond_regex_compile(&m_re, pattern))
    {
    }
    // regfree may be given only a successfully compiled pattern, hence the flag.
    ~Regex()
    {
        if (m_ok)
            regfree(&m_re);
    }
    // A copy would share the compiled pattern's memory and free it a second time.
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    bool ok() const { return m_ok; }
    // Finds the pattern anywhere in the text, so a pattern meant for the whole answer needs its
    // own ^ and $.
    bool search(const std::string& text) const { return regexec(&m_re, text.c_str(), 0, nullptr, 0) == 0; }

private:
    // Must stay declared before m_ok. Members are initialised in declaration order and m_ok's
    // initialiser compiles into m_re; the other way round, the {} would wipe the compiled pattern.
    regex_t m_re{};
    bool m_ok;
};

// Everything one call of show_dialog builds.
struct Page {
    std::string clear_screen = "true";
    std::string title;
    std::string description;
    std::vector<question_t> questions;
    std::string question_text;
    input_t input;
    std::string prompt;  // the input's prompt, expanded once

    std::vector<int32_t> numbers;            // the id of each shown numbered line, by running number
    std::set<std::string> hidden_custom;     // expanded indexes of hidden custom lines
    // Set once a numbered line is hidden. From then on validate_list refuses numbers beyond the
    // shown lines, and store_answer translates a running number into the line's id.
    bool numbered_hidden = false;
    bool custom_hidden = false;
    std::string default_answer;
    // Tells "a list line has decided the default, perhaps to none" from "no line has said
    // anything"; in the second case the input's own default applies.
    bool default_set = false;
};

// A line without a condition is shown. With one, the result has to be exactly 1, so another result
// hides the line.
bool shown(session_t* session, node_t* line)
{
    const char* condition = xml_node_get_key(line, "condition");
    return !condition || cond_is_true(condition, session, true) == 1;
}

// Numbers the shown lines without gaps, going on across the numbered lists of the page because
// page.numbers is shared. With ids 10, 20 and 30 and the second line hidden, the user sees 1 and 2
// while numbers holds {10, 30}.
void read_numbered_list(session_t* session, Page& page, node_t* list, std::vector<line_t>& lines)
{
    for_children(list, "line", [&](node_t* line) {
        if (!shown(session, line)) {
            page.numbered_hidden = true;
            if (has_attr(line, "default")) {
                print_log("show_dialog: hidden default num option");
                page.default_answer.clear();
                page.default_set = true;
            }
            return;
        }
        const std::string number = inttostr(static_cast<long long>(page.numbers.size()) + 1);
        make_line(session, line, &lines, number.c_str());
        page.numbers.push_back(decimal(attr(line, "id", "0")));
        // The default becomes the running number the user would type, not the line's id. If
        // several lines carry the attribute, the last one decides.
        if (has_attr(line, "default")) {
            print_log("show_dialog: changing default option to %s", number.c_str());
            page.default_answer = number;
            page.default_set = true;
        }
    });
}

void read_custom_list(session_t* session, Page& page, node_t* list, std::vector<line_t>& lines)
{
    for_children(list, "line", [&](node_t* line) {
        if (!shown(session, line)) {
            // The index is expanded here because validate_list compares it with the text the user
            // typed.
            std::string index = expand(session, attr(line, "index"));
            print_log("show_dialog: skipping custom index %s", index.c_str());
            page.hidden_custom.insert(index);
            page.custom_hidden = true;
            if (has_attr(line, "default")) {
                print_log("show_dialog: hidden default custom option");
                page.default_answer.clear();
                page.default_set = true;
            }
            return;
        }
        make_line(session, line, &lines, nullptr);
    });
}

void build_page(session_t* session, node_t* dialog, Page& page)
{
    page.clear_screen = attr(dialog, "clear_screen", "true");
    for_children(dialog, nullptr, [&](node_t* child) {
        const std::string name = child->name;
        if (name == "title") {
            page.title = attr(child, "text");
        } else if (name == "description") {
            page.description = attr(child, "text");
        } else if (name == "question") {
            question_t question{decimal(attr(child, "id", "0")), std::string(), {}};
            const std::string type = attr(child, "type", "simple");
            if (type == "simple") {
                question.text = attr(child, "text");
                page.questions.push_back(std::move(question));
            } else if (type == "list") {
                std::vector<line_t> lines;
                for_children(child, "list", [&](node_t* list) {
                    const std::string kind = attr(list, "type");
                    if (kind == "num")
                        read_numbered_list(session, page, list, lines);
                    else if (kind == "custom")
                        read_custom_list(session, page, list, lines);
                });
                // Sorting waits until the element's lists are all read, so numbered and custom
                // lines mix by id. Shown numbered lines have their running number as id, custom
                // ones their own attribute; equal ids keep document order.
                std::stable_sort(lines.begin(), lines.end(), [](const line_t& a, const line_t& b) { return a.id < b.id; });
                question.lines = std::move(lines);
                question.text = make_list(&question.lines);
                page.questions.push_back(std::move(question));
            }
        } else if (name == "input") {
            // Uses what the lists read so far have decided, so the input element has to come after
            // them in the document for a line's default to take effect.
            if (!page.default_set)
                page.default_answer = attr(child, "default");
            make_input(child, &page.input, page.default_answer);
        }
    });
    std::stable_sort(page.questions.begin(), page.questions.end(),
                     [](const question_t& a, const question_t& b) { return a.index < b.index; });
    page.question_text = make_question(&page.questions);
    page.prompt = expand(session, page.input.prompt);
}

void draw_page(session_t* session, Page& page)
{
    // The clear sequence goes to stderr. Without this flush, older text waiting in the stdout
    // buffer could appear after it on the cleared screen.
    fflush(stdout);
    if (page.clear_screen == "true")
        fputs("\033[2J\033[1;1H", stderr);

    if (!page.title.empty()) {
        std::string title = replaceAllSubstrings(expand(session, page.title), kNewlineMark, "\n");
        env_set_string(session, "KEST_DIALOG_TITLE", title);
        plugin_t show_title;
        show_title.file = plugin_text("bash_functions.sh");
        show_title.component = plugin_text("");
        show_title.func = plugin_text("SHOW_DIALOG_TITLE");
        show_title.vars = nullptr;
        // The shell function writes through its own process, so pending output must leave first to
        // keep the order on the terminal.
        fflush(stdout);
        shellexec_execute(session, &session->cab, &show_title);
        print_dashes();
    }
    if (!page.description.empty()) {
        std::string text = replaceAllSubstrings(expand(session, page.description), kNewlineMark, "\n");
        print_string(text + "\n");
        print_dashes();
    }
    // make_question ends its text with a newline even when there are no questions, so emptiness
    // shows only after trimming.
    if (!trimSpaces(page.question_text).empty()) {
        // The first pass may insert a property whose value holds references itself, such as the
        // ${tool_selection_space_av} line inside TSD_TEXT; the second pass resolves those.
        print_string(expand(session, expand(session, page.question_text)));
        print_dashes();
    }
    fflush(stdout);
}

// bad_pattern is kept apart from rejected because asking again cannot help: show_dialog returns -1
// for it.
enum class Verdict { accepted, rejected, bad_pattern };

Verdict validate_list(session_t* session, const Page& page, const std::string& answer)
{
    bool listed = false;
    // Items are compared as whole texts, so "02" does not match "2". The item ENTER stands for an
    // empty answer.
    for (std::string item : splitString(expand(session, page.input.list), ";", false)) {
        if (item == "ENTER")
            item.clear();
        if (item == answer) {
            listed = true;
            break;
        }
    }
    if (!listed)
        return Verdict::rejected;
    const int32_t n = decimal(answer);
    if (n != 0) {
        // The allowed list may still name numbers of hidden lines: with "1;2;3" and two lines
        // shown, 3 is refused. The unsigned cast turns a negative number into a huge one, which is
        // refused as well.
        if (page.numbered_hidden && static_cast<uint32_t>(n) > page.numbers.size()) {
            print_log("show_dialog: not accepted hidden answer %s", answer.c_str());
            return Verdict::rejected;
        }
        return Verdict::accepted;
    }
    if (page.custom_hidden && page.hidden_custom.count(answer)) {
        print_log("show_dialog: not accepted hidden answer %s", answer.c_str());
        return Verdict::rejected;
    }
    return Verdict::accepted;
}

Verdict validate(session_t* session, const Page& page, const std::string& answer)
{
    const input_t& in = page.input;
    if (in.type.empty())
        return Verdict::accepted;
    if (in.type == "list")
        return in.list.empty() ? Verdict::accepted : validate_list(session, page, answer);
    if (in.type == "pattern") {
        Regex re(expand(session, in.pattern));
        if (!re.ok()) {
            error("show_dialog: input_regexp is null");
            return Verdict::bad_pattern;
        }
        print_log("show_dialog: checking %s against regexp %s",
                  secret_log_value(in.keep, answer).c_str(), in.pattern.c_str());
        return re.search(answer) ? Verdict::accepted : Verdict::rejected;
    }
    if (in.type == "path") {
        // The check words are searched as substrings. "empty" accepts the answer without looking
        // at the disk; "dir" and "file" together accept either kind, and with neither word present
        // the answer is rejected.
        if (in.check.find("empty") != std::string::npos)
            return Verdict::accepted;
        bool ok = false;
        if (in.check.find("dir") != std::string::npos)
            ok = is_dir(answer) == 1;
        if (!ok && in.check.find("file") != std::string::npos)
            ok = is_file(answer) == 1;
        return ok ? Verdict::accepted : Verdict::rejected;
    }
    return Verdict::accepted;
}

void store_answer(session_t* session, const Page& page, std::string answer)
{
    const int32_t n = decimal(answer);
    // Ids replace running numbers only on a page with a hidden numbered line: with numbers {10,
    // 30} the answer 2 is stored as 30. On other pages the typed number is stored as it is.
    if (page.numbered_hidden && n != 0 && static_cast<uint32_t>(n) <= page.numbers.size()) {
        const int32_t id = page.numbers[static_cast<size_t>(n) - 1];
        print_log("show_dialog: ID %d is mapped to %d", n, id);
        answer = inttostr(id);
    }
    // An input without "keep" names no property; nothing is stored under an empty name.
    if (!page.input.keep.empty())
        env_set_string(session, page.input.keep, answer);
    // An answer kept in a secret property (a password) reaches the log through HANDLE neither.
    const bool secret = secret_is_secret_name(page.input.keep);
    // HANDLE goes to the current layer, if there is one, and to the session as well, so both
    // scopes hold the same answer.
    env_t* scope = session->layer ? &session->layer->properties : &session->env;
    env_set_string_internal(scope, "HANDLE", answer, secret);
    if (scope != &session->env)
        env_set_string_internal(&session->env, "HANDLE", answer, secret);
}

// Sets the exit code before throwing, so it is in place when the exception is caught. show_dialog
// relies on this call not returning.
[[noreturn]] void cancel(session_t* session)
{
    fflush(stdout);
    print_log("show_dialog: end of input while waiting for an answer, the wizard is cancelled");
    env_set_string_internal(&session->env, "KEST_EXIT_CODE", "4", false);
    throw dialog_cancelled();
}

} // namespace

int make_line(session_t* session, node_t* line, std::vector<line_t>* lines, const char* number)
{
    if (!line || !lines) {
        LOG_NULL_PARAM();
        return 0;
    }
    std::string text = env_get_string(session, "cli_indent");
    // Numbered lists pass the running number, which then replaces the id attribute; custom lists
    // pass null. An index attribute is printed in place of either, but the id still decides the
    // sorting.
    const std::string number_text = number ? std::string(number) : attr(line, "id", "0");
    const int32_t id = decimal(number_text);
    const char* index = xml_node_get_key(line, "index");
    text += index ? std::string(index) : inttostr(id);
    text += ". ";
    text += attr(line, "text");
    // The attribute's value is the marker text: default="recommended" adds " [ recommended ]",
    // while "false" or no attribute adds nothing.
    const std::string marker = attr(line, "default", "false");
    if (marker != "false")
        text += " [ " + expand(session, marker) + " ]";
    lines->push_back({id, std::move(text)});
    return 0;
}

int make_input(node_t* input, input_t* record, const std::string& default_answer)
{
    if (!input || !record) {
        LOG_NULL_PARAM();
        return 0;
    }
    print_log("make_input: started");
    std::string prompt = attr(input, "text");
    const std::string keep = attr(input, "keep");
    // With several validation children the last one wins completely, since each overwrites all
    // five fields.
    for_children(input, "validation", [&](node_t* v) {
        record->type = attr(v, "type");
        record->err = attr(v, "err");
        record->pattern = attr(v, "pattern");
        record->list = attr(v, "list");
        record->check = attr(v, "check");
    });
    // Text "Choice" with default "2" becomes "Choice [ 2 ]: ".
    if (!default_answer.empty())
        prompt += " [ " + default_answer + " ]";
    prompt += ": ";
    record->default_value = default_answer;
    record->keep = keep;
    record->prompt = prompt;
    print_log("make_input: finished");
    return 0;
}

std::string make_list(std::vector<line_t>* lines)
{
    std::string text = "\n";
    if (lines)
        for (const line_t& line : *lines)
            text += line.text + "\n";
    return text;
}

std::string make_question(std::vector<question_t>* questions)
{
    std::string text;
    if (questions)
        for (const question_t& q : *questions)
            text += q.text;
    return text + "\n";
}

// Returns 0 once an answer is stored, or right after drawing when the page asks nothing; -1 means
// a null argument or a pattern that does not compile.
int show_dialog(session_t* session, node_t* dialog)
{
    if (!session || !dialog) {
        LOG_NULL_PARAM();
        return -1;
    }
    print_log("show_dialog: started");
    Page page;
    build_page(session, dialog, page);

    bool redraw = true;
    for (;;) {
        if (redraw) {
            draw_page(session, page);
            redraw = false;
        }
        if (page.prompt.empty())
            break;

        print_string(expand(session, page.prompt));
        std::string answer;
        Got got;
        // The path reader gets dialog_read_byte as its byte source, so interrupts and end of input
        // behave as they do for plain lines.
        if (page.input.type == "path") {
            print_log("show_dialog: path will be read");
            switch (pathinput_read(answer, dialog_read_byte)) {
            case pathinput_end::enter: got = Got::answer; break;
            case pathinput_end::closed: got = Got::closed; break;
            default: got = Got::interrupted; break;
            }
        } else {
            got = read_line(answer);
        }
        if (got == Got::closed)
            cancel(session);
        // What was typed so far is dropped, as answer is created anew in each round.
        if (got == Got::interrupted) {
            print_log("show_dialog: interrupted, drawing the page again");
            redraw = true;
            continue;
        }

        // The default is filled in before validation, so it has to pass the same checks as a typed
        // answer.
        if (answer.empty()) {
            print_log("show_dialog: user didn't input anything, so copying default input (%s)",
                      page.input.default_value.c_str());
            answer = expand(session, page.input.default_value);
        }
        const Verdict verdict = validate(session, page, answer);
        if (verdict == Verdict::bad_pattern)
            return -1;
        print_log("show_dialog: pass: %d", verdict == Verdict::accepted ? 1 : 0);
        if (verdict == Verdict::accepted) {
            store_answer(session, page, answer);
            break;
        }
        if (!page.input.err.empty())
            print_string(expand(session, page.input.err) + "\n");
    }
    print_log("show_dialog: finished");
    return 0;
}
