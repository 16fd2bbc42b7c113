// dialog: dialog documents shown as pages on the text terminal.
//
// `show_dialog` builds one page from a "dialog" element (title, description, simple and list
// questions with numbered or custom option lines, lines hidden by conditions, one input with a
// default and a validation), draws it (the title through the package's shell function
// SHOW_DIALOG_TITLE of "bash_functions.sh"), reads answers until one is accepted (a path answer
// through the path input), maps a chosen number to the id of its option line when lines were
// hidden, and stores the answer in the property the input names and in HANDLE. Every text shown is
// expanded against the properties first. All page state lives for one call.
//
// Interrupts: `position` and `g_is_dialog` are the open dialog's jump point for the main
// program's interrupt handler, which returns to `position` with 1 while `g_is_dialog` is true.
// They are armed only while the dialog waits for a byte of input in read(2) (never while a
// property is stored, memory is allocated or the terminal is being switched), so the jump leaves
// nothing half done; the dialog then restores the terminal, draws the page again and asks again.
//
// End of input: when standard input ends (end of file, or the terminal is gone) while an answer
// is awaited, the partial answer is dropped, a log line is written, KEST_EXIT_CODE is set to "4"
// (the cancel code) in the session's own map and `dialog_cancelled` is thrown: the wizard's
// driver catches it and ends the wizard so that the main program's clean-up still runs.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct session_t;
struct node_t;

// One option line: its order key and its finished display text.
struct line_t {
    int32_t id;
    std::string text;
};

// One question: its order key, its display text and, for a list question, its lines.
struct question_t {
    int32_t index;
    std::string text;
    std::vector<line_t> lines;
};

// The input element: the finished prompt, the default answer, the property to keep the answer
// in, and the five fields of its validation element.
struct input_t {
    std::string prompt;
    std::string default_value;
    std::string keep;
    std::string type;
    std::string err;
    std::string pattern;
    std::string list;
    std::string check;
};

// The open dialog's jump point (saved with the signal mask) and whether it may be jumped to.
extern sigjmp_buf position;
extern bool g_is_dialog;

// Thrown out of show_dialog when standard input ends while an answer is awaited.
class dialog_cancelled : public std::runtime_error {
public:
    dialog_cancelled() : std::runtime_error("end of input while a dialog waits for an answer") {}
};

// Shows the dialog and stores the accepted answer. 0 when an answer was stored or the dialog has
// no input; -1 for a null argument or when the validation pattern does not compile (nothing is
// stored then). Throws dialog_cancelled at end of input. Exported under its plain symbol name.
int show_dialog(session_t* session, node_t* dialog) __asm__("show_dialog");

// Appends one option line for the "line" element: cli_indent, the label (the "index" attribute,
// else `number`, else the "id" attribute), ". ", the text and a " [ default ]" marker. 0.
int make_line(session_t* session, node_t* line, std::vector<line_t>* lines, const char* number);

// Fills the record from the "input" element and its "validation" children; the prompt gets
// " [ default ]" when `default_answer` is not empty, and always ": " at the end. 0.
int make_input(node_t* input, input_t* record, const std::string& default_answer);

// "\n", then each line's text followed by "\n".
std::string make_list(std::vector<line_t>* lines);

// The questions' texts joined with nothing between them, then "\n".
std::string make_question(std::vector<question_t>* questions);
