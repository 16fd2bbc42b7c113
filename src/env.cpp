// env: property store, change events, layered lookup and computed product properties.
#include "env.h"

#include <cstdint>
#include <mutex>
#include <set>

#include "log.h"
#include "secret.h"
#include "session.h"
#include "strutil.h"


namespace {

// Stores named text properties in ordered maps and runs their handlers around each change.
// Session-level calls check their arguments, pick the layer's or the session's map and pass the
// work to map-level calls; names under this prefix branch off to the components of the product
// model instead. One recursive lock and one set of running changes are shared by all maps. A store
// holds the lock and marks its property for as long as handlers run, and the calls that erase
// properties or handlers look for that mark first and refuse if they find it.
const std::string kMediaPrefix = "KEST_MEDIA_";

// Recursive because handlers run with the lock held and may call back into this store on the same
// thread; a plain mutex would deadlock there.
std::recursive_mutex& env_lock()
{
    static std::recursive_mutex lock;
    return lock;
}

// Properties whose change (handlers included) is running. Removing one of them, or dropping the
// handler sets they are walking, would pull the ground from under that walk, so those requests are
// refused while the change runs.
std::multiset<const void*>& changes_running()
{
    // A multiset, since a handler may set the property being changed: the nested change adds a
    // second entry for the same address, and ending it must leave the outer entry in place.
    static std::multiset<const void*> running;
    return running;
}

// Compares addresses, which works because std::map never moves its elements when others are added.
// The caller must hold the lock so that neither the set nor the map changes during the walk.
bool map_has_change_running(const env_t* env)
{
    for (const void* p : changes_running())
        for (const auto& entry : *env)
            if (&entry.second == p)
                return true;
    return false;
}

// The name a property is set and watched under: "-" becomes "_".
std::string stored_name(std::string name)
{
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name;
}

// One lookup: copies the value of `name` into `out` when the map holds it.
bool find_value(env_t* env, const std::string& name, std::string& out)
{
    std::lock_guard<std::recursive_mutex> hold(env_lock());
    auto it = env->find(name);
    if (it == env->end())
        return false;
    // Copied while the lock is held, so the caller never keeps a reference into a value that
    // another thread may replace.
    out = it->second.value;
    return true;
}

// Runs `work` on the whole map under the lock, unless a change of one of its properties is running:
// then `refusal` is logged and the map stays as it is (-1).
template <typename Work>
int when_map_idle(env_t* env, const char* refusal, Work work)
{
    std::lock_guard<std::recursive_mutex> hold(env_lock());
    // Test and work share one hold of the lock, so no change can start between them. Changes on
    // other threads hold the same lock, so a mark found here belongs to this thread: the call came
    // from inside a handler.
    if (map_has_change_running(env)) {
        error("%s", refusal);
        return -1;
    }
    work(*env);
    return 0;
}

// Marks a property as changing for the lifetime of the object. Create and destroy it with the lock
// held, because the set has no lock of its own.
class ChangeGuard {
public:
    explicit ChangeGuard(const void* property) : m_it(changes_running().insert(property)) {}
    // Erases by iterator, not by value: erasing by value would also drop the entries of enclosing
    // changes of the same property.
    ~ChangeGuard() { changes_running().erase(m_it); }
    ChangeGuard(const ChangeGuard&) = delete;
    ChangeGuard& operator=(const ChangeGuard&) = delete;

private:
    std::multiset<const void*>::iterator m_it;
};

// Splits a converted "KEST_MEDIA_<id>_<suffix>" name. False when there is no identifier.
bool split_media_name(const std::string& converted, std::string& id, std::string& suffix)
{
    // The last "_" divides the name, so an identifier may hold underscores itself:
    // "KEST_MEDIA_a_b_installed" gives "a_b" and "installed". In "KEST_MEDIA_selected" the last
    // "_" is at 10, below the prefix length of 11, so there is no identifier and the split fails.
    size_t last = converted.rfind('_');
    if (last == std::string::npos || last < kMediaPrefix.size())
        return false;
    id = converted.substr(kMediaPrefix.size(), last - kMediaPrefix.size());
    suffix = converted.substr(last + 1);
    return true;
}

// The first direct sub-component of a product whose converted abbreviation equals id.
Component* find_media_component(session_t* session, const std::string& id)
{
    for (Component* product : session->tsd.products()) {
        if (!product)
            continue;
        for (Component* c : product->m_subcomponents)
            if (c && strtoletters(c->m_abbr) == id)
                return c;
    }
    return nullptr;
}

// Joins the converted abbreviations of the direct sub-components with ";". It uses the same
// conversion as find_media_component, so each listed item can be put into a
// "KEST_MEDIA_<id>_selected" name and be found again.
std::string media_list(session_t* session)
{
    std::string out;
    for (Component* product : session->tsd.products()) {
        if (!product)
            continue;
        for (Component* c : product->m_subcomponents) {
            if (!c)
                continue;
            if (!out.empty())
                out += ";";
            out += strtoletters(c->m_abbr);
        }
    }
    return out;
}

// Only the "selected" state can be written; another suffix or an unknown identifier gives -1.
int media_set(session_t* session, const std::string& converted, const std::string& value)
{
    std::string id, suffix;
    if (!split_media_name(converted, id, suffix) || suffix != "selected")
        return -1;
    Component* target = find_media_component(session, id);
    if (!target)
        return -1;
    // setSelected is called only when the state really differs, so repeating a value causes no
    // second call. A value other than "0" or "1" changes nothing and still returns 0.
    if (value == "1" && !target->getSelected())
        target->setSelected(true, true);
    else if (value == "0" && target->getSelected())
        target->setSelected(false, true);
    return 0;
}

// Reads a computed name into out; false when the name is not answered (out unchanged).
bool media_get(session_t* session, const std::string& converted, std::string& out)
{
    std::string id, suffix;
    if (!split_media_name(converted, id, suffix))
        return false;
    if (suffix != "selected" && suffix != "installed" && suffix != "skipped")
        return false;
    Component* target = find_media_component(session, id);
    if (!target)
        return false;
    // Left without a value because each branch below sets it; the suffix test above leaves
    // "skipped" as the one case for the final else.
    bool state;
    if (suffix == "selected")
        state = target->getSelected();
    else if (suffix == "installed")
        state = target->getInstalled(0);
    else
        state = target->isSkipped(false);
    out = state ? "1" : "0";
    return true;
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    // compare clamps the length to the text, so a text shorter than the prefix simply compares
    // unequal and needs no size test.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Chooses the target of a session-level write. The session must not be null; callers check that
// first.
env_t* session_write_map(session_t* session)
{
    return session->layer ? &session->layer->properties : &session->env;
}

// Called before the change runs, so the line appears even when a handler then vetoes the new
// value.
void log_store(env_t* env, const std::string& name, const std::string& value)
{
    // The low 32 bits of the map's address, enough to tell in the log which map a store went to.
    unsigned identity = static_cast<unsigned>(reinterpret_cast<uintptr_t>(env));
    if (secret_is_secret_name(name)) {
        print_log("env_set_string_internal: key \"%s\" with value [HIDDEN] (length %d)", name.c_str(),
                  static_cast<int>(name.size()));
        return;
    }
    std::string shown = secret_log_value(name, value);
    print_log("env_set_string_internal: key \"%s\" with value \"%s\" (length %d) in env %x", name.c_str(),
              shown.c_str(), static_cast<int>(value.size()), identity);
}

// The property's value with `value` appended, `separator` between the two when it was not empty.
std::string appended_value(session_t* session, const std::string& name, const std::string& value,
                           const std::string& separator)
{
    std::string current = env_get_string(session, name);
    // With value "b" and separator ";", a current "a" becomes "a;b", while an empty or absent one
    // becomes just "b", without a leading separator.
    if (!current.empty())
        current += separator;
    return current + value;
}

// Whether the name, read with every byte other than a letter or digit as "_", begins with
// kMediaPrefix; tested in place, since most names read are not component names.
bool names_media(const std::string& name)
{
    if (name.size() < kMediaPrefix.size())
        return false;
    // At each "_" of the prefix any byte except a letter or digit is accepted, and the other
    // positions must match exactly: "KEST-MEDIA-x" passes, "KESTxMEDIA_x" and "kest_media_x" do
    // not.
    for (size_t i = 0; i < kMediaPrefix.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool letter_or_digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (kMediaPrefix[i] == '_' ? letter_or_digit : c != static_cast<unsigned char>(kMediaPrefix[i]))
            return false;
    }
    return true;
}

} // namespace

// ---- session-level operations -------------------------------------------------------------------

int env_set_string(session_t* session, const std::string& name, const std::string& value)
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    // The fully converted name serves only to recognise and split component names. Other names are
    // stored with just "-" replaced, so "a.b-c" is kept as "a.b_c".
    std::string converted = strtoletters(name);
    if (starts_with(converted, kMediaPrefix))
        return media_set(session, converted, value);
    return env_set_string_internal(session_write_map(session), stored_name(name), value, false);
}

int env_set_string(session_t* session, const char* name, const char* value)
{
    // Pointers are tested before the std::string objects are built, since constructing one from
    // null is undefined.
    if (!session || !name || !value) {
        LOG_NULL_PARAM();
        return -1;
    }
    return env_set_string(session, std::string(name), std::string(value));
}

// On a miss `out` keeps what the caller put there, so it can be preset with a default.
void env_get_string(session_t* session, const std::string& name, std::string& out)
{
    if (!session) {
        log_null_arg("env_get_string: session is null when trying to access %s", name.c_str());
        return;
    }
    // Needs its own test: at 10 characters this name is shorter than the prefix with its trailing
    // "_", so names_media would reject it.
    if (name == "KEST_MEDIA") {
        out = media_list(session);
        return;
    }
    // Returns even when media_get finds no answer, so a component name never falls through to the
    // maps.
    if (names_media(name)) {
        media_get(session, strtoletters(name), out);
        return;
    }
    if (session->layer && find_value(&session->layer->properties, name, out))
        return;
    find_value(&session->env, name, out);
}

// Starts from an empty text, so an absent property and one with an empty value look the same here;
// env_exists tells them apart.
std::string env_get_string(session_t* session, const std::string& name)
{
    std::string out;
    env_get_string(session, name, out);
    return out;
}

std::string env_get_string(session_t* session, const char* name)
{
    if (!name) {
        log_null_arg("env_get_string: name is null");
        return std::string();
    }
    return env_get_string(session, std::string(name));
}

// The current text is read through both maps but the result goes to the current layer when there
// is one. With "a" only in the session, appending "b" after ";" stores "a;b" in the layer and
// leaves the session's "a" alone.
int env_cat_string(session_t* session, const std::string& name, const std::string& value,
                   const std::string& separator)
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    return env_set_string(session, name, appended_value(session, name, value, separator));
}

int env_cat_string(session_t* session, const char* name, const char* value)
{
    if (!session || !name || !value) {
        LOG_NULL_PARAM();
        return -1;
    }
    return env_cat_string(session, std::string(name), std::string(value), std::string());
}

// The text appended to may come from the current layer, as the read is layered, although the
// result is stored in the session's map.
int env_cat_string_internal(session_t* session, const std::string& name, const std::string& value,
                            const std::string& separator, bool quiet)
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    return env_set_string_internal(&session->env, name, appended_value(session, name, value, separator), quiet);
}

int env_cat_string_internal(session_t* session, const char* name, const char* value)
{
    if (!session || !name || !value) {
        LOG_NULL_PARAM();
        return -1;
    }
    return env_cat_string_internal(session, std::string(name), std::string(value), std::string(), false);
}

// Looks only in the maps and does not ask the product model, unlike env_get_string, which computes
// component states.
bool env_exists(session_t* session, const std::string& name)
{
    if (!session) {
        log_null_arg(LogLevel::ordinary, "env_exists: session is NULL");
        return false;
    }
    if (session->layer && env_exists_internal(&session->layer->properties, name))
        return true;
    return env_exists_internal(&session->env, name);
}

bool env_exists(session_t* session, const char* name)
{
    if (!name) {
        log_null_arg(LogLevel::ordinary, "env_exists: name is NULL");
        return false;
    }
    return env_exists(session, std::string(name));
}

int env_remove(session_t* session, const std::string& name, bool also_layer)
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> hold(env_lock());
        std::vector<env_t*> maps{&session->env};
        if (also_layer && session->layer)
            maps.push_back(&session->layer->properties);
        // Both maps are checked before either is touched, so a refusal leaves the name in both
        // rather than removing it from one.
        for (env_t* env : maps) {
            auto it = env->find(name);
            if (it != env->end() && changes_running().count(&it->second)) {
                error("env_remove: \"%s\" is being changed and is not removed", name.c_str());
                return -1;
            }
        }
        // Erasing takes the property's handlers and subscribers along with its value. A name that
        // neither map holds is no error, and the call still returns 0.
        for (env_t* env : maps)
            env->erase(name);
    }
    print_log("env_remove: \"%s\" was removed", name.c_str());
    return 0;
}

int env_subscribe(session_t* session, const std::string& name, env_handler_t handler, void* data,
                  const std::string& subscriber)
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    // Goes to the session's own map even while a layer is current, so stores that land in the
    // layer's map do not run this handler.
    return env_subscribe_internal(&session->env, stored_name(name), std::move(handler), data, subscriber);
}

int env_init(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    // Clearing removes whole properties, subscriptions included, not just their values.
    return when_map_idle(session_write_map(session), "env_init: a property change is running, the map is not emptied",
                         [](env_t& map) { map.clear(); });
}

// ---- map-level operations -----------------------------------------------------------------------

int env_set_string_internal(env_t* env, const std::string& name, const std::string& value, bool quiet)
{
    if (!env) {
        LOG_NULL_PARAM();
        return -1;
    }
    std::lock_guard<std::recursive_mutex> hold(env_lock());
    auto found = env->find(name);
    // An unchanged value ends here, without log line or handlers, which also stops a handler that
    // stores the same value again from recursing. A missing name goes on even for an empty value,
    // so the property is created.
    if (found != env->end() && found->second.value == value)
        return 0;
    if (!quiet && env->find("KEST_ENV_QUIET") == env->end())
        log_store(env, name, value);
    property_t<std::string>& property = (*env)[name];
    // The reference stays valid while handlers add other properties, and the mark keeps this one
    // from being erased. Declared after the lock, the guard is destroyed before it, so the mark is
    // removed with the lock still held.
    ChangeGuard guard(&property);
    // The handlers get a copy: a handler may change whatever `value` refers to.
    const std::string new_value = value;
    // The veto result is dropped: callers get 0 whether or not the value was assigned and must
    // read it back to know.
    property.change(new_value);
    return 0;
}

std::string env_get_string_internal(env_t* env, const std::string& name)
{
    std::string out;
    env_get_string_internal(env, name, out);
    return out;
}

void env_get_string_internal(env_t* env, const std::string& name, std::string& out)
{
    // A null map is passed over without a log line, and `out` keeps its content.
    if (env)
        find_value(env, name, out);
}

bool env_exists_internal(env_t* env, const std::string& name)
{
    if (!env) {
        log_null_arg("env_exists_internal: env is NULL");
        return false;
    }
    std::lock_guard<std::recursive_mutex> hold(env_lock());
    return env->find(name) != env->end();
}

int env_subscribe_internal(env_t* env, const std::string& name, env_handler_t handler, void* data,
                           const std::string& subscriber)
{
    if (!env) {
        LOG_NULL_PARAM();
        return -1;
    }
    if (!handler) {
        log_null_arg("env_subscribe_internal: handler of subscriber \"%s\" is empty", subscriber.c_str());
        return -1;
    }
    print_log("env_subscribe_internal: variable \"%s\", subscriber \"%s\"", name.c_str(), subscriber.c_str());
    std::lock_guard<std::recursive_mutex> hold(env_lock());
    property_t<std::string>& property = (*env)[name];
    // A second subscription under the same subscriber name replaces the first. The handler is not
    // called now, only on later changes.
    property.subscribers[subscriber] = function_t<std::string>(std::move(handler), data);
    return 0;
}

int env_clear_subscription(env_t* env)
{
    if (!env) {
        LOG_NULL_PARAM();
        return -1;
    }
    print_log("env_clear_subscription ...");
    // Refused during a change because property_t::change iterates over these very containers, and
    // clearing them would invalidate its iterators.
    int rc = when_map_idle(env, "env_clear_subscription: a property change is running, handlers are kept",
                           [](env_t& map) {
                               for (auto& entry : map) {
                                   entry.second.on_change.handlers.clear();
                                   entry.second.subscribers.clear();
                               }
                           });
    if (rc == 0)
        print_log("env_clear_subscription ... done");
    return rc;
}

// Empties the map but does not delete the map object, which stays usable and with its owner.
int env_free(env_t* env)
{
    if (!env) {
        LOG_NULL_PARAM();
        return -1;
    }
    print_log("env_free ...");
    int rc = when_map_idle(env, "env_free: a property change is running, the map is kept",
                           [](env_t& map) { map.clear(); });
    if (rc == 0)
        print_log("env_free ... done");
    return rc;
}
