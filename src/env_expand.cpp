// env: ${NAME} and $(command) expansion and entity decoding.
#include <cstdlib>
#include <cstring>

#include "env.h"
#include "log.h"
#include "process.h"
#include "secret.h"
#include "session.h"
#include "strutil.h"

namespace {

// How many times a changed text is expanded again, so that a property that refers to itself ends.
constexpr int kReexpansions = 15;
// Bounds on what one expansion may produce, so that self-multiplying references or commands that
// print further command references cannot exhaust memory or loop for ever.
constexpr size_t kMaxExpandedSize = 16u * 1024u * 1024u;
constexpr int kMaxCommands = 64;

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

void log_erroneous(const std::string& input)
{
    error("expand_operand: operand %s is erroneous\n", secret_mask_url_passwords(input).c_str());
}

void log_too_large(const std::string& input)
{
    error("expand_operand: expansion of %s grows beyond %zu bytes, left unexpanded",
          secret_mask_url_passwords(input).c_str(),
          kMaxExpandedSize);
}

// Puts the value of each ${NAME} in `work` in its place. With `keep_unset`, a reference whose value is
// empty stays as written. Each value goes in as it is: the scan goes on in the text after the
// reference. False (logged against `input`) on an unclosed reference or a result beyond the bound.
bool substitute_references(session_t* session, std::string& work, const std::string& input, bool keep_unset)
{
    std::string out;
    size_t done = 0;
    size_t pos = work.find("${");
    while (pos != std::string::npos) {
        size_t close = work.find('}', pos + 2);
        if (close == std::string::npos) {
            log_erroneous(input);
            return false;
        }
        std::string value = env_get_string(session, work.substr(pos + 2, close - pos - 2));
        if (!keep_unset || !value.empty()) {
            if (out.size() + (pos - done) + value.size() > kMaxExpandedSize) {
                log_too_large(input);
                return false;
            }
            out.append(work, done, pos - done);
            out += value;
            done = close + 1;
        }
        pos = work.find("${", close + 1);
    }
    out.append(work, done, std::string::npos);
    work.swap(out);
    return true;
}

} // namespace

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

char* env_replace_tags(const char* text)
{
    if (!text) {
        error("env_replace_tags: input string is NULL");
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

namespace {

std::string expand(session_t* session, const std::string& input, bool exec, int reexpansions_left)
{
    if (input.empty())
        return std::string();
    std::string work = strip_quotes(input);

    if (work.find("${") != std::string::npos) {
        const std::string before = work;
        if (!substitute_references(session, work, input, false))
            return input;
        std::string result = env_replace_tags(work);
        if (result != before && reexpansions_left > 0)
            result = expand(session, result, exec, reexpansions_left - 1);
        return result;
    }

    int commands = 0;
    size_t pos = work.rfind("$(");
    while (pos != std::string::npos) {
        size_t close = work.find(')', pos + 2);
        if (close == std::string::npos) {
            log_erroneous(input);
            return input;
        }
        if (++commands > kMaxCommands) {
            error("expand_operand: more than %d command references in %s, left unexpanded", kMaxCommands,
                  secret_mask_url_passwords(input).c_str());
            return input;
        }
        std::string output;
        if (exec)
            output = trimSpaces(get_command_output(work.substr(pos + 2, close - pos - 2)));
        if (work.size() - (close + 1 - pos) + output.size() > kMaxExpandedSize) {
            log_too_large(input);
            return input;
        }
        work.replace(pos, close + 1 - pos, output);
        pos = work.rfind("$(");
    }
    return env_replace_tags(work);
}

} // namespace

std::string expand_operand(session_t* session, const std::string& input, bool exec)
{
    if (!session)
        return std::string();
    return expand(session, input, exec, kReexpansions);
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
    if (!substitute_references(session, work, input, true))
        return input;
    return work;
}

std::string expand_operand_if_exist(session_t* session, const char* text)
{
    if (!session || !text)
        return std::string();
    return expand_operand_if_exist(session, std::string(text));
}
