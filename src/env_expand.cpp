// env: ${NAME} and $(command) expansion, entity decoding, and the inert form of outside text.
#include <cstdlib>
#include <cstring>

#include "env.h"
#include "log.h"
#include "process.h"
#include "secret.h"
#include "session.h"
#include "strutil.h"

namespace {

// How many times a changed text is expanded again, so that a chain of references ends.
constexpr int kReexpansions = 15;
// Bounds on one expansion, all passes together, so that self-multiplying references or commands
// that print further command references can neither exhaust memory nor take long: the size of any
// one text, the bytes all passes may produce, the references all passes may resolve, and the
// commands one pass may run.
constexpr size_t kMaxExpandedSize = 16u * 1024u * 1024u;
constexpr size_t kMaxExpansionBytes = 32u * 1024u * 1024u;
constexpr size_t kMaxReferences = 16384;
constexpr int kMaxCommands = 64;

// What stands in for a "$" that could open a reference or a command and for "`" in inert text:
// U+FF04 FULLWIDTH DOLLAR SIGN and U+FF40 FULLWIDTH GRAVE ACCENT, which read the same and which
// neither the expansion nor a shell takes for its own.
const char kInertDollar[] = "\xEF\xBC\x84";
const char kInertBackquote[] = "\xEF\xBD\x80";

std::string strip_quotes(const std::string& text)
{
    if (text.size() > 1 && text.front() == '\'' && text.back() == '\'')
        return text.substr(1, text.size() - 2);
    if (!text.empty() && text.back() == '"' && text.front() == '"') {
        std::string out = text.substr(0, text.size() - 1);
        if (!out.empty())
            out.erase(0, 1);
        return out;
    }
    return text;
}

std::string shown(const std::string& text)
{
    return secret_mask_url_passwords(text);
}

// The start of a text that may be huge, for a warning about its size.
std::string shown_start(const std::string& text)
{
    constexpr size_t kShown = 200;
    return text.size() <= kShown ? shown(text) : shown(text.substr(0, kShown)) + "...";
}

void log_erroneous(const std::string& input)
{
    error("expand_operand: operand %s is erroneous\n", shown(input).c_str());
}

void log_too_large(const std::string& input)
{
    error("expand_operand: expansion of %s grows beyond %zu bytes, left unexpanded", shown_start(input).c_str(),
          kMaxExpandedSize);
}

// The work of one expansion across its passes, counted against the bounds.
struct Expansion {
    session_t* session;
    bool exec;
    size_t bytes = 0;
    size_t references = 0;
};

// Why a pass stopped before its end.
enum class Stop { None, Erroneous, TooLarge, Work };

// One pass: puts the value of each ${NAME} of `work` in its place, the scan going on in the text
// after the reference, so a value is not scanned again in the same pass.
Stop substitute_pass(Expansion& x, std::string& work)
{
    std::string out;
    size_t done = 0;
    size_t pos = work.find("${");
    while (pos != std::string::npos) {
        const size_t close = work.find('}', pos + 2);
        if (close == std::string::npos)
            return Stop::Erroneous;
        const std::string value = env_get_string(x.session, work.substr(pos + 2, close - pos - 2));
        if (out.size() + (pos - done) + value.size() > kMaxExpandedSize)
            return Stop::TooLarge;
        x.bytes += value.size();
        if (++x.references > kMaxReferences || x.bytes > kMaxExpansionBytes)
            return Stop::Work;
        out.append(work, done, pos - done);
        out += value;
        done = close + 1;
        pos = work.find("${", done);
    }
    out.append(work, done, std::string::npos);
    work.swap(out);
    return Stop::None;
}

// Replaces each $(command), innermost and last first, by the command's trimmed output (nothing
// when commands are off). The output is data: it comes in inert, so it runs nothing further.
bool run_commands(std::string& work, const std::string& input, bool exec)
{
    int commands = 0;
    size_t pos = work.rfind("$(");
    while (pos != std::string::npos) {
        const size_t close = work.find(')', pos + 2);
        if (close == std::string::npos) {
            log_erroneous(input);
            return false;
        }
        if (++commands > kMaxCommands) {
            error("expand_operand: more than %d command references in %s, left unexpanded", kMaxCommands,
                  shown(input).c_str());
            return false;
        }
        std::string output;
        if (exec)
            output = env_inert_text(trimSpaces(get_command_output(work.substr(pos + 2, close - pos - 2))),
                                    "command output");
        if (work.size() - (close + 1 - pos) + output.size() > kMaxExpandedSize) {
            log_too_large(input);
            return false;
        }
        work.replace(pos, close + 1 - pos, output);
        pos = work.rfind("$(");
    }
    return true;
}

// One pass of the expansion of `input`, and the passes after it while the text changes and the
// budget lasts.
std::string expand(Expansion& x, const std::string& input, int reexpansions_left)
{
    if (input.empty())
        return std::string();
    std::string work = strip_quotes(input);

    if (work.find("${") != std::string::npos) {
        const std::string before = work;
        switch (substitute_pass(x, work)) {
        case Stop::None:
            break;
        case Stop::Erroneous:
            log_erroneous(input);
            return input;
        case Stop::TooLarge:
            log_too_large(input);
            return input;
        case Stop::Work:
            warn("expand_operand: expansion of %s needs more than %zu references or %zu bytes; stopped there",
                 shown_start(input).c_str(), kMaxReferences, kMaxExpansionBytes);
            return input;
        }
        std::string result = env_replace_tags(work);
        if (result != before && reexpansions_left > 0)
            result = expand(x, result, reexpansions_left - 1);
        return result;
    }

    if (!run_commands(work, input, x.exec))
        return input;
    return env_replace_tags(work);
}

} // namespace

std::string env_inert_text(const std::string& text, const char* what)
{
    if (text.find_first_of("$`") == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A "$" begins a reference or a command only before "{" or "(", or joined with the text
        // after this one; any other "$" stays.
        const bool opens = c == '$' && (i + 1 == text.size() || text[i + 1] == '{' || text[i + 1] == '(');
        if (opens)
            out += kInertDollar;
        else if (c == '`')
            out += kInertBackquote;
        else
            out += c;
    }
    if (out == text)
        return text;
    warn("env_inert_text: %s \"%s\" holds \"$\" or \"`\", made \"%s\"", what ? what : "text",
         shown_start(text).c_str(), shown_start(out).c_str());
    return out;
}

std::string env_replace_tags(const std::string& text)
{
    if (text.find('&') == std::string::npos)
        return text;  // no entity: nothing to decode (most texts)
    std::string out = replaceAllSubstrings(text, "&lt;", "<");
    out = replaceAllSubstrings(out, "&gt;", ">");
    out = replaceAllSubstrings(out, "&quot;", "\"");
    out = replaceAllSubstrings(out, "&amp;", "&");
    return out;
}

std::string env_escape_tags(const std::string& text)
{
    if (text.find_first_of("&<>\"") == std::string::npos)
        return text;
    std::string out = replaceAllSubstrings(text, "&", "&amp;");
    out = replaceAllSubstrings(out, "<", "&lt;");
    out = replaceAllSubstrings(out, ">", "&gt;");
    return replaceAllSubstrings(out, "\"", "&quot;");
}

char* env_replace_tags(const char* text)
{
    if (!text) {
        log_null_arg("env_replace_tags: input string is NULL");
        return nullptr;
    }
    std::string out = env_replace_tags(std::string(text));
    char* copy = static_cast<char*>(std::malloc(out.size() + 1));
    if (!copy) {
        error("env_replace_tags: out of memory");
        return nullptr;
    }
    std::memcpy(copy, out.c_str(), out.size() + 1);
    return copy;
}

std::string expand_operand(session_t* session, const std::string& input, bool exec)
{
    if (!session)
        return std::string();
    Expansion x{session, exec};
    return expand(x, input, kReexpansions);
}

std::string expand_operand(session_t* session, const char* text, bool exec)
{
    if (!session || !text)
        return std::string();
    return expand_operand(session, std::string(text), exec);
}

std::string expand_operand_if_exist(session_t* session, const std::string& input)
{
    if (!session || input.empty())
        return std::string();
    std::string work = strip_quotes(input);
    std::string out;
    size_t done = 0;
    size_t pos = work.find("${");
    while (pos != std::string::npos) {
        const size_t close = work.find('}', pos + 2);
        if (close == std::string::npos) {
            log_erroneous(input);
            return input;
        }
        const std::string value = env_get_string(session, work.substr(pos + 2, close - pos - 2));
        if (!value.empty()) {
            if (out.size() + (pos - done) + value.size() > kMaxExpandedSize) {
                log_too_large(input);
                return input;
            }
            out.append(work, done, pos - done);
            out += value;
            done = close + 1;
        }
        pos = work.find("${", close + 1);
    }
    out.append(work, done, std::string::npos);
    return out;
}

std::string expand_operand_if_exist(session_t* session, const char* text)
{
    if (!session || !text)
        return std::string();
    return expand_operand_if_exist(session, std::string(text));
}
