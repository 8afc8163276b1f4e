// VTIndex walks over the whole file: the check for damage, and the listings for inspecting a
// file by hand: the words in order with their posting lists (DumpTree), or the nodes with
// their page offsets (DumpNode). Each line is flushed as it is written, so a listing cut
// short by a damaged page shows how far it got.

#include <iostream>

#include "index/vt_index.h"
#include "index/vt_index_format.h"

namespace Kestrel {
namespace BTree {

using namespace VTFormat;

namespace {

// Labels in field-number order, matching a key's heads: label i belongs to field i + 1.
const char* const kFieldLabels[kFields] = {
    "SUBJECT: ", "FROM: ", "TO: ", "CC: ", "BCC: ", "BODY: "};

}  // namespace

// Returns true when the file could not be opened (error still says why) or when any page met on
// the walk is damaged; the UID list is read first, then every node and posting list below the
// root.
bool VTIndex::Check() {
    if (!ok) {
        return true;
    }
    std::vector<uint32_t> listed;
    if (ReadList(uidListOffset, listed)) {
        return true;
    }
    if (!root) {
        return false;
    }
    // The root is marked up front, so a child offset that points back at the root counts as a page
    // visited twice.
    PageSet visited{root->offset};
    return CheckTree(*root, visited, 1);
}

// A head of 0 reads as an empty list, since ReadList stops at once on offset 0.
bool VTIndex::CheckTree(const Node& node, PageSet& visited, int depth) {
    for (const Key& key : node.keys) {
        for (uint32_t head : key.heads) {
            std::vector<uint32_t> postings;
            if (ReadList(head, postings)) {
                return true;
            }
        }
    }
    for (uint32_t offset : node.children) {
        std::unique_ptr<Node> child;
        // LoadChild refuses depths above kMaxDepth, and CheckTree runs only once the child has
        // loaded.
        if (LoadChild(offset, visited, depth, &child) || CheckTree(*child, visited, depth + 1)) {
            return true;
        }
    }
    return false;
}

bool VTIndex::DumpTree() { return DumpTree(std::cout); }

bool VTIndex::DumpNode() { return DumpNode(std::cout); }

bool VTIndex::DumpTree(std::ostream& out) {
    // No root means opening failed, so nothing is listed and the call reports failure.
    if (!root) {
        return true;
    }
    PageSet visited{root->offset};
    return DumpTree(*root, out, visited, 1);
}

bool VTIndex::DumpNode(std::ostream& out) {
    if (!root) {
        return true;
    }
    PageSet visited{root->offset};
    return DumpNode(*root, out, visited, 1);
}

// An in-order walk: child i, then key i, for i from 0 to the key count. With keys "alpha" and
// "beta" and three children, the output is child 0, alpha, child 1, beta, child 2, so the words
// come out in ascending order.
bool VTIndex::DumpTree(const Node& node, std::ostream& out, PageSet& visited, int depth) {
    const bool inner = !node.children.empty();
    for (size_t i = 0; i <= node.keys.size(); ++i) {
        if (inner) {
            std::unique_ptr<Node> child;
            if (LoadChild(node.children[i], visited, depth, &child) ||
                DumpTree(*child, out, visited, depth + 1)) {
                return true;
            }
        }
        if (i < node.keys.size() && DumpKey(node.keys[i], out)) {
            return true;
        }
    }
    return false;
}

bool VTIndex::DumpKey(const Key& key, std::ostream& out) {
    out << "***** " << key.word << " *****" << std::endl;
    for (int field = 1; field <= static_cast<int>(kFields); ++field) {
        if (DumpKeyField(key, out, field)) {
            return true;
        }
    }
    return false;
}

bool VTIndex::DumpKeyField(const Key& key, std::ostream& out, int field) {
    std::vector<uint32_t> postings;
    // A field with no list still prints its label, followed by an empty line.
    if (ReadList(key.heads[field - 1], postings)) {
        return true;
    }
    out << kFieldLabels[field - 1];
    // Each UID is followed by a comma, the last one included.
    for (uint32_t uid : postings) {
        out << uid << ',';
    }
    out << std::endl;
    return false;
}

bool VTIndex::DumpNode(const Node& node, std::ostream& out, PageSet& visited, int depth) {
    out << "***** Node " << node.offset << " *****" << std::endl;
    out << "Keys: ";
    for (const Key& key : node.keys) {
        out << key.word << ' ';
    }
    out << std::endl;
    out << "Children: ";
    for (uint32_t child : node.children) {
        out << child << ' ';
    }
    out << std::endl;
    out << std::endl;
    // Pre-order: a node's block is printed before the blocks of all its children.
    for (uint32_t offset : node.children) {
        std::unique_ptr<Node> child;
        if (LoadChild(offset, visited, depth, &child) ||
            DumpNode(*child, out, visited, depth + 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace BTree
}  // namespace Kestrel
