// xml: the engine's own small XML reader.
//
// Reads a narrow subset of XML in one pass: elements, attributes in double quotes, the first text
// run of an element, comments and an XML declaration. Entities are not decoded; there is no
// DOCTYPE, CDATA or processing instruction other than the declaration. Attribute names are looked
// up without regard to case (xml_node_get_key).
//
// Ownership: xml_parse fills a caller-provided document_t. Every string and array in the tree is
// allocated with malloc and belongs to the caller, who releases the whole tree with xml_free_doc
// (also after a failed parse, which leaves the top-level elements completed before the failure).
// Children are stored by value in their parent's `childs` array.
//
// Conventions of the records:
//   text == nullptr, text_len == -1         the element has no text run
//   keys == nullptr, keys_count == -1       the start tag closed right after the name
//   childs == nullptr, childs_count == -1   the element is self-closed ("<a/>")
//   childs_cap                              room in `childs` (at least childs_count + 1; the entry
//                                           after the last child is zeroed)
//
// Limits: 64 top-level elements, 64 attributes per element, elements nested at most 1025 deep,
// names, attribute names and values of at most 511999 bytes. Going past any of them fails the
// parse with an error line and -1. A text run longer than 511999 bytes is cut at that length.
#pragma once

#include <cstdint>
#include <string>

struct xml_key_t {
    char* name;   // attribute name as written
    char* value;  // bytes between the double quotes, unchanged
};

struct node_t {
    char* name;
    char* text;
    int32_t text_len;
    xml_key_t* keys;
    int32_t keys_count;
    node_t* childs;
    int32_t childs_count;
    int32_t childs_cap;
};

struct document_t {
    node_t* nodes;  // room for XML_MAX_TOP_NODES elements, the unused ones zeroed
    int32_t count;  // number of complete top-level elements
};

constexpr int XML_MAX_TOP_NODES = 64;
constexpr int XML_MAX_KEYS = 64;
constexpr int XML_MAX_DEPTH = 1025;
constexpr int XML_MAX_TOKEN = 511999;

// Parses a zero-terminated text into `doc` (its previous content is not released). 0 on success,
// -1 on failure with an error line logged. Both overloads only read the text.
int xml_parse(const char* text, document_t* doc);
int xml_parse(char* text, document_t* doc);
// The same for a document that the error line names: a failure logs "xml_parse: <name> line <n>:
// <what>" (<n> counts the text's lines from 1 up to where the parse stopped) in place of the bare
// line, and leaves "<name> line <n>: <what>" in `failure` when that is not null ("" after success).
// Such a document must also end with every element closed: else the parse fails with "the element
// <e> is not closed" on the line of that element (of the first one an end tag of another name
// closed, as end tags close the open element whatever their name; else of the innermost one).
int xml_parse(const char* text, document_t* doc, const std::string& name, std::string* failure);

// Value of the first attribute whose name matches `name` case-insensitively, or null. The value
// stays valid until the document is freed.
char* xml_node_get_key(node_t* node, const char* name);
char* xml_node_get_key(const node_t* node, const char* name);

// Releases the tree under doc and leaves nodes null and count 0. 0, or -1 for a null document.
int xml_free_doc(document_t* doc);

// The text with "&", "<", ">", the double and the single quote written as entities, for element
// content and attribute values of XML the engine writes.
std::string xml_escape(const std::string& text);

// A document that releases its tree when it goes.
struct xml_doc_owner {
    document_t doc{nullptr, 0};
    xml_doc_owner() = default;
    ~xml_doc_owner() { xml_free_doc(&doc); }
    xml_doc_owner(const xml_doc_owner&) = delete;
    xml_doc_owner& operator=(const xml_doc_owner&) = delete;
};

// Releases everything the node owns (children, attributes, name, text), not the record itself.
// 0, or -1 for a null node.
int xml_free_node(node_t* node);

// Nulls name, text, keys and childs and zeroes the three counts (childs_cap unchanged).
int xml_set2zero_node(node_t* node);

// For the first `count` entries that are not null: xml_free_node and free() of the record; then
// free()s the array itself. 0 (also for a null array).
int xml_node_list_free(node_t** list, int count);
