// Index file names and the upkeep of an account's index directory, on real temporary
// directories.
#include "indexer/index_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "support/temp_dir.h"
#include "support/test_globals.h"

namespace Kestrel {
namespace Entity {
namespace {

using Testing::IsDirectory;
using Testing::LogLine;
using Testing::ScopedGlobals;
using Testing::TempDir;

// Each case pairs a full mailbox name and BoxSeq with the file name expected. As the cases show, a
// leading '~' account part is cut through its first '/'. Any later '/' is written as %2F, '&' as
// "&-", and non-ASCII bytes in the encoded form shown. The BoxSeq follows in unsigned decimal,
// then ".db". The "a%2Fb" case pins that '%' is not escaped, so "a%2Fb" and "a/b" share one file
// name.
TEST(IndexFileNameTest, NamesFollowTheOneRule) {
    struct Case {
        std::string mailbox;
        uint32_t boxSeq;
        std::string fileName;
    } cases[] = {
        {"INBOX", 7, "INBOX-7.db"},
        {"~user1/INBOX", 7, "INBOX-7.db"},
        {"~user1/Archive/2017", 12, "Archive%2F2017-12.db"},
        {"~user1/R&D", 7, "R&-D-7.db"},
        {"~user1/Entw\xC3\xBCrfe", 7, "Entw&APw-rfe-7.db"},
        {"~user1", 7, "~user1-7.db"},                 // no '/': the '~' stays
        {"~user1/~shared/a", 3, "~shared%2Fa-3.db"},  // only the first '/' ends the prefix
        {"~user1/a%2Fb", 1, "a%2Fb-1.db"},            // the same file name as a/b
        {"INBOX", 0, "INBOX-0.db"},
        {"INBOX", 4294967295u, "INBOX-4294967295.db"},  // no sign, all 32 bits
        {"", 5, "-5.db"},                               // never listed; still safe
        {"~", 5, "~-5.db"},
    };
    for (const Case& c : cases) {
        // Streaming the mailbox names the failing case in gtest's message.
        EXPECT_EQ(c.fileName, MakeIndexFileName(c.mailbox, c.boxSeq)) << c.mailbox;
    }
}

// ParseIndexFileName returns true when the name is not an index file name. The BoxSeq is read
// after the last '-'. Leading zeros are accepted, and any value past 4294967295 is rejected rather
// than wrapped. The suffix must be ".db" exactly, with its case.
TEST(IndexFileNameTest, ParsesBackWhatTheWriterWrites) {
    struct Case {
        std::string fileName;
        bool isIndexFile;
        std::string name;
        uint32_t boxSeq;
    } cases[] = {
        {"INBOX-7.db", true, "INBOX", 7},
        {"Archive-2017-5.db", true, "Archive-2017", 5},  // BoxSeq after the last '-'
        {"INBOX-007.db", true, "INBOX", 7},
        {"Sent%2F2017-3.db", true, "Sent/2017", 3},
        {"Entw&APw-rfe-7.db", true, "Entw\xC3\xBCrfe", 7},
        {"R&-D-7.db", true, "R&D", 7},
        {"-5.db", true, "", 5},
        {"INBOX-2147483648.db", true, "INBOX", 2147483648u},
        {"INBOX-4294967295.db", true, "INBOX", 4294967295u},
        {"INBOX-4294967296.db", false, "", 0},  // no BoxSeq of ours
        {"INBOX-99999999999999999999.db", false, "", 0},
        {".", false, "", 0},
        {"..", false, "", 0},
        {"notes.txt", false, "", 0},
        {"INBOX.db", false, "", 0},
        {"INBOX-x.db", false, "", 0},
        {"INBOX-3.db-journal", false, "", 0},
        {"INBOX-.db", false, "", 0},
        {"INBOX-3.DB", false, "", 0},
    };
    for (const Case& c : cases) {
        // The sentinel lets the else branch prove that a rejected name leaves out untouched.
        KnownMailbox out{"untouched", 99};
        const bool failed = ParseIndexFileName(c.fileName, out);
        // failed is compared with the negation because the parser reports failure, not success.
        EXPECT_EQ(!c.isIndexFile, failed) << c.fileName;
        if (c.isIndexFile) {
            EXPECT_EQ(c.name, out.first) << c.fileName;
            EXPECT_EQ(c.boxSeq, out.second) << c.fileName;
        } else {
            EXPECT_EQ(KnownMailbox("untouched", 99), out) << c.fileName;
        }
    }
}

// Only a name starting with '~' loses its prefix, and only if it holds a '/'. For "~/x", the empty
// account part is cut too, giving "x"; "~bob" stays whole.
TEST(IndexFileNameTest, RelativeNamesCutOnlyTheAccountPrefix) {
    const std::pair<std::string, std::string> cases[] = {
        {"~bob/INBOX", "INBOX"},
        {"~bob/Archive/2019", "Archive/2019"},
        {"~bob", "~bob"},
        {"INBOX", "INBOX"},
        {"~/x", "x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, RelativeMailboxName(c.first)) << c.first;
}

// The temporary ofstream creates or truncates the file and writes one byte; tests use it to put a
// regular file where a directory or index file would go.
void WriteFile(const std::string& path) { std::ofstream(path) << "x"; }

// MakePath returns 0 both when it creates every level and when the path already exists. MakeDir
// also returns 0 for an existing directory.
TEST(MakePathTest, CreatesEveryMissingLevel) {
    TempDir temp;
    const std::string deep = temp.Path("a/b/c");
    EXPECT_EQ(0, MakePath(deep, 0777));
    EXPECT_TRUE(IsDirectory(temp.Path("a/b")));
    EXPECT_TRUE(IsDirectory(deep));
    EXPECT_EQ(0, MakePath(deep, 0777));  // existing: fine
    EXPECT_EQ(0, MakeDir(deep, 0777));
}

// errno is zeroed before each call so that only the call under test can set ENOTDIR; a regular
// file as a path component must yield -1.
TEST(MakePathTest, FailsWithErrnoWhereAFileIsInTheWay) {
    TempDir temp;
    WriteFile(temp.Path("file"));
    errno = 0;
    EXPECT_EQ(-1, MakePath(temp.Path("file/sub"), 0777));
    EXPECT_EQ(ENOTDIR, errno);
    errno = 0;
    EXPECT_EQ(-1, MakeDir(temp.Path("file"), 0777));
    EXPECT_EQ(ENOTDIR, errno);
}

class IndexDirectoryTest : public ::testing::Test {
protected:
    // The callback captures this, so it may only be used while the fixture lives; each call
    // appends its level and text to lines.
    DirectoryLog Log() {
        return [this](unsigned level, const std::string& text) { lines.push_back({level, text}); };
    }
    // Returns the directory's names without "." and "..", or an empty list when it cannot be
    // opened.
    std::vector<std::string> Entries(const std::string& dir) {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (const struct dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(d);
        }
        // Sorted, because readdir returns names in no fixed order and the expected lists are
        // sorted.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared before temp, so the globals stay installed until the temporary directory is
    // removed.
    ScopedGlobals globals;
    TempDir temp;
    std::vector<LogLine> lines;
};

TEST_F(IndexDirectoryTest, ExistingDirectoryIsTakenSilently) {
    ASSERT_EQ(0, mkdir(temp.Path("index").c_str(), 0700));
    Utils::Directory indexDir;
    // InitIndexDirectory returns false on success; an existing directory is opened with no log
    // line.
    EXPECT_FALSE(InitIndexDirectory(Utils::Directory::Open(temp.Path()), "index", indexDir, Log()));
    EXPECT_TRUE(indexDir.IsOpen());
    EXPECT_EQ(temp.Path("index"), indexDir.Path());
    EXPECT_TRUE(lines.empty());
}

TEST_F(IndexDirectoryTest, MissingDirectoryIsCreatedWithItsParents) {
    Utils::Directory indexDir;
    // The missing path is created with all its parents, and one level-5 line names the full path.
    EXPECT_FALSE(InitIndexDirectory(Utils::Directory::Open(temp.Path()),
                                    "account.web/private/index", indexDir, Log()));
    const std::string expected = temp.Path("account.web/private/index");
    EXPECT_EQ(expected, indexDir.Path());
    EXPECT_TRUE(IsDirectory(expected));
    EXPECT_EQ((std::vector<LogLine>{{5, "Create index directory: " + expected}}), lines);
}

// What stands in the way and is no directory (the account "directory" a file, or the index
// directory itself) ends the account with one line and its cause; nothing is made.
TEST_F(IndexDirectoryTest, AFileOnTheWayIsRefusedWithItsCause) {
    // relative is the path asked for under the account directory; file is the component made a
    // regular file.
    const struct {
        const char* relative;
        const char* file;  // what is a file on the way
    } cases[] = {{"account/index", "account"}, {"index", "index"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        // A fresh directory per case keeps one case's blocking file from affecting the other.
        TempDir dir;
        const std::string blocked = dir.Path(c.file);
        WriteFile(blocked);
        // The fixture's log collects across cases, so it is cleared before each.
        lines.clear();
        Utils::Directory indexDir;
        EXPECT_TRUE(
            InitIndexDirectory(Utils::Directory::Open(dir.Path()), c.relative, indexDir, Log()));
        EXPECT_FALSE(indexDir.IsOpen());
        // The line ends with the system's message for ENOTDIR, and the directory object stays
        // closed.
        EXPECT_EQ((std::vector<LogLine>{
                      {1, "Could not open index directory: " + blocked + ": Not a directory"}}),
                  lines);
    }
}

TEST_F(IndexDirectoryTest, CleaningNeedsADirectory) {
    // A default-constructed Directory is not open: cleaning refuses with true and one level-1
    // line.
    EXPECT_TRUE(CleanIndexDirectory(Utils::Directory(), {{"INBOX", 1}}, Log()));
    EXPECT_EQ((std::vector<LogLine>{{1, "Could not clean indices: index_dir is empty string"}}),
              lines);
}

// Files are kept exactly when their raw name part is a listed mailbox's encoded name and
// their BoxSeq is that mailbox's; everything that is no index file name stays.
TEST_F(IndexDirectoryTest, CleaningRemovesExactlyTheStaleIndexFiles) {
    // known lists the mailboxes (name, BoxSeq) that keep their files, and files are created with
    // one byte each. remaining is the expected sorted listing, and lines are the expected log
    // lines sorted by text. The "%2F" case passes only because a file's raw name part is compared
    // with the listed name's encoding; its parsed form "a/b" matches no listed name. Log lines
    // name the decoded mailbox, e.g. "Sent/2017".
    struct Case {
        std::string label;
        std::vector<KnownMailbox> known;
        std::vector<std::string> files;
        std::vector<std::string> remaining;
        std::vector<LogLine> lines;
    } cases[] = {
        {"listed mailboxes keep their files",
         {{"INBOX", 1}, {"Sent/2017", 4}, {"Entw\xC3\xBCrfe", 2}},
         {"INBOX-1.db", "Sent%2F2017-4.db", "Entw&APw-rfe-2.db"},
         {"Entw&APw-rfe-2.db", "INBOX-1.db", "Sent%2F2017-4.db"},
         {}},
        {"other files stay",
         {},
         {"notes.txt", "INBOX.db", "INBOX-x.db", "INBOX-3.db-journal", "INBOX-4294967296.db"},
         {"INBOX-3.db-journal", "INBOX-4294967296.db", "INBOX-x.db", "INBOX.db", "notes.txt"},
         {}},
        {"a stale file's journal, log and log index go with it, a listed file's stay",
         {{"INBOX", 1}},
         {"INBOX-1.db", "INBOX-1.db-journal", "INBOX-1.db-wal", "INBOX-1.db-shm", "Old-2.db",
          "Old-2.db-journal", "Old-2.db-wal", "Old-2.db-shm"},
         {"INBOX-1.db", "INBOX-1.db-journal", "INBOX-1.db-shm", "INBOX-1.db-wal"},
         {{3, "Index Old boxSeq 2 does not correspond to any mailbox, remove it"}}},
        {"a stale file's lock file goes with it, a listed file's stays",
         {{"INBOX", 1}},
         {"INBOX-1.db", "INBOX-1.db-lock", "Old-2.db", "Old-2.db-lock"},
         {"INBOX-1.db", "INBOX-1.db-lock"},
         {{3, "Index Old boxSeq 2 does not correspond to any mailbox, remove it"}}},
        {"a lock file left alone goes when its mailbox is gone",
         {{"INBOX", 1}},
         {"Old-2.db-lock", "INBOX-1.db-lock", "notes.txt-lock"},
         {"INBOX-1.db-lock", "notes.txt-lock"},
         {}},
        {"names compare with case",
         {{"INBOX", 1}},
         {"inbox-1.db", "INBOX-1.db"},
         {"INBOX-1.db"},
         {{3, "Index inbox boxSeq 1 does not correspond to any mailbox, remove it"}}},
        {"a changed BoxSeq loses the old file",
         {{"INBOX", 8}},
         {"INBOX-7.db", "INBOX-8.db"},
         {"INBOX-8.db"},
         {{3, "Index INBOX boxSeq 7 does not correspond to any mailbox, remove it"}}},
        {"leading zeros name the same BoxSeq",
         {{"INBOX", 7}},
         {"INBOX-007.db"},
         {"INBOX-007.db"},
         {}},
        {"a name holding %2F keeps its own file",
         {{"a%2Fb", 3}},
         {"a%2Fb-3.db"},
         {"a%2Fb-3.db"},
         {}},
        {"a BoxSeq of 2^31 and more is read unsigned",
         {{"INBOX", 2147483648u}, {"Big", 4294967295u}},
         {"INBOX-2147483648.db", "Big-4294967295.db"},
         {"Big-4294967295.db", "INBOX-2147483648.db"},
         {}},
        {"an empty listing removes every index file",
         {},
         {"INBOX-1.db", "Sent%2F2017-4.db", "keep.txt"},
         {"keep.txt"},
         {{3, "Index INBOX boxSeq 1 does not correspond to any mailbox, remove it"},
          {3, "Index Sent/2017 boxSeq 4 does not correspond to any mailbox, remove it"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        for (const std::string& file : c.files) WriteFile(dir.Path(file));
        // Cleared so that each case's lines are compared alone.
        lines.clear();
        // false means the cleaning succeeded, even when it removed files.
        EXPECT_FALSE(CleanIndexDirectory(Utils::Directory::Open(dir.Path()), c.known, Log()));
        EXPECT_EQ(c.remaining, Entries(dir.Path()));
        // Removal follows directory order, so the lines are sorted by text only before comparing.
        std::vector<LogLine> sortedLines = lines;
        std::sort(sortedLines.begin(), sortedLines.end(),
                  [](const LogLine& a, const LogLine& b) { return a.text < b.text; });
        EXPECT_EQ(c.lines, sortedLines);
    }
}

TEST_F(IndexDirectoryTest, AFileThatCannotBeRemovedIsLoggedAndSkipped) {
    // A non-empty directory with an index file name: remove() fails, also for root.
    const std::string stuck = temp.Path("Old-1.db");
    ASSERT_EQ(0, mkdir(stuck.c_str(), 0700));
    WriteFile(stuck + "/content");
    WriteFile(temp.Path("Gone-2.db"));
    // Cleaning still succeeds: Gone-2.db goes, while Old-1.db's failure is only logged.
    EXPECT_FALSE(CleanIndexDirectory(Utils::Directory::Open(temp.Path()), {}, Log()));
    // Its lock file stays with it, for the run that removes both.
    EXPECT_EQ((std::vector<std::string>{"Old-1.db", "Old-1.db-lock"}), Entries(temp.Path()));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                     LogLine{1, "Could not remove index file: " + stuck}));
    // Two level-3 "does not correspond" lines, for Old and Gone, plus the level-1 removal failure.
    EXPECT_EQ(3u, lines.size());  // two stale files, one removal failure
}

// A stale file that another writer holds is kept, with its journal and lock, for a later run.
TEST_F(IndexDirectoryTest, AStaleFileAnotherWriterHoldsIsKept) {
    for (const char* file : {"Old-1.db", "Old-1.db-journal", "Gone-2.db"}) {
        WriteFile(temp.Path(file));
    }
    // held keeps Old-1.db locked, as another writer would, until Release; Cause explains a failed
    // lock.
    Utils::FileLock held = LockIndexFile(Utils::Directory::Open(temp.Path()), "Old-1.db", false);
    ASSERT_TRUE(held.IsLocked()) << held.Cause();
    EXPECT_FALSE(CleanIndexDirectory(Utils::Directory::Open(temp.Path()), {}, Log()));
    // Gone-2.db is removed. Old-1.db, its journal and its lock file all stay.
    EXPECT_EQ((std::vector<std::string>{"Old-1.db", "Old-1.db-journal", "Old-1.db-lock"}),
              Entries(temp.Path()));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                     LogLine{3, "Index file in use by another writer, kept: " +
                                                    temp.Path("Old-1.db")}));

    // Once the lock is released, the same clean removes the file, its journal and its lock file,
    // leaving the directory empty.
    held.Release();
    EXPECT_FALSE(CleanIndexDirectory(Utils::Directory::Open(temp.Path()), {}, Log()));
    EXPECT_EQ(std::vector<std::string>{}, Entries(temp.Path()));
}

}  // namespace
}  // namespace Entity
}  // namespace Kestrel
