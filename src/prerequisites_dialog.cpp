// prerequisites: the issue list and the texts and navigation of the issue dialogs (see
// prerequisites.h).
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "env.h"
#include "log.h"
#include "prerequisites.h"
#include "session.h"
#include "strutil.h"

namespace {

// Turns three semicolon-separated session strings into a list of issues, and derives from it the
// counts, flags, texts and page moves of the issue dialogs. A fill has to succeed first: it stores
// the list in the session under this key, and the other operations fetch it from there and fail
// with -1 when it is absent. Results travel through session variables, with the return value
// telling only success or failure. E_INDEX is the shared cursor: the summaries reset it to -1, the
// pre step turns that into a concrete issue, and the post step moves it according to HANDLE.
const char* const kSlot = "prerequisite_dialog";

// The lists a fill stored, by session. The slot holds the pointer; this table owns the list, so a
// new fill can release the one it replaces and nothing outlives the process unowned.
std::map<session_t*, std::unique_ptr<prerequisite_issue_list_t>>& owned_lists()
{
    // Function-local, so the table is built on the first call and not during program start-up.
    static std::map<session_t*, std::unique_ptr<prerequisite_issue_list_t>> lists;
    return lists;
}

// The stored list, or null (logged) when no fill has run in this session.
prerequisite_issue_list_t* stored_list(session_t* session)
{
    // The slot holds an untyped pointer, so the cast must name the type the fill stores there.
    // Callers only borrow the list: the next successful fill in the session destroys it.
    auto* list = static_cast<prerequisite_issue_list_t*>(session_get_cdata(session, kSlot));
    if (!list)
        LOG_NULL_PARAM("src/prerequisites");
    return list;
}

// The stored list for an issue page, which also needs E_INDEX; null (logged as `who`) otherwise.
prerequisite_issue_list_t* page_list(session_t* session, const char* who)
{
    prerequisite_issue_list_t* list = stored_list(session);
    // A missing list was already logged by stored_list(), so only the missing index is reported
    // here.
    if (list && !env_exists(session, "E_INDEX")) {
        error("%s: prerequisite_e_index is null", who);
        return nullptr;
    }
    return list;
}

// Callers pass a bare name and the wrapping makes it a reference: "back" is expanded as "${back}".
std::string expand_key(session_t* session, const std::string& key)
{
    return expand_operand(session, "${" + key + "}", true);
}

// Text that is not a number reads as 0, which matches no issue because e_index starts at 1.
long number_of(session_t* session, const char* name)
{
    return std::atol(env_get_string(session, name).c_str());
}

} // namespace

// Works in two passes: the first builds the list and merges repeats, the second counts and flags
// what was kept. A null session, unequal token counts, failed allocation or failed storing give
// -1, and the list of an earlier fill is then not released.
int kest_fill_prerequisites_list(session_t* session)
{
    print_log("kest_fill_prerequisite_list: start");
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return -1;
    }
    // Cleared first, so a "yes" from an earlier fill cannot survive when this one finds no issue
    // of that kind or stops early.
    env_set_string(session, "PREREQUISITE_SHOW_CRITICAL_DIALOG", "");
    env_set_string(session, "PREREQUISITE_SHOW_OPTIONAL_DIALOG", "");
    const std::vector<std::string> sig = splitString(env_get_string(session, "SIGNIFICANCE"), ";");
    const std::vector<std::string> shorts = splitString(env_get_string(session, "SHORT_DESC"), ";");
    const std::vector<std::string> fulls = splitString(env_get_string(session, "FULL_DESC"), ";");
    print_log("kest_fill_prerequisite_list: tokens count is %d, %d and %d in sig_tokens, short_tokens and "
              "full_tokens respectively",
              static_cast<int>(sig.size()), static_cast<int>(shorts.size()), static_cast<int>(fulls.size()));
    // Token i of each string describes the same issue. Unequal counts leave no way to pair them,
    // and the loop below would index past the end of a shorter list.
    if (sig.size() != shorts.size() || shorts.size() != fulls.size()) {
        error("kest_fill_prerequisite_list: tokens list sizes doesn't match");
        return -1;
    }

    std::unique_ptr<prerequisite_issue_list_t> list;
    try {
        list.reset(new prerequisite_issue_list_t);
        // Position of each kept issue's node in the list, by its tokens.
        std::map<std::pair<std::string, std::string>, size_t> kept;
        for (size_t i = 0; i < sig.size(); ++i) {
            const int significance = static_cast<int>(std::atol(sig[i].c_str()));
            // Repeats are recognised by the raw tokens, before expansion, so two different keys
            // stay two issues even if they expand to the same text.
            auto repeated = kept.find({shorts[i], fulls[i]});
            if (repeated != kept.end()) {
                // A repeat is dropped, but a critical one must not hide behind an earlier
                // non-critical report of the same issue: the kept node becomes critical.
                prerequisite_issue_t& first = list->issues[repeated->second];
                if (significance == g_critical_sig && first.significance != g_critical_sig) {
                    print_log("kest_fill_prerequisite_list: issue %d is raised to critical by its repeat at %d",
                              first.e_index, static_cast<int>(i) + 1);
                    first.significance = g_critical_sig;
                }
                continue;
            }
            // The size before the push is the position the new node is about to get. A position
            // stays valid while the list grows, which a pointer to the node might not.
            kept.emplace(std::make_pair(shorts[i], fulls[i]), list->issues.size());
            prerequisite_issue_t issue;
            // Numbered by token position from 1, so dropped repeats leave gaps: descriptions
            // A;B;A;C give the issues 1, 2 and 4. Code that moves between pages must compare
            // e_index and not use it as a list position.
            issue.e_index = static_cast<int>(i) + 1;
            issue.significance = significance;
            issue.short_text = expand_key(session, shorts[i]);
            issue.full_text = expand_key(session, fulls[i]);
            list->issues.push_back(std::move(issue));
        }
    } catch (const std::bad_alloc&) {
        error("kest_fill_prerequisite_list: unable to allocate memory for prereq_new_tail");
        return -1;
    }

    // Counted only after the merge, because a later repeat can still raise a node to critical;
    // counting in the first loop could book it under its old significance.
    int critical = 0;
    int optional = 0;
    for (const prerequisite_issue_t& issue : list->issues) {
        std::string word;
        if (issue.significance == g_critical_sig) {
            word = "critical";
            env_set_string(session, "PREREQUISITE_SHOW_CRITICAL_DIALOG", "yes");
            ++critical;
        }
        if (issue.significance == g_optional_sig) {
            word = "warning";
            env_set_string(session, "PREREQUISITE_SHOW_OPTIONAL_DIALOG", "yes");
            ++optional;
        }
        // Such an issue is on no page and stops nothing: the significance numbers of the package
        // and of its checks do not match, which its maker wants to hear of.
        if (word.empty())
            warn("kest_fill_prerequisite_list: the issue \"%s\" has the significance %d, neither the critical "
                 "number %d nor the warning number %d (prerequisite_critical_significance, "
                 "prerequisite_warn_significance): it is not shown",
                 issue.short_text.c_str(), issue.significance, g_critical_sig, g_optional_sig);
        // Builds one JSON member per issue, keyed by its number, such as
        // "4":{"severity":"critical","message":"..."}. The short text goes through strtojson
        // because it lands between quotes. An issue with neither known number gets an empty
        // severity.
        const std::string member = "\"" + inttostr(issue.e_index) + "\":{\"severity\":\"" + word +
                                   "\",\"message\":\"" + strtojson(issue.short_text) + "\"}";
        env_cat_string_internal(session, "KEST_USER_STAT_PREREQS", member, ",", false);
    }

    prerequisite_issue_list_t* stored = list.get();
    // The slot changes before the table. If storing fails, the new list is freed on return and the
    // earlier one stays owned; if it succeeds, the assignment below destroys the earlier list when
    // the slot already has the new pointer.
    if (session_add_cdata(session, stored, kSlot) != 0) {
        error("kest_fill_prerequisite_list: the issue list cannot be stored");
        return -1;
    }
    owned_lists()[session] = std::move(list);
    // Set only once the list is stored, so the totals belong to a list the dialogs can fetch.
    env_set_string(session, "PREREQUISITE_RECHECK", "yes");
    env_set_string(session, "C_TOTAL", inttostr(critical));
    env_set_string(session, "O_TOTAL", inttostr(optional));
    print_log("kest_fill_prerequisite_list: c_count=%d, o_count=%d", critical, optional);
    print_log("kest_fill_prerequisite_list: finish");
    return 0;
}

// Puts all issues into one HTML text, those with a nonzero significance first and marked as
// required. The split is on zero and not on the critical and optional numbers, so issues that the
// dialogs leave out appear here as well.
int kest_prepare_prerequisites_formatted_text(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return -1;
    }
    const prerequisite_issue_list_t* list = stored_list(session);
    if (!list)
        return -1;
    const std::string colour = "#ff9f01";
    std::string text;
    for (const prerequisite_issue_t& issue : list->issues)
        if (issue.significance != 0)
            text += "<p><b><font color='" + colour + "'>" + issue.short_text + "</font>" + " -- Required" +
                    "<br></b>" + issue.full_text + "<br></p>";
    for (const prerequisite_issue_t& issue : list->issues)
        if (issue.significance == 0)
            text += "<p><b><font color='" + colour + "'>" + issue.short_text + "</font></b><br>" + issue.full_text +
                    "<br></p>";
    // The markup above contains no newline, so this affects only those inside the issue texts,
    // which HTML would otherwise show as spaces.
    env_set_string(session, "prerequisites_formatted_text", replaceAllSubstrings(text, "\n", "<br>"));
    // -1 stands for "no issue chosen yet": the next pre step then begins at the first issue of its
    // kind.
    env_set_string(session, "E_INDEX", "-1");
    return 0;
}

// Writes header, matching issues and closing dashes into `property`. With no matching issue the
// text is just the header and the dashes, and the result is still 0.
int prepare_prerequisites_summary_dialog(session_t* session, int significance, std::string header_key,
                                         std::string property)
{
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return -1;
    }
    const bool silent = env_exists(session, "silent");
    std::string text = expand_key(session, header_key) + "\n";
    const prerequisite_issue_list_t* list = stored_list(session);
    if (!list)
        return -1;
    for (const prerequisite_issue_t& issue : list->issues) {
        if (issue.significance != significance)
            continue;
        // Silent mode adds the full text below each short one and replaces Unicode symbols;
        // otherwise the full texts are left to the issue pages.
        if (silent) {
            text += "-- " + issue.short_text + "\n" + issue.full_text + "\n";
            text = replaceCommonUnicodeSymbol(text);
        } else {
            text += "-- " + issue.short_text + "\n";
        }
    }
    text += expand_key(session, "DASHES_STRING");
    env_set_string(session, property, text);
    env_set_string(session, "E_INDEX", "-1");
    return 0;
}

// Prepares the page for the issue in E_INDEX: text, title and the label of the "next" choice. It
// changes the cursor only when that is -1, so calling it again for the same issue gives the same
// page.
int prepare_prerequisites_dialog_pre(session_t* session, int significance, std::string total_property,
                                     std::string title_key, std::string next_dialog_key)
{
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return -1;
    }
    const prerequisite_issue_list_t* list = page_list(session, "kest_prepare_prerequisites_dialog_pre");
    if (!list)
        return -1;
    // The total is used only in the log line below, but the step refuses to run without it; the
    // fill sets both totals after storing its list.
    if (!env_exists(session, total_property)) {
        error("kest_prepare_prerequisites_dialog_pre: total number of prerequisites is null");
        return -1;
    }
    long index = number_of(session, "E_INDEX");
    const long total = std::atol(env_get_string(session, total_property).c_str());
    env_set_string(session, "PREREQUISITE_TODO", "");
    env_set_string(session, "PREREQUISITE_TEXT", "");
    print_log("kest_prepare_prerequisites_dialog_pre: e_index=%ld, o_total=%ld", index, total);

    // The number found is written back to E_INDEX, because the post step moves on from there. If
    // no issue has this significance, the index stays -1 and the page text stays empty.
    if (index == -1) {
        for (const prerequisite_issue_t& issue : list->issues) {
            if (issue.significance == significance) {
                index = issue.e_index;
                env_set_string(session, "E_INDEX", inttostr(index));
                break;
            }
        }
    }
    // The list size means "not found" and is kept when no e_index equals the cursor.
    size_t shown = list->issues.size();
    for (size_t i = 0; i < list->issues.size(); ++i) {
        if (list->issues[i].e_index == index) {
            shown = i;
            env_set_string(session, "PREREQUISITE_TEXT", list->issues[i].full_text);
            break;
        }
    }
    env_set_string(session, "PREREQUISITE_TITLE", expand_key(session, title_key));
    // Starts true only if an issue was found; a later one of the same kind makes it false. With
    // critical issues 1 and 4 and optional issue 2, page 1 offers the next issue, while page 4
    // gets the label under next_dialog_key.
    bool last_of_kind = shown < list->issues.size();
    for (size_t i = shown + 1; i < list->issues.size() && last_of_kind; ++i)
        if (list->issues[i].significance == significance)
            last_of_kind = false;
    env_set_string(session, "PREREQUISITE_NEXT",
                   expand_key(session, last_of_kind ? next_dialog_key : "prerequisite_next_issue_opt"));
    return 0;
}

// Moves the cursor by the answer in HANDLE. PREREQUISITE_TODO tells the outcome: empty to stay on
// the issue pages, "finish" past the last issue, "back" for the summary. Any other answer leaves
// E_INDEX alone, so the same issue comes up again.
int prepare_prerequisites_dialog_post(session_t* session, int significance)
{
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return -1;
    }
    const prerequisite_issue_list_t* list = page_list(session, "prepare_prerequisites_dialog_post");
    if (!list)
        return -1;
    if (!env_exists(session, "HANDLE")) {
        error("prepare_prerequisites_dialog_post: handle is null");
        return -1;
    }
    const long index = number_of(session, "E_INDEX");
    const std::string answer = env_get_string(session, "HANDLE");
    env_set_string(session, "PREREQUISITE_TODO", "");
    print_log("prepare_prerequisites_dialog_post: old issue e_index=%ld", index);

    auto show = [&](int e_index) {
        print_log("prepare_prerequisites_dialog_post: show issue with e_index=%d", e_index);
        env_set_string(session, "E_INDEX", inttostr(e_index));
    };
    // Resets the cursor together with naming the destination, so a later return to the issue pages
    // starts at the first issue again.
    auto leave = [&](const char* todo) {
        print_log("prepare_prerequisites_dialog_post: show issue with e_index=%d", -1);
        env_set_string(session, "E_INDEX", "-1");
        env_set_string(session, "PREREQUISITE_TODO", todo);
    };
    // Unlike the fixed answers "1" and "2", this one is compared by its text. The first expansion
    // turns the key into that text and the second runs over the result.
    const std::string back = expand_operand(session, expand_key(session, "back"), true);

    if (answer == "1") {
        print_log("prepare_prerequisites_dialog_post: show next issue");
        // Issues were appended with rising e_index, so the first larger one of this kind is the
        // next page. With critical issues 1 and 4, the move from 1 goes to 4, and from 4 nothing
        // is found and the dialog finishes.
        for (const prerequisite_issue_t& issue : list->issues) {
            if (issue.significance == significance && issue.e_index > index) {
                show(issue.e_index);
                return 0;
            }
        }
        print_log("prepare_prerequisites_dialog_post: no more issues");
        leave("finish");
    } else if (answer == "2") {
        print_log("prepare_prerequisites_dialog_post: show summary dialog");
        leave("back");
    } else if (answer == back) {
        print_log("prepare_prerequisites_dialog_post: show previous issue");
        // Ends up as the last issue of this kind before the current one. With critical issues 1
        // and 4 and optional issue 2, going back from 4 skips 2 and lands on 1; from 1 the scan
        // stops at once and this stays null.
        const prerequisite_issue_t* previous = nullptr;
        for (const prerequisite_issue_t& issue : list->issues) {
            if (issue.e_index == index)
                break;
            if (issue.significance == significance)
                previous = &issue;
        }
        if (previous) {
            show(previous->e_index);
        } else {
            print_log("prepare_prerequisites_dialog_post: no previous issue");
            leave("back");
        }
    }
    return 0;
}

int kest_prepare_prerequisites_critical_summary_dialog(session_t* session)
{
    return prepare_prerequisites_summary_dialog(session, g_critical_sig, "prerequisite_critical_summary_stat_text",
                                                "PREREQUISITE_CRITICAL_SUMMARY_TEXT");
}

int kest_prepare_prerequisites_optional_summary_dialog(session_t* session)
{
    return prepare_prerequisites_summary_dialog(session, g_optional_sig, "prerequisite_optional_summary_stat_text",
                                                "PREREQUISITE_OPTIONAL_SUMMARY_TEXT");
}

// C_TOTAL comes from the fill. The critical post step must follow this one, since both have to
// filter by the same significance for the cursor to stay within one kind.
int kest_prepare_prerequisites_critical_dialog_pre(session_t* session)
{
    return prepare_prerequisites_dialog_pre(session, g_critical_sig, "C_TOTAL", "prerequisite_critical_title",
                                            "prerequisite_next_dialog_c_opt");
}

int kest_prepare_prerequisites_optional_dialog_pre(session_t* session)
{
    return prepare_prerequisites_dialog_pre(session, g_optional_sig, "O_TOTAL", "prerequisite_optional_title",
                                            "prerequisite_next_dialog_o_opt");
}

int kest_prepare_prerequisites_critical_dialog_post(session_t* session)
{
    return prepare_prerequisites_dialog_post(session, g_critical_sig);
}

int kest_prepare_prerequisites_optional_dialog_post(session_t* session)
{
    return prepare_prerequisites_dialog_post(session, g_optional_sig);
}
