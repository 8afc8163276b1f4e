// Helpers for the VTIndex tests: a decoder of the file's pages written from the layout,
// independent of the code under test, and the messages and directory they index.
// Test threads only.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "index/fake_email.h"
#include "support/temp_dir.h"

namespace Kestrel::BTree::Testing {

using Kestrel::Testing::TempDir;

constexpr uint32_t kPage = 4096;

// Lower-casing beyond ASCII needs this locale; without it those cases cannot be checked.
inline bool HaveUTF8Locale() {
    const locale_t probe = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t{});
    if (probe == locale_t{}) return false;
    freelocale(probe);
    return true;
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's whole content with bytes.
inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline uint32_t U32(const std::vector<uint8_t>& bytes, size_t position) {
    EXPECT_LE(position + 4, bytes.size());
    if (position + 4 > bytes.size()) return 0;
    return bytes[position] | bytes[position + 1] << 8 | bytes[position + 2] << 16 |
           uint32_t{bytes[position + 3]} << 24;
}

inline void PatchU32(const std::string& path, size_t position, uint32_t value) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                           static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
    file.seekp(static_cast<std::streamoff>(position));
    file.write(bytes, 4);
    ASSERT_TRUE(file.good());
}

struct Header {
    uint32_t uidNext, messages, rootOffset, uidListOffset;
};

inline Header ReadHeader(const std::vector<uint8_t>& bytes) {
    return {U32(bytes, 0), U32(bytes, 4), U32(bytes, 8), U32(bytes, 12)};
}

struct NodePage {
    uint32_t offset = 0;
    std::vector<std::string> words;
    std::vector<std::array<uint32_t, 6>> heads;
    std::vector<uint32_t> children;
};

inline NodePage ReadNodePage(const std::vector<uint8_t>& bytes, uint32_t offset) {
    NodePage node;
    node.offset = offset;
    for (size_t k = 0; k < 59; ++k) {
        const size_t slot = offset + 64 * k;
        std::string word;
        for (size_t b = 0; b < 40 && bytes.at(slot + b) != 0; ++b) word += char(bytes[slot + b]);
        if (word.empty()) break;
        node.words.push_back(word);
        std::array<uint32_t, 6> heads;
        for (size_t f = 0; f < 6; ++f) heads[f] = U32(bytes, slot + 40 + 4 * f);
        node.heads.push_back(heads);
    }
    for (size_t c = 0; c < 80; ++c) {
        const uint32_t child = U32(bytes, offset + 3776 + 4 * c);
        if (child == 0) break;
        node.children.push_back(child);
    }
    return node;
}

// The UIDs of the chain at head, following next pages; at most 1000 pages.
inline std::vector<uint32_t> ReadChain(const std::vector<uint8_t>& bytes, uint32_t head) {
    std::vector<uint32_t> uids;
    for (int pages = 0; head != 0 && pages < 1000; ++pages) {
        for (size_t i = 0; i < 1023; ++i) {
            const uint32_t uid = U32(bytes, head + 4 * i);
            if (uid == 0) return uids;
            uids.push_back(uid);
        }
        head = U32(bytes, head + 4092);
    }
    return uids;
}

// Walks the tree from the header's root and checks the B-tree rules: keys in order and within
// their parent's range, 29 to 59 keys below the root, n + 1 children for n keys, every leaf
// at one depth. words gets every key in order; problems the first broken rule.
struct TreeCheck {
    std::vector<std::string> words;
    std::vector<NodePage> nodes;  // pre-order
    int leafDepth = -1;
    std::string problem;
};

inline void CheckSubtree(const std::vector<uint8_t>& bytes, uint32_t offset, int depth,
                         const std::string* low, const std::string* high, TreeCheck& check) {
    if (!check.problem.empty()) return;
    if (offset < kPage || offset + kPage > bytes.size() || depth > 16) {
        check.problem = "bad child offset " + std::to_string(offset);
        return;
    }
    const NodePage node = ReadNodePage(bytes, offset);
    check.nodes.push_back(node);
    const size_t n = node.words.size();
    const auto fail = [&](const std::string& what) {
        check.problem = what + " in node " + std::to_string(offset);
    };
    if (depth > 0 && (n < 29 || n > 59)) return fail(std::to_string(n) + " keys");
    for (size_t i = 0; i < n; ++i) {
        if ((i > 0 && !(node.words[i - 1] < node.words[i])) || (low && !(*low < node.words[i])) ||
            (high && !(node.words[i] < *high))) {
            return fail("key " + node.words[i] + " out of order");
        }
    }
    if (node.children.empty()) {
        if (check.leafDepth == -1) check.leafDepth = depth;
        if (check.leafDepth != depth) return fail("leaf at another depth");
        check.words.insert(check.words.end(), node.words.begin(), node.words.end());
        return;
    }
    if (node.children.size() != n + 1) return fail("child count");
    for (size_t i = 0; i <= n; ++i) {
        CheckSubtree(bytes, node.children[i], depth + 1, i == 0 ? low : &node.words[i - 1],
                     i == n ? high : &node.words[i], check);
        if (i < n) check.words.push_back(node.words[i]);
    }
}

inline TreeCheck CheckTree(const std::vector<uint8_t>& bytes) {
    TreeCheck check;
    CheckSubtree(bytes, U32(bytes, 8), 0, nullptr, nullptr, check);
    return check;
}

// n distinct words of lower-case letters, none a stop word ("q" never starts one).
inline std::vector<std::string> Words(size_t n, const std::string& prefix = "q") {
    std::vector<std::string> words;
    for (size_t i = 0; i < n; ++i) {
        words.push_back(prefix + char('a' + i / 26 / 26 % 26) + char('a' + i / 26 % 26) +
                        char('a' + i % 26));
    }
    return words;
}

}  // namespace Kestrel::BTree::Testing
