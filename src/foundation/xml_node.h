// XMLNode: the small XML DOM every request is built with and every received message is
// parsed into. Parsing is delegated to pugixml; the two serializations are our own, since
// the wire form depends on them byte for byte.
// A handle is cheap to copy; copies share one tree (reference counts are thread-safe).
// One tree is used by one thread at a time; DeepCopy gives an independent tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Outcome of XMLNode::ParseString. error is 0 on success; line and column (from 1) locate
// the fault when it is not.
struct XMLParseResult {
    int error = 0;
    int line = 0;
    int column = 0;
    std::string description;
    size_t nodes = 0;       // elements and text items of the tree made, on success
    size_t attributes = 0;  // the attributes of its elements, on success

    // The error of a text refused for its number of nodes.
    static constexpr int kTooManyElements = 1000;
};

// Where one top-level element of a text lies, found without parsing it, and the most nodes a
// parse of it makes: each element, attribute, text run, CDATA section, comment, declaration and
// processing instruction counts one (a parse makes none of the last three, nor of a run of
// blanks alone).
struct XMLElementSpan {
    size_t begin = 0;  // its "<"
    size_t end = 0;    // one past its end tag; the text's end when it has none
    size_t nodes = 0;
};

class XMLNode {
public:
    // The empty node: IsEmpty() is true, every getter returns "" or the empty node.
    XMLNode() = default;

    static XMLNode CreateTopNode(const std::string& name);

    // Parses text and returns its first top-level element, or the empty node on error.
    // Texts come back trimmed of blanks, tabs, CR and LF; texts made only of those are
    // dropped. A text holding more nodes than maxNodes (see XMLElementSpan; all of its
    // top-level elements count, and anything beside them) is not parsed at all (error
    // kTooManyElements): a tree takes a few hundred bytes a node, so one dense text of a few
    // megabytes would otherwise take gigabytes. Never throws.
    static XMLNode ParseString(const std::string& text, XMLParseResult* result = nullptr,
                               size_t maxNodes = SIZE_MAX);
    static XMLNode ParseString(const char* text, size_t size, XMLParseResult* result = nullptr,
                               size_t maxNodes = SIZE_MAX);

    // The first top-level element of text that begins at from or after it, with its nodes
    // counted; false when none does. What lies between top-level elements (blanks, text,
    // comments, processing instructions, document type declarations, stray end tags) is passed
    // over, each construct ended where the parser ends it. Where the text stops being XML a
    // parse stops too, so the count bounds what a parse of the span makes whatever it holds.
    // A "<!" that the parser refuses, whose end no reading can settle (a declaration inside an
    // element, one it does not know, a document type declaration it cannot end), ends every
    // span at the text's end: the element around it, or else the rest of the text from it, is
    // one span that no parse takes (with 0 nodes when it is not an element).
    static bool FindElement(const char* text, size_t size, size_t from, XMLElementSpan* span);

    bool IsEmpty() const { return !node_; }

    std::string GetName() const;

    // Attribute names match without regard to ASCII letter case.
    bool HasAttribute(const std::string& name) const;
    std::string GetAttribute(const std::string& name) const;  // "" when absent

    // Child elements and text items are each counted from 0 in document order.
    int ChildCount() const;
    XMLNode GetChild(int index) const;  // the empty node past the end
    int TextCount() const;
    bool HasText(int index = 0) const { return index >= 0 && index < TextCount(); }
    std::string GetText(int index = 0) const;  // "" past the end
    // Every text item as one text, in document order. Items that touched in the document (a
    // CDATA section split at "]]>", escaped text right beside a section) join with nothing
    // between them; any others with one blank, so that the words on either side of a blank, a
    // line break, a comment or an element stay apart.
    std::string GetAllText() const;

    // Builders; each appends at the end. Characters that XML 1.0 does not allow are dropped.
    void AddAttribute(const std::string& name, const std::string& value);
    XMLNode AddChild(const std::string& name);
    void AddText(const std::string& text);

    XMLNode DeepCopy() const;

    // formatted = false: the compact wire form. formatted = true: one TAB per level (at most
    // 32), a line end after each tag, an element holding one text item on one line. Both
    // escape the five predefined entities, and in attribute values TAB, LF and CR as &#9;,
    // &#10; and &#13;, so that every value reads back byte for byte.
    std::string CreateXMLString(bool formatted) const;

    struct Node;

private:
    explicit XMLNode(std::shared_ptr<Node> node) : node_(std::move(node)) {}

    std::shared_ptr<Node> node_;
};
