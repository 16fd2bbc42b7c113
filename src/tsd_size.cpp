// tsd: size sums of a component with what it pulls in, the name-and-size text of the summary, and
// the diagnostic dump of a component tree (see tsd.h).
#include <string>

#include "log.h"
#include "process.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"
#include "tsd_internal.h"

long Component::getSizeWithDependencies()
{
    if (m_session)
        clear_traversal_marks(m_session->tsd);
    long sum = getSizeWithDependenciesInternal();
    print_log("getSizeWithDependencies: abbr: %s, size: %d", m_abbr.c_str(), static_cast<int>(sum));
    return sum;
}

long Component::getSizeWithDependenciesInternal()
{
    // The record's own size counts whether or not the run installs the record itself.
    long long sum = getInstalled(0) ? 0 : m_size;
    m_tmp_value = 1;
    for (Component* sub : m_subcomponents)
        if (sub && sub->m_tmp_value == 0 && sub->installCondition())
            sum += sub->getSizeWithDependenciesInternal();
    for (const std::vector<Component*>& group : m_dependencies)
        for (Component* alternative : group)
            if (alternative && alternative->m_tmp_value == 0 && alternative->installCondition())
                sum += alternative->getSizeWithDependenciesInternal();
    return static_cast<long>(sum);
}

long long Component::getDownloadSizeWithDependencies()
{
    if (m_session)
        clear_traversal_marks(m_session->tsd);
    return getDownloadSizeWithDependenciesInternal();
}

long long Component::getDownloadSizeWithDependenciesInternal()
{
    long long sum = (getInstalled(0) || isSkipped(false)) ? 0 : m_download_size;
    m_tmp_value = 1;
    auto counts = [](Component* c) {
        return c && c->m_tmp_value == 0 && c->installCondition() && !c->isSkipped(false);
    };
    for (Component* sub : m_subcomponents)
        if (counts(sub))
            sum += sub->getDownloadSizeWithDependenciesInternal();
    for (const std::vector<Component*>& group : m_dependencies)
        for (Component* alternative : group)
            if (counts(alternative))
                sum += alternative->getDownloadSizeWithDependenciesInternal();
    return sum;
}

// Lines are counted in bytes against a budget in bytes: a multi-byte character raises the budget of
// its line by the bytes it has beyond its columns (a 2-byte or 4-byte character is one column, a
// 3-byte character two).
std::string get_component_name_with_size(const std::string& name, const std::string& sizeText, int sizeColumnWidth)
{
    const int base_budget = get_window_width() - sizeColumnWidth;
    int budget = base_budget;
    size_t last_break = 0;
    bool size_pending = true;
    int continuation = 0;  // continuation bytes still expected of the current character
    std::string line;
    std::string result;

    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(name[i]);
        line += static_cast<char>(byte);
        bool multi_byte_end = false;
        if (continuation > 0) {
            if (--continuation > 0)
                continue;
            multi_byte_end = true;
        } else if (byte >= 0xC0) {
            if (byte <= 0xDF) {
                budget += 1;
                continuation = 1;
            } else if (byte <= 0xEF) {
                budget += 1;
                continuation = 2;
            } else {
                budget += 3;
                continuation = 3;
            }
            continue;
        } else if (byte >= 0x80) {
            print_log("unknown char");
        }

        int k = multi_byte_end ? static_cast<int>(line.size()) : static_cast<int>(line.size()) - 1;
        const bool full = k >= budget - 1;
        if (!multi_byte_end) {
            if (byte == '\n') {
                result += line;
                line.clear();
                budget = base_budget;
                last_break = i;
                continue;
            }
            if (byte == ' ')
                last_break = i;
        }
        if (!full)
            continue;

        int extra = 0;
        if (i + 1 < name.size() && (name[i + 1] == ' ' || name[i + 1] == '\n')) {
            extra = 1;
            ++i;  // the separator goes into no line
        } else if (byte != ' ') {
            const int back = static_cast<int>(i - last_break);
            // Only a blank of this line is a place to cut back to: the start of the name is not,
            // or the first line of a multi-byte name would be cut inside its first character.
            if (back < k && name[last_break] == ' ') {
                // Cut back to the last blank: the broken word starts the next line.
                line.resize(static_cast<size_t>(k - back));
                k -= back;
                i = last_break;
            }
        }
        last_break = i;
        result += line;
        if (size_pending) {
            result += strtowidth(sizeText, budget + sizeColumnWidth - k - extra);
            size_pending = false;
        }
        result += "\n";
        line.clear();
        budget = base_budget;
    }

    result += line;
    if (size_pending)
        result += strtowidth(sizeText, sizeColumnWidth + budget - static_cast<int>(line.size()));
    return result;
}

void Component::dump(std::string prefix, bool withDependencies)
{
    if (m_tmp_value != 0) {
        print_log("Component::dump: cycle near %s", m_abbr.c_str());
        return;
    }
    print_log("%s%s : %d", prefix.c_str(), m_abbr.c_str(), m_number);
    prefix += " |-> ";
    for (Component* sub : m_subcomponents)
        if (sub)
            sub->dump(prefix, withDependencies);
    if (withDependencies) {
        if (m_dependencies.empty())
            return;
        m_tmp_value = 1;
        for (const std::vector<Component*>& group : m_dependencies)
            for (Component* alternative : group)
                if (alternative)
                    alternative->dump(prefix, true);
        m_tmp_value = 0;
        return;
    }
    for (const std::vector<Component*>& group : m_dependencies)
        for (Component* alternative : group)
            if (alternative)
                print_log("%s%s : %d", prefix.c_str(), alternative->m_abbr.c_str(), alternative->m_number);
}

void TSD::dumpComponentsDependencies(Component* component, bool withDependencies)
{
    print_log("TSD::dumpComponentsDependencies: start");
    if (component) {
        component->dump("", withDependencies);
        return;
    }
    const std::vector<Component*> leaves = getComponentsByDependencies(true);
    for (Component* leaf : leaves)
        leaf->setAllComponentsTmpValue(0);
    for (Component* leaf : leaves)
        leaf->dump("", withDependencies);
}
