// Reading back a shell word the engine quoted: for targets that check a command line.
#pragma once

#include <string>

namespace fuzzshell {

// Reads one word made only of '...' runs and \' escapes, as the shell does; false when any part
// of it is unquoted (the shell would interpret it) or a quote is left open.
inline bool unquote(const std::string& word, std::string& out)
{
    size_t i = 0;
    while (i < word.size()) {
        if (word[i] == '\'') {
            size_t end = word.find('\'', i + 1);
            if (end == std::string::npos)
                return false;
            out.append(word, i + 1, end - i - 1);
            i = end + 1;
        } else if (word[i] == '\\' && i + 1 < word.size() && word[i + 1] == '\'') {
            out += '\'';
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace fuzzshell
