// kest_stats: the usage-statistics members of components (see kest_stats.h).
#include "kest_stats.h"

#include "env.h"
#include "strutil.h"
#include "tsd.h"

// Builds one JSON member from a component and the outcome passed in, and appends it to a
// comma-separated property. The abbreviation and the values go through strtojson before they are
// quoted. The component must not be null; its parent may be.
void kest_add_unit_statistics(session_t* session, Component* component, const std::string& action,
                              const std::string& status, const std::string& retcode, const std::string& error_msg)
{
    auto member = [](const char* name, const std::string& value) {
        return std::string("\"") + name + "\":\"" + strtojson(value) + "\"";
    };
    const std::string group = component->m_parent ? component->m_parent->m_name : std::string();
    const std::string text = "\"" + strtojson(component->m_abbr) + "\":{" + member("action", action) + "," +
                             member("status", status) + "," + member("retcode", retcode) + "," +
                             member("error_msg", error_msg) + "," +
                             member("filename", component->m_nonrpm_product_code) + "," + member("group", group) + "}";
    // The property holds bare members without enclosing braces, so it is not a JSON object by
    // itself.
    env_cat_string_internal(session, "KEST_USER_STAT_UNITS_RETCODES", text, ",", true);
}
