// VTIndex against an in-memory reference: a few thousand random messages grow a tree of
// three levels and posting lists of several pages; every search must give what the
// reference gives, also from a new object on the same file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "index/vt_index.h"
#include "index/vt_index_test_util.h"

namespace Kestrel::BTree {
namespace {

using Testing::FakeEmail;
using Uids = std::vector<uint32_t>;
using Lists = std::array<Uids, 6>;

constexpr const char* kFieldNames[6] = {"subject", "from", "to", "cc", "bcc", "body"};

// Field names in the order of FakeEmail's six texts, so kFieldNames[field - 1] names the field
// that texts[field - 1] fills and that Reference::Add files under index field - 1.
class Reference {
public:
    // Here field is 0-based (0 to 5), while Postings and Search take 1 to 6 with 0 for all fields.
    // A word repeated in one text adds the UID once, so {"kite", "kite"} posts it one time. Words
    // are kept as drawn, not as Text may capitalise them, so agreeing with the index relies on its
    // case folding.
    void Add(uint32_t uid, int field, const std::vector<std::string>& words) {
        std::set<std::string> seen;
        for (const std::string& word : words) {
            if (seen.insert(word).second) lists_[word][field].push_back(uid);
        }
    }

    // A word's postings for a field (0: the six lists one after the other).
    Uids Postings(const std::string& word, int field) const {
        const auto found = lists_.find(word);
        if (found == lists_.end()) return {};
        if (field > 0) return found->second[field - 1];
        Uids all;
        // The six lists are joined in field order, so a UID appears once per field that lists the
        // word.
        for (const Uids& list : found->second) all.insert(all.end(), list.begin(), list.end());
        return all;
    }

    // The first word's list, narrowed by each later one, a UID once after the first word.
    Uids Search(const std::vector<std::string>& words, int field) const {
        // at(0) throws on an empty query; every query built below has at least one word.
        Uids result = Postings(words.at(0), field);
        for (size_t i = 1; i < words.size(); ++i) {
            const Uids list = Postings(words[i], field);
            const std::set<uint32_t> in(list.begin(), list.end());
            std::set<uint32_t> kept;
            Uids narrowed;
            for (uint32_t uid : result) {
                // kept drops repeats left by the all-fields list: {7, 9, 5, 7} narrowed by a list
                // holding 7 and 9 becomes {7, 9}. A one-word query skips this loop and keeps its
                // repeats.
                if (in.count(uid) && kept.insert(uid).second) narrowed.push_back(uid);
            }
            result = narrowed;
        }
        return result;
    }

    // Ordered by std::string byte comparison, which is the order compared against the tree's
    // in-order keys.
    const std::map<std::string, Lists>& Words() const { return lists_; }

private:
    std::map<std::string, Lists> lists_;
};

class VTIndexRandomTest : public ::testing::Test {
protected:
    // random() calls the member engine, not the C library function, so every run draws the same
    // sequence. The length is 3 to 10 letters.
    std::string RandomWord(const char* const* alphabet, size_t letters) {
        std::string word;
        const size_t length = 3 + random() % 8;
        for (size_t i = 0; i < length; ++i) word += alphabet[random() % letters];
        return word;
    }

    // Distinct words that the splitter keeps exactly as they are.
    std::vector<std::string> Vocabulary(size_t n, bool addresses) {
        static const char* const latin[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i",
                                            "j", "k", "l", "m", "n", "o", "p", "q", "r",
                                            "s", "t", "u", "v", "w", "x", "y", "z"};
        static const char* const cyrillic[] = {"\xd0\xb0", "\xd0\xb1", "\xd0\xb2", "\xd0\xb3",
                                               "\xd0\xb4", "\xd0\xb5", "\xd0\xb6", "\xd0\xb7",
                                               "\xd0\xb8", "\xd0\xba", "\xd0\xbb", "\xd0\xbc"};
        std::set<std::string> seen;
        std::vector<std::string> words;
        while (words.size() < n) {
            std::string word =
                random() % 10 == 0 ? RandomWord(cyrillic, 12) : RandomWord(latin, 26);
            // Address separator sets lack '@', so the part after '@' is not split off.
            if (addresses) word += "@" + RandomWord(latin, 26) + ".org";
            const std::string& separators =
                addresses ? VTIndex::kAddressSeparators : VTIndex::kTextSeparators;
            // A word that the tokenizer would split, change or drop comes back as something other
            // than itself and is discarded, so the reference never holds a word the index cannot
            // store.
            if (index->Tokenize(word, 3, separators) != std::vector<std::string>{word}) continue;
            if (seen.insert(word).second) words.push_back(word);
        }
        return words;
    }

    // Skewed towards the front, so that a few words gather more than a page of postings.
    const std::string& Pick(const std::vector<std::string>& words) {
        const double u = std::uniform_real_distribution<double>(0, 1)(random);
        // u is in [0, 1), so the index stays below size; u = 0.5 gives 0.0625, position 250 of
        // 4000, so half the draws fall in the first sixteenth.
        return words[static_cast<size_t>(u * u * u * u * words.size())];
    }

    std::string Text(const std::vector<std::string>& words, const char* separators) {
        std::string text;
        for (const std::string& word : words) {
            std::string written = word;
            // Only an ASCII first byte is upper-cased, which leaves a multi-byte letter's bytes
            // whole.
            if (random() % 3 == 0 && static_cast<unsigned char>(word[0]) < 0x80) {
                written[0] = static_cast<char>(std::toupper(written[0]));
            }
            text += written;
            // Every word, the last included, is followed by one separator.
            text += separators[random() % std::strlen(separators)];
        }
        return text;
    }

    std::mt19937 random{20240611};
    Testing::TempDir dir;
    std::string path = dir.Path("index.vt");
    // Replaced at the end of each search pass by an object freshly opened on the same file.
    std::unique_ptr<VTIndex> index = std::make_unique<VTIndex>(path);
};

TEST_F(VTIndexRandomTest, AgreesWithAnInMemoryReference) {
    const std::vector<std::string> plain = Vocabulary(4000, false);
    const std::vector<std::string> addresses = Vocabulary(150, true);
    Reference reference;
    Uids added;
    for (uint32_t n = 0; n < 3000; ++n) {
        // 7 and 3001 share no factor, so the 3000 values of n give distinct UIDs in 1 to 3001,
        // never 0 and not ascending: n = 0 gives 1, n = 1 gives 8, n = 429 gives 3.
        const uint32_t uid = 1 + n * 7 % 3001;
        std::array<std::string, 6> texts;
        for (int field = 1; field <= 6; ++field) {
            const bool isAddress = field >= 2 && field <= 5;
            // The body gets 4 to 19 words, address fields 0 to 2, the subject 0 to 4.
            const size_t count = field == 6 ? 4 + random() % 16 : random() % (isAddress ? 3 : 5);
            std::vector<std::string> words;
            for (size_t i = 0; i < count; ++i) {
                words.push_back(isAddress && random() % 2 ? Pick(addresses) : Pick(plain));
            }
            // The address separators leave out '.', so addresses stay whole there.
            texts[field - 1] = Text(words, isAddress ? " ,;<>\"" : " .,;:!?()\n\t");
            reference.Add(uid, field - 1, words);
        }
        FakeEmail email(texts);
        // AddMessage returns true on failure.
        ASSERT_FALSE(index->AddMessage(uid, 0, &email)) << index->GetError();
        added.push_back(uid);
    }

    const std::vector<uint8_t> bytes = Testing::ReadFileBytes(path);
    const Testing::TreeCheck tree = Testing::CheckTree(bytes);
    ASSERT_EQ("", tree.problem);
    // A leaf depth of 2 means root, inner nodes and leaves.
    EXPECT_GE(tree.leafDepth, 2) << "three levels, so inner nodes below the root split too";
    std::vector<std::string> expectedWords;
    size_t longest = 0;
    for (const auto& [word, lists] : reference.Words()) {
        expectedWords.push_back(word);
        for (const Uids& list : lists) longest = std::max(longest, list.size());
    }
    // Equality shows each distinct word became exactly one key and nothing was split or added.
    EXPECT_EQ(expectedWords, tree.words);
    // A list page holds 1023 UIDs, so more than 2046 needs a third page.
    EXPECT_GT(longest, 2 * 1023u) << "some lists span three pages";

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "the writing object" : "a new object");
        for (const auto& [word, lists] : reference.Words()) {
            const bool isAddress = word.find('@') != std::string::npos;
            ASSERT_EQ(reference.Postings(word, 0), index->Search(word, "")) << word;
            for (int field = 1; field <= 6; ++field) {
                // A query in these fields would be cut at the text separators into parts, which
                // the reference does not model.
                if (isAddress && (field == 1 || field == 6)) continue;  // split there
                ASSERT_EQ(reference.Postings(word, field),
                          index->Search(word, kFieldNames[field - 1]))
                    << word << " in " << kFieldNames[field - 1];
            }
        }
        for (int query = 0; query < 400; ++query) {
            std::vector<std::string> words;
            const size_t count = 2 + random() % 2;
            for (size_t i = 0; i < count; ++i) words.push_back(Pick(plain));
            // Repeats are dropped because the index looks each word up once ("alpha alpha" gives
            // the same as "alpha"), while Reference::Search would narrow and drop repeated UIDs.
            std::vector<std::string> distinct;
            for (const std::string& word : words) {
                if (std::find(distinct.begin(), distinct.end(), word) == distinct.end()) {
                    distinct.push_back(word);
                }
            }
            words = distinct;
            // 0 searches every field.
            const int field = static_cast<int>(random() % 7);
            std::string filter;
            for (const std::string& word : words) filter += word + " ";
            ASSERT_EQ(reference.Search(words, field),
                      index->Search(filter, field == 0 ? "" : kFieldNames[field - 1]))
                << filter << " in field " << field;
        }
        // After the second pass this opens a third object, whose GetUids reads the list as the
        // file now holds it.
        index = std::make_unique<VTIndex>(path);
        ASSERT_TRUE(index->IsOk());
    }
    // The UIDs come back in the order they were added, not sorted.
    EXPECT_EQ(added, index->GetUids());
}

}  // namespace
}  // namespace Kestrel::BTree
