// cond: the condition language (see cond.h).
#include "cond.h"

#include <fcntl.h>
#include <regex.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "env.h"
#include "fileops.h"
#include "held_folder.h"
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
    if (rc != 0) {
        const int err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "execute: can't write %s: %s", script_path.c_str());
        tempfolder_note_full(folder, err);
    }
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
    // In a root run only in a folder no other user can steer.
    std::string why;
    const std::string base = tempfolder_system_dir("execute", why);
    if (base.empty())
        return std::string();
    unique_fd fd;
    // An end by a signal takes it along from the moment it is made.
    const std::string path =
        termination_add_made([&base, &fd] { return held_folder_make_private(base, "cond_fs_check.", false, &fd); });
    if (path.empty()) {
        const int err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "execute: can't make a temporary file: %s");
        tempfolder_note_full(base, err);
        return std::string();
    }
    bool written = fd_write_all(fd.get(), text);
    if (!written) {
        const int err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "execute: can't write %s: %s", path.c_str());
        tempfolder_note_full(base, err);
    }
    fd.reset();
    if (written)
        return path;
    held_folder_remove_private("execute", path);
    termination_forget_file(path);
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
        held_folder_remove_private("execute", script_path);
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

// What a regular expression costs once compiled, reckoned on the automaton the C library builds:
// a node per character, bracket, anchor and operator, every group's open and close, and a repeated
// part copied once per repetition ("x{2,4}" is "xx((x?)x)?", each optional copy inside the next).
// For every node the compiler keeps its closure, the nodes it reaches without reading a character,
// so the closures grow with the square of a run of optional parts. Anchors (and word and buffer
// boundaries) make it copy closures once more for every kind of anchor met on the way; in a row,
// or repeated, they grow without bound. A repeated part that can match the empty text makes a loop
// of such nodes, whose closures the compiler works out afresh every time a path reaches the loop
// (and every path through the loop's part), so that work is counted along the paths as well.
// Counts stop at kRegexCap.
constexpr uint64_t kRegexCap = UINT64_C(1) << 40;
constexpr uint64_t kRegexUnbounded = UINT64_MAX;
// What a node costs beside its closure: its tree, its lists and its copies during compiling.
constexpr uint64_t kRegexNodeWeight = 32;
// What working out a loop's closures afresh costs, for each node on the way.
constexpr uint64_t kRegexLoopWeight = 4;
// Most anchors on one path that reads no character ("^$" has two).
constexpr int kRegexMaxAnchorRun = 3;

uint64_t capped_add(uint64_t a, uint64_t b)
{
    return std::min(a + b, kRegexCap);
}

uint64_t capped_mul(uint64_t a, uint64_t b)
{
    if (a == 0 || b == 0)
        return 0;
    return a > kRegexCap / b ? kRegexCap : std::min(a * b, kRegexCap);
}

// One part of a pattern, as the automaton holds it.
struct regex_part {
    uint64_t nodes = 0;
    bool nullable = true;     // it can match the empty text
    uint64_t entry = 0;       // its nodes reached from its start without reading
    uint64_t to_exit = 0;     // its nodes that reach its end without reading
    uint64_t closures = 0;    // the sizes of its nodes' closures, within the part
    uint64_t paths = 1;       // paths from its start to its end that read nothing
    uint64_t routes = 0;      // such paths from any of its nodes to its end
    uint64_t loop = 0;        // the work of the loops its start reaches, each time it is reached
    uint64_t work = 0;        // the work of its loops, from all its nodes
    bool anchored = false;    // it holds an anchor
    // Anchors on paths that read nothing: from its start, to its end, through it, anywhere.
    int head = 0;
    int tail = 0;
    int through = 0;
    int run = 0;

    // What its closures and the work of its loops cost, and what its nodes cost beside them.
    uint64_t closure_cost() const { return capped_add(closures, capped_mul(work, kRegexLoopWeight)); }
    uint64_t node_cost() const { return capped_mul(nodes, kRegexNodeWeight); }
    uint64_t cost() const { return capped_add(closure_cost(), node_cost()); }
};

regex_part regex_reading_node()
{
    regex_part part;
    part.nodes = part.entry = part.closures = 1;
    part.nullable = false;
    part.paths = 0;
    return part;
}

// A node that reads nothing: a group's open or close, or an anchor.
regex_part regex_empty_node(bool anchor)
{
    regex_part part;
    part.nodes = part.entry = part.to_exit = part.closures = part.routes = 1;
    part.anchored = anchor;
    part.head = part.tail = part.through = part.run = anchor ? 1 : 0;
    return part;
}

// `first` followed by `second`.
regex_part regex_concat(const regex_part& first, const regex_part& second)
{
    regex_part out;
    out.nodes = capped_add(first.nodes, second.nodes);
    out.nullable = first.nullable && second.nullable;
    out.entry = first.nullable ? capped_add(first.entry, second.entry) : first.entry;
    out.to_exit = second.nullable ? capped_add(second.to_exit, first.to_exit) : second.to_exit;
    out.closures = capped_add(capped_add(first.closures, second.closures), capped_mul(first.to_exit, second.entry));
    out.paths = capped_mul(first.paths, second.paths);
    out.routes = capped_add(second.routes, capped_mul(first.routes, second.paths));
    out.loop = capped_add(first.loop, capped_mul(first.paths, second.loop));
    out.work = capped_add(capped_add(first.work, second.work), capped_mul(first.routes, second.loop));
    out.anchored = first.anchored || second.anchored;
    out.head = first.nullable ? std::max(first.head, first.through + second.head) : first.head;
    out.tail = second.nullable ? std::max(second.tail, first.tail + second.through) : second.tail;
    out.through = first.through + second.through;
    out.run = std::max({first.run, second.run, first.tail + second.head});
    return out;
}

// `first` or `second`, through one more node.
regex_part regex_either(const regex_part& first, const regex_part& second)
{
    regex_part out;
    out.nodes = capped_add(capped_add(first.nodes, second.nodes), 1);
    out.nullable = first.nullable || second.nullable;
    out.entry = capped_add(capped_add(first.entry, second.entry), 1);
    out.to_exit = capped_add(capped_add(first.to_exit, second.to_exit), out.nullable ? 1 : 0);
    out.closures = capped_add(capped_add(first.closures, second.closures), out.entry);
    out.paths = capped_add(first.paths, second.paths);
    out.routes = capped_add(capped_add(first.routes, second.routes), out.paths);
    out.loop = capped_add(first.loop, second.loop);
    out.work = capped_add(first.work, second.work);
    out.anchored = first.anchored || second.anchored;
    out.head = std::max(first.head, second.head);
    out.tail = std::max(first.tail, second.tail);
    out.through = std::max(first.nullable ? first.through : 0, second.nullable ? second.through : 0);
    out.run = std::max(first.run, second.run);
    return out;
}

// "part?": one node that reaches the part or its end.
regex_part regex_optional(const regex_part& part)
{
    regex_part out = part;
    out.nodes = capped_add(part.nodes, 1);
    out.nullable = true;
    out.entry = capped_add(part.entry, 1);
    out.to_exit = capped_add(part.to_exit, 1);
    out.closures = capped_add(part.closures, out.entry);
    out.paths = capped_add(part.paths, 1);
    out.routes = capped_add(part.routes, out.paths);
    return out;
}

// "part*": one node that reaches the part or its end, and that the part's end reaches again. When
// the part can match the empty text the two make a loop: every time a path reaches the node, its
// closure is worked out afresh along every path through the part, and every node of the part that
// reaches its end is such a path.
regex_part regex_star(const regex_part& part)
{
    regex_part out = regex_optional(part);
    out.closures = capped_add(part.closures, capped_mul(out.to_exit, out.entry));
    out.paths = 1;
    out.routes = capped_add(part.routes, 1);
    if (part.nullable) {
        out.loop = capped_add(capped_add(capped_mul(part.paths, part.nodes), part.loop), 1);
        out.work = capped_add(part.work, capped_mul(part.routes, out.loop));
    } else {
        out.loop = 0;
    }
    return out;
}

// `count` copies of an unanchored part in a row, joined two by two.
regex_part regex_copies(const regex_part& part, uint64_t count)
{
    regex_part out;
    regex_part power = part;
    for (uint64_t left = count; left > 0; left >>= 1) {
        if (left & 1)
            out = regex_concat(out, power);
        if (left > 1)
            power = regex_concat(power, power);
    }
    return out;
}

// An unanchored part repeated at least `least` and at most `most` times (kRegexUnbounded for no
// limit). Stops early, with the closures at the cap, once the optional copies cost more than any
// acceptable pattern.
regex_part regex_repeated(const regex_part& part, uint64_t least, uint64_t most)
{
    if (most < least)
        return part;  // does not compile
    const regex_part fixed = regex_copies(part, least);
    if (most == kRegexUnbounded)
        return regex_concat(fixed, regex_star(part));
    if (most == least)
        return least > 0 ? fixed : regex_optional(part);  // "{0}" still builds its part once
    regex_part optional = regex_optional(part);
    for (uint64_t copy = least + 2; copy <= most; ++copy) {
        if (optional.cost() > COND_MAX_REGEX_COST) {
            optional.closures = kRegexCap;
            break;
        }
        optional = regex_optional(regex_concat(optional, part));
    }
    return regex_concat(fixed, optional);
}

// One group (or the whole pattern) while it is read: its alternatives before the current one, the
// current one up to its last atom, and the last atom, which a repetition operator applies to.
struct regex_group {
    regex_part alternatives;
    bool has_alternatives = false;
    regex_part branch;
    regex_part last;
    bool has_last = false;

    void close_atom()
    {
        branch = regex_concat(branch, last);
        last = regex_part();
        has_last = false;
    }
    void atom(const regex_part& part)
    {
        close_atom();
        last = part;
        has_last = true;
    }
    void alternative()
    {
        close_atom();
        alternatives = has_alternatives ? regex_either(alternatives, branch) : branch;
        has_alternatives = true;
        branch = regex_part();
    }
    regex_part total()
    {
        close_atom();
        return has_alternatives ? regex_either(alternatives, branch) : branch;
    }
    // False when the repeated part holds an anchor, whose closures the compiler would copy for
    // every repetition and combination; an operator with nothing before it is an ordinary character.
    bool repeat(uint64_t least, uint64_t most)
    {
        if (!has_last) {
            atom(regex_reading_node());
            return true;
        }
        if (last.anchored)
            return false;
        last = regex_repeated(last, least, most);
        return last.cost() <= COND_MAX_REGEX_COST;
    }
};

// Reads a number of decimal digits at `i`, stopping at kRegexCap; moves `i` past them.
uint64_t regex_number(const std::string& pattern, size_t& i)
{
    uint64_t value = 0;
    for (; i < pattern.size() && isdigit(static_cast<unsigned char>(pattern[i])); ++i)
        value = capped_add(capped_mul(value, 10), static_cast<uint64_t>(pattern[i] - '0'));
    return value;
}

// When the "{" at `open` begins an interval (digits and commas up to a "}"), its bounds ("{m}",
// "{m,}", "{,n}", "{m,n}") and the position of its "}"; else npos, also for a second comma
// ("{1,40,}"), which the C library refuses: such a pattern is never rewritten into one that compiles.
size_t regex_interval(const std::string& pattern, size_t open, uint64_t& least, uint64_t& most)
{
    size_t end = open + 1;
    while (end < pattern.size() && (isdigit(static_cast<unsigned char>(pattern[end])) || pattern[end] == ','))
        ++end;
    if (end == open + 1 || end >= pattern.size() || pattern[end] != '}')
        return std::string::npos;
    size_t i = open + 1;
    least = regex_number(pattern, i);
    most = least;
    if (pattern[i] == ',') {
        ++i;
        most = isdigit(static_cast<unsigned char>(pattern[i])) ? regex_number(pattern, i) : kRegexUnbounded;
    }
    return i == end ? end : std::string::npos;
}

// The position of the "]" that ends the bracket expression opened at `open`, or the end of the
// pattern. "]" first (after an optional "^") is a member, and "[:", "[." and "[=" open a class,
// collating element or equivalence class that ends at ":]", ".]" or "=]".
size_t regex_bracket_end(const std::string& pattern, size_t open)
{
    size_t j = open + 1;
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
    return j;
}

// Optional copies of a bounded repeat of one character above which the pattern is compiled in
// the split form of regex_compiled_text.
constexpr uint64_t kRegexSplitAbove = 32;

// Where the piece of the pattern at `i` ends (a bracket expression, an escaped character, else one
// byte), and whether it reads one character: a plain one, ".", a bracket expression or an escaped
// character that is neither a back-reference nor a boundary.
bool regex_single_character(const std::string& pattern, size_t i, size_t& end)
{
    const char c = pattern[i];
    if (c == '[') {
        end = regex_bracket_end(pattern, i);
        if (end >= pattern.size())
            return false;  // never closed: the rest is taken as it is, and does not compile
        ++end;
        return true;
    }
    if (c == '\\') {
        end = std::min(i + 2, pattern.size());
        return end == i + 2 && !isdigit(static_cast<unsigned char>(pattern[i + 1])) &&
               std::string("bB<>`'").find(pattern[i + 1]) == std::string::npos;
    }
    end = i + 1;
    return std::string("()|^$*+?{}").find(c) == std::string::npos;
}

// Whether a repetition operator begins at `i`.
bool regex_operator_at(const std::string& pattern, size_t i)
{
    uint64_t least = 0;
    uint64_t most = 0;
    return i < pattern.size() && (pattern[i] == '*' || pattern[i] == '+' || pattern[i] == '?' ||
                                  (pattern[i] == '{' && regex_interval(pattern, i, least, most) != std::string::npos));
}

// The pattern as it is compiled. The C library builds "x{m,n}" with each of its n - m optional
// copies nested inside the next, so every copy's closure holds all those before it: "a{1,4096}"
// takes seconds and 130 MB, "a{1,32767}" gigabytes. A bounded repeat of one character whose
// optional copies are more than kRegexSplitAbove is written as
// "(x{m}((x{b}){0,q-1}x{0,b-1}|x{q*b}x{0,r}))", with b the square root of k = n - m, q = k / b and
// r = k % b: the same texts match (up to q*b - 1 optional copies in the first branch, q*b to k in
// the second), and no run of optional copies is longer than about the square root of k, so the
// automaton grows with n. A repeat followed by another operator, or one that does not compile,
// is left as it is.
std::string regex_compiled_text(const std::string& pattern)
{
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
        size_t end = i + 1;
        uint64_t least = 0;
        uint64_t most = 0;
        size_t interval_end = std::string::npos;
        if (regex_single_character(pattern, i, end) && end < pattern.size() && pattern[end] == '{')
            interval_end = regex_interval(pattern, end, least, most);
        if (interval_end == std::string::npos || most == kRegexUnbounded || least > most || most > RE_DUP_MAX ||
            most - least <= kRegexSplitAbove || regex_operator_at(pattern, interval_end + 1)) {
            out.append(pattern, i, end - i);
            i = end;
            continue;
        }
        const std::string x = pattern.substr(i, end - i);
        const auto repeat = [&x](uint64_t low, uint64_t high) {
            return x + "{" + std::to_string(low) + (low == high ? "" : "," + std::to_string(high)) + "}";
        };
        const uint64_t optional = most - least;
        uint64_t root = 1;
        while ((root + 1) * (root + 1) <= optional)
            ++root;
        const uint64_t blocks = optional / root;
        const uint64_t rest = optional % root;
        out += "(" + (least > 0 ? repeat(least, least) : std::string()) + "(";
        if (blocks > 1)
            out += "(" + repeat(root, root) + ")" + "{0," + std::to_string(blocks - 1) + "}";
        out += repeat(0, root - 1) + "|" + repeat(blocks * root, blocks * root);
        if (rest > 0)
            out += repeat(0, rest);
        out += "))";
        i = interval_end + 1;
    }
    return out;
}

} // namespace

bool cond_regex_compile(regex_t* compiled, const std::string& pattern)
{
    return compiled && cond_regex_is_acceptable(pattern) &&
           regcomp(compiled, regex_compiled_text(pattern).c_str(), REG_EXTENDED | REG_NOSUB) == 0;
}

bool cond_regex_is_acceptable(const std::string& text)
{
    if (text.size() > COND_MAX_REGEX_LENGTH)
        return false;
    // The cost is reckoned on what is compiled.
    const std::string pattern = regex_compiled_text(text);
    // Groups still open, outermost first; the pattern itself is the first.
    std::vector<regex_group> groups(1);
    uint64_t anchors = 0;
    unsigned anchor_kinds = 0;  // one bit per kind of anchor met
    const std::string kinds = "^$bB<>`'";
    int in_a_row = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        regex_group& group = groups.back();
        if (c == '*' || c == '+' || c == '?') {
            if (++in_a_row >= 3 || !group.repeat(c == '+' ? 1 : 0, c == '?' ? 1 : kRegexUnbounded))
                return false;
            continue;
        }
        uint64_t least = 0;
        uint64_t most = 0;
        const size_t interval_end = c == '{' ? regex_interval(pattern, i, least, most) : std::string::npos;
        if (interval_end != std::string::npos) {
            if (++in_a_row >= 3 || !group.repeat(least, most))
                return false;
            i = interval_end;
            continue;
        }
        in_a_row = 0;
        if (c == '(') {
            group.close_atom();
            groups.emplace_back();
        } else if (c == ')' && groups.size() > 1) {
            const regex_part inside = groups.back().total();
            groups.pop_back();
            const regex_part marker = regex_empty_node(false);
            groups.back().atom(regex_concat(regex_concat(marker, inside), marker));
        } else if (c == '|') {
            group.alternative();
        } else if (c == '[') {
            i = regex_bracket_end(pattern, i);
            group.atom(regex_reading_node());
        } else {
            // "^" and "$", and an escaped "b", "B", "<", ">", "`" or "'" (word and buffer boundaries)
            // are anchors; any other character, escaped or not, reads one.
            size_t kind = std::string::npos;
            if (c == '^' || c == '$') {
                kind = kinds.find(c);
            } else if (c == '\\' && i + 1 < pattern.size()) {
                // A back-reference ("\1" to "\9") makes the matcher try every way its group can
                // match, against every start in the text: "(a*)\1x" takes minutes on a line of
                // 2,000 "a". The extended syntax has none; the C library takes them all the same.
                if (pattern[i + 1] >= '1' && pattern[i + 1] <= '9')
                    return false;
                kind = kinds.find(pattern[++i], 2);
            }
            if (kind == std::string::npos) {
                group.atom(regex_reading_node());
            } else {
                ++anchors;
                anchor_kinds |= 1u << kind;
                group.atom(regex_empty_node(true));
            }
        }
    }
    // A group left open does not compile; what it holds is counted all the same.
    while (groups.size() > 1) {
        const regex_part inside = groups.back().total();
        groups.pop_back();
        groups.back().atom(inside);
    }
    const regex_part whole = groups.back().total();
    if (whole.run > kRegexMaxAnchorRun)
        return false;
    // Every anchor may copy the closures (and the loops' work on them) once more for each
    // combination of the kinds met; the nodes are built once.
    const uint64_t copies = capped_mul(capped_add(anchors, 1), uint64_t(1) << __builtin_popcount(anchor_kinds));
    return capped_add(capped_mul(whole.closure_cost(), copies), whole.node_cost()) <= COND_MAX_REGEX_COST;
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
        if (!cond_regex_compile(&h.re, r)) {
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
