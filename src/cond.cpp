// cond: the condition language (see cond.h).
#include "cond.h"

#include <fcntl.h>
#include <regex.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "kest_location.h"
#include "log.h"
#include "process.h"
#include "shellplugin.h"
#include "strutil.h"
#include "termination.h"
#include "trust.h"
#include "wizard.h"

namespace {

bool iequals(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0 && a.size() == strlen(b);
}

bool is_not(const std::string& t) { return iequals(t, "NOT") || t == "!"; }

bool is_logic(const std::string& t) { return iequals(t, "AND") || iequals(t, "OR") || iequals(t, "XOR"); }

bool is_file_flag(const std::string& t)
{
    if (t.size() != 2 || t[0] != '-')
        return false;
    return strchr("dDeEfFhHrRwWxX", t[1]) != nullptr;
}

// The operations "=" ... "-re" (codes 1-11) without logging; file-test flags are not among them.
int operation_code(const std::string& t)
{
    static const char* const symbols[] = {"=", "!=", "<=", "<", ">=", ">", "<<", ">>", "><", "<>", "=~"};
    static const char* const words[] = {"-eq", "-ne", "-le", "-lt", "-ge", "-gt", "-start", "-end", "-inc", "-ninc", "-re"};
    for (int i = 0; i < 11; ++i) {
        if (t == symbols[i] || iequals(t, words[i]))
            return i + 1;
    }
    return -1;
}

bool is_operation(const std::string& t) { return operation_code(t) > 0; }

// Whether the text is exactly one "${NAME}" reference; the name goes to `name`.
bool single_reference(const std::string& text, std::string& name)
{
    if (text.size() < 4 || text.compare(0, 2, "${") != 0 || text.back() != '}')
        return false;
    name = text.substr(2, text.size() - 3);
    return name.find_first_of("${}") == std::string::npos;
}

// Last byte is a double quote not preceded by a backslash; a lone double quote counts.
bool ends_with_open_quote(const std::string& t)
{
    if (t.empty() || t.back() != '"')
        return false;
    return t.size() == 1 || t[t.size() - 2] != '\\';
}

// A decimal number without its leading zeros ("" for zero).
std::string strip_zeros(const std::string& digits)
{
    size_t i = digits.find_first_not_of('0');
    return i == std::string::npos ? std::string() : digits.substr(i);
}

// Compares two digit strings by value, whatever their length: <0, 0 or >0.
int compare_digits(const std::string& a, const std::string& b)
{
    std::string x = strip_zeros(a), y = strip_zeros(b);
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
}

bool relation_holds(int cmp, int kind)
{
    switch (kind) {
    case COND_OP_EQ: return cmp == 0;
    case COND_OP_NE: return cmp != 0;
    case COND_OP_LE: return cmp <= 0;
    case COND_OP_LT: return cmp < 0;
    case COND_OP_GE: return cmp >= 0;
    case COND_OP_GT: return cmp > 0;
    default: return true;
    }
}

// The 8 fields of a version text (digits and dots), empty pieces dropped, missing fields "".
std::array<std::string, 8> version_fields(const std::string& text)
{
    std::array<std::string, 8> fields;
    std::vector<std::string> pieces = splitString(text, ".", false);
    for (size_t i = 0; i < pieces.size() && i < fields.size(); ++i)
        fields[i] = pieces[i];
    return fields;
}

struct regex_holder {
    regex_t re;
    bool compiled = false;
    ~regex_holder()
    {
        if (compiled)
            regfree(&re);
    }
};

// Writes the script text to a fresh file `name` in the temporary folder `folder`, through the
// descriptor its check holds: a stale entry of that name (a link included) is removed first and
// never followed. 0 or -1.
int write_script(const std::string& folder, const std::string& name, const std::string& text)
{
    const std::string script_path = folder + "/" + name;
    const unique_fd fd = tempfolder_create_file(folder, name, 0600, existing_entry::replace_non_directory);
    const int rc = fd.ok() && fd_write_all(fd.get(), text) ? 0 : -1;
    if (rc != 0)
        LOG_CALL_FAILED(LogLevel::error, errno, "execute: can't write %s: %s", script_path.c_str());
    return rc;
}

// Writes the file-test script into the run folder at its fixed name or, without a run folder, into
// a private temporary file (`own_temp`) that the caller removes: never a file at the root of the
// file system. The script's path, or "" when it could not be written: then nothing may run.
std::string write_test_script(session_t* session, const std::string& text, bool& own_temp)
{
    std::string temp_folder = env_get_string(session, std::string("TEMP_FOLDER"));
    own_temp = temp_folder.empty();
    if (!own_temp) {
        if (tempfolder_check(session) != 0)
            return std::string();
        return write_script(temp_folder, "cond_fs_check.sh", text) == 0 ? temp_folder + "/cond_fs_check.sh"
                                                                         : std::string();
    }
    std::string path = system_temp_dir() + "/cond_fs_check.XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0) {
        LOG_CALL_FAILED(LogLevel::error, errno, "execute: can't make a temporary file: %s");
        return std::string();
    }
    bool written = fd_write_all(fd, text);
    if (!written)
        LOG_CALL_FAILED(LogLevel::error, errno, "execute: can't write %s: %s", path.c_str());
    close(fd);
    if (written)
        return path;
    unlink(path.c_str());
    return std::string();
}

// One file test on an expanded location.
int file_test(session_t* session, const std::string& flag, const std::string& location)
{
    std::string timeout = env_get_string(session, std::string("KEST_SHELLEXEC_TIMEOUT"));
    if (timeout.empty())
        timeout = "10";

    std::string loc = kest_is_fs_loc_valid(session, location, false);
    if (loc.empty()) {
        env_set_string(session, std::string("KEST_SHELLEXEC_ERROR"), std::string("aborted"));
        return -1;
    }

    std::string lower_flag = flag;
    for (char& c : lower_flag)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string script = "[ " + lower_flag + " " + shell_quote(loc) + " ] && export LI_KEST_CONDITION_RESULT=1\n";

    env_remove(session, std::string("KEST_CONDITION_RESULT"), true);

    bool own_temp = false;
    std::string script_path = write_test_script(session, script, own_temp);
    if (script_path.empty())
        return -1;
    termination_add_file(script_path);

    std::string func = ":" + timeout;
    plugin_t plugin;
    plugin.file = plugin_text(script_path);
    plugin.component = nullptr;
    plugin.func = plugin_text(func);
    plugin.vars = nullptr;
    shellexec_execute(session, nullptr, &plugin);

    if (own_temp) {
        unlink(script_path.c_str());
        termination_forget_file(script_path);
    }

    int result = env_get_string(session, std::string("KEST_CONDITION_RESULT")) == "1" ? 1 : 0;
    env_remove(session, std::string("KEST_CONDITION_RESULT"), true);
    return result;
}

// Nesting depth of parenthesised groups on this thread.
thread_local int g_depth = 0;

struct depth_guard {
    depth_guard() { ++g_depth; }
    ~depth_guard() { --g_depth; }
};

} // namespace

bool cond_regex_is_acceptable(const std::string& pattern)
{
    if (pattern.size() > COND_MAX_REGEX_LENGTH)
        return false;
    int in_a_row = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*' || c == '+' || c == '?') {
            if (++in_a_row >= 3)
                return false;
            continue;
        }
        if (c == '{') {
            // An interval "{m}", "{m,}" or "{m,n}"; any other "{" is an ordinary character.
            size_t j = i + 1;
            while (j < pattern.size() && (isdigit(static_cast<unsigned char>(pattern[j])) || pattern[j] == ','))
                ++j;
            if (j > i + 1 && j < pattern.size() && pattern[j] == '}') {
                if (++in_a_row >= 3)
                    return false;
                i = j;
                continue;
            }
        } else if (c == '\\') {
            ++i;
        } else if (c == '[') {
            // A bracket expression: "]" first (after an optional "^") is a member, and "[:", "[."
            // and "[=" open a class, collating element or equivalence class that ends at ":]", ".]"
            // or "=]". Without its "]" the pattern does not compile anyway.
            size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '^')
                ++j;
            if (j < pattern.size() && pattern[j] == ']')
                ++j;
            while (j < pattern.size() && pattern[j] != ']') {
                if (pattern[j] == '[' && j + 1 < pattern.size() &&
                    (pattern[j + 1] == ':' || pattern[j + 1] == '.' || pattern[j + 1] == '=')) {
                    const size_t end = pattern.find(std::string(1, pattern[j + 1]) + "]", j + 2);
                    j = end == std::string::npos ? pattern.size() : end + 2;
                } else {
                    ++j;
                }
            }
            i = j;
        }
        in_a_row = 0;
    }
    return true;
}

int is_operand_number(const std::string& text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
    }
    return 1;
}

int is_operand_version(const std::string& text)
{
    for (char c : text) {
        if ((c < '0' || c > '9') && c != '.')
            return 0;
    }
    return 1;
}

int is_operand_empty(const std::string& text)
{
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return 0;
    }
    return 1;
}

int get_operation(const std::string& operation)
{
    if (operation.empty())
        return -1;
    int code = operation_code(operation);
    if (code > 0)
        return code;
    if (is_file_flag(operation))
        return COND_OP_FILE;
    error("get_operation: Unknown operation type %s", operation.c_str());
    return -1;
}

int get_merge_mode(const std::string& word)
{
    if (word.empty())
        return 0;
    if (iequals(word, "AND"))
        return -1;
    if (iequals(word, "OR"))
        return 1;
    if (iequals(word, "XOR"))
        return -2;
    error("get_merge_mode: invalid merge mode '%s'", word.c_str());
    return 0;
}

int merge_result(int result, int value, int mode)
{
    switch (mode) {
    case 0:
        return value;
    case -1:
        // Two failed terms must not pass a check: the product of -1 and -1 would be 1.
        if (result == -1 && value == -1)
            return 0;
        return result * value;
    case 1:
        return result == 1 ? 1 : value;
    case -2:
        return result + value == 1 ? 1 : 0;
    default:
        return -1;
    }
}

int compare_versions(const std::string& left, const std::string& right, int kind)
{
    if (kind < COND_OP_EQ || kind > COND_OP_GT)
        return 1;
    std::array<std::string, 8> l = version_fields(left), r = version_fields(right);
    int cmp = 0;
    for (size_t i = 0; i < 8; ++i) {
        cmp = compare_digits(l[i], r[i]);
        if (cmp != 0 || i == 7)
            break;
    }
    return relation_holds(cmp, kind) ? 1 : 0;
}

int execute(const std::string& left, const std::string& operation, const std::string& right,
            session_t* session)
{
    if (!session) {
        log_null_arg(LogLevel::ordinary, "execute: session argument is NULL");
        return -1;
    }
    if (operation.empty())
        return env_exists(session, left) ? 1 : 0;

    int code = get_operation(operation);
    std::string r = expand_operand(session, right, true);
    // A location written as one ${NAME} reference is the property's value as it stands: a path is
    // data, and nothing inside it is expanded again.
    std::string reference;
    std::string l = code == COND_OP_FILE && single_reference(left, reference) ? env_get_string(session, reference)
                                                                               : expand_operand(session, left, true);

    if (code < COND_OP_EQ || code > COND_OP_FILE) {
        error("execute: Unknown operation.");
        return -1;
    }

    if (code <= COND_OP_GT) {
        int cmp;
        if (is_operand_number(l) && is_operand_number(r))
            cmp = compare_digits(l, r);
        else if (is_operand_version(l) && is_operand_version(r))
            return compare_versions(l, r, code);
        else if (code == COND_OP_EQ || code == COND_OP_NE)
            cmp = l == r ? 0 : 1;
        else
            cmp = strcmp(l.c_str(), r.c_str());
        return relation_holds(cmp, code) ? 1 : 0;
    }

    switch (code) {
    case COND_OP_START:
        return !r.empty() && l.compare(0, r.size(), r) == 0 ? 1 : 0;
    case COND_OP_END: {
        if (r.empty())
            return 0;
        size_t pos = l.rfind(r);
        return pos != std::string::npos && l.compare(pos, std::string::npos, r) == 0 ? 1 : 0;
    }
    case COND_OP_INC:
        return l.find(r) != std::string::npos ? 1 : 0;
    case COND_OP_NINC:
        return l.find(r) == std::string::npos ? 1 : 0;
    case COND_OP_REGEX: {
        regex_holder h;
        if (!cond_regex_is_acceptable(r)) {
            error("execute: pattern of %zu bytes is refused: too long or too many repetitions in a row", r.size());
            return -1;
        }
        if (regcomp(&h.re, r.c_str(), REG_EXTENDED) != 0) {
            error("execute: pattern %s is not valid regex", r.c_str());
            return -1;
        }
        h.compiled = true;
        return regexec(&h.re, l.c_str(), 0, nullptr, 0) == 0 ? 1 : 0;
    }
    default:
        return file_test(session, operation, l);
    }
}

namespace {

// The state of one evaluation.
struct evaluator {
    session_t* session;
    int result = 0;
    int mode = 0;
    bool negation = false;
    int terms = 0;
    int depth = 0;
    std::string left;
    std::string operation;
    const std::string empty_operand;
    std::string collected;
    bool op_from_file_test = false;
    int state = 1;

    explicit evaluator(session_t* s) : session(s) {}

    void combine(int t)
    {
        if (negation)
            t = t == 0 ? 1 : 0;
        result = merge_result(result, t, mode);
        ++terms;
        negation = false;
        state = 1;
    }

    int invalid(const std::string& token)
    {
        error("cond_is_true: token %s in state %d is invalid", token.c_str(), state);
        return -1;
    }

    // Handles one token; 0 to go on, -1 to end the evaluation with -1.
    int step(const std::string& token)
    {
        switch (state) {
        case 1: return state_term(token);
        case 2: return state_group(token);
        case 3: return state_left(token);
        case 4: return state_operation(token);
        default: return state_quoted(token);
        }
    }

    int state_term(const std::string& token)
    {
        left.clear();
        if (!op_from_file_test)
            operation.clear();
        bool may_start = terms == 0 || mode != 0;
        if (is_not(token)) {
            if (!may_start) {
                error("cond_is_true: negative is not allowed here");
                return -1;
            }
            negation = true;
            return 0;
        }
        if (is_file_flag(token)) {
            if (!may_start) {
                error("cond_is_true: file system check is not allowed here");
                return -1;
            }
            operation = token;
            op_from_file_test = true;
            return 0;
        }
        if (is_logic(token)) {
            if (terms == 0) {
                error("cond_is_true: Logic should not be a first entry");
                return -1;
            }
            mode = get_merge_mode(token);
            return 0;
        }
        if (token == "(") {
            if (!operation.empty()) {
                error("cond_is_true: expecting argument for operation %s", operation.c_str());
                return -1;
            }
            collected.clear();
            depth = 1;
            state = 2;
            return 0;
        }
        if (token[0] == '"' || ends_with_open_quote(token) || is_operation(token) || token == ")")
            return invalid(token);
        left = token;
        op_from_file_test = false;
        state = 3;
        return 0;
    }

    int state_group(const std::string& token)
    {
        if (token == "(") {
            collected += " (";
            ++depth;
            return 0;
        }
        if (token == ")") {
            --depth;
            if (depth > 0) {
                collected += " )";
                return 0;
            }
            std::string group;
            group.swap(collected);
            combine(cond_is_true(group, session, false));
            return 0;
        }
        collected += " ";
        collected += token;
        return 0;
    }

    int state_left(const std::string& token)
    {
        if (is_logic(token)) {
            combine(execute(left, operation, empty_operand, session));
            mode = get_merge_mode(token);
            return 0;
        }
        if (is_operation(token)) {
            if (!operation.empty()) {
                error("cond_is_true: multiple operations: %s, %s", operation.c_str(), token.c_str());
                return -1;
            }
            operation = token;
            state = 4;
            return 0;
        }
        return invalid(token);
    }

    int state_operation(const std::string& token)
    {
        if (token[0] == '"') {
            if (ends_with_open_quote(token)) {
                combine(execute(left, operation, token, session));
                collected.clear();
            } else {
                collected = token;
                state = 5;
            }
            return 0;
        }
        if (is_not(token) || is_file_flag(token) || ends_with_open_quote(token) || is_logic(token) ||
            is_operation(token) || token == "(" || token == ")")
            return invalid(token);
        combine(execute(left, operation, token, session));
        mode = 0;
        return 0;
    }

    int state_quoted(const std::string& token)
    {
        collected += " ";
        collected += token;
        if (ends_with_open_quote(token)) {
            std::string right;
            right.swap(collected);
            combine(execute(left, operation, right, session));
        }
        return 0;
    }

    // After the last token: 0, or -1 when the condition ends inside a group or a quote.
    int finish()
    {
        switch (state) {
        case 2:
            error("cond_is_true: Right parentheses is missed");
            return -1;
        case 3:
            combine(execute(left, operation, empty_operand, session));
            return 0;
        case 5:
            error("cond_is_true: Right \" is missed");
            return -1;
        default:
            return 0;
        }
    }
};

} // namespace

int cond_is_true(const std::string& condition, session_t* session, bool log)
{
    if (!session) {
        log_null_arg("cond_is_true: session is NULL");
        return -1;
    }
    if (is_operand_empty(condition))
        return 1;
    if (g_depth >= COND_MAX_DEPTH) {
        error("cond_is_true: groups nested deeper than %d", COND_MAX_DEPTH);
        return -1;
    }
    depth_guard guard;

    evaluator ev(session);
    for (const std::string& token : splitString(condition, " ", false)) {
        if (ev.step(token) != 0)
            return -1;
    }
    if (ev.finish() != 0)
        return -1;
    if (log)
        print_log("cond_is_true: condition is %s, result is %d", condition.c_str(), ev.result);
    return ev.result;
}
