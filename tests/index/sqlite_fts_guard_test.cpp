// SQLiteFTS with its files guarded as both programs guard them: an index opened in a
// Directory is reached only there, by name, and nothing planted beside it (a pipe, a link, a
// second name at the journal's name) blocks, redirects or borrows it. The guard holds for
// the whole test program, as it does for kestrel and osprey.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "index/fake_email.h"
#include "index/sqlite_fts.h"
#include "support/guarded_index_files.h"
#include "support/temp_dir.h"

namespace Kestrel::BTree {
namespace {

using Kestrel::Testing::PathExists;
using Kestrel::Testing::ReadFile;
using Kestrel::Testing::TempDir;
using Testing::FakeEmail;

// A little index at dir/name, committed, so that an opening looks for a journal to roll back.
void Seed(const Utils::Directory& dir, const std::string& name) {
    SQLiteFTS index(dir, name);
    ASSERT_TRUE(index.IsOk()) << index.GetError();
    FakeEmail email = FakeEmail::Subject("seeded");
    ASSERT_FALSE(index.PrepareInsert());
    ASSERT_FALSE(index.BeginTransaction());
    ASSERT_FALSE(index.AddMessage(1, 0, &email));
    ASSERT_FALSE(index.EndTransaction());
    ASSERT_FALSE(index.Finalize());
}

// Runs open in a child that the system ends after bound: a blocked open shows as a failure
// instead of holding the test for ever. The child's exit status: 0 opened, 1 refused.
int OpenInChild(const std::function<bool()>& open, unsigned bound) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(bound);
        _exit(open() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the mail server's user may plant at the journal's name: the opening is refused (it
// would have to roll back through it), at once, and what it names is neither read, written
// nor changed in owner or mode.
TEST(SQLiteFTSGuardTest, AJournalThatIsNoPlainFileOfItsOwnIsRefusedWithoutWaiting) {
    struct Case {
        const char* what;
        int (*plant)(const char* precious, const char* journal);
    } cases[] = {
        {"a pipe", [](const char*, const char* journal) { return ::mkfifo(journal, 0644); }},
        {"a link to a file", ::symlink},
        {"a second name of a file", ::link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        ASSERT_EQ(::mkdir(temp.Path("index").c_str(), 0755), 0);
        const Utils::Directory dir = Utils::Directory::Open(temp.Path("index"));
        Seed(dir, "INBOX-1.db");
        temp.Write("precious", std::string(600, 'p'));
        ASSERT_EQ(::chmod(temp.Path("precious").c_str(), 0600), 0);
        struct stat before;
        ASSERT_EQ(::stat(temp.Path("precious").c_str(), &before), 0);
        ASSERT_EQ(
            c.plant(temp.Path("precious").c_str(), temp.Path("index/INBOX-1.db-journal").c_str()),
            0);

        const int status = OpenInChild(
            [&] {
                SQLiteFTS index(dir, "INBOX-1.db");
                return index.IsOk() && index.Search("seeded", "").size() == 1;
            },
            20);
        EXPECT_EQ(status, 1) << "0: rolled back through it; 142: blocked";

        struct stat after;
        ASSERT_EQ(::stat(temp.Path("precious").c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(ReadFile(temp.Path("precious")), std::string(600, 'p'));
    }
}

// The index file's name itself: a link or a second name of another file is not opened, and
// a dangling link makes nothing.
TEST(SQLiteFTSGuardTest, AnIndexFileThatIsNoPlainFileOfItsOwnIsNotOpened) {
    TempDir temp;
    ASSERT_EQ(::mkdir(temp.Path("index").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(temp.Path("other").c_str(), 0755), 0);
    const Utils::Directory other = Utils::Directory::Open(temp.Path("other"));
    Seed(other, "INBOX-1.db");
    const std::string seeded = ReadFile(temp.Path("other/INBOX-1.db"));
    const Utils::Directory dir = Utils::Directory::Open(temp.Path("index"));
    const std::string name = temp.Path("index/INBOX-1.db");
    const std::string refused = "unable to open database file";
    const struct {
        std::function<int()> plant;
        std::string error;  // says why, where the guard knows it
    } cases[] = {
        {[&] { return ::symlink(temp.Path("other/INBOX-1.db").c_str(), name.c_str()); },
         "index file is not a regular file: " + refused},
        {[&] { return ::link(temp.Path("other/INBOX-1.db").c_str(), name.c_str()); },
         "index file has other links: " + refused},
        {[&] { return ::symlink(temp.Path("other/nothing.db").c_str(), name.c_str()); }, refused},
        {[&] { return ::symlink(temp.Path("other/INBOX-1.db-x").c_str(), name.c_str()); }, refused},
    };
    for (const auto& c : cases) {
        std::remove(name.c_str());
        ASSERT_EQ(c.plant(), 0);
        SQLiteFTS index(dir, "INBOX-1.db");
        EXPECT_FALSE(index.IsOk());
        EXPECT_EQ(index.GetError(), c.error);
    }
    EXPECT_EQ(ReadFile(temp.Path("other/INBOX-1.db")), seeded);
    EXPECT_FALSE(PathExists(temp.Path("other/nothing.db")));
    EXPECT_FALSE(PathExists(temp.Path("other/INBOX-1.db-x")));
}

// Once open, the index writes its journal in the directory it was opened in, even when that
// directory's path now leads elsewhere.
TEST(SQLiteFTSGuardTest, TheJournalStaysInTheDirectoryTheIndexWasOpenedIn) {
    TempDir temp;
    ASSERT_EQ(::mkdir(temp.Path("index").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(temp.Path("elsewhere").c_str(), 0755), 0);
    SQLiteFTS index(Utils::Directory::Open(temp.Path("index")), "INBOX-1.db");
    ASSERT_TRUE(index.IsOk()) << index.GetError();
    ASSERT_EQ(::rename(temp.Path("index").c_str(), temp.Path("moved").c_str()), 0);
    ASSERT_EQ(::symlink(temp.Path("elsewhere").c_str(), temp.Path("index").c_str()), 0);

    FakeEmail email = FakeEmail::Body("moved");
    ASSERT_FALSE(index.PrepareInsert());
    ASSERT_FALSE(index.BeginTransaction());
    ASSERT_FALSE(index.AddMessage(5, 0, &email));
    ASSERT_FALSE(index.EndTransaction()) << index.GetError();
    ASSERT_FALSE(index.Finalize());
    EXPECT_EQ(index.Search("moved", ""), std::vector<uint32_t>{5});
    EXPECT_FALSE(PathExists(temp.Path("elsewhere/INBOX-1.db")));
    EXPECT_FALSE(PathExists(temp.Path("elsewhere/INBOX-1.db-journal")));
    EXPECT_FALSE(PathExists(temp.Path("moved/INBOX-1.db-journal")));
}

// A commit that the writer's test refuses is rolled back: a failed write with the refusal as
// its error, and nothing of it stays; a later commit that passes is written.
TEST(SQLiteFTSGuardTest, ACommitRefusedBeforehandIsRolledBackAsAFailedWrite) {
    TempDir temp;
    bool allowed = true;  // for the opening, which writes the tables
    SQLiteFTS::Options options;
    options.beforeCommit = [&allowed] { return allowed ? std::string() : "lock lost: x-lock"; };
    SQLiteFTS index(Utils::Directory::Open(temp.Path()), "INBOX-1.db", options);
    ASSERT_TRUE(index.IsOk()) << index.GetError();
    allowed = false;
    FakeEmail first = FakeEmail::Body("first");
    ASSERT_FALSE(index.PrepareInsert());
    ASSERT_FALSE(index.BeginTransaction());
    ASSERT_FALSE(index.AddMessage(1, 0, &first));
    EXPECT_TRUE(index.EndTransaction());
    EXPECT_EQ(index.LastFailure(), IIndex::Failure::kWriteFailed);
    EXPECT_EQ(index.GetError(), "lock lost: x-lock");
    EXPECT_TRUE(index.SetUidNext(9));
    EXPECT_EQ(index.GetError(), "lock lost: x-lock");

    allowed = true;
    FakeEmail second = FakeEmail::Body("second");
    ASSERT_FALSE(index.BeginTransaction());
    ASSERT_FALSE(index.AddMessage(2, 0, &second));
    EXPECT_FALSE(index.EndTransaction()) << index.GetError();
    EXPECT_FALSE(index.Finalize());
    EXPECT_TRUE(index.Search("first", "").empty());
    EXPECT_EQ(index.Search("second", ""), std::vector<uint32_t>{2});
    EXPECT_EQ(SQLiteFTS(Utils::Directory::Open(temp.Path()), "INBOX-1.db").GetUidNext(), 1u);
}

}  // namespace
}  // namespace Kestrel::BTree
