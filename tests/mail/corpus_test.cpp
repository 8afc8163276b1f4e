// Parses every message of the real-mail corpus; skipped where the corpus is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mail/email.h"
#include "support/mail_test_util.h"
#include "support/temp_dir.h"

namespace Kestrel {
namespace Mail {
namespace {

namespace fs = std::filesystem;

using ::Kestrel::Testing::ReadFile;

// index.tsv: number -> subject (its tabs and line breaks made blanks).
std::map<std::string, std::string> ReadSubjects(const fs::path& path) {
    // Keyed by the first column as written, so lookups must use a file's stem exactly, e.g.
    // "00015"; a later row with the same number overwrites the earlier one.
    std::map<std::string, std::string> subjects;
    std::ifstream in(path);
    std::string line;
    // The first line is a header row and is discarded. A file that cannot be opened yields an
    // empty map, which the test rejects.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> columns;
        std::istringstream fields(line);
        // Splits on tabs only. Rows with fewer than three columns are skipped, and the subject is
        // the third column.
        for (std::string column; std::getline(fields, column, '\t');) columns.push_back(column);
        if (columns.size() >= 3) subjects[columns[0]] = columns[2];
    }
    return subjects;
}

// Replaces each tab, CR and LF with one blank, character for character, so "a\r\nb" becomes "a  b"
// with two blanks, matching how the index stores subjects.
std::string Flatten(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
    return text;
}

class CorpusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the registration below runs only when the corpus
        // exists and the test body is skipped otherwise.
        if (!fs::is_directory(KESTREL_CORPUS_DIR)) GTEST_SKIP() << "no corpus";
        // Registration makes known content types build their own part classes instead of being
        // treated as unknown types with a warning.
        RegisterIndexingMimeCreators();
    }
};

TEST_F(CorpusTest, EveryMessageParses) {
    const fs::path dir(KESTREL_CORPUS_DIR);
    const std::map<std::string, std::string> subjects = ReadSubjects(dir / "index.tsv");
    // An empty map means the index is missing, unreadable or holds only its header.
    ASSERT_FALSE(subjects.empty());

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".xml") files.push_back(entry.path());
    }
    // directory_iterator yields entries in unspecified order; sorting makes the per-file traces
    // come in a stable order.
    std::sort(files.begin(), files.end());
    // Each .xml message should have exactly one index row.
    EXPECT_EQ(files.size(), subjects.size());

    int withBody = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        XMLParseResult result;
        const XMLNode node = XMLNode::ParseString(ReadFile(file), &result);
        // ASSERT stops the whole test at the first file that is not well-formed XML.
        ASSERT_EQ(result.error, 0) << result.description;
        ASSERT_EQ(node.GetName(), "EMail");

        Email email;
        std::string warnings;
        email.Parse(node, warnings);
        // The index is keyed by the file name without its extension, e.g. "00015.xml" looks up
        // "00015".
        const auto subject = subjects.find(file.stem().string());
        ASSERT_NE(subject, subjects.end());
        EXPECT_EQ(Flatten(email.GetSubject()), subject->second);
        const std::string body = email.GetBody();
        // Subject and from are each followed by one blank. To, Cc and Bcc are appended with
        // nothing between them, because each of those lists already ends every address with a
        // blank.
        const std::string prefix = email.GetSubject() + " " + email.GetFrom() + " " +
                                   email.GetTo() + email.GetCc() + email.GetBcc();
        EXPECT_EQ(email.GetFullText(), prefix + body);
        if (!body.empty()) ++withBody;
        if (!warnings.empty()) {
            // rfind at position 0 is a prefix test: any warning left must be the unknown-type
            // message.
            EXPECT_EQ(warnings.rfind("Ignore unknown MIME-type: ", 0), 0u);
        }
    }
    // Encrypted and attachment-only messages carry no text; nearly all others do.
    EXPECT_GT(withBody, static_cast<int>(files.size()) * 8 / 10);
}

TEST_F(CorpusTest, KnownMessages) {
    const fs::path dir(KESTREL_CORPUS_DIR);
    struct Case {
        const char* file;
        const char* inBody;     // found in GetBody
        const char* fileNames;  // GetFileNames
    } cases[] = {
        // multipart/mixed holding an alternative, a patch and a signature.
        {"00015.xml", "I saw the announcement this morning",
         " 0001-Deal-with-situation-where-sysconf-_SC_GETPW_R_SIZE_M.patch  "},
        // A bounce whose nested message has an empty body.
        {"00004.xml", "(The denied message is below.)  ", "  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Email email;
        std::string warnings;
        email.Parse(Testing::ParseXml(ReadFile(dir / c.file)), warnings);
        EXPECT_NE(email.GetBody().find(c.inBody), std::string::npos) << email.GetBody();
        // Compared exactly, including the blanks that the surrounding parts contribute next to the
        // names.
        EXPECT_EQ(email.GetFileNames(), c.fileNames);
    }
}

}  // namespace
}  // namespace Mail
}  // namespace Kestrel
