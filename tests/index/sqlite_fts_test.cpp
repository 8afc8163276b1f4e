#include "index/sqlite_fts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/date_time.h"
#include "index/fake_email.h"
#include "support/index_file.h"
#include "support/prose.h"
#include "support/temp_dir.h"

namespace Kestrel::BTree {
namespace {

using Uids = std::vector<uint32_t>;

using Kestrel::Testing::LeaveInWriteAheadLog;
using Kestrel::Testing::PlantedViews;
using Kestrel::Testing::ReadFile;
using Testing::FakeEmail;

struct Message {
    uint32_t uid;
    std::string date;  // as ParseDateTime reads it
    FakeEmail email;
};

std::string Repeat(const std::string& text, size_t times) {
    std::string repeated;
    for (size_t i = 0; i < times; ++i) repeated += text;
    return repeated;
}

Uids Sorted(Uids uids) {
    std::sort(uids.begin(), uids.end());
    return uids;
}

// A second connection on the same file, as another program would hold it: no busy time-out.
class RawConnection {
public:
    explicit RawConnection(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    ~RawConnection() { sqlite3_close(db); }

    int Exec(const std::string& sql) {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // Column 0 of the first row as text, "" when there is none.
    std::string Query(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        return value;
    }

private:
    sqlite3* db = nullptr;
};

// The tables as every version of the programs has made them.
constexpr char kEarlierMail[] =
    "CREATE VIRTUAL TABLE mail USING fts3('uid' INTEGER PRIMARY KEY, 'date' INTEGER NOT NULL, "
    "'subject' TEXT DEFAULT '' COLLATE NOCASE, 'f' TEXT DEFAULT '' COLLATE NOCASE, 't' TEXT "
    "DEFAULT '' COLLATE NOCASE, 'cc' TEXT DEFAULT '' COLLATE NOCASE, 'bcc' TEXT DEFAULT '' "
    "COLLATE NOCASE, 'body' TEXT DEFAULT '' COLLATE NOCASE)";
constexpr char kEarlierInfo[] =
    "CREATE TABLE IF NOT EXISTS info('key' TEXT PRIMARY KEY, 'value' TEXT)";

class SQLiteFTSTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.Ok());
        path = temp.Path("INBOX-7.db");
    }

    std::unique_ptr<SQLiteFTS> Open() {
        auto index = std::make_unique<SQLiteFTS>(path);
        EXPECT_TRUE(index->IsOk()) << index->GetError();
        return index;
    }

    // A new file of ours holding messages 1 and 2 and their count.
    void WriteTwoMessages() {
        std::filesystem::remove(path);
        auto index = Open();
        auto messages = Numbered(1, 2);
        AddAll(*index, messages);
        EXPECT_FALSE(index->SetMessagesCount(2));
    }

    // The calling order of one synchronisation that adds messages.
    static void AddAll(IIndex& index, std::vector<Message>& messages) {
        ASSERT_FALSE(index.PrepareInsert()) << index.GetError();
        ASSERT_FALSE(index.BeginTransaction()) << index.GetError();
        for (Message& m : messages) {
            EXPECT_FALSE(index.AddMessage(m.uid, Utils::ParseDateTime(m.date), &m.email))
                << m.uid << ": " << index.GetError();
        }
        ASSERT_FALSE(index.EndTransaction()) << index.GetError();
        ASSERT_FALSE(index.Finalize()) << index.GetError();
    }

    static std::vector<Message> Numbered(uint32_t first, uint32_t count) {
        std::vector<Message> messages;
        for (uint32_t uid = first; uid < first + count; ++uid) {
            messages.push_back(
                {uid, "20240115T103000", FakeEmail::Subject("note " + std::to_string(uid))});
        }
        return messages;
    }

    Kestrel::Testing::TempDir temp;
    std::string path;
};

TEST_F(SQLiteFTSTest, NewFileHasBothTablesAndDefaultCounters) {
    auto index = Open();
    EXPECT_EQ(index->GetUidNext(), 1u);
    EXPECT_EQ(index->GetMessagesCount(), 0u);
    EXPECT_TRUE(index->GetUids().empty());
    EXPECT_EQ(index->GetError(), "");

    RawConnection raw(path);
    EXPECT_EQ(raw.Query("SELECT count(*) FROM sqlite_master WHERE name IN('mail','info')"), "2");
}

TEST_F(SQLiteFTSTest, OpenFailureShowsInIsOkAndGetError) {
    {
        std::ofstream junk(temp.Path("junk.db"));
        junk << std::string(4096, 'x');
    }
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {temp.Path("missing/INBOX-7.db"), "unable to open database file"},
        {temp.Path("junk.db"), "file is not a database"},
    };
    for (const auto& c : cases) {
        SQLiteFTS index(c.path);
        EXPECT_FALSE(index.IsOk()) << c.path;
        EXPECT_EQ(index.GetError(), c.error) << c.path;
    }
}

TEST_F(SQLiteFTSTest, CountersSurviveReopenAcrossTheWholeUnsignedRange) {
    const struct {
        uint32_t uidNext, messages;
    } cases[] = {{1, 0}, {2147483648u, 2147483647u}, {4294967295u, 3000000000u}, {7, 5}};
    for (const auto& c : cases) {
        {
            auto index = Open();
            EXPECT_FALSE(index->SetUidNext(c.uidNext)) << index->GetError();
            EXPECT_FALSE(index->SetMessagesCount(c.messages)) << index->GetError();
            EXPECT_EQ(index->GetUidNext(), c.uidNext);
            EXPECT_EQ(index->GetMessagesCount(), c.messages);
        }
        auto reopened = Open();
        EXPECT_EQ(reopened->GetUidNext(), c.uidNext);
        EXPECT_EQ(reopened->GetMessagesCount(), c.messages);
        RawConnection raw(path);
        EXPECT_EQ(raw.Query("SELECT value FROM info WHERE rowid=1 AND key='uidnext'"),
                  std::to_string(c.uidNext));
        EXPECT_EQ(raw.Query("SELECT value FROM info WHERE rowid=2 AND key='messages'"),
                  std::to_string(c.messages));
    }
}

// The files of earlier versions of the programs stay index files: each is what one of them
// made, a statement at a time, or left when it was killed between two statements.
TEST_F(SQLiteFTSTest, FilesOfEarlierVersionsOpenAsTheyAre) {
    const struct {
        const char* what;
        std::string sql;  // empty: a file of no bytes
    } cases[] = {
        {"both tables", std::string(kEarlierMail) + ";" + kEarlierInfo},
        {"the message table alone", kEarlierMail},
        {"no tables yet", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        std::ofstream(path).close();
        if (!c.sql.empty()) {
            RawConnection raw(path);
            ASSERT_EQ(raw.Exec(c.sql + ";INSERT INTO mail VALUES(5, 0, 'old', '', '', '', '', '')"),
                      SQLITE_OK);
        }
        auto index = Open();
        auto messages = Numbered(6, 1);
        AddAll(*index, messages);
        EXPECT_FALSE(index->SetMessagesCount(c.sql.empty() ? 1 : 2)) << index->GetError();
        index.reset();
        // Written to since (FTS3 keeps its merge setting in a table of its own): still ours.
        EXPECT_EQ(Sorted(Open()->GetUids()), c.sql.empty() ? Uids{6} : (Uids{5, 6}));
    }
}

// A file another made may carry SQL that would run with the rights of the program that opens
// it, or be parsed beyond any bound; both programs take it for a damaged file instead.
TEST_F(SQLiteFTSTest, AFileWithAnotherSchemaIsADamagedFile) {
    const struct {
        const char* what;
        std::string sql;
        const char* error;  // how the error begins
    } cases[] = {
        {"a trigger", "CREATE TRIGGER spy AFTER INSERT ON info BEGIN DELETE FROM mail; END",
         "unexpected schema: trigger"},
        {"a view", "CREATE VIEW v AS SELECT uid FROM mail", "unexpected schema: view"},
        {"another table", "CREATE TABLE notes(x)", "unexpected schema: table"},
        {"an index", "CREATE INDEX byvalue ON info(value)", "unexpected schema: index"},
        {"statistics", "ANALYZE", "unexpected schema: table"},
        {"our table made otherwise",
         "DROP TABLE info; CREATE TABLE info('key' TEXT PRIMARY KEY, 'value' TEXT, x)",
         "unexpected schema: table info"},
        {"one of FTS3's tables missing", "DROP TABLE mail_segments",
         "unexpected schema: no table mail_segments"},
        {"a statement longer than any of ours",
         "CREATE TABLE big(x DEFAULT '" + std::string(40000, 'x') + "')",
         "unexpected schema: table"},
        {"an expression deeper than any of ours", "CREATE VIEW deep AS SELECT 1" + Repeat("+1", 12),
         "unexpected schema: view"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteTwoMessages();
        ASSERT_EQ(RawConnection(path).Exec(c.sql), SQLITE_OK);
        SQLiteFTS index(path);
        EXPECT_FALSE(index.IsOk());
        EXPECT_EQ(index.LastFailure(), IIndex::Failure::kDamaged);
        EXPECT_EQ(index.GetError().rfind(c.error, 0), 0u) << index.GetError();
    }
}

// The most SQLite's heap held while an index was opened.
template <typename OpenIt>
int64_t OpeningHighWater(const OpenIt& open) {
    sqlite3_memory_highwater(1);
    const int64_t before = sqlite3_memory_used();
    open();
    return sqlite3_memory_highwater(1) - before;
}

// A schema far larger than ours is refused from its pages, before SQLite parses it: parsed,
// 200,000 views cost SQLite 112 MB and a minute at the opening, 2,000 views of 25 KB more. So
// is one of our rows made larger than ours, or written twice.
TEST_F(SQLiteFTSTest, ASchemaLargerThanOursIsRefusedBeforeSQLiteParsesIt) {
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* error;
    } cases[] = {
        {"200,000 views",
         [&] { ASSERT_EQ(RawConnection(path).Exec(PlantedViews(200000, 0)), SQLITE_OK); },
         "unexpected schema: view"},
        {"2,000 views of 25 KB",
         [&] { ASSERT_EQ(RawConnection(path).Exec(PlantedViews(2000, 25000)), SQLITE_OK); },
         "unexpected schema: view"},
        {"our counter table larger than ours",
         [&] {
             ASSERT_EQ(RawConnection(path).Exec(
                           "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = sql || '/*" +
                           std::string(40000, 'x') + "*/' WHERE name = 'info'"),
                       SQLITE_OK);
         },
         "unexpected schema: table info"},
        {"our counter table twice",
         [&] {
             ASSERT_EQ(RawConnection(path).Exec(
                           "PRAGMA writable_schema=ON; INSERT INTO sqlite_master SELECT * FROM "
                           "sqlite_master WHERE name = 'info'"),
                       SQLITE_OK);
         },
         "unexpected schema: entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteTwoMessages();
        c.plant();
        std::unique_ptr<SQLiteFTS> index;
        const int64_t held = OpeningHighWater([&] { index = std::make_unique<SQLiteFTS>(path); });
        EXPECT_FALSE(index->IsOk());
        EXPECT_EQ(index->LastFailure(), IIndex::Failure::kDamaged);
        EXPECT_EQ(index->GetError(), c.error);
        // An opening of our own schema takes some 100 KB.
        EXPECT_LT(held, 1 << 20);
    }
}

// Files of 512-byte pages made byte by byte, for trees that SQLite never writes: page 1 starts
// with a header SQLite takes (so that only the look at the schema can refuse the file).
constexpr size_t kCraftedPage = 512;

void Put4(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// A tree page: its kind (5 interior, 13 leaf), its cells laid from the page's end backwards,
// an interior page's right-most child.
std::string TreePage(bool first, unsigned char kind, const std::vector<std::string>& cells,
                     uint32_t right = 0) {
    std::string page(kCraftedPage, '\0');
    const size_t at = first ? 100 : 0;
    const size_t pointers = at + (kind == 5 ? 12 : 8);
    page[at] = static_cast<char>(kind);
    page[at + 4] = static_cast<char>(cells.size());
    if (kind == 5) Put4(page, at + 8, right);
    size_t end = kCraftedPage;
    for (size_t i = 0; i < cells.size(); ++i) {
        end -= cells[i].size();
        page.replace(end, cells[i].size(), cells[i]);
        page[pointers + 2 * i] = static_cast<char>(end >> 8);
        page[pointers + 2 * i + 1] = static_cast<char>(end & 0xff);
    }
    return page;
}

std::string CraftedFile(std::vector<std::string> pages) {
    std::string& first = pages.front();
    first.replace(0, 16, std::string("SQLite format 3", 16));
    first[16] = 2;  // 512 bytes a page
    first[18] = 1;
    first[19] = 1;
    first[21] = 64;
    first[22] = 32;
    first[23] = 32;
    Put4(first, 28, static_cast<uint32_t>(pages.size()));
    std::string file;
    for (const std::string& page : pages) file += page;
    return file;
}

// An interior cell naming child.
std::string ChildCell(uint32_t child) {
    std::string cell(5, '\1');
    Put4(cell, 0, child);
    return cell;
}

// A leaf cell of a record of size bytes (a varint of up to five bytes), of which local is on
// the page: local's bytes, then the first overflow page when there is one.
std::string LeafCell(uint64_t size, const std::string& local, uint32_t overflow = 0) {
    std::string cell;
    std::string varint;
    for (uint64_t rest = size; rest != 0 || varint.empty(); rest >>= 7) {
        varint.insert(varint.begin(),
                      static_cast<char>((rest & 0x7f) | (varint.empty() ? 0 : 0x80)));
    }
    cell = varint + '\1' + local;
    if (overflow != 0) {
        cell.resize(cell.size() + 4);
        Put4(cell, cell.size() - 4, overflow);
    }
    return cell;
}

// Our schema's table spans a tree of pages at 512 bytes a page: page 1 an interior page whose
// children are 3, 4 and, on its right, 8. Pages no database holds there, and a record whose
// values run past its end, are a damaged file, found without reading without end.
TEST_F(SQLiteFTSTest, SchemaPagesNoDatabaseHoldsAreADamagedFile) {
    constexpr size_t kPage = 512;
    const auto put4 = [](std::string& file, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>(value >> (24 - 8 * i));
    };
    const std::string malformed = "database disk image is malformed";
    const struct {
        const char* what;
        std::function<void(std::string&)> damage;
        std::string error;
    } cases[] = {
        {"a child that is page 1", [&](std::string& file) { put4(file, 108, 1); }, malformed},
        {"a child past the file", [&](std::string& file) { put4(file, 108, 1000000); }, malformed},
        {"an interior page that is its own child",
         [&](std::string& file) {
             const size_t page8 = 7 * kPage;
             file[page8] = 5;
             file[page8 + 3] = 0;
             file[page8 + 4] = 0;
             put4(file, page8 + 8, 8);
         },
         malformed},
        {"more cells than the page holds",
         [](std::string& file) {
             file[103] = static_cast<char>(0xea);
             file[104] = 0x60;
         },
         malformed},
        // Its header: size 6, then "table", "info", "info", the root page and the SQL.
        {"a row whose values run past its record",
         [](std::string& file) {
             const size_t sql = file.find("CREATE TABLE info(");
             ASSERT_NE(sql, std::string::npos);
             const size_t header = sql - 1 - 4 - 4 - 5 - 6;
             ASSERT_EQ(file[header], 6);
             file[header + 1] = 127;  // a type of 57 bytes
             file[header + 2] = 127;  // a name of 57 bytes, past the record's end
             file[header + 3] = 13;   // an empty table, further still
         },
         "unexpected schema: entry"},
        // Bounded by the bytes our schema takes: followed, the chain fills memory for 19 s.
        {"a record claiming 4 GB whose overflow page is its own next",
         [](std::string& file) {
             // 4 GB less what leaves 39 bytes on the page, SQLite's least at this page size.
             const uint64_t size = 39 + uint64_t{508} * 7874015;
             std::string overflow(kCraftedPage, '\0');
             Put4(overflow, 0, 2);
             file = CraftedFile(
                 {TreePage(true, 13, {LeafCell(size, std::string(39, '\0'), 2)}), overflow});
         },
         "unexpected schema: entry"},
        // Bounded by the pages our schema takes: walked, 19 levels of four children each run
        // for ever, within the depth SQLite descends.
        {"interior pages each naming the next four times",
         [](std::string& file) {
             std::vector<std::string> pages;
             for (uint32_t page = 1; page < 20; ++page) {
                 const std::string cell = ChildCell(page + 1);
                 pages.push_back(TreePage(page == 1, 5, {cell, cell, cell}, page + 1));
             }
             pages.push_back(TreePage(false, 13, {}));
             file = CraftedFile(pages);
         },
         "unexpected schema: entry"},
        // Records that end their page, whose header claims to end before its own size does:
        // read on, the types lie past the page.
        {"a record whose header size is 0",
         [](std::string& file) {
             file =
                 CraftedFile({TreePage(true, 5, {}, 2),
                              TreePage(false, 13, {LeafCell(3, std::string("\x00\x81\x81", 3))})});
         },
         "unexpected schema: entry"},
        {"a record whose header size takes two bytes and claims one",
         [](std::string& file) {
             file = CraftedFile({TreePage(true, 5, {}, 2),
                                 TreePage(false, 13, {LeafCell(4, "\x80\x01\x81\x81")})});
         },
         "unexpected schema: entry"},
    };
    std::ofstream(path).close();
    {
        RawConnection raw(path);
        ASSERT_EQ(raw.Exec("PRAGMA page_size=512;" + std::string(kEarlierMail) + ";" +
                           kEarlierInfo + ";INSERT INTO mail(mail) VALUES('automerge=8')"),
                  SQLITE_OK);
    }
    const std::string whole = ReadFile(path);
    ASSERT_EQ(whole[100], 5);  // page 1 is an interior page
    ASSERT_EQ(whole[108 + 3], 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = whole;
        c.damage(damaged);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
        SQLiteFTS index(path);
        EXPECT_FALSE(index.IsOk());
        EXPECT_EQ(index.LastFailure(), IIndex::Failure::kDamaged);
        EXPECT_EQ(index.GetError(), c.error);
    }
}

// Our schema at every page size SQLite writes: the look at its pages refuses none of them.
TEST_F(SQLiteFTSTest, FilesOfEveryPageSizeOpenAsTheyAre) {
    for (const int pageSize : {512, 1024, 4096, 65536}) {
        SCOPED_TRACE(pageSize);
        std::filesystem::remove(path);
        std::ofstream(path).close();
        {
            RawConnection raw(path);
            ASSERT_EQ(raw.Exec("PRAGMA page_size=" + std::to_string(pageSize) + ";" + kEarlierMail +
                               ";" + kEarlierInfo),
                      SQLITE_OK);
        }
        {
            auto index = Open();
            auto messages = Numbered(1, 3);
            AddAll(*index, messages);  // adds FTS3's table of its merge setting
            EXPECT_FALSE(index->SetMessagesCount(3)) << index->GetError();
        }
        EXPECT_EQ(Sorted(Open()->GetUids()), (Uids{1, 2, 3}));
    }
}

// A write-ahead log left beside a file is folded into it before anything else is read: what
// it holds stays, and a schema it holds is looked at in the file's pages like any other.
TEST_F(SQLiteFTSTest, AWriteAheadLogLeftBesideAFileIsFoldedIntoItFirst) {
    {
        auto index = Open();
        auto messages = Numbered(1, 2);
        AddAll(*index, messages);
    }
    ASSERT_EQ(
        LeaveInWriteAheadLog(path, "INSERT INTO mail VALUES(3, 0, 'logged', '', '', '', '', '')"),
        "");
    {
        auto index = Open();
        EXPECT_EQ(Sorted(index->GetUids()), (Uids{1, 2, 3}));
        EXPECT_EQ(index->Search("logged", "subject"), Uids{3});
    }
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
    EXPECT_EQ(RawConnection(path).Query("PRAGMA integrity_check"), "ok");

    ASSERT_EQ(LeaveInWriteAheadLog(path, PlantedViews(20000, 0)), "");
    std::unique_ptr<SQLiteFTS> index;
    const int64_t held = OpeningHighWater([&] { index = std::make_unique<SQLiteFTS>(path); });
    EXPECT_EQ(index->GetError(), "unexpected schema: view");
    EXPECT_LT(held, 1 << 20);
}

// Messages of the search tests: texts arrive in mixed case and are stored lower-cased.
class SQLiteFTSSearchTest : public SQLiteFTSTest {
protected:
    void SetUp() override {
        SQLiteFTSTest::SetUp();
        // subject, from, to, cc, bcc, body
        std::vector<Message> messages = {
            {1, "20240115T103000",
             FakeEmail({"Quarterly REPORT", "\"Alice Smith\" <alice@example.com>",
                        "<bob@example.com> ", "", "", "The numbers are in; see you Monday."})},
            {2, "20240120T080000",
             FakeEmail({"Lunch", "<bob@example.com>", "", "<carol@example.com> ",
                        "<dave@example.com> ", "The report is late. Ask O'Brien about Äpfel."})},
            {42, "20240301T000000",
             FakeEmail({"Reports archive", "", "", "", "", "quarterly figures, report 7"})},
            {3000000000u, "20500601T120000",
             FakeEmail({"far future", "", "", "", "", "Kept for later."})},
        };
        index = Open();
        AddAll(*index, messages);
    }

    std::unique_ptr<SQLiteFTS> index;
};

TEST_F(SQLiteFTSSearchTest, FullTextSearchByColumnWordPhraseAndPrefix) {
    const struct {
        std::string filter, field;
        Uids expected;
    } cases[] = {
        {"report", "", {1, 2, 42}},
        {"REPORT", "subject", {1}},
        {"report", "Subject", {1}},
        {"report", "SUBJECT", {1}},
        {"report", "body", {2, 42}},
        {"report", "mail", {1, 2, 42}},
        {"rep*", "subject", {1, 42}},
        {"\"quarterly report\"", "", {1}},
        {"quarterly figures report", "", {42}},
        {"alice", "f", {1}},
        {"bob", "t", {1}},
        {"bob", "f", {2}},
        {"carol", "cc", {2}},
        {"dave", "bcc", {2}},
        {"dave", "cc", {}},
        {"äpfel", "body", {2}},
        {"ÄPFEL", "body", {2}},
        {"o'brien", "body", {2}},
        // Every column is text to the full-text table, uid and date included.
        {"42", "", {42}},
        {"42", "uid", {42}},
        {"3000000000", "uid", {3000000000u}},
        {std::to_string(Utils::ParseDateTime("20240120T080000")), "Date", {2}},
        {"nothing", "", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sorted(index->Search(c.filter, c.field)), c.expected)
            << "'" << c.filter << "' in '" << c.field << "': " << index->GetError();
    }
}

TEST_F(SQLiteFTSSearchTest, RequestTextCannotChangeTheStatement) {
    const struct {
        std::string filter, field;
        std::string error;  // empty: an FTS3 query that simply matches nothing
    } cases[] = {
        {"report", "subject MATCH 'x' OR 1=1 --", "no such column: subject match 'x' or 1=1 --"},
        {"report", "mail; DROP TABLE info", "no such column: mail; drop table info"},
        {"report", "body) OR (1=1", "no such column: body) or (1=1"},
        {"report", "rowid", "no such column: rowid"},
        {"report", "mail_content", "no such column: mail_content"},
        {"report", "subject ", "no such column: subject "},
        {"report", "nosuch", "no such column: nosuch"},
        {"x' OR '1'='1", "", ""},
        {"') OR 1=1 --", "subject", ""},
        {"'; DELETE FROM mail; --", "", ""},
        {"report' OR uid > 0 OR '", "body", ""},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(index->Search(c.filter, c.field).empty()) << c.filter << " / " << c.field;
        if (!c.error.empty()) {
            EXPECT_EQ(index->GetError(), c.error);
            EXPECT_FALSE(index->IsOk());
        }
    }
    EXPECT_EQ(Sorted(index->Search("report", "subject")), (Uids{1}));
    index.reset();
    RawConnection raw(path);
    EXPECT_EQ(raw.Query("SELECT count(*) FROM mail"), "4");
    EXPECT_EQ(raw.Query("SELECT count(*) FROM sqlite_master WHERE name='info'"), "1");
}

TEST_F(SQLiteFTSSearchTest, MalformedQueryGivesEmptyListWithError) {
    // The filter is lower-cased, so AND, OR and NOT are plain words and never malformed.
    const std::string filters[] = {"(report", "\"report"};
    for (const std::string& filter : filters) {
        EXPECT_TRUE(index->Search(filter, "").empty()) << filter;
        EXPECT_EQ(index->GetError(), "malformed MATCH expression: [" + filter + "]");
        // The failed query leaves the object usable.
        EXPECT_EQ(Sorted(index->Search("lunch", "")), (Uids{2}));
    }
}

TEST_F(SQLiteFTSSearchTest, DateRangeIsInclusiveAndReadsUnsignedDates) {
    const struct {
        std::string filter;
        Uids expected;
    } cases[] = {
        {"#T15-01-2024_10:30:00 #T20-01-2024_08:00:00", {1, 2}},
        {"#T15-01-2024_10:30:01 #T20-01-2024_07:59:59", {}},
        {"#T16-01-2024_00:00:00x#T31-12-2024_00:00:00 and more", {2, 42}},
        {"#T01-01-2050_00:00:00 #T01-01-2051_00:00:00", {3000000000u}},
        {"#T01-01-2000_00:00:00 #T01-01-2099_00:00:00", {1, 2, 42, 3000000000u}},
        {"#T20-01-2024_08:00:00 #T15-01-2024_10:30:00", {}},
        // Ends outside what 32 bits hold take the nearest end instead of wrapping around.
        {"#T01-01-1900_00:00:00 #T01-01-2200_00:00:00", {1, 2, 42, 3000000000u}},
        {"#T01-01-2030_00:00:00 #T31-12-9999_23:59:59", {3000000000u}},
        {"#T01-01-1900_00:00:00 #T31-12-1960_00:00:00", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sorted(index->Search(c.filter, "date")), c.expected)
            << c.filter << ": " << index->GetError();
    }
}

// A message whose date could not be read is stored with 0, which no range holds.
TEST_F(SQLiteFTSTest, WidestDateRangeHoldsEveryDatedMessageOnly) {
    auto index = Open();
    std::vector<Message> messages = Numbered(1, 3);
    messages[0].date = "";
    messages[1].date = "19691231T235959";
    AddAll(*index, messages);
    EXPECT_EQ(Sorted(index->Search("#T01-01-0000_00:00:00 #T31-12-9999_23:59:59", "date")),
              (Uids{2, 3}))
        << index->GetError();
}

TEST_F(SQLiteFTSSearchTest, MalformedDateFilterIsRefused) {
    const std::string filters[] = {
        "#T15-01-2024_10:30:00 #T20-01-2024_08:00:0",  // 42 characters
        "#X15-01-2024_10:30:00 #T20-01-2024_08:00:00",
        "#T15-01-2024_10:30:00 xxxxxxxxxxxxxxxxxxxxx",
        "",
    };
    for (const std::string& filter : filters) {
        ASSERT_TRUE(index->Search("lunch", "nosuch").empty());  // some other error first
        EXPECT_TRUE(index->Search(filter, "date").empty()) << filter;
        EXPECT_EQ(index->GetError(), "incorrect date filter format") << filter;
    }
}

TEST_F(SQLiteFTSTest, AddMessageRefusesMissingInputsWithoutTouchingTheError) {
    auto index = Open();
    FakeEmail email;
    ASSERT_TRUE(index->Search("x", "nosuch").empty());
    const std::string earlier = index->GetError();

    EXPECT_TRUE(index->AddMessage(5, 0, &email));  // no insert prepared
    ASSERT_FALSE(index->PrepareInsert());
    ASSERT_FALSE(index->BeginTransaction());
    EXPECT_TRUE(index->AddMessage(0, 0, &email));
    EXPECT_TRUE(index->AddMessage(5, 0, nullptr));
    EXPECT_EQ(index->GetError(), earlier);
    EXPECT_FALSE(index->AddMessage(6, 0, &email));
    ASSERT_FALSE(index->EndTransaction());
    ASSERT_FALSE(index->Finalize());
    EXPECT_EQ(index->GetError(), earlier);  // a success does not clear it
    EXPECT_EQ(index->Search("6", "uid"), (Uids{6}));
}

TEST_F(SQLiteFTSTest, UidsAboveTheSignedRangeAreStoredListedAndRemovedAsThemselves) {
    auto messages = Numbered(2147483646u, 3);  // 2^31 - 2 .. 2^31
    messages.push_back({3000000000u, "20240115T103000", {}});
    messages.push_back({4294967295u, "20240115T103000", {}});
    {
        auto index = Open();
        AddAll(*index, messages);
        index->SetMessagesCount(5);
    }
    auto index = Open();
    const Uids all{2147483646u, 2147483647u, 2147483648u, 3000000000u, 4294967295u};
    EXPECT_EQ(Sorted(index->GetUids()), all);
    EXPECT_EQ(Sorted(index->Search("note", "subject")),
              (Uids{2147483646u, 2147483647u, 2147483648u}));

    EXPECT_FALSE(index->RemoveUids({3000000000u, 2147483648u})) << index->GetError();
    EXPECT_EQ(Sorted(index->Search("note", "subject")), (Uids{2147483646u, 2147483647u}));
    index->SetMessagesCount(3);
    index.reset();
    EXPECT_EQ(Sorted(Open()->GetUids()), (Uids{2147483646u, 2147483647u, 4294967295u}));
}

TEST_F(SQLiteFTSTest, NegativeUidOfAnOlderFileReadsAndRemovesAsItsUnsignedValue) {
    Open();
    {
        RawConnection raw(path);
        ASSERT_EQ(raw.Exec("INSERT INTO mail VALUES(-1294967296, 0, 'old', '', '', '', '', '');"
                           "INSERT INTO mail VALUES(-1, 0, 'old', '', '', '', '', '');"
                           "INSERT INTO mail VALUES(17, 0, 'new', '', '', '', '', '')"),
                  SQLITE_OK);
    }
    auto index = Open();
    EXPECT_EQ(Sorted(index->GetUids()), (Uids{17, 3000000000u, 4294967295u}));
    EXPECT_EQ(Sorted(index->Search("old", "")), (Uids{3000000000u, 4294967295u}));

    EXPECT_FALSE(index->RemoveUids({3000000000u, 4294967295u})) << index->GetError();
    EXPECT_EQ(index->Search("old", ""), Uids{});
    EXPECT_EQ(index->Search("new", ""), (Uids{17}));
}

TEST_F(SQLiteFTSTest, RemoveUidsDeletesExactlyTheListAcrossBatches) {
    const struct {
        uint32_t first, count;  // the removed UIDs, from 1..2600
    } cases[] = {{1, 0}, {1, 1}, {1, 1000}, {500, 1001}, {1, 2500}, {101, 2500}};
    for (const auto& c : cases) {
        std::filesystem::remove(path);
        auto messages = Numbered(1, 2600);
        auto index = Open();
        AddAll(*index, messages);
        Uids removed;
        for (uint32_t uid = c.first; uid < c.first + c.count; ++uid) removed.push_back(uid);
        // List order does not matter to the statements.
        std::reverse(removed.begin(), removed.end());
        EXPECT_FALSE(index->RemoveUids(removed)) << index->GetError();

        Uids expected;
        for (uint32_t uid = 1; uid <= 2600; ++uid) {
            if (uid < c.first || uid >= c.first + c.count) expected.push_back(uid);
        }
        EXPECT_EQ(Sorted(index->GetUids()), expected) << c.first << "+" << c.count;
    }
}

// The longest statement of all: a DELETE of 1000 UIDs that each need their older, negative
// form too. The bounds set on every index connection let it through.
TEST_F(SQLiteFTSTest, TheLongestRemovalFitsTheBoundsOfTheConnection) {
    auto messages = Numbered(2147483648u, 1001);
    auto index = Open();
    AddAll(*index, messages);
    Uids all;
    for (const Message& m : messages) all.push_back(m.uid);
    EXPECT_FALSE(index->RemoveUids(all)) << index->GetError();
    EXPECT_EQ(index->Search("note", ""), Uids{});
}

// Failures in the middle of a write must not leave the file locked or the object stuck.
TEST_F(SQLiteFTSTest, FailedRemovalRollsBackAndReleasesTheFile) {
    auto messages = Numbered(1, 2000);
    auto index = Open();
    AddAll(*index, messages);
    RawConnection raw(path);
    ASSERT_EQ(raw.Exec("CREATE TRIGGER keep BEFORE DELETE ON mail_content WHEN old.c0uid = 1500 "
                       "BEGIN SELECT RAISE(ABORT, 'kept by trigger'); END"),
              SQLITE_OK);

    Uids all;
    for (const Message& m : messages) all.push_back(m.uid);
    EXPECT_TRUE(index->RemoveUids(all));  // the second batch fails
    EXPECT_NE(index->GetError(), "");

    // No transaction is left open: the other connection can write at once, and the first
    // batch is back.
    EXPECT_EQ(raw.Exec("DROP TRIGGER keep"), SQLITE_OK);
    EXPECT_EQ(raw.Query("SELECT count(*) FROM mail"), "2000");
    EXPECT_FALSE(index->BeginTransaction()) << index->GetError();
    EXPECT_FALSE(index->EndTransaction()) << index->GetError();
    EXPECT_FALSE(index->RemoveUids({1, 1500})) << index->GetError();
    EXPECT_EQ(raw.Query("SELECT count(*) FROM mail"), "1998");
}

TEST_F(SQLiteFTSTest, FailedInsertStepIsFollowedByAGoodInsert) {
    auto index = Open();
    {
        RawConnection raw(path);
        ASSERT_EQ(raw.Exec("CREATE TRIGGER refuse BEFORE INSERT ON mail_content WHEN new.c0uid "
                           "= 13 BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END"),
                  SQLITE_OK);
    }
    auto messages = Numbered(12, 3);
    ASSERT_FALSE(index->PrepareInsert());
    ASSERT_FALSE(index->BeginTransaction());
    EXPECT_FALSE(index->AddMessage(12, 0, &messages[0].email)) << index->GetError();
    EXPECT_TRUE(index->AddMessage(13, 0, &messages[1].email));
    EXPECT_NE(index->GetError(), "");
    EXPECT_FALSE(index->AddMessage(14, 0, &messages[2].email)) << index->GetError();
    EXPECT_FALSE(index->EndTransaction()) << index->GetError();
    EXPECT_FALSE(index->Finalize()) << index->GetError();

    EXPECT_EQ(Sorted(index->GetUids()), (Uids{12, 14}));
    EXPECT_EQ(Sorted(index->Search("note", "subject")), (Uids{12, 14}));
}

TEST_F(SQLiteFTSTest, DestructionMidBatchReleasesTheFileAndDropsTheBatch) {
    auto messages = Numbered(1, 3);
    {
        auto index = Open();
        ASSERT_FALSE(index->PrepareInsert());
        ASSERT_FALSE(index->BeginTransaction());
        for (Message& m : messages) ASSERT_FALSE(index->AddMessage(m.uid, 0, &m.email));
        // The owner goes away without EndTransaction or Finalize (a failed commit, a lost
        // session).
    }
    RawConnection raw(path);
    EXPECT_EQ(raw.Exec("BEGIN IMMEDIATE"), SQLITE_OK);  // no lock is left behind
    EXPECT_EQ(raw.Query("SELECT count(*) FROM mail"), "0");
    EXPECT_EQ(raw.Exec("COMMIT"), SQLITE_OK);
}

// A message of about 3 KB of words of its own: a thousand of them make a transaction far
// larger than SQLite's page cache.
Message Bulky(uint32_t uid) {
    std::string body;
    for (int i = 0; i < 300; ++i) body += "w" + std::to_string(uid * 300 + i) + " ";
    return {uid, "20240115T103000",
            FakeEmail({"bulky " + std::to_string(uid), "", "", "", "", body})};
}

// In a child process: opens the index, adds count bulky messages from first on in one
// transaction, then dies as kill -9 leaves it. Returns the child's wait status.
int KillWriterMidTransaction(const std::string& path, uint32_t first, uint32_t count) {
    const pid_t child = fork();
    if (child == 0) {
        SQLiteFTS index(path);
        if (!index.IsOk() || index.PrepareInsert() || index.BeginTransaction()) _exit(1);
        for (uint32_t uid = first; uid < first + count; ++uid) {
            Message m = Bulky(uid);
            if (index.AddMessage(uid, 0, &m.email)) _exit(1);
        }
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST_F(SQLiteFTSTest, AKilledWriterLeavesAJournalThatTheNextOpeningRollsBack) {
    {
        auto index = Open();
        auto messages = Numbered(1, 100);
        AddAll(*index, messages);
    }
    const int status = KillWriterMidTransaction(path, 101, 1200);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(std::filesystem::exists(path + "-journal"));

    auto index = Open();
    Uids first;
    for (uint32_t uid = 1; uid <= 100; ++uid) first.push_back(uid);
    EXPECT_EQ(Sorted(index->GetUids()), first);
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    RawConnection raw(path);
    EXPECT_EQ(raw.Query("PRAGMA integrity_check"), "ok");
}

// What LastFailure tells after each kind of failure, and after a search that went well.
TEST_F(SQLiteFTSTest, LastFailureTellsDamageAndFailedWritesFromTheRest) {
    using Failure = IIndex::Failure;
    auto messages = Numbered(1, 300);
    {
        auto index = Open();
        AddAll(*index, messages);
        EXPECT_EQ(index->Search("note", "").size(), 300u);
        EXPECT_EQ(index->LastFailure(), Failure::kNone);
        EXPECT_TRUE(index->Search("\"note", "").empty());  // a malformed query
        EXPECT_EQ(index->LastFailure(), Failure::kOther);
        EXPECT_TRUE(index->Search("x", "date").empty());
        EXPECT_EQ(index->LastFailure(), Failure::kOther);
        EXPECT_EQ(index->Search("note", "").size(), 300u);
        EXPECT_EQ(index->LastFailure(), Failure::kNone);
        EXPECT_TRUE(index->AddMessage(0, 0, &messages[0].email));
        EXPECT_EQ(index->LastFailure(), Failure::kOther);
    }

    // Damage: a file that is no database, and one whose pages after the first are garbage.
    const std::string copy = temp.Path("copy.db");
    std::filesystem::copy_file(path, copy);
    const auto size = std::filesystem::file_size(copy);
    std::fstream(copy, std::ios::in | std::ios::out | std::ios::binary).seekp(4096)
        << std::string(size - 4096, '\x5a');
    std::ofstream(temp.Path("garbage.db"), std::ios::binary) << std::string(8192, '\x5a');
    for (const std::string& damaged : {copy, temp.Path("garbage.db")}) {
        SQLiteFTS index(damaged);
        if (index.IsOk()) {
            index.GetUids();
            EXPECT_FALSE(index.IsOk()) << damaged;
        }
        EXPECT_EQ(index.LastFailure(), Failure::kDamaged) << damaged << ": " << index.GetError();
    }
}

// A file-size limit, in a child process that ignores the limit's signal as both programs do:
// the write fails, and the failure is one of writing.
TEST_F(SQLiteFTSTest, AFileSizeLimitIsAFailedWrite) {
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {1 << 20, 1 << 20};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        SQLiteFTS index(path);
        if (!index.IsOk() || index.PrepareInsert() || index.BeginTransaction()) _exit(3);
        for (uint32_t uid = 1; uid <= 3000; ++uid) {
            Message m = Bulky(uid);
            if (index.AddMessage(uid, 0, &m.email)) {
                _exit(index.LastFailure() == IIndex::Failure::kWriteFailed ? 0 : 4);
            }
        }
        _exit(index.EndTransaction() && index.LastFailure() == IIndex::Failure::kWriteFailed ? 0
                                                                                             : 5);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The default file-system layer with another way of opening the index file, as the default
// for as long as it lives.
class OpenOverride {
public:
    using Open = int (*)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*);

    explicit OpenOverride(Open open) {
        original = sqlite3_vfs_find(nullptr);
        changed_ = *original;
        changed_.zName = "kestrel-open-override";
        changed_.xOpen = open;
        sqlite3_vfs_register(&changed_, 1);
    }
    ~OpenOverride() {
        sqlite3_vfs_register(original, 1);
        sqlite3_vfs_unregister(&changed_);
    }

    // As if the file were write-protected: SQLite then opens it for reading only.
    static int ReadOnly(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                        int* out) {
        if (flags & SQLITE_OPEN_MAIN_DB) {
            flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
        }
        return original->xOpen(vfs, name, file, flags, out);
    }
    static int Refused(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                       int* out) {
        if (flags & SQLITE_OPEN_MAIN_DB) return SQLITE_PERM;
        return original->xOpen(vfs, name, file, flags, out);
    }

    static sqlite3_vfs* original;

private:
    sqlite3_vfs changed_{};
};

sqlite3_vfs* OpenOverride::original = nullptr;

// A file the process may not write fails as a write does: the mailbox stops after one line
// instead of one line per message.
TEST_F(SQLiteFTSTest, AFileThatMayNotBeWrittenIsAFailedWrite) {
    auto messages = Numbered(1, 2);
    {
        auto index = Open();
        AddAll(*index, messages);
    }
    struct Case {
        const char* what;
        OpenOverride::Open open;  // null: the default
        std::string path;
        std::function<bool(SQLiteFTS&)> write;  // null: the opening fails
        int code;
    } cases[] = {
        {"read-only file, an addition", &OpenOverride::ReadOnly, path,
         [&](SQLiteFTS& index) {
             return index.PrepareInsert() || index.BeginTransaction() ||
                    index.AddMessage(3, 0, &messages[0].email);
         },
         SQLITE_READONLY},
        {"read-only file, a counter", &OpenOverride::ReadOnly, path,
         [](SQLiteFTS& index) { return index.SetUidNext(9); }, SQLITE_READONLY},
        {"read-only file, a removal", &OpenOverride::ReadOnly, path,
         [](SQLiteFTS& index) { return index.RemoveUids({1}); }, SQLITE_READONLY},
        {"opening refused", &OpenOverride::Refused, path, nullptr, SQLITE_PERM},
        {"directory missing", nullptr, temp.Path("missing/INBOX-1.db"), nullptr, SQLITE_CANTOPEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<OpenOverride> override;
        if (c.open != nullptr) override = std::make_unique<OpenOverride>(c.open);
        SQLiteFTS index(c.path);
        if (c.write) {
            ASSERT_TRUE(index.IsOk()) << index.GetError();
            EXPECT_TRUE(c.write(index));
        } else {
            EXPECT_FALSE(index.IsOk());
        }
        EXPECT_EQ(index.GetError(), sqlite3_errstr(c.code));
        EXPECT_EQ(index.LastFailure(), IIndex::Failure::kWriteFailed);
    }
    EXPECT_EQ(Sorted(Open()->GetUids()), (Uids{1, 2}));
}

// Damage that the opening does not read: only the check finds it.
TEST_F(SQLiteFTSTest, CheckFindsDamageInsideAFileThatOpensWell) {
    {
        auto index = Open();
        std::vector<Message> messages;
        for (uint32_t uid = 1; uid <= 400; ++uid) messages.push_back(Bulky(uid));
        AddAll(*index, messages);
        ASSERT_FALSE(index->SetUidNext(401));
        ASSERT_FALSE(index->SetMessagesCount(400));
    }
    {
        auto index = Open();
        EXPECT_FALSE(index->Check()) << index->GetError();
        EXPECT_EQ(index->LastFailure(), IIndex::Failure::kNone);
    }
    // 40 pages a third of the way into the file.
    const auto size = std::filesystem::file_size(path);
    std::fstream(path, std::ios::in | std::ios::out | std::ios::binary)
            .seekp(size / 3 / 4096 * 4096)
        << std::string(40 * 4096, '\x5a');
    auto index = Open();
    EXPECT_EQ(index->GetMessagesCount(), 400u);
    EXPECT_TRUE(index->Check());
    EXPECT_EQ(index->LastFailure(), IIndex::Failure::kDamaged);
    EXPECT_NE(index->GetError(), "");
    EXPECT_EQ(index->GetError().find('\n'), std::string::npos) << index->GetError();
}

// A transaction far larger than the page cache keeps its pages in memory until the commit:
// meanwhile another program reads the last committed state at once, without waiting.
TEST_F(SQLiteFTSTest, AnOpenBatchLeavesTheCommittedStateReadable) {
    auto index = Open();
    auto first = Numbered(1, 3);
    AddAll(*index, first);
    ASSERT_FALSE(index->PrepareInsert());
    ASSERT_FALSE(index->BeginTransaction());
    for (uint32_t uid = 100; uid < 1100; ++uid) {
        Message m = Bulky(uid);
        ASSERT_FALSE(index->AddMessage(uid, 0, &m.email)) << index->GetError();
    }
    RawConnection raw(path);  // no busy time-out: a lock fails at once
    EXPECT_EQ(raw.Query("SELECT count(*) FROM mail"), "3");
    EXPECT_FALSE(index->EndTransaction()) << index->GetError();
    EXPECT_FALSE(index->Finalize());
    EXPECT_EQ(raw.Query("SELECT count(*) FROM mail"), "1003");
}

// Segments are merged a few at a time as they are added. FTS3's own merge of sixteen
// segments into one, due at every 256th commit here, rewrote that much of the index inside
// one transaction, whose pages stay in memory until its commit (nothing is spilled, so that
// searches go on meanwhile): some 27 MB at once here, gigabytes for a large mailbox.
TEST_F(SQLiteFTSTest, NoCommitHoldsAMergeOfMuchOfTheIndex) {
    auto index = Open();
    ASSERT_FALSE(index->PrepareInsert()) << index->GetError();
    sqlite3_int64 early = 0;  // the most one of the first 64 commits held
    sqlite3_int64 most = 0;
    for (uint32_t uid = 1; uid <= 300; ++uid) {
        FakeEmail email = FakeEmail::Body(Kestrel::Testing::Prose(uid, 100000));
        sqlite3_memory_highwater(1);
        ASSERT_FALSE(index->BeginTransaction()) << index->GetError();
        ASSERT_FALSE(index->AddMessage(uid, 0, &email)) << index->GetError();
        ASSERT_FALSE(index->EndTransaction()) << index->GetError();
        const sqlite3_int64 held = sqlite3_memory_highwater(1);
        if (uid <= 64) early = std::max(early, held);
        most = std::max(most, held);
    }
    ASSERT_FALSE(index->Finalize());
    EXPECT_GT(early, 0);
    EXPECT_LT(most, 2 * early);
}

TEST_F(SQLiteFTSTest, GetUidsReadsTheTableWhenTheStoredCountCannotBeTrusted) {
    auto messages = Numbered(1, 3);
    const struct {
        uint32_t storedCount;  // 0: a crash fell between the commit and the counter write
    } cases[] = {{0}, {2}, {3}, {9}};
    {
        auto index = Open();
        AddAll(*index, messages);
    }
    for (const auto& c : cases) {
        Open()->SetMessagesCount(c.storedCount);
        auto index = Open();
        EXPECT_EQ(Sorted(index->GetUids()), (Uids{1, 2, 3})) << c.storedCount;
    }
}

// A file busy in the other program: the statement waits for the lock instead of failing.
// The waiting shows as a sleep of the file-system layer, which tells the holder to let go.
class SQLiteFTSLockTest : public SQLiteFTSTest {
protected:
    void SetUp() override {
        SQLiteFTSTest::SetUp();
        original = sqlite3_vfs_find(nullptr);
        ASSERT_NE(original, nullptr);
        watching = *original;
        watching.zName = "kestrel-sleep-watch";
        watching.xSleep = &SleepWatch;
        ASSERT_EQ(sqlite3_vfs_register(&watching, 1), SQLITE_OK);
        current = this;
    }
    void TearDown() override {
        if (holder.joinable()) ReleaseLock();
        sqlite3_vfs_register(original, 1);
        sqlite3_vfs_unregister(&watching);
        current = nullptr;
        SQLiteFTSTest::TearDown();
    }

    static int SleepWatch(sqlite3_vfs* vfs, int microseconds) {
        {
            std::lock_guard<std::mutex> lock(current->mutex);
            current->waited = true;
            current->changed.notify_all();
        }
        return current->original->xSleep(vfs, microseconds);
    }

    // Holds a lock taken by sql on a connection of its own, and lets go (by end) once
    // someone waits for it or the test is done with it.
    void HoldLock(const std::string& sql, const std::string& end = "ROLLBACK") {
        holder = std::thread([this, sql, end] {
            RawConnection raw(path);
            std::unique_lock<std::mutex> lock(mutex);
            heldResult = raw.Exec(sql);
            held = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(60), [this] { return waited || done; });
            raw.Exec(end);
        });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return held; });
        ASSERT_EQ(heldResult, SQLITE_OK);
    }

    // Returns whether anyone waited for the lock.
    bool ReleaseLock() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            changed.notify_all();
        }
        holder.join();
        return waited;
    }

    static SQLiteFTSLockTest* current;
    sqlite3_vfs* original = nullptr;
    sqlite3_vfs watching{};
    std::thread holder;
    // Guards held, heldResult, waited and done between the holder thread and the test.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int heldResult = SQLITE_OK;
    bool waited = false;
    bool done = false;
};

SQLiteFTSLockTest* SQLiteFTSLockTest::current = nullptr;

TEST_F(SQLiteFTSLockTest, SearchWaitsForTheWritersLock) {
    auto messages = Numbered(1, 2);
    auto index = Open();
    AddAll(*index, messages);

    HoldLock("BEGIN EXCLUSIVE");
    EXPECT_EQ(Sorted(index->Search("note", "")), (Uids{1, 2})) << index->GetError();
    EXPECT_TRUE(ReleaseLock());
}

TEST_F(SQLiteFTSLockTest, CommitWaitsForTheReadersLock) {
    auto index = Open();
    auto messages = Numbered(1, 2);
    ASSERT_FALSE(index->PrepareInsert());
    ASSERT_FALSE(index->BeginTransaction());
    for (Message& m : messages) ASSERT_FALSE(index->AddMessage(m.uid, 0, &m.email));

    HoldLock("BEGIN; SELECT count(*) FROM info");
    EXPECT_FALSE(index->EndTransaction()) << index->GetError();
    EXPECT_TRUE(ReleaseLock());
    EXPECT_FALSE(index->Finalize());
    EXPECT_EQ(Sorted(index->Search("note", "")), (Uids{1, 2}));
}

// The other program makes a new file's tables between this one's look for them and its
// write: this one waits for the other's lock, finds the tables there and makes nothing.
TEST_F(SQLiteFTSLockTest, TablesTheOtherProgramMadeMeanwhileAreNotMadeAgain) {
    std::ofstream(path).close();  // a new file, as the first opening leaves it
    HoldLock(std::string("BEGIN IMMEDIATE;") + kEarlierMail + ";" + kEarlierInfo, "COMMIT");
    auto index = Open();
    EXPECT_TRUE(ReleaseLock());
    EXPECT_FALSE(index->SetUidNext(9)) << index->GetError();
    EXPECT_EQ(Open()->GetUidNext(), 9u);
}

}  // namespace
}  // namespace Kestrel::BTree
