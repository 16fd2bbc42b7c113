// Property store: names, layers, change events, computed product properties, log masking.
#include "env_fixture.h"
#include "secret.h"

#include <string>
#include <vector>

namespace {

using EnvTest = SessionFixture;

int count_of(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

TEST_F(EnvTest, DashBecomesUnderscoreOnlyOnSessionSetAndSubscribe)
{
    EXPECT_EQ(set("A-B", "v"), 0);
    EXPECT_EQ(get("A_B"), "v");
    EXPECT_EQ(get("A-B"), "");
    EXPECT_FALSE(env_exists(session.get(), "A-B"));
    EXPECT_EQ(env_remove(session.get(), "A-B", true), 0);
    EXPECT_TRUE(env_exists(session.get(), "A_B"));

    // Appending to A-B reads A-B (absent) every time: it never accumulates.
    env_cat_string(session.get(), "C-D", "1", ";");
    env_cat_string(session.get(), "C-D", "2", ";");
    EXPECT_EQ(get("C_D"), "2");

    // A map-level store keeps the name as written.
    env_set_string_internal(&session->env, "E-F", "w", false);
    EXPECT_EQ(get("E-F"), "w");
    EXPECT_TRUE(env_exists(session.get(), "E-F"));

    env_cat_string(session.get(), "L", "a", ";");
    env_cat_string(session.get(), "L", "b", ";");
    EXPECT_EQ(get("L"), "a;b");
}

TEST_F(EnvTest, UnchangedValueIsSilentAndEmptyValueCreates)
{
    int calls = 0;
    env_subscribe(session.get(), "X", [&](const std::string&, const std::string&, void*) { return ++calls, 0; },
                  nullptr, "s");
    clear_log();
    EXPECT_EQ(set("X", ""), 0); // created empty by the subscription: unchanged
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(log_text(), "");

    EXPECT_FALSE(env_exists(session.get(), "EMPTY"));
    EXPECT_EQ(set("EMPTY", ""), 0);
    EXPECT_TRUE(env_exists(session.get(), "EMPTY"));
    EXPECT_NE(log_text().find("key \"EMPTY\" with value \"\" (length 0)"), std::string::npos);
}

TEST_F(EnvTest, VetoKeepsValueSkipsSubscribersButIsLogged)
{
    set("V", "old");
    session->env["V"].on_change.handlers["guard"] =
        function_t<std::string>([](const std::string&, const std::string&, void*) { return 5; }, nullptr);
    bool subscriber_ran = false;
    env_subscribe(session.get(), "V", [&](const std::string&, const std::string&, void*) {
        subscriber_ran = true;
        return 0;
    }, nullptr, "s");
    clear_log();
    EXPECT_EQ(set("V", "new"), 0);
    EXPECT_EQ(get("V"), "old");
    EXPECT_FALSE(subscriber_ran);
    EXPECT_NE(log_text().find("key \"V\" with value \"new\""), std::string::npos);
}

TEST_F(EnvTest, SubscribersRunInNameOrderUntilOneObjects)
{
    std::vector<std::string> ran;
    struct Seen {
        std::string old_value, new_value;
        void* data;
    } seen{};
    int marker = 0;
    for (const char* name : {"c", "a", "b"}) {
        std::string n = name;
        env_subscribe(session.get(), "S", [&ran, &seen, n](const std::string& o, const std::string& v, void* d) {
            ran.push_back(n);
            seen = {o, v, d};
            return n == "b" ? 1 : 0;
        }, &marker, n);
    }
    set("S", "1");
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(seen.old_value, "");
    EXPECT_EQ(seen.new_value, "1");
    EXPECT_EQ(seen.data, &marker);
}

TEST_F(EnvTest, HandlersMayWritePropertiesUnderTheLock)
{
    // A subscriber that sets another property and the one being changed: re-entry must not block.
    env_subscribe(session.get(), "IN", [this](const std::string&, const std::string& v, void*) {
        set("OUT", "saw " + v + " now " + get("IN"));
        if (v == "raw")
            set("IN", "normalised");
        return 0;
    }, nullptr, "normalise");
    set("IN", "raw");
    EXPECT_EQ(get("IN"), "normalised");
    EXPECT_EQ(get("OUT"), "saw normalised now normalised");

    // Removing the property whose change is running is refused, not a crash.
    int removed = 0;
    env_subscribe(session.get(), "R", [&](const std::string&, const std::string&, void*) {
        removed = env_remove(session.get(), "R", true);
        return env_free(&session->env) == -1 ? 0 : 1;
    }, nullptr, "remover");
    set("R", "x");
    EXPECT_EQ(removed, -1);
    EXPECT_EQ(get("R"), "x");
}

TEST_F(EnvTest, LayerShadowsSessionAndReceivesWrites)
{
    layer_t layer;
    set("X", "2");
    session->layer = &layer;
    env_set_string_internal(&layer.properties, "X", "1", false);
    EXPECT_EQ(get("X"), "1");
    EXPECT_EQ(env_cat_string_internal(session.get(), "X", "3", "", false), 0);
    EXPECT_EQ(env_get_string_internal(&session->env, "X"), "13");
    EXPECT_EQ(get("X"), "1");

    set("ONLY_LAYER", "l");
    EXPECT_TRUE(env_exists_internal(&layer.properties, "ONLY_LAYER"));
    EXPECT_FALSE(env_exists_internal(&session->env, "ONLY_LAYER"));

    // Subscriptions always go to the session's own map.
    env_subscribe(session.get(), "SUB", [](const std::string&, const std::string&, void*) { return 0; }, nullptr, "s");
    EXPECT_TRUE(env_exists_internal(&session->env, "SUB"));

    env_remove(session.get(), "X", false);
    EXPECT_FALSE(env_exists_internal(&session->env, "X"));
    EXPECT_EQ(get("X"), "1");
    env_remove(session.get(), "X", true);
    EXPECT_FALSE(env_exists(session.get(), "X"));

    EXPECT_EQ(env_init(session.get()), 0); // empties the layer only
    EXPECT_TRUE(layer.properties.empty());
    EXPECT_TRUE(env_exists_internal(&session->env, "SUB"));
    session->layer = nullptr;
}

TEST_F(EnvTest, ComputedMediaProperties)
{
    Component* product = add_product({"a.b", "c"});
    EXPECT_EQ(get("KEST_MEDIA"), "a_b;c");
    EXPECT_EQ(get("KEST_MEDIA_a_b_selected"), "0");
    EXPECT_EQ(get("KEST_MEDIA_a.b_selected"), "0"); // the name is converted too

    EXPECT_EQ(set("KEST_MEDIA_c_selected", "1"), 0);
    EXPECT_TRUE(product->m_subcomponents[1]->getSelected());
    EXPECT_EQ(get("KEST_MEDIA_c_selected"), "1");
    EXPECT_EQ(set("KEST_MEDIA_c_selected", "maybe"), 0);
    EXPECT_EQ(get("KEST_MEDIA_c_selected"), "1");

    struct Case {
        const char* name;
        int result;
    } refused[] = {{"KEST_MEDIA_c_installed", -1}, {"KEST_MEDIA_c_skipped", -1}, {"KEST_MEDIA_selected", -1},
                   {"KEST_MEDIA_zz_selected", -1}};
    for (const Case& c : refused) {
        EXPECT_EQ(set(c.name, "1"), c.result) << c.name;
        EXPECT_FALSE(env_exists_internal(&session->env, c.name)) << c.name;
    }

    product->m_subcomponents[0]->setInstalled(true);
    product->m_subcomponents[0]->setForceSkipped(true);
    EXPECT_EQ(get("KEST_MEDIA_a_b_installed"), "1");
    EXPECT_EQ(get("KEST_MEDIA_a_b_skipped"), "1");
    std::string out = "untouched";
    env_get_string(session.get(), "KEST_MEDIA_a_b_bogus", out);
    env_get_string(session.get(), "KEST_MEDIA_none_selected", out);
    EXPECT_EQ(out, "untouched");

    // A stored KEST_MEDIA exists but is never returned.
    EXPECT_EQ(set("KEST_MEDIA", "stored"), 0);
    EXPECT_TRUE(env_exists(session.get(), "KEST_MEDIA"));
    EXPECT_EQ(get("KEST_MEDIA"), "a_b;c");
}

TEST_F(EnvTest, ComputedSelectionHonoursComponentVeto)
{
    Component* product = add_product({"c"});
    Component* leaf = product->m_subcomponents[0];
    leaf->m_selected.on_change.handlers["no"] =
        function_t<bool>([](const bool&, const bool&, void*) { return 1; }, nullptr);
    EXPECT_EQ(set("KEST_MEDIA_c_selected", "1"), 0);
    EXPECT_FALSE(leaf->getSelected());
    EXPECT_NE(log_text().find("component with name 'leaf c' is not selected."), std::string::npos);
}

TEST_F(EnvTest, SecretsNeverReachTheLogInClear)
{
    struct Case {
        const char* name;
        const char* value;
        const char* expected; // a fragment of the log line
        const char* forbidden;
    } cases[] = {
        {"TOKEN__HIDE__", "s3cret", "key \"TOKEN__HIDE__\" with value [HIDDEN] (length 13)", "s3cret"},
        {"HTTPS_PROXY", "bob:pw1@proxy:3128", "\"[HIDDEN]@proxy:3128\" (length 18)", "pw1"},
        {"https_proxy", "bob:pw2@proxy:3128", "\"[HIDDEN]@proxy:3128\" (length 18)", "pw2"},
        {"MY_HTTP_PROXY", "a@b@host:1", "\"[HIDDEN]@host:1\" (length 10)", "a@b"},
        {"DB_Password", "pw3", "key \"DB_Password\" with value [HIDDEN]", "pw3"},
        {"REPO", "https://joe:pw4@example.org/x", "\"https://joe:[HIDDEN]@example.org/x\"", "pw4"},
    };
    for (const Case& c : cases) {
        clear_log();
        set(c.name, c.value);
        std::string log = log_text();
        EXPECT_NE(log.find(c.expected), std::string::npos) << c.name << ": " << log;
        EXPECT_EQ(log.find(c.forbidden), std::string::npos) << c.name << ": " << log;
    }
}

TEST_F(EnvTest, QuietPropertySilencesOnlyItsOwnMap)
{
    set("KEST_ENV_QUIET", "");
    clear_log();
    set("Q1", "v");
    EXPECT_EQ(log_text(), "");
    layer_t layer;
    session->layer = &layer;
    set("Q2", "v");
    EXPECT_EQ(count_of(log_text(), "key \"Q2\""), 1);
    session->layer = nullptr;
    env_set_string_internal(&session->env, "Q3", "v", true);
    EXPECT_EQ(count_of(log_text(), "Q3"), 0);
}

TEST_F(EnvTest, SubscribeClearAndFree)
{
    clear_log();
    int calls = 0;
    EXPECT_EQ(env_subscribe(session.get(), "W-X", [&](const std::string&, const std::string&, void*) {
        return ++calls, 0;
    }, nullptr, "s"), 0);
    EXPECT_TRUE(env_exists(session.get(), "W_X"));
    EXPECT_EQ(log_text().find("env_set_string_internal"), std::string::npos);
    EXPECT_EQ(env_subscribe(session.get(), "W", env_handler_t(), nullptr, "empty"), -1);

    set("W_X", "1");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(env_clear_subscription(&session->env), 0);
    set("W_X", "2");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(get("W_X"), "2");
    EXPECT_EQ(env_free(&session->env), 0);
    EXPECT_TRUE(session->env.empty());
}

TEST_F(EnvTest, AppendOperatorRunsHandlers)
{
    property_t<std::string> p("ab");
    std::string seen;
    p.subscribers["s"] = function_t<std::string>([&](const std::string& o, const std::string& n, void*) {
        seen = o + ">" + n;
        return 0;
    }, nullptr);
    p += "c";
    EXPECT_EQ(p.value, "abc");
    EXPECT_EQ(seen, "ab>abc");
    p.on_change.handlers["v"] = function_t<std::string>([](const std::string&, const std::string&, void*) { return 2; },
                                                        nullptr);
    p += "d";
    EXPECT_EQ(p.value, "abc");
    EXPECT_EQ(function_t<int>()(1, 2), 0); // the default handler never objects
}

TEST_F(EnvTest, NullArgumentsAreRefused)
{
    env_t* none = nullptr;
    EXPECT_EQ(env_set_string(nullptr, std::string("A"), std::string("b")), -1);
    EXPECT_EQ(env_set_string(session.get(), nullptr, "b"), -1);
    EXPECT_EQ(env_set_string(session.get(), "A", nullptr), -1);
    EXPECT_EQ(env_set_string_internal(none, "A", "b", false), -1);
    EXPECT_EQ(env_get_string(nullptr, std::string("A")), "");
    EXPECT_EQ(env_get_string(session.get(), static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(env_get_string_internal(none, "A"), "");
    EXPECT_EQ(env_cat_string(nullptr, "A", "b", ";"), -1);
    EXPECT_EQ(env_cat_string(session.get(), nullptr, "b"), -1);
    EXPECT_EQ(env_cat_string_internal(session.get(), "A", nullptr), -1);
    EXPECT_FALSE(env_exists(nullptr, "A"));
    EXPECT_FALSE(env_exists(session.get(), static_cast<const char*>(nullptr)));
    EXPECT_FALSE(env_exists_internal(none, "A"));
    EXPECT_EQ(env_remove(nullptr, "A", true), -1);
    EXPECT_EQ(env_init(nullptr), -1);
    EXPECT_EQ(env_clear_subscription(none), -1);
    EXPECT_EQ(env_free(none), -1);
    EXPECT_TRUE(session->env.empty());
}

TEST(SecretTest, NamesAndUrlPasswords)
{
    struct NameCase {
        const char* name;
        bool secret;
    } names[] = {{"X__HIDE__Y", true}, {"x__hide__", true}, {"PROXY_PASSWORD", true}, {"password", true},
                 {"USER", false},      {"PASS", false}};
    for (const NameCase& c : names)
        EXPECT_EQ(secret_is_secret_name(c.name), c.secret) << c.name;

    struct UrlCase {
        const char* in;
        const char* out;
    } urls[] = {
        {"http://u:p@h/x", "http://u:[HIDDEN]@h/x"},
        {"get https://u@h/a and ftp://a:b:c@h2:21/", "get https://u@h/a and ftp://a:[HIDDEN]@h2:21/"},
        {"no url: a:b@c", "no url: a:b@c"},
        {"http://h/p?q=a:b@c", "http://h/p?q=a:b@c"},
        {"x://", "x://"},
    };
    for (const UrlCase& c : urls)
        EXPECT_EQ(secret_mask_url_passwords(c.in), c.out) << c.in;
    UrlCase userinfo[] = {
        {"http://u:p@h/x", "http://[HIDDEN]@h/x"},
        {"get https://u@h/a and https://h/b@c", "get https://[HIDDEN]@h/a and https://h/b@c"},
    };
    for (const UrlCase& c : userinfo)
        EXPECT_EQ(secret_mask_url_userinfo(c.in), c.out) << c.in;
    EXPECT_EQ(secret_log_value("MY_PASSWORD", "x"), "[HIDDEN]");
    EXPECT_EQ(secret_log_value("URL", "http://a:b@c"), "http://a:[HIDDEN]@c");

    struct ValueCase {
        const char* name;
        const char* value;
        const char* logged;
    } values[] = {
        {"https_proxy", "bob:pw@proxy:3128", "[HIDDEN]@proxy:3128"},
        {"My_Http_Proxy", "http://a:b@c@host:1/", "[HIDDEN]@host:1/"},
        {"HTTP_PROXY", "proxy:3128", "proxy:3128"},
        {"NO_PROXY", "a:b@c", "a:b@c"},
    };
    for (const ValueCase& c : values)
        EXPECT_EQ(secret_log_value(c.name, c.value), c.logged) << c.name;
}

} // namespace
