/*
 * Tests the Config loader by writing files into a temporary directory, building a Config from each
 * and checking what its getters return. Table-driven cases cover how key=value lines, numbers and
 * comma lists are parsed and defaulted, which files are refused for type, size or ownership, and
 * how a relative basedir is resolved. Reload is checked after construction: it overwrites only the
 * keys the new file names, reuses the stored path when given an empty one, and stores a new path
 * even when that file cannot be read. A last test reloads while other threads read.
 */
#include "foundation/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text.h"
#include "support/temp_dir.h"

namespace {

using Kestrel::Testing::TempDir;
using Kestrel::Utils::Config;

// These adapters give every getter the signature std::string(const Config&), so one function
// pointer in LoadCase can check any value; numbers go through std::to_string and IsValid becomes
// "valid" or "invalid".
std::string Server(const Config& c) { return c.GetServer(); }
std::string Username(const Config& c) { return c.GetUsername(); }
std::string Password(const Config& c) { return c.GetPassword(); }
std::string BaseDir(const Config& c) { return c.GetBaseDir(); }
std::string IndexDir(const Config& c) { return c.GetIndexDir(); }
std::string IndexLog(const Config& c) { return c.GetIndexLog(); }
std::string Method(const Config& c) { return c.GetMethod(); }
std::string LogLevel(const Config& c) { return std::to_string(c.GetLogLevel()); }
std::string IndexPeriod(const Config& c) { return std::to_string(c.GetIndexPeriod()); }
std::string Valid(const Config& c) { return c.IsValid() ? "valid" : "invalid"; }
// A list as its item count and its items between brackets, so empty items show.
std::string ListText(const std::vector<std::string>& items) {
    // Example: {"a", "", "b"} gives "3:[a][][b]" and an empty vector gives "0:", so an absent list
    // differs from a list of one empty item, "1:[]".
    std::string text = std::to_string(items.size()) + ":";
    for (const std::string& item : items) text += "[" + item + "]";
    return text;
}
std::string UserList(const Config& c) { return ListText(c.GetUserList()); }
std::string DomainList(const Config& c) { return ListText(c.GetDomainList()); }

// The three login values that make IsValid true, used as the base content of most later files.
const char kLogin[] = "server=mail.example.com:11024\nusername=indexer\npassword=secret\n";

// One parsing check: name is printed on failure, content is the whole file, get picks the value
// and expected is its string form.
struct LoadCase {
    const char* name;
    std::string content;
    std::string (*get)(const Config&);
    std::string expected;
};

// Only the first '=' splits a line, the key must match exactly from the first column, and the
// value is kept untrimmed, CR included. "server = host" therefore names the key "server " and
// leaves server empty and the config invalid. Numbers accept leading blanks and a sign and stop at
// trailing text; a value out of int range or with no digits keeps what was there before (3 for
// loglevel, 3600 for indexperiod), and loglevel 0 also becomes 3.
TEST(ConfigTest, LoadsKeysExactlyAsWritten) {
    const std::string long_value(5000, 'x');
    const LoadCase cases[] = {
        {"all three login values", kLogin, Valid, "valid"},
        {"blank after key", "server = host\nusername=u\npassword=p\n", Server, ""},
        {"blank after key is invalid", "server = host\nusername=u\npassword=p\n", Valid, "invalid"},
        {"value keeps '='", "password=a=b\n", Password, "a=b"},
        {"empty value", "password=\n", Password, ""},
        {"comment", "#server=x\n", Server, ""},
        {"blank before '#' is no comment", " #server=x\n", Server, ""},
        {"blanks kept in value", "method= CRAM-MD5 \n", Method, " CRAM-MD5 "},
        {"CR stays in value", "server=h\r\nusername=u\r\n", Server, "h\r"},
        {"last line without LF", "username=u", Username, "u"},
        {"key matches with case", "Server=x\n", Server, ""},
        {"later line wins", "server=a\nserver=b\n", Server, "b"},
        {"line without '=' skipped", "server\nserver=s\n", Server, "s"},
        {"line of any length", "indexdir=" + long_value + "\nserver=after\n", Server, "after"},
        {"long value kept whole", "indexdir=" + long_value + "\n", IndexDir, long_value},
        {"loglevel 0 is 3", "loglevel=0\n", LogLevel, "3"},
        {"loglevel missing is 3", kLogin, LogLevel, "3"},
        {"loglevel negative stays", "loglevel=-1\n", LogLevel, "-1"},
        {"loglevel with blanks and sign", "loglevel= +5\n", LogLevel, "5"},
        {"indexperiod trailing text", "indexperiod=60s\n", IndexPeriod, "60"},
        {"indexperiod with CR", "indexperiod=120\r\n", IndexPeriod, "120"},
        {"indexperiod missing is 3600", "", IndexPeriod, "3600"},
        {"indexperiod largest", "indexperiod=2147483647\n", IndexPeriod, "2147483647"},
        {"loglevel smallest", "loglevel=-2147483648\n", LogLevel, "-2147483648"},
        {"loglevel not a number", "loglevel=high\n", LogLevel, "3"},
        {"loglevel empty", "loglevel=\n", LogLevel, "3"},
        {"indexperiod out of range", "indexperiod=2147483648\n", IndexPeriod, "3600"},
        {"indexperiod far out of range", "indexperiod=99999999999999999999999\n", IndexPeriod,
         "3600"},
        {"loglevel below range", "loglevel=-2147483649\n", LogLevel, "3"},
        {"bad number keeps earlier line", "loglevel=5\nloglevel=x\n", LogLevel, "5"},
        {"empty userlist is one empty item", "userlist=\n", UserList, "1:[]"},
        {"trailing comma", "domainlist=a,b,\n", DomainList, "3:[a][b][]"},
        {"empty item in the middle", "userlist=a,,b\n", UserList, "3:[a][][b]"},
        {"items not trimmed", "userlist= a , b\n", UserList, "2:[ a ][ b]"},
        {"absent list", kLogin, UserList, "0:"},
        {"empty file: basedir", "", BaseDir, "/var/Veltra"},
        {"empty file: indexdir", "", IndexDir, "account.web/private/index"},
        {"empty file: indexlog", "", IndexLog, "/var/Veltra/kestrel.log"},
        {"empty file: login values", "", Valid, "invalid"},
        {"indexlog ignores basedir", "basedir=/srv/mail\n", IndexLog, "/var/Veltra/kestrel.log"},
        {"basedir given", "basedir=/srv/mail\n", BaseDir, "/srv/mail"},
    };
    // One directory serves every case; each iteration overwrites kestrel.cfg and builds a fresh
    // Config, so no case sees another's values.
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    for (const LoadCase& c : cases) {
        // Write returns the full path of the file it wrote, which goes straight to the
        // constructor.
        const Config config(dir.Write("kestrel.cfg", c.content));
        EXPECT_EQ(c.get(config), c.expected) << c.name;
    }
}

// Unlike an empty file, which gets /var/Veltra, 3 and 3600, a file that cannot be opened leaves
// every value empty or zero.
TEST(ConfigTest, MissingFileChangesNothing) {
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const Config config(dir.Path("absent.cfg"));
    EXPECT_FALSE(config.IsValid());
    EXPECT_EQ(config.GetServer(), "");
    EXPECT_EQ(config.GetBaseDir(), "");  // no defaults without a file
    EXPECT_EQ(config.GetIndexLog(), "");
    EXPECT_EQ(config.GetLogLevel(), 0);
    EXPECT_EQ(config.GetIndexPeriod(), 0);
    EXPECT_TRUE(config.GetUserList().empty());
}

// Reload overwrites only the keys the new file names; username, userlist, indexperiod and basedir
// here all survive from the first file.
TEST(ConfigTest, ReloadKeepsWhatTheFileNoLongerNames) {
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.Write("kestrel.cfg", std::string(kLogin) +
                                                          "userlist=a,b\nloglevel=5\n"
                                                          "indexperiod=60\nbasedir=/srv\n");
    Config config(path);
    ASSERT_TRUE(config.IsValid());

    dir.Write("kestrel.cfg", "server=other\nloglevel=junk\n");
    // An empty path rereads the file given at construction, which now holds only two lines.
    config.Reload("");
    EXPECT_EQ(config.GetServer(), "other");
    EXPECT_EQ(config.GetUsername(), "indexer");
    EXPECT_EQ(ListText(config.GetUserList()), "2:[a][b]");
    EXPECT_EQ(config.GetLogLevel(), 5);  // a value that is no number keeps the previous one
    EXPECT_EQ(config.GetIndexPeriod(), 60);
    EXPECT_EQ(config.GetBaseDir(), "/srv");

    // A file that cannot be opened leaves everything; a new path is kept for later reloads.
    config.Reload(dir.Path("absent.cfg"));
    // The failed open changed nothing, yet the next Reload("") reads absent.cfg once it exists, so
    // the new path was stored.
    EXPECT_EQ(config.GetServer(), "other");
    dir.Write("absent.cfg", "server=late\n");
    config.Reload("");
    EXPECT_EQ(config.GetServer(), "late");
}

// Only a regular file of at most 1 MB is read; anything else is taken as unreadable: no
// value and no default at start-up, the old values on a reload. (FIFOs and endless devices
// are run through osprey, whose configuration path can come from a request.)
TEST(ConfigTest, OnlyARegularFileOfAtMostOneMegabyteIsRead) {
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string login = kLogin;
    const size_t kLimit = 1024 * 1024;
    // The padding adds kLimit - login.size() bytes ("#", the x's, "\n"), making the file exactly
    // kLimit bytes; being a comment, it leaves the config valid. One more "\n" makes it kLimit +
    // 1.
    const std::string padding = "#" + std::string(kLimit - login.size() - 2, 'x') + "\n";
    // The directory must exist so that case tests a file that is not regular rather than a missing
    // one.
    ASSERT_EQ(mkdir(dir.Path("directory.cfg").c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string path;
        bool read;
    };
    const Case cases[] = {
        {"exactly 1 MB", dir.Write("full.cfg", login + padding), true},
        {"one byte more", dir.Write("over.cfg", login + padding + "\n"), false},
        {"a directory", dir.Path("directory.cfg"), false},
        {"a device", "/dev/null", false},
    };
    for (const Case& c : cases) {
        const Config config(c.path);
        EXPECT_EQ(config.IsValid(), c.read) << c.name;
        // The basedir default tells a file that was read apart from one refused before any
        // defaults were applied.
        EXPECT_EQ(config.GetBaseDir(), c.read ? "/var/Veltra" : "") << c.name;
    }

    // Each refused path, given to Reload, must leave the earlier values, loglevel 2 included.
    const std::string good = dir.Write("good.cfg", login + "loglevel=2\n");
    for (const Case& c : cases) {
        if (c.read) continue;
        Config config(good);
        config.Reload(c.path);
        EXPECT_EQ(config.GetServer(), "mail.example.com:11024") << c.name;
        EXPECT_EQ(config.GetLogLevel(), 2) << c.name;
    }
}

// A relative basedir names a directory beside the file, whoever reads it from wherever.
TEST(ConfigTest, RelativeBaseDirLiesBesideTheFile) {
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    struct Case {
        const char* line;
        std::string baseDir;
    } cases[] = {
        {"basedir=data\n", dir.Path("data")},
        {"basedir=./data/x\n", dir.Path("./data/x")},
        {"basedir=../data\n", dir.Path("../data")},
        {"basedir=/srv/mail\n", "/srv/mail"},
        {"basedir=\n", "/var/Veltra"},
        {"", "/var/Veltra"},
    };
    for (const Case& c : cases) {
        const Config config(dir.Write("kestrel.cfg", std::string(kLogin) + c.line));
        EXPECT_EQ(config.GetBaseDir(), c.baseDir) << c.line;
    }

    // The value a reload keeps is not taken relative a second time; a new file's own
    // directory counts.
    Config config(dir.Write("kestrel.cfg", std::string(kLogin) + "basedir=data\n"));
    dir.Write("kestrel.cfg", kLogin);
    config.Reload("");
    EXPECT_EQ(config.GetBaseDir(), dir.Path("data"));
    ASSERT_EQ(mkdir(dir.Path("other").c_str(), 0700), 0);
    // Here the new file lies in other/, so the same "data" resolves against that directory.
    config.Reload(dir.Write("other/kestrel.cfg", std::string(kLogin) + "basedir=data\n"));
    EXPECT_EQ(config.GetBaseDir(), dir.Path("other/data"));
}

// A path from the environment may come from a web client: only a file that root or this
// process's user owns, that no other user may write, and that is no link, is read.
TEST(ConfigTest, FromTheEnvironmentOnlyAFileNoOtherUserMayWriteIsRead) {
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const uid_t own = geteuid();
    // Any uid different from this process's own, used as an owner that is neither this user nor
    // root.
    const uid_t other = own == 65534 ? 65533 : 65534;
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool link;
        bool read;
    } cases[] = {
        {"own 0600", own, 0600, false, true},
        {"own 0644", own, 0644, false, true},
        {"root's 0640", 0, 0640, false, true},
        {"group may write", own, 0620, false, false},
        {"others may write", own, 0602, false, false},
        {"another user's", other, 0600, false, false},
        {"another user's, readable", other, 0644, false, false},
        {"a link to a good file", own, 0600, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.Write("file.cfg", std::string(kLogin) + "loglevel=4\n");
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        // Giving a file to root or another user needs root rights; without them the test stops at
        // this assertion.
        ASSERT_EQ(chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0)
            << "run as root to give files away";
        std::string path = file;
        if (c.link) {
            path = dir.Path("link.cfg");
            // Removes the link left by an earlier iteration so symlink does not fail on an
            // existing path.
            unlink(path.c_str());
            ASSERT_EQ(symlink(file.c_str(), path.c_str()), 0);
        }
        // With the environment origin the owner, mode and link checks apply; the default origin
        // used on the next line reads every one of these files.
        const Config config(path, Kestrel::Utils::ConfigOrigin::kEnvironment);
        EXPECT_EQ(config.IsValid(), c.read);
        // The administrator's own choice is read whatever it is.
        EXPECT_TRUE(Config(path).IsValid());

        // A reload through that path keeps what was there.
        Config reloaded(dir.Write("good.cfg", std::string(kLogin) + "loglevel=2\n"),
                        Kestrel::Utils::ConfigOrigin::kEnvironment);
        // The Config starts at loglevel 2 and reaches 4 only if the checked path is accepted,
        // showing that the origin also governs reloads.
        reloaded.Reload(path);
        EXPECT_EQ(reloaded.GetLogLevel(), c.read ? 4 : 2);
    }
}

// Readers on several threads while another thread reloads: every value read is one that
// some file held, never a mixture.
TEST(ConfigTest, ReadsDuringReloadSeeWholeValues) {
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    // The lengths differ so that a torn copy of either string would equal neither; the lists
    // differ in count, 3 against 2.
    const std::string a(300, 'a');
    const std::string b(700, 'b');
    const std::string path_a = dir.Write("a.cfg", "server=" + a + "\nuserlist=1,2,3\n");
    const std::string path_b = dir.Write("b.cfg", "server=" + b + "\nuserlist=4,5\n");
    Config config(path_a);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::string server = config.GetServer();
                const size_t items = config.GetUserList().size();
                // Server and list count are checked separately, so a server from one file read
                // together with a count from the other still passes.
                if ((server != a && server != b) || (items != 3 && items != 2)) ++bad;
            }
        });
    }
    // Alternates 300 reloads, beginning with path_b at i == 0.
    for (int i = 0; i < 300; ++i) config.Reload(i % 2 ? path_a : path_b);
    // Set only after every reload has finished; the readers are joined before bad is read.
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
