// Which index files are checked after an unclean end, and when that check is over: a file
// whose check could not be made stays to be checked until a run makes it.
#include "indexer/index_check.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "support/temp_dir.h"

namespace Kestrel::Entity {
namespace {

using Testing::TempDir;

class IndexCheckTest : public ::testing::Test {
protected:
    void TearDown() override { StopCheckingIndexFiles(); }

    // A file modified at that time.
    std::string File(const std::string& name, std::time_t modified) {
        const std::string path = dir_.Write(name, "x");
        const timeval times[2] = {{modified, 0}, {modified, 0}};
        EXPECT_EQ(::utimes(path.c_str(), times), 0);
        return path;
    }

    TempDir dir_;
    const std::time_t now_ = std::time(nullptr);
};

TEST_F(IndexCheckTest, FilesModifiedSinceTheDeadDaemonsStartAreChecked) {
    const std::string written = File("written", now_ - 60);
    const std::string older = File("older", now_ - 3600);
    EXPECT_FALSE(IndexFileNeedsCheck(written));
    CheckIndexFilesModifiedSince(now_ - 600);
    EXPECT_TRUE(CheckingIndexFiles());
    EXPECT_TRUE(IndexFileNeedsCheck(written));
    EXPECT_FALSE(IndexFileNeedsCheck(older));
    EXPECT_FALSE(IndexFileNeedsCheck(dir_.Path("missing")));
    EXPECT_TRUE(EndIndexFileCheckRun());
    EXPECT_FALSE(CheckingIndexFiles());
    EXPECT_FALSE(IndexFileNeedsCheck(written));
}

// A complete run that could not check one file ends the check of every other: only that file
// is checked from then on, until a run has made its check.
TEST_F(IndexCheckTest, ACheckNotMadeStaysUntilARunMakesIt) {
    const std::string locked = File("locked", now_ - 60);
    const std::string good = File("good", now_ - 60);
    CheckIndexFilesModifiedSince(now_ - 600);
    IndexFileCheckNotMade(locked);
    IndexFileChecked(good);
    EXPECT_FALSE(EndIndexFileCheckRun());
    EXPECT_TRUE(CheckingIndexFiles());
    EXPECT_TRUE(IndexFileNeedsCheck(locked));
    EXPECT_FALSE(IndexFileNeedsCheck(good));

    // Not made again: still pending.
    IndexFileCheckNotMade(locked);
    EXPECT_FALSE(EndIndexFileCheckRun());
    IndexFileChecked(locked);
    EXPECT_TRUE(EndIndexFileCheckRun());
    EXPECT_FALSE(CheckingIndexFiles());
    EXPECT_FALSE(IndexFileNeedsCheck(locked));
}

// A file removed since (its mailbox is gone) has nothing left to check.
TEST_F(IndexCheckTest, ARemovedFileEndsItsPendingCheck) {
    const std::string gone = File("gone", now_ - 60);
    CheckIndexFilesModifiedSince(now_ - 600);
    IndexFileCheckNotMade(gone);
    ASSERT_EQ(std::remove(gone.c_str()), 0);
    EXPECT_TRUE(EndIndexFileCheckRun());
    EXPECT_FALSE(CheckingIndexFiles());
}

// Without a check in force, nothing is kept pending; a new check forgets the old one.
TEST_F(IndexCheckTest, OnlyACheckInForceKeepsFilesPending) {
    const std::string file = File("file", now_ - 60);
    IndexFileCheckNotMade(file);
    EXPECT_TRUE(EndIndexFileCheckRun());
    CheckIndexFilesModifiedSince(now_ - 600);
    IndexFileCheckNotMade(file);
    CheckIndexFilesModifiedSince(now_ - 600);
    EXPECT_TRUE(EndIndexFileCheckRun());
}

}  // namespace
}  // namespace Kestrel::Entity
