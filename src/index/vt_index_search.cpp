// VTIndex search: the filter's words are looked up in the tree one by one and their
// posting lists intersected, in the order of the first word's list.

#include "foundation/text.h"
#include "index/vt_index.h"
#include "index/vt_index_format.h"

namespace Kestrel {
namespace BTree {

using namespace VTFormat;

namespace {

struct SearchField {
    const char* name;
    int number;
    bool isText;
};

// Anything else, "date" included, searches all six fields.
constexpr SearchField kSearchFields[] = {
    {"subject", 1, true}, {"from", 2, false}, {"to", 3, false},
    {"cc", 4, false},     {"bcc", 5, false},  {"body", 6, true},
};

}  // namespace

// Returns the UIDs whose postings hold every word of filter. An empty result also comes back when
// a lookup fails.
std::vector<uint32_t> VTIndex::Search(const std::string& filter, const std::string& field) {
    std::vector<uint32_t> result;
    if (!root || file < 0) {
        return result;  // opening failed: failure still says how
    }
    failure = Failure::kNone;
    // For example, field "Body" lowers to "body", which gives number 6 and the text separators. An
    // unnamed field keeps number 0, which ReadPostings takes as every field, and keeps the address
    // separators.
    const std::string name = Utils::ToLowerUTF8(field);
    int number = 0;
    const std::string* separators = &kAddressSeparators;
    for (const SearchField& candidate : kSearchFields) {
        if (name == candidate.name) {
            number = candidate.number;
            separators = candidate.isText ? &kTextSeparators : &kAddressSeparators;
        }
    }

    bool first = true;
    for (const std::string& word : Tokenize(filter, kMinWordLength, *separators)) {
        std::vector<uint32_t> postings;
        // True only on a failed read. A word missing from the tree leaves postings empty, and that
        // empties result below.
        if (Lookup(*root, word, number, postings)) {
            return {};
        }
        if (first) {
            // The first list stands as stored, a UID once per field that holds it.
            result = std::move(postings);
            first = false;
        } else {
            // The narrowed list keeps result's order, and kept lets each UID through only once, so
            // from the second word on each UID appears once.
            const std::unordered_set<uint32_t> inList(postings.begin(), postings.end());
            std::unordered_set<uint32_t> kept;
            std::vector<uint32_t> narrowed;
            for (uint32_t uid : result) {
                if (inList.count(uid) != 0 && kept.insert(uid).second) {
                    narrowed.push_back(uid);
                }
            }
            result.swap(narrowed);
        }
        // Later words can never add a UID back, so their lookups are skipped.
        if (result.empty()) {
            break;
        }
    }
    return result;
}

// In each node the keys are scanned until one equals word or sorts after it; i, the number of keys
// before word, picks the child to descend into. False means not found, or found and read.
bool VTIndex::Lookup(const Node& node, const std::string& word, int field,
                     std::vector<uint32_t>& postings) {
    PageSet visited{node.offset};
    const Node* current = &node;
    std::unique_ptr<Node> loaded;
    for (int depth = 1;; ++depth) {
        if (current->keys.empty()) {
            return false;
        }
        size_t i = 0;
        for (; i < current->keys.size(); ++i) {
            const int order = CompareWords(word, current->keys[i].word);
            if (order == 0) {
                return ReadPostings(current->keys[i], field, postings);
            }
            if (order < 0) {
                break;
            }
        }
        // A node without children ends the descent: word is not in the tree.
        if (current->children.empty()) {
            return false;
        }
        std::unique_ptr<Node> child;
        // visited, seeded with the root's offset, and depth go to every LoadChild of this descent.
        if (LoadChild(current->children[i], visited, depth, &child)) {
            return true;
        }
        // loaded owns the node current points at; replacing it frees the parent, which is no
        // longer read.
        loaded = std::move(child);
        current = loaded.get();
    }
}

bool VTIndex::ReadPostings(const Key& key, int field, std::vector<uint32_t>& postings) {
    // Fields 1 to kFields read that one list. Any other number reads each head's list in turn and
    // stops at the first failing read.
    if (field >= 1 && field <= static_cast<int>(kFields)) {
        return ReadList(key.heads[field - 1], postings);
    }
    for (uint32_t head : key.heads) {
        if (ReadList(head, postings)) {
            return true;
        }
    }
    return false;
}

}  // namespace BTree
}  // namespace Kestrel
