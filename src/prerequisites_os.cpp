// prerequisites: operating-system detection and the supported-OS check (see prerequisites.h).
#include <cstdlib>
#include <map>
#include <set>

#include "env.h"
#include "fsinfo.h"
#include "log.h"
#include "prerequisites.h"
#include "process.h"
#include "session.h"
#include "strutil.h"

namespace {

// Whether a ";"-separated list holds the token as one of its entries.
bool list_has(const std::string& list, const std::string& token)
{
    for (const std::string& piece : splitString(list, ";"))
        if (piece == token)
            return true;
    return false;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

const char* shown(const std::optional<std::string>& text)
{
    return text ? text->c_str() : "";
}

// What the detection of one definition did, fakes lookups included: its result and the last value
// it gave each property it sets, so that a definition met again in the same check gives the same
// result and leaves the same values without being detected again.
struct detection_t {
    int result = 0;
    std::optional<std::string> abbr;       // OS_ABBR
    std::optional<std::string> name;       // OS_NAME
    std::optional<std::string> help;       // OS_HELP_PTR
    bool help_decided = false;             // whether the detected help key was set (or cleared)
    std::optional<std::string> detected_help;
    bool published = false;                // whether KEST_DETECTED_OS_ABBRS was set

    // The values of a detection that ran after this one's own.
    void then(const detection_t& later)
    {
        for (auto [mine, theirs] : {std::pair{&abbr, &later.abbr}, {&name, &later.name}, {&help, &later.help}})
            if (*theirs)
                *mine = *theirs;
        if (later.help_decided) {
            help_decided = true;
            detected_help = later.detected_help;
        }
        published = published || later.published;
    }
};

// One check: the definitions detected so far in it, and those being detected further up the
// current chain of fakes lookups (which lists naming each other meet again). Each definition is
// detected at most once a check, so a check's work grows with the definitions, not with the paths
// through their fakes lists.
struct os_check_state {
    int scopes = 0;
    std::map<int, detection_t> done;
    std::set<int> detecting;
    std::set<int> repeated;  // definitions whose repeat is logged already
    std::map<std::string, std::vector<int>> by_tag;  // the definitions of each tag, made at first use
    bool indexed = false;
};
os_check_state g_check;

// One check, or nothing when a check is open already (a detection inside it).
class os_check_scope {
public:
    os_check_scope() { ++g_check.scopes; }
    ~os_check_scope()
    {
        if (--g_check.scopes == 0) {
            g_check.done.clear();
            g_check.detecting.clear();
            g_check.repeated.clear();
            g_check.by_tag.clear();
            g_check.indexed = false;
        }
    }
    os_check_scope(const os_check_scope&) = delete;
    os_check_scope& operator=(const os_check_scope&) = delete;
};

// Whether a definition's source is a command written as "$(...)" rather than a file.
bool is_command_source(const std::string& text)
{
    return text.size() > 3 && text.compare(0, 2, "$(") == 0 && text.back() == ')';
}

// The text of a definition's source; a file is read below KEST_OS_ROOT_PREFIX when that is set.
std::string read_source(session_t* session, const std::optional<std::string>& source)
{
    if (!source)
        return std::string();
    std::string text = *source;
    if (!is_command_source(text))
        text = env_get_string(session, "KEST_OS_ROOT_PREFIX") + text;
    return get_file_or_command(&text[0]);
}

// Steps 1-4 of the detection: whether the definition's texts match.
bool texts_match(session_t* session, const os_definition_t& d)
{
    const std::string t1 = read_source(session, d.file1);
    if (t1.empty())
        return false;
    print_log("prerequisites_check_os_release_files: file1 (%s) found for %s", shown(d.file1), shown(d.tag));
    const std::string t2 = read_source(session, d.file2);
    if (d.file2 && !t2.empty()) {
        if (!d.content1)
            return false;
        if (d.content2) {
            print_log("prerequisites_check_os_release_files: file2 (%s) also found", shown(d.file2));
            if (!contains(t1, *d.content1) || !contains(t2, *d.content2))
                return false;
            print_log("prerequisites_check_os_release_files: file1 contains %s and file2 contains %s => OS detected",
                      d.content1->c_str(), d.content2->c_str());
            return true;
        }
    }
    if (!d.content1 || !contains(t1, *d.content1))
        return false;
    print_log("prerequisites_check_os_release files: file1 contains %s", d.content1->c_str());
    if (!d.content2) {
        print_log("prerequisites_check_os_release_files: content2 is empty => OS detected");
        return true;
    }
    if (!contains(t1, *d.content2)) {
        print_log("prerequisites_check_os_release_files: file1 contains %s but does not contain %s => OS NOT detected",
                  d.content1->c_str(), d.content2->c_str());
        return false;
    }
    print_log("prerequisites_check_os_release_files: file1 contains %s and %s => OS detected", d.content1->c_str(),
              d.content2->c_str());
    return true;
}

// The first definition with that tag, or null.
const os_definition_t* definition_by_tag(const prerequisites_t& record, const std::string& tag)
{
    for (int i = 0; i < record.os_count; ++i) {
        const os_definition_t& d = record.os_definitions[static_cast<size_t>(i)];
        if (d.tag && *d.tag == tag)
            return &d;
    }
    return nullptr;
}

const std::optional<std::string>& product_list(const std::vector<std::optional<std::string>>& lists, int product)
{
    static const std::optional<std::string> none;
    return product >= 0 && static_cast<size_t>(product) < lists.size() ? lists[static_cast<size_t>(product)] : none;
}

// Sets again the values an earlier detection in this check left.
void repeat_detection(session_t* session, const detection_t& earlier)
{
    if (earlier.abbr)
        env_set_string(session, "OS_ABBR", *earlier.abbr);
    if (earlier.name)
        env_set_string(session, "OS_NAME", *earlier.name);
    if (earlier.help)
        env_set_string(session, "OS_HELP_PTR", *earlier.help);
    if (earlier.published)
        env_set_string(session, "KEST_DETECTED_OS_ABBRS", session->prerequisites.detected_tags);
    if (earlier.help_decided)
        session->prerequisites.detected_help = earlier.detected_help;
}

detection_t lookup_fakes(session_t* session, int start, const std::string& fakes);

// Logs that a detected definition is met again, once a check: lists naming many definitions meet
// each of them many times.
void note_met_again(int i, const os_definition_t& d)
{
    if (g_check.repeated.insert(i).second)
        print_log("prerequisites_check_os_release_files: %s detected already in this check", shown(d.tag));
}

// The detection of definition i, once a check: met again, it repeats what it did the first time.
detection_t detect(session_t* session, int i)
{
    prerequisites_t& record = session->prerequisites;
    if (i < 0 || i >= record.os_count)
        return detection_t();
    // A copy: the fakes lookup below may run other definitions' detection meanwhile.
    const os_definition_t d = record.os_definitions[static_cast<size_t>(i)];
    const auto earlier = g_check.done.find(i);
    if (earlier != g_check.done.end()) {
        if (earlier->second.result == 1)
            note_met_again(i, d);
        repeat_detection(session, earlier->second);
        return earlier->second;
    }
    detection_t& out = g_check.done[i];
    if (!texts_match(session, d))
        return out;

    out.result = 1;
    print_log("prerequisites_check_os_release_files: detected %s", shown(d.tag));
    if (d.tag)
        env_set_string(session, "OS_ABBR", *(out.abbr = d.tag));
    if (d.release)
        env_set_string(session, "OS_NAME", *(out.name = d.release));
    if (d.help)
        env_set_string(session, "OS_HELP_PTR", *(out.help = d.help));

    if (d.fakes && g_check.detecting.size() >= static_cast<size_t>(PREREQUISITES_MAX_FAKES_DEPTH)) {
        // Every lookup is a level of the stack: a long enough chain would overflow it.
        error("prerequisites_check_os_release_files: fakes of %s not looked up: more than %d nested lookups",
              shown(d.tag), PREREQUISITES_MAX_FAKES_DEPTH);
    } else if (d.fakes) {
        g_check.detecting.insert(i);
        const detection_t faked = lookup_fakes(session, i, *d.fakes);
        g_check.detecting.erase(i);
        // `out` stays valid: map elements do not move when others are added.
        out.then(faked);
        if (faked.result == 1)
            return out;
    }
    // A definition without a tag is detected but names nothing in the lists.
    if (d.tag && !d.tag->empty() && !list_has(record.detected_tags, *d.tag))
        record.detected_tags += *d.tag + ";";
    env_set_string(session, "KEST_DETECTED_OS_ABBRS", record.detected_tags);
    out.published = true;
    if (d.help && !d.help->empty())
        record.detected_help = *d.help;
    else
        record.detected_help.reset();
    out.help_decided = true;
    out.detected_help = record.detected_help;
    return out;
}

detection_t lookup_fakes(session_t* session, int start, const std::string& fakes)
{
    const prerequisites_t& record = session->prerequisites;
    if (!g_check.indexed) {
        for (int i = 0; i < record.os_count; ++i)
            if (const auto& tag = record.os_definitions[static_cast<size_t>(i)].tag)
                g_check.by_tag[*tag].push_back(i);
        g_check.indexed = true;
    }
    detection_t out;
    // What definitions met again left, set once before the next detection and at the end: many
    // lists naming many definitions would otherwise set them again for every pair.
    detection_t again;
    bool pending = false;
    for (const std::string& piece : splitString(fakes, ";")) {
        print_log("prerequisites_check_fakes: looking for %s from fakelist", piece.c_str());
        const auto tagged = g_check.by_tag.find(piece);
        if (tagged == g_check.by_tag.end())
            continue;
        for (const int i : tagged->second) {
            if (i == start || g_check.detecting.count(i))
                continue;
            const auto earlier = g_check.done.find(i);
            const bool met = earlier != g_check.done.end();
            if (!met && pending) {
                repeat_detection(session, again);
                again = detection_t();
                pending = false;
            }
            const detection_t found = met ? earlier->second : detect(session, i);
            if (found.result != 1)
                continue;
            if (met) {
                note_met_again(i, record.os_definitions[static_cast<size_t>(i)]);
                again.then(found);
                pending = true;
            }
            out.result = 1;
            out.then(found);
        }
    }
    if (pending)
        repeat_detection(session, again);
    return out;
}

} // namespace

std::string get_file_or_command(char* source)
{
    if (!source) {
        log_null_arg("get_file_or_command: path is NULL");
        return std::string();
    }
    const std::string text = source;
    if (is_command_source(text))
        return get_command_output(env_replace_tags(text.substr(2, text.size() - 3)));
    long long size = 0;
    char* content = get_file(text, 1, &size);
    if (!content)
        return std::string();
    std::string out(content, static_cast<size_t>(size));
    std::free(content);
    return out;
}

int prerequisites_check_os_release_files(session_t* session, int i)
{
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return 0;
    }
    os_check_scope check;
    return detect(session, i).result;
}

int prerequisites_check_fakes(session_t* session, int start, const std::string& fakes)
{
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return 0;
    }
    os_check_scope check;
    return lookup_fakes(session, start, fakes).result;
}

int prerequisites_os_check(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return 0;
    }
    const std::string severity = env_get_string(session, "OS_PREREQUISITE_SEVERITY");
    if (severity == "-1")
        return 0;
    const int significance = severity == "1" ? 1 : 0;
    prerequisites_t& record = session->prerequisites;

    bool detected = false;
    {
        os_check_scope check;
        for (int i = 0; i < record.os_count; ++i)
            if (prerequisites_check_os_release_files(session, i) == 1)
                detected = true;
    }
    print_log("prerequisites_os_check: detected OS definitions: %s", record.detected_tags.c_str());

    std::set<std::string> reported;
    for (int p = 0; p < record.product_count; ++p) {
        const std::optional<std::string>& name = record.product_names[static_cast<size_t>(p)];
        const std::optional<std::string>& current = product_list(record.current_arch_lists, p);
        const std::optional<std::string>& other = product_list(record.other_arch_lists, p);
        if (detected) {
            if (!current)
                continue;
            const std::string supported = ";" + *current + ";";
            print_log("prerequisites_os_check: supported OSs: %s", supported.c_str());
            bool found = false;
            for (const std::string& tag : splitString(record.detected_tags, ";")) {
                if (contains(supported, ";" + tag + ";")) {
                    print_log("prerequisites_os_check: found OS %s in the list => OS supported by %s product",
                              tag.c_str(), shown(name));
                    found = true;
                    break;
                }
            }
            if (found)
                continue;
        }
        if (name && !reported.insert(*name).second)
            continue;
        if (detected && record.detected_help && !record.detected_help->empty()) {
            prerequisites_report_issue(session, p, significance, "prereq_err_os_check_short_desc",
                                       record.detected_help->c_str());
        } else if ((current && !current->empty()) || (other && !other->empty())) {
            const std::string full = "prereq_err_os_check_full_desc_" + inttostr(p);
            env_set_string(session, full,
                           env_get_string(session, "prereq_err_os_check_full_desc") + " " +
                               prerequisites_prepare_supported_os_list(session, p));
            prerequisites_report_issue(session, p, significance, "prereq_err_os_check_short_desc", full.c_str());
        }
    }
    return 0;
}

std::string prerequisites_prepare_supported_os_list(session_t* session, int p)
{
    print_log("prerequisites_prepare_supported_os_list: started");
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return std::string();
    }
    std::string own = "Morva(R) 64";
    std::string foreign = "QX-32";
    if (env_get_string(session, "ARCH") == "QX32")
        std::swap(own, foreign);
    print_log("prerequisites_prepare_supported_os_list: my arch is %s, other is %s", own.c_str(), foreign.c_str());
    const bool markup = env_exists(session, "gui");
    const prerequisites_t& record = session->prerequisites;
    const std::optional<std::string>& current_list = product_list(record.current_arch_lists, p);
    const std::optional<std::string>& other_list = product_list(record.other_arch_lists, p);
    const std::string current = current_list.value_or("");
    const std::string other = other_list.value_or("");

    std::map<std::string, std::string> families;
    auto add = [&](const std::string& family, const std::string& text) {
        std::string& entry = families[family];
        if (!entry.empty())
            entry += ", ";
        entry += text;
    };
    for (const std::string& piece : splitString(other, ";")) {
        if (list_has(current, piece))
            continue;
        const os_definition_t* d = definition_by_tag(record, piece);
        if (d && d->release && d->family) {
            const std::string text = *d->release + " (" + foreign + ")";
            print_log("prerequisites_prepare_supported_os_list: os %s is supported only on foreign architecture, adding %s; %s",
                      piece.c_str(), d->family->c_str(), text.c_str());
            add(*d->family, text);
        }
    }
    for (const std::string& piece : splitString(current, ";")) {
        const os_definition_t* d = definition_by_tag(record, piece);
        if (!d || !d->release || !d->family)
            continue;
        const std::string text = other_list && list_has(other, *d->tag) ? *d->release : *d->release + " (" + own + ")";
        print_log("prerequisites_prepare_supported_os_list: os %s, adding %s; %s", piece.c_str(), d->family->c_str(),
                  text.c_str());
        add(*d->family, text);
    }

    std::string result;
    if (!families.empty()) {
        result = markup ? "&lt;ul&gt;" : "\n";
        for (const auto& entry : families)
            result += markup ? "&lt;li&gt;" + entry.first + " " + entry.second + "&lt;/li&gt;"
                             : "    - " + entry.first + " " + entry.second + ";\n";
        if (markup)
            result += "&lt;/ul&gt;";
    }
    print_log("prerequisites_prepare_supported_os_list: finished");
    return result;
}
