// tsd: externally hosted components: their proxy files, the session's descriptions and how the
// model takes them over (see tsd.h).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "downloadmanager.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "kest_mode.h"
#include "log.h"
#include "pathutil.h"
#include "run_mode.h"
#include "secret.h"
#include "session.h"
#include "strutil.h"
#include "trust.h"
#include "tsd.h"
#include "webchannel.h"
#include "xml.h"

// Turns downloaded or local XML proxy files into component descriptions and copies them into the
// product model. TSD::initThirdPartyComponents walks the products' direct subcomponents, fetches
// each distinct proxy URL once per call, and has ThirdPartyConfig parse the file into a map keyed
// by abbreviation. That map lives in the session, so one file can describe many components, and a
// component may be served by a file fetched for another. A match then overwrites the component's
// name, description, version fields and size, and publishes file names and version as session
// variables. Parsing must come before the lookup, which otherwise returns null.
const std::string ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_COMPONENT = "component";
const std::string ThirdPartyConfig::THIRD_PARTY_CONFIG_ATTRIBUTE_ABBR = "abbr";
const std::string ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_FILES = "files";
const std::string ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_FILE = "file";
const std::string ThirdPartyConfig::THIRD_PARTY_CONFIG_ATTRIBUTE_NAME = "name";
const std::string ThirdPartyConfig::THIRD_PARTY_CONFIG_ATTRIBUTE_MD5 = "md5";
const std::string ThirdPartyConfig::THIRD_PARTY_CONFIG_ATTRIBUTE_SIZE = "size";
const std::string ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_NAME = "name";
const std::string ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_VERSION = "version";
const std::string ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_DESCRIPTION = "description";
const std::string ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_SIZE = "size";

namespace {

const char kDescription[] = "ThirdPartyComponentDescription::ThirdPartyComponentDescription";

// A node without a name matches nothing, so callers need no null check of their own before
// comparing.
bool named(const node_t& node, const std::string& name)
{
    return node.name && name == node.name;
}

std::string text_of(const node_t& node)
{
    return node.text ? std::string(node.text) : std::string();
}

// The node's children (none for a self-closed element).
std::vector<node_t*> children(const node_t& node)
{
    // The pointers lead into the node's own child array, so they are valid only while the parsed
    // document lives.
    std::vector<node_t*> out;
    for (int32_t i = 0; node.childs && i < node.childs_count; ++i)
        out.push_back(&node.childs[i]);
    return out;
}

// A size in bytes: a signed decimal number; anything that is no number, negative or beyond the
// range of long long reads as 0.
long long byte_count(const std::string& text)
{
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE from an
    // earlier call would turn a good number into 0.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // No digits leave end at the start of the text. Text after the digits is ignored: "12 MB"
    // gives 12, while "MB", "" and "-5" give 0.
    if (end == text.c_str() || errno == ERANGE || value < 0)
        return 0;
    return value;
}

// A file name that stays one entry of the folder it is put into.
bool plain_file_name(const std::string& name)
{
    // Both separators are refused, so "a/b" and "a\b" fail like "..", while "a..b" passes because
    // only the whole names "." and ".." are special.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// Finds the first text of a description that must be used exactly as it stands but is not inert
// (env_inert_text would change it): a file's URL or name. True with `what` naming it and `value`
// holding it; false when there is none.
bool refused_text(const ThirdPartyComponentDescription& d, std::string& what, std::string& value)
{
    // Stops at the first hit, and within one file the URL is tested before the name. The test is a
    // comparison: text that env_inert_text returns unchanged is accepted, and nothing is rewritten
    // here.
    for (const DownloadManager::FileToDownload& file : d.m_files) {
        for (const auto& exact : {std::make_pair("file URL", &file.m_url), std::make_pair("file name", &file.m_filename)}) {
            if (env_inert_text(*exact.second, exact.first) != *exact.second) {
                what = exact.first;
                value = *exact.second;
                return true;
            }
        }
    }
    return false;
}

// Drops the file entries whose names are no plain file name.
void drop_unusable_files(const std::string& source, ThirdPartyComponentDescription& d)
{
    // Kept entries are moved over in their order; a dropped one is never moved from, so its name
    // can still be logged. Later numbering of the files therefore has no gaps.
    std::vector<DownloadManager::FileToDownload> kept;
    for (DownloadManager::FileToDownload& file : d.m_files) {
        if (plain_file_name(file.m_filename)) {
            kept.push_back(std::move(file));
            continue;
        }
        error("ThirdPartyConfig::parseConfigFile: %s: component '%s': file '%s' dropped, its name is not a plain file name",
              source.c_str(), d.m_abbr.c_str(), file.m_filename.c_str());
    }
    d.m_files = std::move(kept);
}

// The text after the last "/" or "\" of a URL (the whole URL without either).
std::string last_segment(const std::string& url)
{
    const size_t slash = url.find_last_of("/\\");
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

} // namespace

// ---- ThirdPartyComponentDescription -------------------------------------------------------------

ThirdPartyComponentDescription::ThirdPartyComponentDescription(node_t* element)
{
    // A null element leaves an empty description: no abbreviation, properties or files.
    if (!element) {
        log_null_arg("%s: xml_node is null", kDescription);
        return;
    }
    for (int32_t i = 0; element->keys && i < element->keys_count; ++i) {
        const xml_key_t& key = element->keys[i];
        const std::string name = key.name ? key.name : "";
        if (name == ThirdPartyConfig::THIRD_PARTY_CONFIG_ATTRIBUTE_ABBR)
            m_abbr = key.value ? key.value : "";
        else
            warn("%s: unknown attribute '%s' for element '%s'", kDescription, name.c_str(),
                 ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_COMPONENT.c_str());
    }
    // Every named child other than the file list becomes a property under its element name, known
    // or not. A repeated property keeps the last text, whereas repeated file lists add up in
    // m_files.
    for (node_t* child : children(*element)) {
        if (!child->name)
            continue;
        if (!named(*child, ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_FILES)) {
            // Names, descriptions and versions are shown and expanded again: kept inert.
            m_properties[child->name] = env_inert_text(text_of(*child), child->name);
            continue;
        }
        for (node_t* entry : children(*child)) {
            if (!named(*entry, ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_FILE)) {
                warn("%s: unknown element with name '%s' in element '%s'", kDescription,
                     entry->name ? entry->name : "", ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_FILES.c_str());
                continue;
            }
            // A fresh entry for each element, so an attribute missing here cannot inherit the
            // value of the previous file.
            DownloadManager::FileToDownload file;
            for (int32_t k = 0; entry->keys && k < entry->keys_count; ++k) {
                const xml_key_t& key = entry->keys[k];
                const std::string name = key.name ? key.name : "";
                const std::string value = key.value ? key.value : "";
                if (name == ThirdPartyConfig::THIRD_PARTY_CONFIG_ATTRIBUTE_MD5) {
                    // The checksum is made inert on the spot, unlike the name and URL, which are
                    // stored as they stand and tested later by refused_text. The algorithm is set
                    // only together with a checksum.
                    file.m_cksum = env_inert_text(value, "md5");
                    file.m_cksum_alg = "md5";
                } else if (name == ThirdPartyConfig::THIRD_PARTY_CONFIG_ATTRIBUTE_NAME) {
                    file.m_filename = value;
                } else if (name == ThirdPartyConfig::THIRD_PARTY_CONFIG_ATTRIBUTE_SIZE) {
                    file.m_size = byte_count(value);
                } else {
                    warn("%s: unknown attribute '%s' for element '%s'", kDescription, name.c_str(),
                         ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_FILE.c_str());
                }
            }
            // The URL is the element's text, not an attribute; an element without text gives an
            // empty URL.
            file.m_url = text_of(*entry);
            m_files.push_back(std::move(file));
        }
    }
}

std::string ThirdPartyComponentDescription::getAbbr() const
{
    return m_abbr;
}

// An absent key and an empty element both give "", so callers cannot tell them apart.
std::string ThirdPartyComponentDescription::getProperty(std::string key) const
{
    auto it = m_properties.find(key);
    return it == m_properties.end() ? std::string() : it->second;
}

const std::vector<DownloadManager::FileToDownload>& ThirdPartyComponentDescription::getFilesToDownload() const
{
    return m_files;
}

int ThirdPartyComponentDescription::getFilesToDowloadCount() const
{
    return static_cast<int>(m_files.size());
}

// Adds the announced sizes, counting an unknown or negative one as 0: sizes 100, 0 and 50 give
// 150. A sum beyond long long is reported as LLONG_MAX instead of wrapping to a negative number.
long long ThirdPartyComponentDescription::getFilesToDownloadSize() const
{
    long long total = 0;
    for (const DownloadManager::FileToDownload& file : m_files) {
        const long long size = file.m_size > 0 ? static_cast<long long>(file.m_size) : 0;
        if (__builtin_add_overflow(total, size, &total))
            return LLONG_MAX;
    }
    return total;
}

void ThirdPartyComponentDescription::dumpToLog() const
{
    print_log("ThirdPartyComponentDescription::dumpToLog: started for '%s'", m_abbr.c_str());
    for (const auto& property : m_properties)
        print_log("ThirdPartyComponentDescription::dumpToLog: '%s'='%s'", property.first.c_str(),
                  property.second.c_str());
    for (const DownloadManager::FileToDownload& file : m_files)
        file.dumpToLog();
    print_log("ThirdPartyComponentDescription::dumpToLog: finished");
}

// ---- ThirdPartyConfig ---------------------------------------------------------------------------

int ThirdPartyConfig::parseConfigFile(const std::string& file)
{
    print_log("ThirdPartyConfig::parseConfigFile: started for file '%s'", file.c_str());
    // get_file's buffer is released with free, not delete. It is declared before the document
    // owner, so it is destroyed after it on each return path.
    std::unique_ptr<char, decltype(&std::free)> text(get_file(file, 0, nullptr), &std::free);
    if (!text) {
        error("ThirdPartyConfig::parseConfigFile: Cannot read file %s", file.c_str());
        return 0;
    }
    xml_doc_owner owner;
    if (xml_parse(text.get(), &owner.doc) != 0) {
        error("ThirdPartyConfig::parseConfigFile: Cannot parse file %s", file.c_str());
        return 0;
    }
    print_log("ThirdPartyConfig::parseConfigFile: %s has been parsed successfully", file.c_str());

    // The whole file is checked before anything of it is kept.
    std::vector<ThirdPartyComponentDescription> found;
    // Components are looked for one level below the top nodes, whose own names are not checked. An
    // unknown element there only causes a warning and does not fail the file.
    for (int32_t i = 0; owner.doc.nodes && i < owner.doc.count; ++i) {
        for (node_t* child : children(owner.doc.nodes[i])) {
            if (!named(*child, THIRD_PARTY_CONFIG_ELEMENT_COMPONENT)) {
                warn("parse_package_description_xml: unknown element with name '%s'.", child->name ? child->name : "");
                continue;
            }
            // The description goes into the local list before it is tested; returning 0 below
            // discards the list, so m_descriptions stays as it was.
            found.emplace_back(child);
            std::string what, value;
            // This test must precede the dropping of unusable names: a refused URL then rejects
            // the whole file even if its entry would have been dropped for its name.
            if (refused_text(found.back(), what, value)) {
                error("ThirdPartyConfig::parseConfigFile: %s: the %s '%s' of component '%s' holds command or property text",
                      file.c_str(), what.c_str(), value.c_str(), found.back().m_abbr.c_str());
                error("ThirdPartyConfig::parseConfigFile: Cannot parse file %s", file.c_str());
                return 0;
            }
            drop_unusable_files(file, found.back());
        }
    }
    // A later description with the same abbreviation replaces the earlier one, whether from this
    // file or a previous one. The key is read before the move takes effect, since std::move alone
    // is only a cast.
    for (ThirdPartyComponentDescription& description : found)
        m_descriptions[description.m_abbr] = std::move(description);
    print_log("ThirdPartyConfig::parseConfigFile: finished");
    return 1;
}

// Null for an unknown abbreviation. Otherwise the pointer leads into the map owned by this config,
// so it must not be deleted, and parsing another file with the same abbreviation changes what it
// shows.
ThirdPartyComponentDescription* ThirdPartyConfig::getThirdPartyComponentDescription(const std::string& abbr)
{
    print_log("ThirdPartyConfig::getThirdPartyComponentDescription: started for abbr '%s'", abbr.c_str());
    auto it = m_descriptions.find(abbr);
    return it == m_descriptions.end() ? nullptr : &it->second;
}

void ThirdPartyConfig::dumpToLog() const
{
    print_log("ThirdPartyConfig::dumpToLog: started");
    for (const auto& entry : m_descriptions)
        entry.second.dumpToLog();
    print_log("ThirdPartyConfig::dumpToLog: finished");
}

// ---- the model ----------------------------------------------------------------------------------

namespace {

// Fetches one proxy file into the temporary folder. True when the destination was written.
bool fetch_proxy_file(session_t* session, const std::string& url, std::string& destination)
{
    const char* fn = "initThirdPartyComponents";
    const std::string name = last_segment(url);
    // The segment becomes a file name in the temporary folder; an empty or dot name would denote a
    // folder instead.
    if (name.empty() || name == "." || name == "..") {
        error("%s: proxy file URL '%s' does not end in a file name", fn, secret_mask_url_userinfo(url).c_str());
        return false;
    }
    if (tempfolder_check(session) != 0)
        return false;
    // Set before the transfer, so it holds a path even when the fetch then fails; the caller may
    // use it only on true. URLs with the same last segment share one path.
    destination = env_get_string(session, "TEMP_FOLDER") + "/" + name;
    if (is_local_uri(url)) {
        // The text names an existing file as it stands: it is copied from there, not expanded again.
        return file_copy(url, destination, false, false) == 0;
    }
    // Any value other than exactly "no" blocks the download. Local files have already returned
    // above and do not depend on it.
    if (env_get_string(session, "VXR_IS_NOT_REACHABLE") != "no") {
        print_log("%s: the download service is not reachable, '%s' is not fetched", fn, secret_mask_url_userinfo(url).c_str());
        return false;
    }
    if (!webChannel) {
        error("%s: no web channel: the online set-up has not run", fn);
        return false;
    }
    return webChannel->fetch(url.c_str(), destination.c_str()) == 0;
}

// Takes the description's texts and size over into the component and publishes its files' names
// and its version.
void apply_description(session_t* session, Component* component, const ThirdPartyComponentDescription& d)
{
    const std::string abbr = strtoletters(component->m_abbr, false);
    // The number is the position among the files that were kept: if the second of three entries
    // was dropped, the third is published with the suffix "_filename_1".
    for (size_t i = 0; i < d.m_files.size(); ++i)
        env_set_string(session, "THIRD_PARTY_URL_" + abbr + "_filename_" + inttostr(static_cast<long long>(i)),
                       d.m_files[i].m_filename);
    const std::string version = d.getProperty(ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_VERSION);
    env_set_string(session, "THIRD_PARTY_URL_" + abbr + "_version", version);
    // A property the description lacks reads as "" and replaces the component's previous text.
    component->m_name = d.getProperty(ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_NAME);
    component->m_description = d.getProperty(ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_DESCRIPTION);
    component->m_rpm_product_release = version;
    // The component's own version comes first: "1.2" with a described version "3" gives "1.2.3".
    component->m_rpm_product_code = component->m_version + "." + version;
    // Bytes become whole units of 1048576, rounded down: 5000000 gives 4, and anything below
    // 1048576 gives 0.
    const long long mb = byte_count(d.getProperty(ThirdPartyConfig::THIRD_PARTY_CONFIG_ELEMENT_SIZE)) / 1048576;
    // A described size can exceed int even after the division, so it is capped before the cast.
    // The size sums of the component tree add up this value.
    component->m_size = mb > INT_MAX ? INT_MAX : static_cast<int>(mb);
}

} // namespace

void TSD::initThirdPartyComponents()
{
    const char* fn = "initThirdPartyComponents";
    print_log("TSD::%s: started", fn);
    if (!m_session) {
        log_null_arg("TSD::%s: session is null", fn);
        return;
    }
    ThirdPartyConfig& config = m_session->third_party;
    // An uninstall fetches and applies nothing; it only logs the descriptions the session already
    // holds.
    if (get_kest_mode(m_session) != KEST_MODE_UNINSTALL) {
        // Both sets hold full URLs and last for this call only. With three components on one URL,
        // the first fetches and parses, and the other two just look up their abbreviation.
        std::set<std::string> fetched;
        std::set<std::string> failed;
        for (Component* product : m_products) {
            if (!product)
                continue;
            for (Component* component : product->m_subcomponents) {
                const std::string url = component->getProxyURL();
                if (url.empty())
                    continue;
                // The URL may carry a login, so log lines use this masked form, while the sets and
                // the fetch need the real one.
                const std::string shown = secret_mask_url_userinfo(url);
                if (failed.count(url)) {
                    // Already reported; a description from another file may still apply below.
                } else if (fetched.count(url)) {
                    print_log("%s: proxy file '%s' has already been downloaded", fn, shown.c_str());
                    component->setThirdPartyComponentDescription(config.getThirdPartyComponentDescription(component->m_abbr));
                } else {
                    std::string destination;
                    if (fetch_proxy_file(m_session, url, destination)) {
                        // The result is not tested: a file that cannot be parsed adds no
                        // descriptions, and its URL still counts as fetched, so the parse error is
                        // logged once and not for each component.
                        config.parseConfigFile(destination);
                        component->setThirdPartyComponentDescription(
                            config.getThirdPartyComponentDescription(component->m_abbr));
                        fetched.insert(url);
                    } else {
                        error("%s: failed to download proxy file '%s'", fn, shown.c_str());
                        // Remembered so that further components with this URL do not wait for the
                        // same failure again.
                        failed.insert(url);
                    }
                }
                // Reached after each of the three branches above. Without a description for the
                // abbreviation, the component keeps its own name, version and size.
                if (const ThirdPartyComponentDescription* d = config.getThirdPartyComponentDescription(component->m_abbr))
                    apply_description(m_session, component, *d);
            }
        }
    }
    config.dumpToLog();
    print_log("TSD::%s: finished", fn);
}
