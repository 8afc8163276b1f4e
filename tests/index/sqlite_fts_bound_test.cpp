// What one search may cost the SQLite index: the deadline that ends its queries and the cap
// on the memory of the whole process.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/date_time.h"
#include "index/fake_email.h"
#include "index/sqlite_fts.h"
#include "support/temp_dir.h"

namespace Kestrel::BTree {
namespace {

using Clock = std::chrono::steady_clock;
using Testing::FakeEmail;
using Uids = std::vector<uint32_t>;

class SQLiteFTSBoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.Ok());
        path = temp.Path("INBOX-1.db");
    }

    // count messages, each body holding words of the numbers from 0 up to `words`: "s0 s1 ...".
    void Fill(uint32_t count, int words) {
        SQLiteFTS index(path);
        ASSERT_TRUE(index.IsOk()) << index.GetError();
        std::string body;
        for (int i = 0; i < words; ++i) body += "s" + std::to_string(i) + " ";
        ASSERT_FALSE(index.PrepareInsert()) << index.GetError();
        ASSERT_FALSE(index.BeginTransaction()) << index.GetError();
        for (uint32_t uid = 1; uid <= count; ++uid) {
            FakeEmail email({"note " + std::to_string(uid), "", "", "", "", body});
            ASSERT_FALSE(index.AddMessage(uid, Utils::ParseDateTime("20240115T103000"), &email))
                << index.GetError();
        }
        ASSERT_FALSE(index.EndTransaction()) << index.GetError();
        ASSERT_FALSE(index.Finalize()) << index.GetError();
        ASSERT_FALSE(index.SetMessagesCount(count)) << index.GetError();
    }

    Kestrel::Testing::TempDir temp;
    std::string path;
};

// A search begun past the deadline fails at once, however little it would cost, and so does
// an opening: the file is not even read.
TEST_F(SQLiteFTSBoundTest, EveryQueryBegunPastTheDeadlineFails) {
    Fill(3, 1);
    const char kDates[] = "#T01-01-2024_00:00:00 #T31-12-2024_00:00:00";
    struct Case {
        const char* what;
        std::chrono::seconds fromNow;
        bool answers;
    };
    const Case cases[] = {{"deadline passed", std::chrono::seconds(-1), false},
                          {"deadline ahead", std::chrono::seconds(3600), true}};
    for (const Case& c : cases) {
        SQLiteFTS::Options options;
        options.deadline = Clock::now() + c.fromNow;
        SQLiteFTS index(path, options);
        EXPECT_EQ(index.IsOk(), c.answers) << c.what << ": " << index.GetError();

        const std::string fresh = temp.Path("Fresh-" + std::to_string(c.answers) + ".db");
        EXPECT_EQ(SQLiteFTS(fresh, options).IsOk(), c.answers) << c.what;
        EXPECT_EQ(std::filesystem::exists(fresh), c.answers) << c.what;

        const Uids all = c.answers ? Uids{1, 2, 3} : Uids{};
        EXPECT_EQ(index.Search("note", ""), all) << c.what;
        EXPECT_EQ(index.Search(kDates, "date"), all) << c.what;
        EXPECT_EQ(index.GetUids(), all) << c.what;
        EXPECT_EQ(index.LastFailure() == IIndex::Failure::kNone, c.answers) << c.what;
        EXPECT_EQ(index.GetError(), c.answers ? "" : "interrupted") << c.what;
    }
}

// Sums the sleeps that connections opened while it is installed ask of the file-system layer:
// the waits for another program's lock.
class SleepSum {
public:
    SleepSum() {
        original_ = sqlite3_vfs_find(nullptr);
        summing_ = *original_;
        summing_.zName = "kestrel-sleep-sum";
        summing_.xSleep = &Sleep;
        current_ = this;
        sqlite3_vfs_register(&summing_, 1);
    }
    ~SleepSum() {
        sqlite3_vfs_register(original_, 1);
        sqlite3_vfs_unregister(&summing_);
        current_ = nullptr;
    }
    long Microseconds() const { return microseconds_; }

private:
    static int Sleep(sqlite3_vfs* vfs, int microseconds) {
        current_->microseconds_ += microseconds;
        return current_->original_->xSleep(vfs, microseconds);
    }

    static SleepSum* current_;
    sqlite3_vfs* original_ = nullptr;
    sqlite3_vfs summing_{};
    long microseconds_ = 0;
};

SleepSum* SleepSum::current_ = nullptr;

// The other program's lock holds a search up to the busy time-out of 2 s, but not past the
// deadline. The deadline leaves the opening and the other connection's lock (some 20 ms under
// AddressSanitizer) room many times over, so that the search begins before it; the sleeps
// are summed as asked for, so a loaded machine only makes them fewer.
TEST_F(SQLiteFTSBoundTest, TheWaitForAnotherProgramsLockEndsAtTheDeadline) {
    Fill(3, 1);
    SleepSum sleeps;
    SQLiteFTS::Options options;
    options.deadline = Clock::now() + std::chrono::milliseconds(500);
    SQLiteFTS index(path, options);
    ASSERT_TRUE(index.IsOk()) << index.GetError();

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(index.Search("note", ""), Uids{});
    EXPECT_EQ(index.GetError(), "database is locked");
    EXPECT_GT(sleeps.Microseconds(), 0);
    EXPECT_LT(sleeps.Microseconds(), 1000 * 1000);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

// Past the cap a search fails with "out of memory" while a cheap one still answers; without
// the cap the costly one answers too.
TEST_F(SQLiteFTSBoundTest, ASearchPastTheMemoryCapFailsAndCheapOnesStillAnswer) {
    Fill(2000, 40);
    std::string costly;
    for (int i = 0; i < 64; ++i) costly += "s* ";

    // The cap holds for the whole process: lifted again on every way out of the test.
    struct Lift {
        ~Lift() { LimitIndexMemory(0); }
    } lift;
    for (const bool capped : {false, true}) {
        SQLiteFTS index(path);
        ASSERT_TRUE(index.IsOk()) << index.GetError();
        if (capped) LimitIndexMemory(sqlite3_memory_used() + (2 << 20));

        EXPECT_EQ(index.Search("s7 note", "").size(), 2000u) << capped;
        const Uids found = index.Search(costly, "");
        EXPECT_EQ(found.size(), capped ? 0u : 2000u) << capped;
        EXPECT_EQ(index.GetError(), capped ? "out of memory" : "") << capped;
    }
}

}  // namespace
}  // namespace Kestrel::BTree
