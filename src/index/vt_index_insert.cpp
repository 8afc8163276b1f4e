// VTIndex insertion: each word of a message goes into the B-tree with the message's UID in
// its posting list for the field. A full node is split before the descent enters it, so
// one downward pass suffices and no parent is read twice. Only the root stays in memory.

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/text.h"
#include "index/vt_index.h"
#include "index/vt_index_format.h"
#include "mail/email.h"

namespace Kestrel {
namespace BTree {

using namespace VTFormat;

namespace {

struct MessageField {
    std::string (Mail::IEmail::*text)() const;
    bool isText;
};

// In field-number order: heads entry i serves field i + 1.
const MessageField kMessageFields[kFields] = {
    {&Mail::IEmail::GetSubject, true}, {&Mail::IEmail::GetFrom, false},
    {&Mail::IEmail::GetTo, false},     {&Mail::IEmail::GetCc, false},
    {&Mail::IEmail::GetBcc, false},    {&Mail::IEmail::GetBody, true},
};

}  // namespace

bool VTIndex::AddMessage(uint32_t uid, uint32_t, Mail::IEmail* email) {
    if (!root) {
        // Opening failed; error still says why.
        return true;
    }
    if (email == nullptr) {
        return Fail(Failure::kOther, "no message to add");
    }
    if (uid == 0) {
        // 0 marks a free list entry.
        return Fail(Failure::kOther, "uid 0 cannot be indexed");
    }
    for (int field = 1; field <= static_cast<int>(kFields); ++field) {
        const MessageField& source = kMessageFields[field - 1];
        const std::string text = (email->*source.text)();
        const std::string& separators = source.isText ? kTextSeparators : kAddressSeparators;
        for (const std::string& word : Tokenize(text, kMinWordLength, separators)) {
            if (InsertWord(word, field, uid)) {
                return true;
            }
        }
    }
    return AppendUid(uid);
}

bool VTIndex::InsertWord(const std::string& word, int field, uint32_t uid) {
    if (root->IsFull()) {
        auto newRoot = std::make_unique<Node>();
        newRoot->children.push_back(rootOffset);
        const bool failed = SplitChild(*newRoot, 0, *root);
        if (newRoot->offset == 0) {
            // The split stopped before the new root had a page: the tree is as it was.
            return true;
        }
        rootOffset = newRoot->offset;
        root = std::move(newRoot);
        if (WriteHeader() || failed) {
            return true;
        }
    }
    return InsertNonFull(*root, word, field, uid);
}

bool VTIndex::InsertNonFull(Node& start, const std::string& word, int field, uint32_t uid) {
    // Adds uid to a key of node; a key's first list in the field changes the node's page.
    const auto post = [&](Node& node, Key& key) {
        const bool hadList = key.heads[field - 1] != 0;
        return AddPosting(key, field, uid) || (!hadList && WriteNode(node));
    };
    const auto insertKey = [&](Node& node, size_t position) {
        Key key;
        if (NewKey(word, field, uid, &key)) {
            return true;
        }
        node.keys.insert(node.keys.begin() + static_cast<std::ptrdiff_t>(position), std::move(key));
        return WriteNode(node);
    };

    PageSet visited{start.offset};
    Node* node = &start;
    std::unique_ptr<Node> below;  // owns node once the descent has left start
    for (int depth = 1;; ++depth) {
        assert(!node->IsFull());
        std::vector<Key>& keys = node->keys;
        if (keys.empty()) {
            // Only the root of a fresh file is empty.
            return insertKey(*node, 0);
        }
        // i: the first key greater than word; child i holds the words just below it.
        size_t i = keys.size();
        while (i > 0 && CompareWords(word, keys[i - 1].word) < 0) {
            --i;
        }
        if (i > 0 && keys[i - 1].word == word) {
            return post(*node, keys[i - 1]);
        }
        if (node->children.empty()) {
            return insertKey(*node, i);
        }
        std::unique_ptr<Node> child;
        if (LoadChild(node->children[i], visited, depth, &child)) {
            return true;
        }
        if (child->IsFull()) {
            if (SplitChild(*node, i, *child)) {
                return true;
            }
            const int order = CompareWords(node->keys[i].word, word);
            if (order == 0) {
                return post(*node, node->keys[i]);
            }
            if (order < 0) {
                if (LoadChild(node->children[i + 1], visited, depth, &child)) {
                    return true;
                }
            }
        }
        below = std::move(child);
        node = below.get();
    }
}

bool VTIndex::SplitChild(Node& parent, size_t index, Node& child) {
    assert(child.IsFull() && !parent.IsFull());
    Node right;
    right.keys.assign(child.keys.begin() + kSplitKey + 1, child.keys.end());
    if (!child.children.empty()) {
        right.children.assign(child.children.begin() + kSplitKey + 1, child.children.end());
    }
    if (WriteNode(right)) {
        return true;
    }
    parent.children.insert(parent.children.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                           right.offset);
    parent.keys.insert(parent.keys.begin() + static_cast<std::ptrdiff_t>(index),
                       child.keys[kSplitKey]);
    if (WriteNode(parent)) {
        return true;
    }
    child.keys.resize(kSplitKey);
    if (!child.children.empty()) {
        child.children.resize(kSplitKey + 1);
    }
    return WriteNode(child);
}

bool VTIndex::NewKey(const std::string& word, int field, uint32_t uid, Key* key) {
    key->word = word.substr(0, kWordSize);
    key->heads.fill(0);
    Page page{};
    PutUInt32(&page[0], uid);
    uint32_t offset = 0;
    if (AppendPage(page.data(), &offset)) {
        return true;
    }
    key->heads[field - 1] = offset;
    return false;
}

bool VTIndex::AddPosting(Key& key, int field, uint32_t uid) {
    const uint32_t head = key.heads[field - 1];
    uint32_t position = 0;
    if (FindAppendSlot(head, &position)) {
        return true;
    }
    uint8_t entry[4];
    PutUInt32(entry, uid);
    if (WriteAt(position, entry, sizeof entry)) {
        return true;
    }
    if (head == 0) {
        key.heads[field - 1] = position;
    }
    return false;
}

bool VTIndex::WriteNode(Node& node) {
    assert(node.keys.size() <= kMaxKeys && node.children.size() <= kChildSlots);
    Page page{};
    for (size_t k = 0; k < node.keys.size(); ++k) {
        SerializeKey(node.keys[k], &page[k * kKeySlotSize]);
    }
    for (size_t c = 0; c < node.children.size(); ++c) {
        PutUInt32(&page[kChildrenField + 4 * c], node.children[c]);
    }
    if (node.offset != 0) {
        return WriteAt(node.offset, page.data(), page.size());
    }
    uint32_t offset = 0;
    if (AppendPage(page.data(), &offset)) {
        return true;
    }
    node.offset = offset;
    return false;
}

void VTIndex::SerializeKey(const Key& key, uint8_t* slot) {
    std::memcpy(slot, key.word.data(), std::min(key.word.size(), kWordSize));
    for (size_t f = 0; f < kFields; ++f) {
        PutUInt32(slot + kHeadsField + 4 * f, key.heads[f]);
    }
}

VTIndex::Key VTIndex::ParseKey(const uint8_t* slot) {
    Key key;
    key.word = Utils::StringFromBytes(slot, kWordSize);
    for (size_t f = 0; f < kFields; ++f) {
        key.heads[f] = GetUInt32(slot + kHeadsField + 4 * f);
    }
    return key;
}

}  // namespace BTree
}  // namespace Kestrel
