// Tree storage and serializers of XMLNode.
//
// A node keeps its child elements and its text items in two vectors (so both can be read by
// index at once) and one list that records their document order for the serializers.
// Nothing here recurses: parsing, copying, serializing and destroying walk an explicit
// stack, so a deeply nested hostile document cannot exhaust the thread's stack.
#include "foundation/xml_node.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <pugixml.hpp>
#include <utility>
#include <vector>

#include "foundation/text.h"

struct XMLNode::Node {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::shared_ptr<Node>> children;
    std::vector<std::string> texts;
    // Per text item: it touched the item before it in the document, nothing between them, not
    // even a blank trimmed off either one.
    std::vector<bool> joined;
    std::vector<bool> order;  // document order of content: true = next child, false = next text

    Node() = default;
    explicit Node(std::string n) : name(std::move(n)) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node();
};

XMLNode::Node::~Node() {
    // Unlink the subtree level by level, so that no destructor runs inside another.
    std::vector<std::shared_ptr<Node>> pending = std::move(children);
    while (!pending.empty()) {
        std::shared_ptr<Node> node = std::move(pending.back());
        pending.pop_back();
        if (node.use_count() == 1) {
            for (auto& child : node->children) pending.push_back(std::move(child));
            node->children.clear();
        }
    }
}

namespace {

// Appends text as XML 1.0 allows it: well-formed UTF-8 only, without the C0 controls other
// than TAB, LF and CR and without U+FFFE/U+FFFF. A byte that begins no well-formed sequence
// (a stray continuation byte, an overlong form, an encoded surrogate) is dropped by itself
// and the bytes after it are read anew, as the mailbox-name encoder does; so what comes out
// comes out unchanged a second time. Escaped, the five predefined entities replace their
// characters; in an attribute value TAB, LF and CR become character references too, since a
// reader turns them into blanks there (attribute-value normalisation) and a mailbox name
// holding one would reach the server as another name.
enum class Escape { kNone, kText, kAttribute };

// Counting nodes without parsing: a scan that reads markup as the parser does, just enough to
// keep its place. Markup begins at "<": "</" an end tag, "<!--" a comment, "<![CDATA[" a CDATA
// section, "<!DOCTYPE" a document type declaration (at the top level only), "<?" a processing
// instruction, anything else a start tag, in which an attribute may begin after each blank or
// quoted value. Between markup lies text, which a parse keeps only when it holds more than
// blanks, TABs, CR and LF. Depth counts start tags against end tags, whatever their names. A
// construct without its end runs to the end of the text.
// Each count is at least what a parse makes up to where it fails, if it does: a parse makes a
// node where the scan counts one (or makes none: a comment, a declaration, a run of blanks, text
// outside any element), and a quoted value or a construct it cannot end makes it fail there.
// Every other "<!" (a declaration inside an element, one the parser does not know, a document
// type declaration it cannot end) makes the parser fail, and where such a construct ends is a
// matter of reading: the scan refuses it, and the text from it on, rather than guess.

bool IsXMLBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool StartsWith(const char* at, const char* end, const char* prefix) {
    const size_t length = std::strlen(prefix);
    return static_cast<size_t>(end - at) >= length && std::memcmp(at, prefix, length) == 0;
}

// The first terminator at or after at; null when there is none.
const char* Find(const char* at, const char* end, const char* terminator) {
    for (;;) {
        at =
            static_cast<const char*>(std::memchr(at, terminator[0], static_cast<size_t>(end - at)));
        if (at == nullptr || StartsWith(at, end, terminator)) return at;
        ++at;
    }
}

// Past the first terminator at or after at; end when there is none.
const char* Past(const char* at, const char* end, const char* terminator) {
    const char* const found = Find(at, end, terminator);
    return found == nullptr ? end : found + std::strlen(terminator);
}

// Past the section "<![" ... "]]>" of a document type declaration that begins at at, sections
// nested in it closed by their own "]]>"; null when it does not end.
const char* PastDoctypeSection(const char* at, const char* end) {
    size_t depth = 0;
    for (at += 3; at != end;) {
        if (StartsWith(at, end, "<![")) {
            at += 3;
            ++depth;
        } else if (StartsWith(at, end, "]]>")) {
            at += 3;
            if (depth == 0) return at;
            --depth;
        } else {
            ++at;
        }
    }
    return nullptr;
}

// Past the document type declaration that begins at at ("<!DOCTYPE"), read as the parser skips
// it: quoted texts, comments and processing instructions are passed whole, and so are sections
// "<![" ... "]]>"; any other "<!" opens a declaration that its own ">" closes; the first ">"
// outside all of these ends it. Null where the parser refuses it: any other "<", a construct
// without its end.
const char* PastDoctype(const char* at, const char* end) {
    size_t depth = 0;
    for (at += 2; at != end;) {
        const char c = *at;
        if (c == '"' || c == '\'') {
            at =
                static_cast<const char*>(std::memchr(at + 1, c, static_cast<size_t>(end - at - 1)));
            if (at == nullptr) return nullptr;
            ++at;
        } else if (c == '>') {
            ++at;
            if (depth == 0) return at;
            --depth;
        } else if (c != '<') {
            ++at;
        } else if (StartsWith(at, end, "<!--")) {
            at = Find(at + 4, end, "-->");
            if (at == nullptr) return nullptr;
            at += 3;
        } else if (StartsWith(at, end, "<![")) {
            at = PastDoctypeSection(at, end);
            if (at == nullptr) return nullptr;
        } else if (StartsWith(at, end, "<!") && !StartsWith(at, end, "<!-")) {
            at += 2;
            ++depth;
        } else if (StartsWith(at, end, "<?")) {
            at = Find(at + 2, end, "?>");
            if (at == nullptr) return nullptr;
            at += 2;
        } else {
            return nullptr;
        }
    }
    return nullptr;
}

// Past the markup that begins at at (a "<"), its nodes added to nodes; depth, the number of
// elements open around it, goes up for a start tag and down for an end tag. Null for a
// construct the scan refuses (see above).
const char* PastMarkup(const char* at, const char* end, size_t& nodes, size_t& depth) {
    const char* next = at + 1;
    if (next != end && *next == '/') {
        if (depth > 0) --depth;
        return Past(next, end, ">");
    }
    ++nodes;
    if (next != end && *next == '!') {
        if (StartsWith(at, end, "<!--")) return Past(at + 4, end, "-->");
        if (StartsWith(at, end, "<![CDATA[")) return Past(at + 9, end, "]]>");
        if (depth == 0 && StartsWith(at, end, "<!DOCTYPE")) return PastDoctype(at, end);
        return nullptr;
    }
    if (next != end && *next == '?') return Past(next, end, "?>");
    bool attributeMayBegin = false;
    while (next != end && *next != '>') {
        const char c = *next++;
        if (c == '"' || c == '\'') {
            next = static_cast<const char*>(std::memchr(next, c, static_cast<size_t>(end - next)));
            if (next == nullptr) return end;
            ++next;
            attributeMayBegin = true;
        } else if (IsXMLBlank(c)) {
            attributeMayBegin = true;
        } else {
            if (attributeMayBegin && c != '=' && c != '/') ++nodes;
            attributeMayBegin = false;
        }
    }
    if (next == end) return end;
    if (next[-1] != '/') ++depth;
    return next + 1;
}

// Past the text that begins at at, counted when a parse would keep it; at the next "<" or end.
const char* PastText(const char* at, const char* end, size_t& nodes) {
    while (at != end && IsXMLBlank(*at)) ++at;
    if (at == end || *at == '<') return at;
    ++nodes;
    at = static_cast<const char*>(std::memchr(at, '<', static_cast<size_t>(end - at)));
    return at == nullptr ? end : at;
}

// Every node of text, counted no further than past limit, nor past a construct the scan
// refuses: a parse fails there.
size_t CountNodes(const char* text, size_t size, size_t limit) {
    const char* const end = text + size;
    size_t nodes = 0;
    size_t depth = 0;
    const char* at = PastText(text, end, nodes);
    while (at != end && nodes <= limit) {
        at = PastMarkup(at, end, nodes, depth);
        if (at == nullptr) break;
        at = PastText(at, end, nodes);
    }
    return nodes;
}

void AppendXMLChars(std::string& out, const std::string& text, Escape escape) {
    const char* next = text.data();
    size_t left = text.size();
    while (left > 0) {
        char32_t c;
        const size_t length = Kestrel::Utils::DecodeUTF8(next, left, &c);
        if (length == 0) {
            ++next;
            --left;
            continue;
        }
        const char* const sequence = next;
        next += length;
        left -= length;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        if (c == 0xFFFE || c == 0xFFFF) continue;
        if (escape != Escape::kNone) {
            switch (c) {
                case '&':
                    out += "&amp;";
                    continue;
                case '<':
                    out += "&lt;";
                    continue;
                case '>':
                    out += "&gt;";
                    continue;
                case '"':
                    out += "&quot;";
                    continue;
                case '\'':
                    out += "&apos;";
                    continue;
                case '\t':
                case '\n':
                case '\r':
                    if (escape != Escape::kAttribute) break;
                    out += c == '\t' ? "&#9;" : c == '\n' ? "&#10;" : "&#13;";
                    continue;
                default:
                    break;
            }
        }
        out.append(sequence, length);
    }
}

std::string CleanXMLChars(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    AppendXMLChars(out, text, Escape::kNone);
    return out;
}

void AppendEscaped(std::string& out, const std::string& text) {
    AppendXMLChars(out, text, Escape::kText);
}

void AppendOpenTag(std::string& out, const XMLNode::Node& node) {
    out.push_back('<');
    out += node.name;
    for (const auto& attribute : node.attributes) {
        out.push_back(' ');
        out += attribute.first;
        out += "=\"";
        AppendXMLChars(out, attribute.second, Escape::kAttribute);
        out.push_back('"');
    }
}

// Indentation stops growing past this depth, so that the indented form of a hostile
// document nested thousands deep stays linear in its size. Real elements (a CLI answer,
// a message's MIME tree) are far shallower; a parser ignores the blanks either way.
constexpr int kMaxIndent = 32;

void AppendIndent(std::string& out, bool formatted, int level) {
    if (formatted) out.append(static_cast<std::size_t>(std::min(level, kMaxIndent)), '\t');
}

}  // namespace

XMLNode XMLNode::CreateTopNode(const std::string& name) {
    return XMLNode(std::make_shared<Node>(name));
}

XMLNode XMLNode::ParseString(const std::string& text, XMLParseResult* result, size_t maxNodes) {
    return ParseString(text.data(), text.size(), result, maxNodes);
}

bool XMLNode::FindElement(const char* text, size_t size, size_t from, XMLElementSpan* span) {
    const char* const end = text + size;
    const char* at = text + std::min(from, size);
    for (;;) {
        at = static_cast<const char*>(std::memchr(at, '<', static_cast<size_t>(end - at)));
        if (at == nullptr) return false;
        const char* const next = at + 1;
        if (next == end || (*next != '/' && *next != '!' && *next != '?')) break;
        size_t ignored = 0;
        size_t depth = 0;
        const char* const past = PastMarkup(at, end, ignored, depth);
        if (past == nullptr) {
            // Nothing after it can be placed: the rest is one span, which no parse takes.
            *span = XMLElementSpan{static_cast<size_t>(at - text), size, 0};
            return true;
        }
        at = past;
    }
    size_t nodes = 0;
    size_t depth = 0;
    const char* next = PastMarkup(at, end, nodes, depth);
    while (depth > 0 && next != end) {
        next = PastText(next, end, nodes);
        if (next != end) next = PastMarkup(next, end, nodes, depth);
        if (next == nullptr) next = end;  // the element runs to the end, where its parse fails
    }
    span->begin = static_cast<size_t>(at - text);
    span->end = static_cast<size_t>(next - text);
    span->nodes = nodes;
    return true;
}

XMLNode XMLNode::ParseString(const char* text, size_t size, XMLParseResult* result,
                             size_t maxNodes) {
    XMLParseResult local;
    XMLParseResult& outcome = result ? *result : local;
    outcome = XMLParseResult();
    if (maxNodes != SIZE_MAX && CountNodes(text, size, maxNodes) > maxNodes) {
        outcome.error = XMLParseResult::kTooManyElements;
        outcome.description = "too many elements";
        return XMLNode();
    }

    // Two texts of the parser always have something between them (a comment, a processing
    // instruction, an element), except where a CDATA section meets a text or another section.
    // Only there are runs of blanks, comments and instructions parsed too, to tell items that
    // touched from items that something parted; the tree keeps none of them. That costs the
    // parser at most a run of blanks per markup construct, beside what the scan counts, and
    // nothing for the texts without sections that make up nearly all of the traffic.
    const bool sections = size > 0 && Find(text, text + size, "<![CDATA[") != nullptr;
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(text, size,
                        sections ? pugi::parse_default | pugi::parse_ws_pcdata |
                                       pugi::parse_comments | pugi::parse_pi
                                 : pugi::parse_default | pugi::parse_trim_pcdata,
                        pugi::encoding_utf8);
    pugi::xml_node top;
    if (parsed) {
        for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
            if (n.type() == pugi::node_element) {
                top = n;
                break;
            }
        }
    }
    if (!parsed || !top) {
        outcome.error = parsed ? static_cast<int>(pugi::status_no_document_element)
                               : static_cast<int>(parsed.status);
        outcome.description = parsed.description();
        const std::ptrdiff_t offset = parsed ? 0 : parsed.offset;
        outcome.line = 1;
        outcome.column = 1;
        for (std::ptrdiff_t i = 0; i < offset && i < static_cast<std::ptrdiff_t>(size); ++i) {
            if (text[i] == '\n') {
                ++outcome.line;
                outcome.column = 1;
            } else {
                ++outcome.column;
            }
        }
        return XMLNode();
    }

    auto root = std::make_shared<Node>(top.name());
    size_t nodes = 1;
    size_t attributes = 0;
    std::vector<std::pair<pugi::xml_node, Node*>> stack{{top, root.get()}};
    while (!stack.empty()) {
        auto [source, target] = stack.back();
        stack.pop_back();
        for (pugi::xml_attribute a = source.first_attribute(); a; a = a.next_attribute()) {
            target->attributes.emplace_back(a.name(), a.value());
            ++attributes;
        }
        // Whether the last content read was a text item that ended at its last character.
        bool touching = false;
        for (pugi::xml_node n = source.first_child(); n; n = n.next_sibling()) {
            switch (n.type()) {
                case pugi::node_element: {
                    auto child = std::make_shared<Node>(n.name());
                    stack.emplace_back(n, child.get());
                    target->children.push_back(std::move(child));
                    target->order.push_back(true);
                    ++nodes;
                    touching = false;
                    break;
                }
                case pugi::node_pcdata: {
                    // Trimmed, and dropped when nothing is left; a section keeps its blanks.
                    const char* begin = n.value();
                    const char* end = begin + std::strlen(begin);
                    const char* const whole = end;
                    while (begin != end && IsXMLBlank(*begin)) ++begin;
                    while (end != begin && IsXMLBlank(end[-1])) --end;
                    if (begin == end) {
                        touching = false;
                        break;
                    }
                    target->texts.emplace_back(begin, end);
                    target->joined.push_back(touching && begin == n.value());
                    target->order.push_back(false);
                    ++nodes;
                    touching = sections && end == whole;
                    break;
                }
                case pugi::node_cdata:
                    target->texts.emplace_back(n.value());
                    target->joined.push_back(touching);
                    target->order.push_back(false);
                    ++nodes;
                    touching = true;
                    break;
                default:
                    touching = false;
                    break;
            }
        }
    }
    outcome.nodes = nodes;
    outcome.attributes = attributes;
    return XMLNode(std::move(root));
}

std::string XMLNode::GetName() const { return node_ ? node_->name : std::string(); }

bool XMLNode::HasAttribute(const std::string& name) const {
    if (!node_) return false;
    for (const auto& attribute : node_->attributes) {
        if (strcasecmp(attribute.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

std::string XMLNode::GetAttribute(const std::string& name) const {
    if (!node_) return std::string();
    for (const auto& attribute : node_->attributes) {
        if (strcasecmp(attribute.first.c_str(), name.c_str()) == 0) return attribute.second;
    }
    return std::string();
}

int XMLNode::ChildCount() const { return node_ ? static_cast<int>(node_->children.size()) : 0; }

XMLNode XMLNode::GetChild(int index) const {
    if (index < 0 || index >= ChildCount()) return XMLNode();
    return XMLNode(node_->children[static_cast<std::size_t>(index)]);
}

int XMLNode::TextCount() const { return node_ ? static_cast<int>(node_->texts.size()) : 0; }

std::string XMLNode::GetText(int index) const {
    if (index < 0 || index >= TextCount()) return std::string();
    return node_->texts[static_cast<std::size_t>(index)];
}

std::string XMLNode::GetAllText() const {
    if (!node_) return std::string();
    const std::vector<std::string>& texts = node_->texts;
    if (texts.size() == 1) return texts[0];
    std::string text;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0 && !node_->joined[i]) text += ' ';
        text += texts[i];
    }
    return text;
}

void XMLNode::AddAttribute(const std::string& name, const std::string& value) {
    if (node_) node_->attributes.emplace_back(name, CleanXMLChars(value));
}

XMLNode XMLNode::AddChild(const std::string& name) {
    if (!node_) return XMLNode();
    auto child = std::make_shared<Node>(name);
    node_->children.push_back(child);
    node_->order.push_back(true);
    return XMLNode(std::move(child));
}

void XMLNode::AddText(const std::string& text) {
    if (!node_) return;
    node_->texts.push_back(CleanXMLChars(text));
    node_->joined.push_back(false);
    node_->order.push_back(false);
}

XMLNode XMLNode::DeepCopy() const {
    if (!node_) return XMLNode();
    auto root = std::make_shared<Node>();
    std::vector<std::pair<const Node*, Node*>> stack{{node_.get(), root.get()}};
    while (!stack.empty()) {
        auto [source, target] = stack.back();
        stack.pop_back();
        target->name = source->name;
        target->attributes = source->attributes;
        target->texts = source->texts;
        target->joined = source->joined;
        target->order = source->order;
        target->children.reserve(source->children.size());
        for (const auto& child : source->children) {
            target->children.push_back(std::make_shared<Node>());
            stack.emplace_back(child.get(), target->children.back().get());
        }
    }
    return XMLNode(std::move(root));
}

std::string XMLNode::CreateXMLString(bool formatted) const {
    std::string out;
    if (!node_) return out;

    struct Frame {
        const Node* node;
        int level;
        std::size_t item = 0;  // next entry of node->order
        std::size_t child = 0;
        std::size_t text = 0;
    };
    std::vector<Frame> stack;

    auto open = [&](const Node* node, int level) {
        AppendIndent(out, formatted, level);
        AppendOpenTag(out, *node);
        if (node->order.empty()) {
            out += formatted ? "/>\n" : "/>";
        } else if (formatted && node->children.empty() && node->texts.size() == 1) {
            out.push_back('>');
            AppendEscaped(out, node->texts[0]);
            out += "</";
            out += node->name;
            out += ">\n";
        } else {
            out.push_back('>');
            if (formatted) out.push_back('\n');
            stack.push_back(Frame{node, level});
        }
    };

    open(node_.get(), 0);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.item == frame.node->order.size()) {
            AppendIndent(out, formatted, frame.level);
            out += "</";
            out += frame.node->name;
            out.push_back('>');
            if (formatted) out.push_back('\n');
            stack.pop_back();
            continue;
        }
        const bool isChild = frame.node->order[frame.item++];
        if (isChild) {
            const Node* child = frame.node->children[frame.child++].get();
            open(child, frame.level + 1);  // may grow the stack: frame is not used after this
        } else {
            AppendIndent(out, formatted, frame.level + 1);
            AppendEscaped(out, frame.node->texts[frame.text++]);
            if (formatted) out.push_back('\n');
        }
    }
    return out;
}
