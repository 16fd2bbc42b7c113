// env: the property environment of a session.
//
// Every piece of run state is a named text property. A property carries a before-change event
// (named handlers, run in name order; the first non-zero result vetoes the change) and named
// after-change subscribers (run in name order after a change until one returns non-zero).
//
// Maps: an environment map (`env_t`) is an ordered map from name to text property. The session owns
// one, each wizard layer owns one, each component owns one. The session-level operations look in the
// current layer's map first and then in the session's map; they write into the current layer's map
// when a layer is current. The map-level operations (`*_internal`) work on the map they are given.
//
// Names: the session-level set and subscribe turn every "-" of the name into "_"; every other
// operation uses the name as written. "KEST_MEDIA" and "KEST_MEDIA_<id>_selected|installed|skipped"
// are computed from the session's product model and never read from or stored into a map.
// A name containing "__HIDE__" is never logged with its value and never dumped or saved.
// While a map holds `KEST_ENV_QUIET`, stores into that map write no log line.
//
// Locking: one process-wide recursive lock covers the map-level store (log line and handlers
// included), the map-level reads, env_remove, env_clear_subscription, env_free and env_init, so a
// handler may read and write properties, the one being changed included.
//
// Expansion: ${NAME} is replaced by a property's value and $(command) by the trimmed output of the
// command run through the shell; the entities &lt; &gt; &quot; &amp; are decoded; a changed text is
// expanded again, at most 15 times below the first pass, so a value that refers to itself (directly
// or through others) ends with the text of the sixteenth pass. One expansion is bounded as a whole:
// more references or bytes than the bounds allow (16,384 references, 32 MiB of values, 16 MiB for
// any one text) stop it with the text reached so far and a warning line.
//
// Outside text (from packages' listings, servers, the machine, the output of a command) becomes a
// property value or a piece of a text to be expanded only through `env_inert_text`: afterwards it
// has no "`" and no "$" that could begin "${" or "$(", alone or joined with the text after it, so
// no expansion of any depth takes any of it for a command or a reference; every other byte stays
// (a "$" in a password or a folder name comes through as it is).
//
// Dumps: "NAME#VALUE\n" records, session map then current layer's map, each in name order, hidden
// names left out. `env_save` writes the dump to "<tmp_dir>/morva.kest.root.env_file" (created anew,
// owner-only, never through a link); `env_restore` reads it back (only a regular file owned by a
// trusted user and not writable by others) or, when it yields no lines, the text of `KEST_ENV_DUMP`.
#pragma once

#include <functional>
#include <map>
#include <string>

struct session_t;

// The default handler: no objection.
template <typename T>
int f_zero(const T&, const T&, void*)
{
    return 0;
}

// One change handler: the callable and the data pointer handed to it (not owned).
template <typename T>
struct function_t {
    using callable_t = std::function<int(const T&, const T&, void*)>;

    callable_t func;
    void* data;

    function_t() : func(f_zero<T>), data(nullptr) {}
    function_t(callable_t f, void* d) : func(std::move(f)), data(d) {}

    int operator()(const T& old_value, const T& new_value) const { return func(old_value, new_value, data); }
};

// A named handler set, walked in byte-wise name order.
template <typename T>
struct event_t {
    std::map<std::string, function_t<T>> handlers;

    // Calls each handler (a copy of it) with (old, new, its data); the first non-zero result is
    // returned at once, 0 when every handler returned 0. Entries added behind the running one in
    // name order are called in the same walk; a handler must not remove entries of this set.
    int OnEvent(const T& old_value, const T& new_value)
    {
        for (auto it = handlers.begin(); it != handlers.end(); ++it) {
            function_t<T> handler = it->second;
            int result = handler(old_value, new_value);
            if (result != 0)
                return result;
        }
        return 0;
    }
};

// A value with its before-change event and after-change subscribers.
template <typename T>
struct property_t {
    T value{};
    event_t<T> on_change;                               // before the change; non-zero vetoes
    std::map<std::string, function_t<T>> subscribers;   // after the change

    property_t() = default;
    explicit property_t(const T& v) : value(v) {}

    // Runs the before-change handlers with (value, new_value); without a veto assigns the new value
    // and runs the subscribers in name order until one returns non-zero. Returns the veto result
    // (0 when the value was assigned). Takes no lock and does not test for an unchanged value.
    int change(const T& new_value)
    {
        T old_value = value;
        int veto = on_change.OnEvent(old_value, new_value);
        if (veto != 0)
            return veto;
        value = new_value;
        for (auto it = subscribers.begin(); it != subscribers.end(); ++it) {
            function_t<T> handler = it->second;
            if (handler(old_value, new_value) != 0)
                break;
        }
        return 0;
    }

    // Text properties only: appends through the same veto and subscriber rules as `change`.
    property_t& operator+=(const T& text)
    {
        change(value + text);
        return *this;
    }
};

// An environment map.
using env_t = std::map<std::string, property_t<std::string>>;

// A text-property handler: (old value, new value, data) -> 0 for no objection.
using env_handler_t = std::function<int(const std::string&, const std::string&, void*)>;

// ---- session-level operations -------------------------------------------------------------------

// Stores a value (current layer's map when one is current). 0 when stored, vetoed or unchanged;
// -1 for a null session/argument or a refused computed name.
int env_set_string(session_t* session, const std::string& name, const std::string& value);
int env_set_string(session_t* session, const char* name, const char* value);

// Reads a value, current layer first. `out` is assigned only when a value is found.
void env_get_string(session_t* session, const std::string& name, std::string& out);
// The value, or the empty text when absent (or when the name is null).
std::string env_get_string(session_t* session, const std::string& name);
std::string env_get_string(session_t* session, const char* name);

// Appends `value` (after `separator` when the current value is non-empty) and stores the result
// with env_set_string. 0; -1 for a null session or argument.
int env_cat_string(session_t* session, const std::string& name, const std::string& value,
                   const std::string& separator);
int env_cat_string(session_t* session, const char* name, const char* value);

// As env_cat_string, but the result always goes into the session's own map (no "-" mapping).
int env_cat_string_internal(session_t* session, const std::string& name, const std::string& value,
                            const std::string& separator, bool quiet);
int env_cat_string_internal(session_t* session, const char* name, const char* value);

// Whether the current layer's map or the session's map holds the name (as written).
bool env_exists(session_t* session, const std::string& name);
bool env_exists(session_t* session, const char* name);

// Removes the name from the session's map and, with also_layer, from the current layer's map.
int env_remove(session_t* session, const std::string& name, bool also_layer);

// Subscribes a handler under `subscriber` to the session's own property `name` ("-" becomes "_"),
// creating the property with an empty value when absent.
int env_subscribe(session_t* session, const std::string& name, env_handler_t handler, void* data,
                  const std::string& subscriber);

// Empties the current layer's map when a layer is current, else the session's map.
int env_init(session_t* session);

// ---- map-level operations -----------------------------------------------------------------------

// Stores into `env` under the name as written. 0; -1 for a null map.
int env_set_string_internal(env_t* env, const std::string& name, const std::string& value, bool quiet);
// The value in `env`, or the empty text when absent or when the map is null.
std::string env_get_string_internal(env_t* env, const std::string& name);
void env_get_string_internal(env_t* env, const std::string& name, std::string& out);
bool env_exists_internal(env_t* env, const std::string& name);
int env_subscribe_internal(env_t* env, const std::string& name, env_handler_t handler, void* data,
                           const std::string& subscriber);
// Drops every handler and subscriber of every property (values stay).
int env_clear_subscription(env_t* env);
// Deletes every property.
int env_free(env_t* env);

// ---- expansion ----------------------------------------------------------------------------------

// Full expansion: ${NAME}, then (on the next pass) $(command) when `exec` is true (removed when it is
// false; its output comes in inert), entity decoding and re-expansion of a changed text. A
// malformed reference returns the input unchanged. A null session or text gives the empty text.
std::string expand_operand(session_t* session, const char* text, bool exec);
std::string expand_operand(session_t* session, const std::string& text, bool exec);

// Replaces ${NAME} only by non-empty values; no commands, no entities, no re-expansion.
std::string expand_operand_if_exist(session_t* session, const char* text);
std::string expand_operand_if_exist(session_t* session, const std::string& text);

// The text with every "`" replaced by U+FF40 (FULLWIDTH GRAVE ACCENT) and every "$" that could
// begin a reference or a command by U+FF04 (FULLWIDTH DOLLAR SIGN), which read the same: a "$"
// followed by "{" or "(", and a "$" at the end, which the text after it could join into one. Every
// other byte stays as it is. A warning names `what` when anything changed. Callers that need a
// value exactly as it came (a download name, a URL) refuse a text that this changes instead of
// using it altered.
std::string env_inert_text(const std::string& text, const char* what);

// Decodes &lt; &gt; &quot; &amp; (in that order).
std::string env_replace_tags(const std::string& text);
// A malloc'd decoded copy that the caller frees with free(); null for a null argument.
char* env_replace_tags(const char* text);
// The text with "&", "<", ">" and the double quote written as the entities env_replace_tags
// decodes, so that decoding gives the text back; for text put into a document that the engine
// reads without decoding and expands later.
std::string env_escape_tags(const std::string& text);

// ---- dump, save and restore ---------------------------------------------------------------------

// The dump text; mode 1 appends the computed KEST_MEDIA block. Empty for a null session.
std::string env_dump(session_t* session, int mode);
// Writes the mode-0 dump to the root property file. 0 (also when the file cannot be written);
// -1 for a null session.
int env_save(session_t* session);
// Reads the root property file (or KEST_ENV_DUMP) into the session. 0; -1 for a null session.
int env_restore(session_t* session);
// The environment map whose address the decimal text holds (read as atoll does; not validated).
env_t* castStringToEnvPointer(const std::string& text);
env_t* castStringToEnvPointer(const char* text);

// Path of the root property file for a session: the value of tmp_dir + "/morva.kest.root.env_file".
std::string env_root_file_path(session_t* session);
