// contents: the provider framework (see contents.h).
#include "contents.h"

#include <dlfcn.h>
#include <regex.h>

#include <algorithm>
#include <map>
#include <memory>

#include "cond.h"
#include "contents_msi.h"
#include "contents_pkg.h"
#include "contents_rpm.h"
#include "contents_tgz.h"
#include "env.h"
#include "log.h"
#include "session.h"
#include "trust.h"

namespace {

template <typename Provider>
ContentsProvider* make_provider()
{
    return new Provider();
}

// The kinds built into the engine, tested in this order before any provider library. A kind whose
// maker is null is reserved for a back-end this build does not hold: no library is loaded for it.
struct builtin_kind_t {
    const char* kind;
    const char* class_name;
    ContentsProvider* (*make)();
};

const builtin_kind_t kBuiltinKinds[] = {
    {"msi", "ContentsProviderMsi", make_provider<ContentsProviderMsi>},
    {"rpm", "ContentsProviderRpm", make_provider<ContentsProviderRpm>},
    {"pkg", "ContentsProviderPkg", make_provider<ContentsProviderPkg>},
    {"tgz", "ContentsProviderTgz", make_provider<ContentsProviderTgz>},
};

// A kind word that can name a library file in TEMP_FOLDER and nothing outside it.
bool is_library_word(const std::string& kind)
{
    return !kind.empty() && kind != "." && kind != ".." && kind.find('/') == std::string::npos &&
           kind.find('\0') == std::string::npos;
}

// Loads the provider library of `kind` from TEMP_FOLDER and calls its entry "create". Null with an
// error line when the library or its entry is missing, and null without one when the entry makes
// no object. `handle` receives the library handle whenever the library was opened.
ContentsProvider* load_provider(session_t* session, const std::string& kind, void*& handle)
{
    handle = nullptr;
    if (!is_library_word(kind)) {
        error("ContentsProvider::create: kind '%s' names no provider library", kind.c_str());
        return nullptr;
    }
    // Provider libraries come from the run's own temporary folder only, by absolute path.
    const std::string folder = env_get_string(session, std::string("TEMP_FOLDER"));
    if (folder.empty() || folder[0] != '/') {
        error("ContentsProvider::create: TEMP_FOLDER '%s' is not an absolute folder, no %s provider library",
              folder.c_str(), kind.c_str());
        return nullptr;
    }
    // The folder and the library in it are trusted only when the running (or calling) user made
    // them: a link at the name or a library of another user is not loaded.
    if (tempfolder_check(session) != 0) {
        error("ContentsProvider::create: %s", tempfolder_refusal().c_str());
        return nullptr;
    }
    const std::string library = folder + "/" + kind;
    unique_fd checked;
    if (tempfolder_check_entry(folder, kind, &checked) < 0) {
        error("ContentsProvider::create: refusing to load %s", library.c_str());
        return nullptr;
    }
    // Loaded through the descriptor it was checked by, whatever stands at its name by now.
    const std::string loaded = checked.ok() ? tempfolder_library_name(std::move(checked)) : library;
    handle = dlopen(loaded.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (!handle) {
        const char* message = dlerror();
        error("ContentsProvider::create: failed to open %s: %s", library.c_str(), message ? message : "");
        return nullptr;
    }
    dlerror();
    void* entry = dlsym(handle, "create");
    if (const char* message = dlerror()) {
        error("ContentsProvider::create: %s", message);
        return nullptr;
    }
    if (!entry) {
        error("ContentsProvider::create: %s has a null entry 'create'", library.c_str());
        return nullptr;
    }
    auto make = reinterpret_cast<ContentsProvider* (*)()>(entry);
    return make();
}

// Compiled coexistence patterns by their text. A rule's pattern is matched against every item of
// every provider: it is compiled once, not once per item. Patterns that do not compile are kept
// too (as null), so their error is found without compiling again. Only the main thread matches.
class pattern_cache_t {
public:
    ~pattern_cache_t() { clear(); }

    // The compiled pattern, or null when it is not a valid extended expression.
    const regex_t* get(const std::string& pattern)
    {
        auto found = m_patterns.find(pattern);
        if (found != m_patterns.end())
            return found->second.get();
        if (m_patterns.size() >= kMaxPatterns)
            clear();
        // A pattern the condition language would refuse (its compiled form would grow without
        // bound) counts as one that does not compile.
        std::unique_ptr<regex_t> compiled(new regex_t);
        if (!cond_regex_compile(compiled.get(), pattern))
            compiled.reset();
        return m_patterns.emplace(pattern, std::move(compiled)).first->second.get();
    }

private:
    // Far more than the rules of a package; beyond it the cache starts afresh.
    static constexpr size_t kMaxPatterns = 256;

    void clear()
    {
        for (auto& entry : m_patterns)
            if (entry.second)
                regfree(entry.second.get());
        m_patterns.clear();
    }

    std::map<std::string, std::unique_ptr<regex_t>> m_patterns;
};

const regex_t* compiled_pattern(const std::string& pattern)
{
    static pattern_cache_t cache;
    return cache.get(pattern);
}

} // namespace

ContentsProvider::ContentsProvider() = default;

ContentsProvider::~ContentsProvider()
{
    if (!m_session)
        return;
    auto& list = m_session->providers;
    auto it = std::find(list.begin(), list.end(), this);
    if (it != list.end())
        list.erase(it);
}

ContentsProvider* ContentsProvider::create(session_t* session, std::string kind)
{
    if (!session)
        return nullptr;
    for (ContentsProvider* provider : session->providers)
        if (provider && provider->type() == kind)
            return provider;

    ContentsProvider* made = nullptr;
    void* handle = nullptr;
    const builtin_kind_t* builtin = nullptr;
    for (const builtin_kind_t& entry : kBuiltinKinds)
        if (kind == entry.kind) {
            builtin = &entry;
            break;
        }
    if (builtin) {
        if (!builtin->make) {
            error("ContentsProvider::create: %s: not available in this build", builtin->class_name);
            return nullptr;
        }
        made = builtin->make();
    } else {
        made = load_provider(session, kind, handle);
    }
    if (!made)
        return nullptr;

    print_log("ContentsProvider::create: created %s provider", kind.c_str());
    made->m_session = session;
    made->m_handle = handle;
    session->providers.push_back(made);
    return made;
}

std::string ContentsProvider::type()
{
    return m_type;
}

std::vector<ContentsItem*>* ContentsProvider::contents()
{
    return &m_contents;
}

void* ContentsProvider::handle()
{
    return m_handle;
}

ContentsItem* ContentsProvider::itemAt(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= m_contents.size())
        return nullptr;
    return m_contents[static_cast<size_t>(index)];
}

ContentsItem* ContentsProvider::findItem(std::string name, std::string file, std::string version)
{
    version = sanitizeVersion(version);
    for (ContentsItem* item : m_contents) {
        if (!item)
            continue;
        bool hit = !name.empty() && name == item->m_name;
        // An empty file matches nothing: items without a file name are found by name only.
        if (!hit && !file.empty())
            hit = file == item->m_file && (version.empty() || version == item->m_version);
        if (hit) {
            print_log("ContentsProvider::findItem: <%s>:<%s> found", (name.empty() ? file : name).c_str(),
                      version.c_str());
            return item;
        }
    }
    return nullptr;
}

std::string ContentsProvider::coexId(int)
{
    return std::string();
}

bool ContentsProvider::coexMatch(int index, std::string pattern, int mode)
{
    const ContentsItem* item = itemAt(index);
    if (!item) {
        error("ContentsProvider::coexMatch: no item %d in the %s provider", index, m_type.c_str());
        return false;
    }
    std::string subject = coexId(index);
    size_t colon = pattern.find(':');
    if (colon != std::string::npos) {
        if (pattern.compare(0, colon, "ProductName") != 0)
            return false;
        subject = item->m_summary;
        pattern.erase(0, colon + 1);
    }

    bool match;
    if (mode == CONTENTS_MATCH_REGEX) {
        const regex_t* expression = compiled_pattern(pattern);
        if (!expression) {
            error("ContentsProvider::coexMatch: pattern %s is not valid regex", pattern.c_str());
            return false;
        }
        match = regexec(expression, subject.c_str(), 0, nullptr, 0) == 0;
    } else {
        match = subject == pattern;
    }
    if (match)
        print_log("ContentsProvider::coexMatch: entry %s of package %s matches pattern %s", subject.c_str(),
                  item->m_name.c_str(), pattern.c_str());
    return match;
}

std::string sanitizeVersion(std::string version)
{
    version.erase(std::remove_if(version.begin(), version.end(),
                                 [](char c) { return !((c >= '0' && c <= '9') || c == '.'); }),
                  version.end());
    return version;
}

ContentsItem* contents_find_by_package_name(ContentsProvider* provider, const std::string& name,
                                            const std::vector<std::string>& skip)
{
    if (!provider || name.empty() || (provider->m_type != "rpm" && provider->m_type != "tgz"))
        return nullptr;
    for (ContentsItem* item : provider->m_contents)
        if (item && item->m_name == name && !item->m_file.empty() &&
            std::find(skip.begin(), skip.end(), item->m_file) == skip.end())
            return item;
    return nullptr;
}

void contents_release_providers(session_t* session)
{
    if (!session)
        return;
    // Each provider leaves the list before it is deleted and is gone before its library closes.
    while (!session->providers.empty()) {
        ContentsProvider* provider = session->providers.front();
        session->providers.erase(session->providers.begin());
        void* handle = provider ? provider->handle() : nullptr;
        delete provider;
        if (handle)
            dlclose(handle);
    }
}

void contents_delete_items(std::vector<ContentsItem*>& items)
{
    for (ContentsItem* item : items)
        delete item;
    items.clear();
}

void contents_retire_removed(const std::vector<ContentsItem*>& before, const std::vector<ContentsItem*>& now,
                             std::vector<std::unique_ptr<ContentsItem>>& retired)
{
    for (ContentsItem* item : before)
        if (item && std::find(now.begin(), now.end(), item) == now.end() &&
            std::none_of(retired.begin(), retired.end(),
                         [item](const std::unique_ptr<ContentsItem>& gone) { return gone.get() == item; }))
            retired.emplace_back(item);
}
