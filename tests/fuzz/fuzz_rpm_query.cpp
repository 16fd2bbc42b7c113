// Fuzzes the "rpm" kind's reading of the rpm tool (INSTALL_MODE "RPM"): the listing of every
// installed package (identification and summary lines) and the answer of each package query come
// from the input through a stand-in rpm. The input is cut at its NUL bytes: the listing, then the
// answers of the queries in the order they are asked (the last answer serves every later query).
// The packages go through the coexistence analysis, by name and by summary, and its dialog lists.
//
// Safety: no command but the two rpm queries starts (fuzz_inert_commands.h counts them); every
// package query names one listed package as one quoted word; each item is the package of a listed
// line; and the properties made of the packages' names, versions and locations are inert (they
// reach no property when expanded, fuzz_listing.h).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "contents.h"
#include "env.h"
#include "log.h"
#include "process.h"
#include "session.h"
#include "strutil.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"
#include "fuzz_listing.h"

namespace {

const char kList[] = "ids=$(rpm -qa) || exit; [ -z \"$ids\" ] || "
                      "rpm -q --qf \"%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\\n%{SUMMARY}\\n\" $ids";
const char kQuery[] = "rpm -q --qf \"%{NAME}:%{VERSION}.%{RELEASE}:%{SUMMARY}:%{INSTPREFIXES}\" ";

// The input's parts: the listing and the answers of the package queries.
std::vector<std::string> cut(const uint8_t* data, size_t size)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back().push_back(static_cast<char>(data[i]));
    }
    if (parts.size() == 1)
        parts.emplace_back();
    return parts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    if (size > 16384 || fuzzguard::holds_secret(data, size))
        return 0;
    const std::vector<std::string> parts = cut(data, size);
    // Every line of the listing may be an identification (the summary line of a pattern with a
    // "word:" prefix names it too).
    std::set<std::string> listed;
    for (const std::string& line : splitString(parts[0], "\n", false))
        listed.insert(line);
    size_t asked = 0;
    fuzzguard::tool = [&](const std::string& command, std::string& output) {
        if (command == kList) {
            output = parts[0];
            return true;
        }
        if (!fuzzlisting::starts_with(command, kQuery) || command.size() < sizeof kQuery)
            return false;
        const std::string word = command.substr(sizeof kQuery - 1);
        bool named = false;
        for (const std::string& id : listed)
            named = named || word == shell_quote(id);
        if (!named)
            __builtin_trap();  // the query names no listed package as one word
        output = parts[std::min(++asked, parts.size() - 1)];
        return true;
    };

    session_t session;
    env_init(&session);
    env_set_string(&session, "INSTALL_MODE", "RPM");
    env_set_string(&session, "COEX_SHOW_INSTALLDIR", "yes");
    env_set_string(&session, "SECRET", fuzzguard::secret);
    if (fuzzlisting::read_rules(&session)) {
        if (ContentsProvider* provider = ContentsProvider::create(&session, "rpm")) {
            fuzzlisting::analyse(&session);
            for (ContentsItem* item : *provider->contents()) {
                const std::string& file = item->m_file;
                if (file.size() < 4 || file.compare(file.size() - 4, 4, ".rpm") != 0 ||
                    !listed.count(file.substr(0, file.size() - 4)))
                    __builtin_trap();  // an item of no listed package
            }
        }
    }
    fuzzlisting::release(&session);
    return 0;
}
