// The references for package makers against the engine's sources: docs/strings.md names every
// string-table key the engine reads (as the sources read them: "${key}" in a text, or a key given to
// the property readers) and lists no key the sources do not use; the sample package's string
// table defines every key of that list; docs/mediaconfig.md names every element and attribute the
// media configuration reader looks at.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fsinfo.h"
#include "test_support.h"

namespace {

using testsupport::read_file;

const std::string kSource = ENGINE_SOURCE_DIR;

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether `word` stands in `text` with no letter, digit or "_" right before it and, unless `open`,
// right after it.
bool has_word(const std::string& text, const std::string& word, bool open)
{
    auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const size_t end = at + word.size();
        if ((at == 0 || !name_char(text[at - 1])) && (open || end == text.size() || !name_char(text[end])))
            return true;
    }
    return false;
}

// The engine's source files, comment lines left out.
std::vector<std::string> source_lines()
{
    std::vector<std::string> lines;
    for (const char* dir : {"src", "cliEngine", "main"}) {
        for (const std::string& name : dir_contents(kSource + "/" + dir, "")) {
            if (!ends_with(name, ".cpp") && !ends_with(name, ".h"))
                continue;
            const std::string text = read_file(kSource + "/" + dir + "/" + name);
            size_t from = 0;
            while (from < text.size()) {
                size_t end = text.find('\n', from);
                if (end == std::string::npos)
                    end = text.size();
                const std::string line = text.substr(from, end - from);
                const size_t code = line.find_first_not_of(" \t");
                if (code != std::string::npos && line.compare(code, 2, "//") != 0)
                    lines.push_back(line);
                from = end + 1;
            }
        }
    }
    return lines;
}

std::set<std::string> all_matches(const std::string& text, const std::regex& pattern, int group = 1)
{
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.insert((*it)[group]);
    return found;
}

// The names a document writes in backquotes.
std::set<std::string> quoted_names(const std::string& doc)
{
    return all_matches(doc, std::regex("`([A-Za-z_][A-Za-z0-9_<>-]*)`"));
}

// The string-table keys the engine's sources read: the lower-case names in "${...}" of their texts,
// the lower-case name a property reader is given first, and the lower-case names with "_" that a
// line calling a reader, the issue lists or the issue pages holds.
std::set<std::string> keys_the_code_reads()
{
    static const std::regex reference("\\$\\{([a-z][a-z0-9_]*)\\}");
    static const std::regex reader("\\b(?:env_get_string|env_exists|get|has|defined|expand_key|raw)\\s*\\(\\s*[^,()\"]+,"
                                   "\\s*(?:std::string\\s*\\(\\s*)?\"([a-z][a-z0-9_]*)\"");
    static const std::regex call("\\b(?:env_get_string|env_exists|get|has|defined|expand_key|raw|reject|answer_is|"
                                 "prerequisites_(?:append|report)_issue|prepare_prerequisites_\\w+)\\s*\\(");
    static const std::regex name("\"([a-z][a-z0-9]*(?:_[a-z0-9]+)+)\"");
    std::set<std::string> keys;
    for (const std::string& line : source_lines()) {
        if (line.find('"') == std::string::npos)
            continue;
        for (const std::regex* pattern : {&reference, &reader}) {
            const std::set<std::string> found = all_matches(line, *pattern);
            keys.insert(found.begin(), found.end());
        }
        if (std::regex_search(line, call)) {
            const std::set<std::string> found = all_matches(line, name);
            keys.insert(found.begin(), found.end());
        }
    }
    return keys;
}

// The keys of the tables under "## Keys the engine reads" in docs/strings.md (the first column).
std::vector<std::string> documented_keys(const std::string& doc)
{
    const size_t from = doc.find("## Keys the engine reads");
    const size_t to = doc.find("\n## ", from + 1);
    std::vector<std::string> keys;
    static const std::regex row("\n\\| ([^|]*)\\|");
    const std::string section = doc.substr(from, to - from);
    for (const std::string& cell : all_matches(section, row))
        for (const std::string& key : all_matches(cell, std::regex("`([a-z][a-z0-9_<>-]*)`")))
            keys.push_back(key);
    return keys;
}

TEST(DocReferences, StringKeysOfTheEngineAreDocumentedAndTheSampleDefinesThem)
{
    const std::string doc = read_file(kSource + "/docs/strings.md");
    const std::set<std::string> named = quoted_names(doc);
    const std::set<std::string> read = keys_the_code_reads();
    ASSERT_GT(read.size(), 50u) << "the sources were not found";
    for (const std::string& key : read)
        EXPECT_TRUE(named.count(key)) << key << " is read by the engine but docs/strings.md does not name it";

    std::string code;
    for (const std::string& line : source_lines())
        code += line + "\n";
    const std::vector<std::string> keys = documented_keys(doc);
    ASSERT_GT(keys.size(), 100u) << "the key tables were not found";
    const std::string sample = read_file(kSource + "/examples/sample/store/strings_default.xml");
    for (const std::string& key : keys) {
        // "name_<code>" stands for a family: the engine builds the name from its prefix.
        const size_t family = key.find('<');
        const std::string stem = family == std::string::npos ? key : key.substr(0, family);
        EXPECT_TRUE(has_word(code, stem, family != std::string::npos))
            << key << " is listed by docs/strings.md but the engine does not use it";
        if (family == std::string::npos) {
            EXPECT_NE(sample.find("name=\"" + key + "\""), std::string::npos)
                << key << " is not defined by the sample's string table";
        }
    }
}

TEST(DocReferences, MediaConfigurationElementsAreDocumented)
{
    const std::string reader = read_file(kSource + "/src/tsd_mediaconfig.cpp");
    std::set<std::string> names = all_matches(reader, std::regex("name == \"([A-Za-z]+)\""));
    for (const std::string& row : all_matches(reader, std::regex("\\{\"([A-Za-z]+)\", &Component::")))
        names.insert(row);
    for (const std::string& attribute : all_matches(reader, std::regex("attribute\\([a-z]+, \"([A-Za-z]+)\"\\)")))
        names.insert(attribute);
    ASSERT_GT(names.size(), 25u) << "the reader's names were not found";
    const std::set<std::string> named = quoted_names(read_file(kSource + "/docs/mediaconfig.md"));
    for (const std::string& name : names)
        EXPECT_TRUE(named.count(name)) << name << " is read from mediaconfig.xml but docs/mediaconfig.md does not name it";
}

} // namespace
