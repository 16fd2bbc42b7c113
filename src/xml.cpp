/*
 * Turns XML text into a tree of node_t records in one pass of a state machine, and also looks up
 * attributes, frees trees and escapes text. The xml_parse forms meet in parse_document, which
 * allocates the top-level table and runs a Parser. While an element is open its parts are only
 * pointers into the input; when it closes they are copied byte for byte, entities undecoded, and
 * the node goes to its parent or the document. A failure inside the machine is thrown and returned
 * as -1, and top-level elements finished by then stay in the document, so the caller still frees
 * it.
 */
#include "xml.h"

#include "log.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Byte classes of the grammar (C locale: only ASCII letters and digits count).
enum : unsigned char {
    C_ALPHA = 1,  // isalpha
    C_ALNUM = 2,  // isalnum
    C_NAME = 4,   // alnum, "_", "-", ":" (element names, attribute names, end tags)
    C_BLANK = 8,  // blank, tab, newline, carriage return (skipped between elements)
};

// One mask for each byte value, independent of the locale. The letter a gets 1 + 2 + 4 = 7, the
// digit 5 gets 2 + 4 = 6, "_" gets 4 and a tab gets 8. Bytes from 0x80 up get 0, so they cannot be
// part of a name.
struct ByteClasses {
    unsigned char of[256] = {};
    ByteClasses()
    {
        for (int c = 0; c < 256; ++c) {
            bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool alnum = alpha || (c >= '0' && c <= '9');
            of[c] = static_cast<unsigned char>((alpha ? C_ALPHA : 0) | (alnum ? C_ALNUM : 0) |
                                               (alnum || c == '_' || c == '-' || c == ':' ? C_NAME : 0) |
                                               (c == ' ' || c == '\t' || c == '\n' || c == '\r' ? C_BLANK : 0));
        }
    }
};

const ByteClasses kClasses;

inline bool has(unsigned char c, unsigned char cls)
{
    return (kClasses.of[c] & cls) != 0;
}

// The prefixes group the states: E_ reads elements, C_ comments and DECL_ the declaration at "<?".
// VACUUM lies between them and is the one state in which the input may end.
enum class State {
    VACUUM,
    E_START,
    C_START,
    C_CONT_1,
    C_BODY,
    C_END_1,
    C_END_2,
    E_NAME,
    E_PROPS,
    E_PROP_NAME,
    E_PROP_VALUE_1,
    E_PROP_VALUE_2,
    E_FINISH,
    E_END_1,
    E_TEXT,
    DECL_X,
    DECL_M,
    DECL_L,
    DECL_BODY,
    DECL_END,
};

// A run of bytes inside the parsed text; copied out only when its element is complete.
struct Span {
    // Not NUL-terminated and not owned: the caller's text has to stay in place for the whole
    // parse.
    const char* p = nullptr;
    size_t n = 0;
};

struct KeySpan {
    Span name;
    Span value;
};

// One open element. Children are complete records already owning their storage.
struct OpenElement {
    Span name;
    bool has_text = false;
    Span text;
    bool no_keys = false;     // start tag closed right after the name
    bool self_closed = false;
    std::vector<KeySpan> keys;
    Span pending_key;         // attribute name read, value not yet complete
    std::vector<node_t> children;
    int32_t room = 64;        // growth steps are logged as the children accumulate

    // Prepares a slot that an earlier element at this depth may have used; clear() keeps the
    // vectors' capacity. The children can be dropped without freeing them because build has
    // already handed them on. pending_key needs no reset, as it is written before each value is
    // read.
    void reset(const char* start)
    {
        name = {start, 0};
        has_text = false;
        text = {};
        no_keys = false;
        self_closed = false;
        keys.clear();
        children.clear();
        room = 64;
    }
};

// Uses malloc because xml_free_node releases the strings with free. A span of length 0 gives "",
// not null, so an attribute with an empty value can be told from a missing one.
char* copy_span(const Span& s)
{
    char* out = static_cast<char*>(std::malloc(s.n + 1));
    if (!out)
        throw std::bad_alloc();
    std::memcpy(out, s.p, s.n);
    out[s.n] = '\0';
    return out;
}

// Carries no text, since fail has logged and stored the message before it throws.
struct ParseFailure {};

class Parser {
public:
    // `name`, when not null, names the document in the error line, which then gives the line too;
    // `failure`, when not null, receives "<name> line <n>: <what>".
    Parser(const char* text, size_t length, document_t* doc, const std::string* name, std::string* failure)
        : s_(text), len_(length), doc_(doc), name_(name), failure_(failure)
    {
    }

    ~Parser()
    {
        // Elements still open own nothing in the document; release the children they collected.
        for (size_t d = 0; d < depth_; ++d)
            for (node_t& child : open_[d].children)
                xml_free_node(&child);
    }

    int run();

private:
    // Needs at least one open element. The reference does not outlast open_element, which may make
    // the vector grow and move its slots.
    OpenElement& top() { return open_[depth_ - 1]; }

    // Logs the error line and ends the parse.
    [[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void open_element(const char* start);
    void close_element();
    node_t build(OpenElement& e);
    // The limit is inclusive: a token of exactly XML_MAX_TOKEN bytes passes.
    void check_token(size_t n, const char* what)
    {
        if (n > static_cast<size_t>(XML_MAX_TOKEN))
            fail("xml_parse: %s longer than %d bytes", what, XML_MAX_TOKEN);
    }

    // The line (from 1) of the byte the parse is at.
    int line_at() const;

    const char* s_;
    size_t len_;
    document_t* doc_;
    const std::string* name_;
    std::string* failure_;
    size_t at_ = 0; // the byte the parse is at, for the error line
    // Slots 0 to depth_ - 1 are the open elements, outermost first; those above are finished and
    // wait for reuse, so size() is not the nesting depth.
    std::vector<OpenElement> open_;
    size_t depth_ = 0;
    // A named document: the first element that an end tag of another name closed, as the reader
    // takes any end tag for the open element's own. Should the document end with an element open,
    // that is the one whose end tag is missing.
    Span unmatched_;
};

int Parser::line_at() const
{
    const size_t end = at_ < len_ ? at_ : len_;
    int line = 1;
    for (const char* p = s_; (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(s_ + end - p))));
         ++p)
        ++line;
    return line;
}

void Parser::fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // The first pass only measures. It uses up args, which is why the second pass needs its own
    // copy; a negative result leaves the line empty.
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(&line[0], line.size() + 1, format, again);
    va_end(again);
    // Without a document name the line is logged as formatted, and failure_ is not filled.
    if (!name_) {
        error("%s", line.c_str());
        throw ParseFailure();
    }
    // A named document: the line says where, without the prefix and the line end of the bare form.
    static const std::string kPrefix = "xml_parse: ";
    if (line.compare(0, kPrefix.size(), kPrefix) == 0)
        line.erase(0, kPrefix.size());
    // Takes off only the newline that ends the format. One in the middle is the offending
    // character itself and is spelt out by the loop below.
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    std::string what; // a control character read as a wrong one is spelt out, to stay on one line
    for (const char c : line) {
        if (c == '\n')
            what += "\\n";
        else if (c == '\r')
            what += "\\r";
        else if (c == '\t')
            what += "\\t";
        else if (static_cast<unsigned char>(c) < 0x20)
            what += '?';
        else
            what += c;
    }
    const std::string where = *name_ + " line " + std::to_string(line_at()) + ": " + what;
    error("xml_parse: %s", where.c_str());
    if (failure_)
        *failure_ = where;
    throw ParseFailure();
}

void Parser::open_element(const char* start)
{
    // The top-level table has a fixed size, and close_element appends to it unchecked. Testing
    // here, before the element opens, is what keeps that write in bounds.
    if (depth_ == 0 && doc_->count >= XML_MAX_TOP_NODES)
        fail("xml_parse: more than %d top-level elements", XML_MAX_TOP_NODES);
    if (depth_ >= static_cast<size_t>(XML_MAX_DEPTH))
        fail("xml_parse: elements nested deeper than %d levels", XML_MAX_DEPTH);
    // A new slot is added only the first time this depth is reached; later elements at the same
    // depth reuse it.
    if (depth_ == open_.size())
        open_.emplace_back();
    ++depth_;
    top().reset(start);
}

// A count of -1 means the part was not there, 0 that it was there but empty. An element closed by
// "/>" right after its name has -1 for both keys and children; with a blank before the slash
// keys_count is 0; with a separate end tag and no content childs_count is 0.
node_t Parser::build(OpenElement& e)
{
    node_t n{};
    n.text_len = -1;
    n.keys_count = -1;
    n.childs_count = -1;
    n.childs_cap = 64;
    // n starts zeroed, so whatever is built when an allocation fails can be released by
    // xml_free_node.
    try {
        if (!e.self_closed) {
            size_t count = e.children.size();
            // One zeroed node is kept after the last child: two children take three slots, with
            // childs_count 2 and childs_cap 3.
            n.childs = static_cast<node_t*>(std::malloc((count + 1) * sizeof(node_t)));
            if (!n.childs)
                throw std::bad_alloc();
            if (count)
                std::memcpy(n.childs, e.children.data(), count * sizeof(node_t));
            n.childs[count] = node_t{};
            n.childs_count = static_cast<int32_t>(count);
            n.childs_cap = static_cast<int32_t>(count + 1);
            // If a later copy fails, xml_free_node releases the children through n. Were they
            // still listed here, the Parser destructor would free them a second time.
            e.children.clear();  // now owned by n
        }
        n.name = copy_span(e.name);
        if (e.has_text) {
            n.text = copy_span(e.text);
            n.text_len = static_cast<int32_t>(e.text.n);
        }
        if (!e.no_keys) {
            size_t count = e.keys.size();
            // Zeroed, so that a copy failing halfway leaves null pointers that are harmless to
            // free. At least one entry is requested because calloc may return null for none, which
            // would look like a failure.
            n.keys = static_cast<xml_key_t*>(std::calloc(count ? count : 1, sizeof(xml_key_t)));
            if (!n.keys)
                throw std::bad_alloc();
            n.keys_count = static_cast<int32_t>(count);
            for (size_t i = 0; i < count; ++i) {
                n.keys[i].name = copy_span(e.keys[i].name);
                n.keys[i].value = copy_span(e.keys[i].value);
            }
        }
    } catch (...) {
        xml_free_node(&n);
        throw;
    }
    return n;
}

void Parser::close_element()
{
    // Built while the element still counts as open: if build throws before taking the children
    // over, the destructor finds them in this slot.
    node_t n = build(top());
    --depth_;
    if (depth_ == 0) {
        // A plain struct copy that passes ownership of the strings and children to the document.
        doc_->nodes[doc_->count++] = n;
        return;
    }
    OpenElement& parent = top();
    try {
        parent.children.push_back(n);
    } catch (...) {
        // At this point neither the parent nor the document owns the node, so it has to be freed
        // here.
        xml_free_node(&n);
        throw;
    }
    // room only paces the log, as the vector grows by itself: the 64th child logs 128 and the
    // 128th logs 256.
    if (parent.children.size() == static_cast<size_t>(parent.room)) {
        parent.room *= 2;
        print_log("xml_parse: reallocating childs to %d elements", parent.room);
    }
}

int Parser::run()
{
    State st = State::VACUUM;
    const char* const s = s_;
    const size_t len = len_;
    const char* token = s;  // start of the name, value or text being read
    size_t i = 0;

    while (i < len) {
        at_ = i;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (st) {
        case State::VACUUM:
            if (c == '<') {
                st = State::E_START;
            } else if (c == '/') {
                token = s + i + 1;
                st = State::E_END_1;
            } else if (!has(c, C_BLANK)) {
                // Stray bytes are logged and skipped, not treated as errors. Text that follows a
                // child element ends up here, so an element keeps only the text before its first
                // child.
                print_log("xml_parse: garbage character %c in state VACUUM", c);
            }
            ++i;
            break;

        case State::E_START:
            if (c == '!') {
                st = State::C_START;
            } else if (c == '?') {
                st = State::DECL_X;
            } else if (c == '/') {
                if (depth_ == 0)
                    fail("xml_parse: First element declaration was missed");
                token = s + i + 1;
                st = State::E_END_1;
            } else if (has(c, C_ALPHA)) {
                open_element(s + i);
                st = State::E_NAME;
                // i stays on the letter. The name was opened with length 0, and E_NAME counts it
                // from this byte.
                continue;  // the letter is the name's first byte
            } else {
                fail("xml_parse: Wrong character %c in state E_START\n", c);
            }
            ++i;
            break;

        case State::C_START:
            // After "<!" only a comment is accepted, so a DOCTYPE or CDATA section ends the parse
            // here.
            if (c != '-')
                fail("xml_parse: Wrong character %c in state C_START\n", c);
            st = State::C_CONT_1;
            ++i;
            break;

        case State::C_CONT_1:
            if (c != '-')
                fail("xml_parse: Wrong character %c in state C_CONT_1\n", c);
            st = State::C_BODY;
            ++i;
            break;

        case State::C_BODY: {
            const void* dash = std::memchr(s + i, '-', len - i);
            if (!dash) {
                // Ends the loop while still in C_BODY, so an unclosed comment is reported by the
                // check after the loop.
                i = len;
                break;
            }
            i = static_cast<size_t>(static_cast<const char*>(dash) - s) + 1;
            st = State::C_END_1;
            break;
        }

        case State::C_END_1:
            st = c == '-' ? State::C_END_2 : State::C_BODY;
            ++i;
            break;

        case State::C_END_2:
            // Only a ">" directly after two dashes ends the comment. A third dash goes back to
            // C_BODY, so "--->" does not end it.
            st = c == '>' ? State::VACUUM : State::C_BODY;
            ++i;
            break;

        case State::E_NAME: {
            size_t j = i;
            while (j < len && has(static_cast<unsigned char>(s[j]), C_NAME))
                ++j;
            OpenElement& e = top();
            e.name.n += j - i;
            check_token(e.name.n, "element name");
            i = j;
            // The input stopped inside the name; the state is not VACUUM, so the check after the
            // loop fails.
            if (i == len)
                break;
            const unsigned char d = static_cast<unsigned char>(s[i]);
            if (d == '/') {
                e.no_keys = true;
                e.self_closed = true;
                st = State::E_FINISH;
            } else if (d == ' ' || d == '\t') {
                st = State::E_PROPS;
            } else if (d == '>') {
                e.no_keys = true;
                token = s + i + 1;
                st = State::E_TEXT;
            } else {
                fail("xml_parse: Wrong character %c in state E_NAME\n", d);
            }
            ++i;
            break;
        }

        case State::E_PROPS:
            // Blanks and tabs separate attributes; a line break inside a start tag is a wrong
            // character. A name may begin with a letter, a digit or "-", while "_" and ":" are
            // accepted only after the first byte.
            if (c == '/') {
                top().self_closed = true;
                st = State::E_FINISH;
            } else if (c == ' ' || c == '\t') {
                // stay
            } else if (c == '>') {
                token = s + i + 1;
                st = State::E_TEXT;
            } else if (has(c, C_ALNUM) || c == '-') {
                token = s + i;
                st = State::E_PROP_NAME;
                continue;
            } else {
                fail("xml_parse: Wrong character %c in state E_PROP_NAME\n", c);
            }
            ++i;
            break;

        case State::E_PROP_NAME: {
            size_t j = i;
            while (j < len && has(static_cast<unsigned char>(s[j]), C_NAME))
                ++j;
            i = j;
            check_token(static_cast<size_t>(s + i - token), "attribute name");
            if (i == len)
                break;
            const unsigned char d = static_cast<unsigned char>(s[i]);
            // The "=" has to follow the name directly, with no blank between.
            if (d != '=')
                fail("xml_parse: Wrong character %c in state E_PROP_NAME\n", d);
            OpenElement& e = top();
            // Tested before the value is read, so the push_back in E_PROP_VALUE_2 cannot go past
            // the limit.
            if (e.keys.size() >= static_cast<size_t>(XML_MAX_KEYS))
                fail("xml_parse: element %.*s has more than %d attributes", static_cast<int>(e.name.n), e.name.p,
                     XML_MAX_KEYS);
            e.pending_key = {token, static_cast<size_t>(s + i - token)};
            st = State::E_PROP_VALUE_1;
            ++i;
            break;
        }

        case State::E_PROP_VALUE_1:
            if (c != '"')
                fail("xml_parse: Wrong character %c in state E_PROP_VALUE_1\n", c);
            token = s + i + 1;
            st = State::E_PROP_VALUE_2;
            ++i;
            break;

        case State::E_PROP_VALUE_2: {
            const void* quote = std::memchr(s + i, '"', len - i);
            // Without a closing quote the length is measured to the end of the input, so an
            // overlong value is reported as too long and a shorter one as an unexpected end.
            // Anything but a double quote may stand in a value, including "<", ">" and line
            // breaks.
            const char* stop = quote ? static_cast<const char*>(quote) : s + len;
            check_token(static_cast<size_t>(stop - token), "attribute value");
            if (!quote) {
                i = len;
                break;
            }
            OpenElement& e = top();
            e.keys.push_back({e.pending_key, {token, static_cast<size_t>(stop - token)}});
            i = static_cast<size_t>(stop - s) + 1;
            st = State::E_PROPS;
            break;
        }

        case State::E_FINISH:
            if (c != '>')
                fail("xml_parse: Wrong character %c in state E_FINISH\n", c);
            close_element();
            st = State::VACUUM;
            ++i;
            break;

        case State::E_END_1:
            if (has(c, C_NAME)) {
                // the end tag's name closes the open element whatever it is
            } else if (c == '>') {
                // Needed although E_START has a check of its own, because VACUUM can also lead
                // here with no element open.
                if (depth_ == 0)
                    fail("xml_parse: top is NULL in state E_END_1");
                const Span& open = top().name;
                const size_t named = static_cast<size_t>(s + i - token);
                // Keeps only the first mismatch. The lengths are compared first, so memcmp never
                // reads past either name. The span copied here points into the text and stays
                // valid after the slot is reused.
                if (name_ && !unmatched_.p && (named != open.n || std::memcmp(token, open.p, named) != 0))
                    unmatched_ = open;
                close_element();
                st = State::VACUUM;
            } else {
                fail("xml_parse: Wrong character %c in state E_END_1\n", c);
            }
            ++i;
            break;

        case State::E_TEXT: {
            // The run ends at the next "<"; a run longer than the limit is cut there and the rest
            // is read again between elements.
            const size_t held = static_cast<size_t>(s + i - token);
            const size_t room = static_cast<size_t>(XML_MAX_TOKEN) - held;
            const size_t avail = len - i;
            // Looks one byte beyond the limit, so that text of exactly the maximum length with "<"
            // right after it counts as complete. Were the limit 4, "abcd<" would be kept whole,
            // while "abcde<" would be cut to "abcd" and the e read in VACUUM as a stray byte.
            const size_t scan = avail < room + 1 ? avail : room + 1;
            const void* lt = std::memchr(s + i, '<', scan);
            if (lt) {
                const size_t n = static_cast<size_t>(static_cast<const char*>(lt) - token);
                // Between two adjacent tags has_text stays false, which gives a null text and
                // text_len -1. White space counts as text and is kept.
                if (n > 0) {
                    top().has_text = true;
                    top().text = {token, n};
                }
                // Stops on the "<" itself, which VACUUM has to see to begin the next tag.
                i = static_cast<size_t>(static_cast<const char*>(lt) - s);
                st = State::VACUUM;
            } else if (avail <= room) {
                i = len;  // the text ends inside the run
            } else {
                top().has_text = true;
                top().text = {token, static_cast<size_t>(XML_MAX_TOKEN)};
                i = static_cast<size_t>(token - s) + XML_MAX_TOKEN;
                st = State::VACUUM;
            }
            break;
        }

        case State::DECL_X:
        case State::DECL_M:
        case State::DECL_L: {
            // Three states spell out "xml", one letter each, so "<?" followed by anything else
            // fails.
            const char want = st == State::DECL_X ? 'x' : st == State::DECL_M ? 'm' : 'l';
            if (c != static_cast<unsigned char>(want))
                fail("xml_parse: incorrect xml version tag");
            st = st == State::DECL_X ? State::DECL_M : st == State::DECL_M ? State::DECL_L : State::DECL_BODY;
            ++i;
            break;
        }

        case State::DECL_BODY:
            if (c == '?')
                st = State::DECL_END;
            ++i;
            break;

        case State::DECL_END:
            if (c == '>')
                st = State::VACUUM;
            ++i;
            break;
        }
    }

    // An unexpected end is reported on the last line of the text.
    at_ = len;
    if (st != State::VACUUM)
        fail("xml_parse: unexpected end of xml data");
    // Only a named document is held to this. A parse without a name returns 0 with elements still
    // open; they are left out of the document, and the destructor frees their children.
    if (name_ && depth_ > 0) {
        // The line of the element left open: the one an end tag of another name closed, else the
        // innermost one.
        const Span open = unmatched_.p ? unmatched_ : top().name;
        // Moves the reported line to the start tag. If b is opened inside a and only the end tag
        // of a follows, that tag closes b and a is left open; unmatched_ then names b, whose end
        // tag is the missing one.
        at_ = static_cast<size_t>(open.p - s);
        fail("xml_parse: the element <%.*s> is not closed", static_cast<int>(open.n), open.p);
    }
    return 0;
}

int parse_document(const char* text, document_t* doc, const std::string* name, std::string* failure)
{
    if (!text) {
        log_null_arg("xml_parse: XML data is NULL");
        return -1;
    }
    if (!doc) {
        log_null_arg("xml_parse: Document is NULL");
        return -1;
    }
    // Overwrites the record without freeing it, so a document used before must go through
    // xml_free_doc first.
    doc->count = 0;
    // Zeroed and allocated at full size at once, so top-level nodes never move during the parse.
    doc->nodes = static_cast<node_t*>(std::calloc(XML_MAX_TOP_NODES, sizeof(node_t)));
    if (!doc->nodes) {
        error("xml_parse: malloc failed");
        return -1;
    }
    const size_t length = std::strlen(text);
    // An empty text is a valid document with no elements.
    if (length == 0)
        return 0;
    try {
        // Lives inside the try block, so its destructor has released the unfinished elements
        // before a handler runs.
        Parser parser(text, length, doc, name, failure);
        return parser.run();
    } catch (const ParseFailure&) {
        return -1;
    } catch (const std::bad_alloc&) {
        error("xml_parse: malloc failed");
        return -1;
    }
}

} // namespace

int xml_parse(const char* text, document_t* doc)
{
    return parse_document(text, doc, nullptr, nullptr);
}

int xml_parse(const char* text, document_t* doc, const std::string& name, std::string* failure)
{
    // Cleared first, so that old text is not taken for the reason of this parse.
    if (failure)
        failure->clear();
    const int rc = parse_document(text, doc, &name, failure);
    // Null arguments and failed allocations do not pass through Parser::fail and leave the text
    // empty; they get this general reason.
    if (rc != 0 && failure && failure->empty())
        *failure = name + ": cannot be read" + (log_is_ready() == 0 ? " (see the log)" : "");
    return rc;
}

int xml_parse(char* text, document_t* doc)
{
    // The cast selects the const overload; without it the function would call itself.
    return xml_parse(static_cast<const char*>(text), doc);
}

char* xml_node_get_key(node_t* node, const char* name)
{
    // Here too the cast prevents endless recursion.
    return xml_node_get_key(static_cast<const node_t*>(node), name);
}

// Names are compared without regard to ASCII case, and the first match wins when an attribute is
// repeated. The result points into the node and is valid only until the node is freed.
char* xml_node_get_key(const node_t* node, const char* name)
{
    if (!node) {
        log_null_arg("xml_node_get_key: NODE is NULL");
        return nullptr;
    }
    if (!name) {
        log_null_arg("xml_node_get_key: name of the key is NULL");
        return nullptr;
    }
    if (!node->keys)
        return nullptr;
    for (int32_t i = 0; i < node->keys_count; ++i)
        if (node->keys[i].name && strcasecmp(node->keys[i].name, name) == 0)
            return node->keys[i].value;
    return nullptr;
}

// Releases what the node holds but not the node itself, which may be an element of a table or of a
// childs array.
int xml_free_node(node_t* node)
{
    if (!node)
        return -1;
    // The children's own contents have to go before the array that holds them; counts of -1 or 0
    // skip the loop.
    if (node->childs)
        for (int32_t i = 0; i < node->childs_count; ++i)
            xml_free_node(&node->childs[i]);
    if (node->keys) {
        for (int32_t i = 0; i < node->keys_count; ++i) {
            std::free(node->keys[i].name);
            std::free(node->keys[i].value);
        }
    }
    std::free(node->keys);
    std::free(node->childs);
    std::free(node->name);
    std::free(node->text);
    // With the pointers cleared, a second call on the same node does nothing.
    xml_set2zero_node(node);
    return 0;
}

int xml_free_doc(document_t* doc)
{
    if (!doc) {
        log_null_arg(LogLevel::ordinary, "xml_free_doc: Document is NULL");
        return -1;
    }
    if (doc->nodes) {
        // Never goes beyond the fixed size of the table, whatever count says.
        const int32_t count = doc->count < XML_MAX_TOP_NODES ? doc->count : XML_MAX_TOP_NODES;
        for (int32_t i = 0; i < count; ++i)
            xml_free_node(&doc->nodes[i]);
    }
    std::free(doc->nodes);
    // Leaves an empty record that can be freed again or parsed into.
    doc->nodes = nullptr;
    doc->count = 0;
    return 0;
}

// Frees nothing, so pointers still held are lost. The counts become 0, not the -1 that build uses
// for absent parts, and childs_cap is left as it is.
int xml_set2zero_node(node_t* node)
{
    if (!node)
        return -1;
    node->name = nullptr;
    node->text = nullptr;
    node->keys = nullptr;
    node->childs = nullptr;
    node->text_len = 0;
    node->keys_count = 0;
    node->childs_count = 0;
    return 0;
}

// Each entry must be a separately malloc'd node, because the node itself is freed after its
// contents; pointers into a childs array do not qualify. Null entries are skipped.
int xml_node_list_free(node_t** list, int count)
{
    if (!list)
        return 0;
    for (int i = 0; i < count; ++i) {
        if (!list[i])
            continue;
        xml_free_node(list[i]);
        std::free(list[i]);
    }
    std::free(list);
    return 0;
}

// Works through the input once, so the "&" of an entity it has just written is not escaped again.
// Text that is already escaped gets escaped a second time, and the parser above does not undo
// either.
std::string xml_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}
