// cond: the condition language.
//
// A condition is a line of blank-separated tokens read strictly from left to right: terms (a
// comparison of two operands, a file test, a bare property name, or a parenthesised
// sub-condition), each optionally preceded by NOT, joined by AND, OR and XOR. There is no
// precedence: every term is combined at once with the result so far. Operands are expanded
// (${NAME}, $(command)) just before their term is evaluated.
//
// Every evaluation function returns 1 (holds), 0 (does not hold) or -1 (cannot be evaluated).
// An empty or blank condition holds. An AND of two failed terms gives 0, never 1, so that two
// errors cannot pass a check.
//
// File tests ("-d", "-e", "-f", "-h", "-r", "-w", "-x" and a location) accept only locations
// that the location check of the install workflow accepts (absolute, no blanks on Linux); the
// location is handed to a one-line shell script as a single-quoted word, so nothing in it runs.
// A location written as one ${NAME} reference is that property's value as it stands (nothing in
// it is expanded again).
// The script goes to "<TEMP_FOLDER>/cond_fs_check.sh", or, without a temporary folder, to a
// private mkstemp file in the system's temporary directory that is removed afterwards.
//
// State: none between calls. A file test may leave KEST_SHELLEXEC_ERROR ("aborted" for a refused
// location, "killed" by the shell runner after a time-out) and INSTALL_DIR_ERROR_MESSAGE set;
// KEST_CONDITION_RESULT is absent after every file test. Parenthesised groups nest at most
// COND_MAX_DEPTH deep; deeper input is an error (-1).
#pragma once

#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct session_t;

constexpr int COND_MAX_DEPTH = 64;

// Operation codes returned by get_operation.
enum {
    COND_OP_EQ = 1,
    COND_OP_NE = 2,
    COND_OP_LE = 3,
    COND_OP_LT = 4,
    COND_OP_GE = 5,
    COND_OP_GT = 6,
    COND_OP_START = 7,
    COND_OP_END = 8,
    COND_OP_INC = 9,
    COND_OP_NINC = 10,
    COND_OP_REGEX = 11,
    COND_OP_FILE = 12,
};

// Evaluates the whole condition. With log true a successful evaluation writes
// "cond_is_true: condition is %s, result is %d".
int cond_is_true(const std::string& condition, session_t* session, bool log);

// Evaluates one term. The operands are taken unexpanded and expanded here. An empty operation
// tests whether a property named exactly `left` exists.
int execute(const std::string& left, const std::string& operation, const std::string& right,
            session_t* session);

// Operation code 1-12 of "=", "-eq", ..., "-d" ...; -1 for anything else (an error line unless
// the text is empty).
int get_operation(const std::string& operation);

// 0 for "", -1 for AND, 1 for OR, -2 for XOR (any case); 0 and an error line for anything else.
int get_merge_mode(const std::string& word);

// Combines the result so far with a new term result under a merge mode; -1 for an unknown mode.
int merge_result(int result, int value, int mode);

// 1 when the relation of `kind` (1-6) holds between two versions of up to 8 numeric fields,
// else 0; a kind outside 1-6 gives 1.
int compare_versions(const std::string& left, const std::string& right, int kind);

// Longest regular expression that `=~` and a dialog's pattern validation accept.
constexpr size_t COND_MAX_REGEX_LENGTH = 8192;

// Largest cost of a regular expression's compiled form that `=~` and a dialog's pattern validation
// accept, which bounds the time and memory the compiler may take (a second or so, some 30 MB): the
// closures of the automaton's nodes (what each reaches without reading a character) with every
// repeated part copied as often as it may repeat, and the work of loops of parts that can match the
// empty text, taken again for every anchor and kind of anchor, and a weight for each node. A
// bounded repeat of one character, "." or bracket expression costs in proportion to its bound
// (cond_regex_compile): "^[A-Za-z0-9+/]{1,4096}={0,2}$" about 508,000, "a{1,1000}" about 73,000;
// a repeated group costs the square of its optional copies: "(ab){1,1000}" about 1,670,000.
constexpr uint64_t COND_MAX_REGEX_COST = 2000000;

// Whether a regular expression (POSIX extended) may be compiled: at most COND_MAX_REGEX_LENGTH
// bytes, a cost of at most COND_MAX_REGEX_COST (nested repetitions multiply), no anchor ("^", "$",
// or a word or buffer boundary) inside a repeated or optional part, at most three anchors on a path
// that reads no character, no back-reference ("\1" to "\9", whose matching takes time that grows
// with a power of the text's length), and never three or more repetition operators ("*", "+", "?",
// "{m,n}") in a row, whose compiled form doubles with every further operator. ".*?" and "+?" pass.
// Escaped characters and bracket expressions hold no operators. A refused pattern is treated as one
// that does not compile.
bool cond_regex_is_acceptable(const std::string& pattern);

// Compiles an acceptable pattern (cond_regex_is_acceptable) as a POSIX extended regular expression
// that reports no sub-expression matches, for regexec with no match array: true when compiled (the
// caller frees it with regfree), false when refused or invalid. Bounded repeats of one character
// are compiled in a form that matches the same texts and grows with the bound, not its square.
bool cond_regex_compile(regex_t* compiled, const std::string& pattern);

// 1 when every byte is a decimal digit (also for the empty text), else 0.
int is_operand_number(const std::string& text);
// 1 when every byte is a decimal digit or "." (also for the empty text), else 0.
int is_operand_version(const std::string& text);
// 1 when every byte is a blank, tab, CR or LF (also for the empty text), else 0.
int is_operand_empty(const std::string& text);
