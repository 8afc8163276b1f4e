// VTIndex and SQLiteFTS on the real-mail corpus: for every word that both word splitters
// index alike in every message and field, single-word searches give the same messages.
// Skipped where the corpus is absent.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "foundation/text.h"
#include "index/sqlite_fts.h"
#include "index/vt_index.h"
#include "index/vt_index_test_util.h"
#include "mail/email.h"
#include "support/mail_test_util.h"
#include "support/temp_dir.h"

namespace Kestrel::BTree {
namespace {

namespace fs = std::filesystem;
using WordSet = std::set<std::string>;

// SQLite's simple tokenizer: runs of ASCII letters and digits and of bytes above 0x7F,
// ASCII letters lower-cased.
WordSet SimpleTokens(const std::string& text) {
    WordSet tokens;
    std::string token;
    // The appended space ends the last run, so a token at the very end of the text is still
    // inserted.
    for (char c : text + " ") {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes above 0x7F join the current run, so a multibyte UTF-8 sequence stays inside one
        // token.
        if (byte >= 0x80 || std::isalnum(byte)) {
            token += static_cast<char>(std::tolower(byte));
        } else if (!token.empty()) {
            tokens.insert(token);
            token.clear();
        }
    }
    return tokens;
}

// Only words made entirely of the letters a to z become candidates.
bool IsPlainWord(const std::string& word) {
    return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Sorts and drops repeats so both indexes' results compare as sets; for example {3, 1, 3} becomes
// {1, 3}.
std::vector<uint32_t> Distinct(std::vector<uint32_t> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

TEST(VTIndexCorpusTest, SingleWordSearchesAgreeWithSQLiteFTS) {
    const fs::path corpus(KESTREL_CORPUS_DIR);
    // Without the corpus directory the test is skipped rather than failed.
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus";
    Mail::RegisterIndexingMimeCreators();

    Testing::TempDir dir;
    VTIndex vt(dir.Path("index.vt"));
    SQLiteFTS fts(dir.Path("index.db"));
    ASSERT_TRUE(vt.IsOk()) << vt.GetError();
    ASSERT_TRUE(fts.IsOk()) << fts.GetError();
    // Each of these calls returns false on success, as AddMessage does, with the text in GetError.
    ASSERT_FALSE(fts.PrepareInsert());
    ASSERT_FALSE(fts.BeginTransaction());

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        if (entry.path().extension() == ".xml") files.push_back(entry.path());
    }
    // Sorting the names fixes the order in which messages are added to both indexes.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());

    // Per message and field, the words of each splitter.
    std::vector<std::array<WordSet, 6>> ours, theirs;
    WordSet candidates;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        Mail::Email email;
        std::string warnings;
        email.Parse(Mail::Testing::ParseXml(::Kestrel::Testing::ReadFile(file)), warnings);
        // The UID is the numeric file stem; a non-numeric stem makes std::stoul throw.
        const auto uid = static_cast<uint32_t>(std::stoul(file.stem().string()));
        ASSERT_FALSE(vt.AddMessage(uid, 0, &email)) << vt.GetError();
        ASSERT_FALSE(fts.AddMessage(uid, 0, &email)) << fts.GetError();

        // Field order subject, from, to, cc, bcc, body matches f = 0..5 and the entries after the
        // first in fields below.
        const std::string texts[6] = {email.GetSubject(), email.GetFrom(), email.GetTo(),
                                      email.GetCc(),      email.GetBcc(),  email.GetBody()};
        ours.emplace_back();
        theirs.emplace_back();
        for (int f = 0; f < 6; ++f) {
            // Subject and body are split with the text separators; the four address fields use the
            // address separators.
            const bool isText = f == 0 || f == 5;
            for (const std::string& word :
                 vt.Tokenize(texts[f], 3,
                             isText ? VTIndex::kTextSeparators : VTIndex::kAddressSeparators)) {
                ours.back()[f].insert(word);
                if (IsPlainWord(word)) candidates.insert(word);
            }
            // The simple tokenizer is given the UTF-8 lower-cased text, so both sides see the same
            // case.
            theirs.back()[f] = SimpleTokens(Utils::ToLowerUTF8(texts[f]));
        }
    }
    // The transaction is ended and the inserts finalized before any search is run.
    ASSERT_FALSE(fts.EndTransaction());
    ASSERT_FALSE(fts.Finalize());

    // A word counts only if, in every message and every field, both splitters either produce it or
    // both leave it out; otherwise the results could differ because of the splitters rather than
    // the indexes.
    const auto indexedAlike = [&](const std::string& word) {
        for (size_t m = 0; m < ours.size(); ++m) {
            for (int f = 0; f < 6; ++f) {
                if (ours[m][f].count(word) != theirs[m][f].count(word)) return false;
            }
        }
        return true;
    };
    // Pairs of field names for the two searches; the empty name searches all fields, and SQLiteFTS
    // names the from and to columns f and t.
    const struct {
        const char* ours;
        const char* theirs;
    } fields[] = {{"", ""},     {"subject", "subject"}, {"from", "f"},   {"to", "t"},
                  {"cc", "cc"}, {"bcc", "bcc"},         {"body", "body"}};

    size_t compared = 0, withHits = 0;
    for (const std::string& word : candidates) {
        if (!indexedAlike(word)) continue;
        ++compared;
        for (const auto& field : fields) {
            const std::vector<uint32_t> expected = Distinct(fts.Search(word, field.theirs));
            ASSERT_EQ(expected, Distinct(vt.Search(word, field.ours)))
                << word << " in '" << field.ours << "'";
            // withHits counts the all-fields searches that found at least one message.
            if (!expected.empty() && *field.ours == '\0') ++withHits;
        }
    }
    // More than 1000 compared words makes sure the corpus actually exercised the comparison.
    EXPECT_GT(compared, 1000u);
    // Each compared word came from some field of some message, so its all-fields search must find
    // something.
    EXPECT_EQ(compared, withHits) << "every candidate occurs somewhere";
}

}  // namespace
}  // namespace Kestrel::BTree
