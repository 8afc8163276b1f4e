/*
 * Checks the log writer by reading back the files it writes in a temporary directory: the line
 * format, escaping, the level threshold, path changes, reopening after rotation, unopenable paths
 * and concurrent writers. ReadLines, HasStamp and MessageOf strip each line down to its level and
 * message, so most tests compare only what follows the fixed-width stamp. The LogTest fixture
 * gives each test its own directory, and its Messages turns a file name there into those stripped
 * lines.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

using Kestrel::Testing::PathExists;
using Kestrel::Testing::TempDir;
using Kestrel::Utils::Log;

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> lines;
    // getline drops the newline, and binary mode keeps any carriage return in the line; a file
    // that cannot be opened gives no lines.
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// True when line starts with a time stamp "YYYY-MM-DD_HH:MM:SS ".
bool HasStamp(const std::string& line) {
    const std::string shape = "0000-00-00_00:00:00 ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        // A '0' in the pattern stands for any digit and every other character must match exactly,
        // so "2026-01-01_00:00:00 " passes and "2026-1-01_..." does not.
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

// The level and message of a log line: what follows the time stamp.
std::string MessageOf(const std::string& line) {
    // The stamp takes exactly 20 characters, so the level starts at index 20; find with a start
    // beyond the end gives npos rather than throwing.
    const size_t level_end = line.find(' ', 20);
    if (!HasStamp(line) || level_end == std::string::npos || level_end == 20 ||
        line.find_first_not_of("0123456789", 20) != level_end) {
        // The marker keeps only 80 characters, so a failed comparison against the 3000-character
        // lines of the concurrency test stays readable.
        return "<malformed: " + line.substr(0, 80) + ">";
    }
    // For example "2026-01-01_00:00:00 3 text" gives "3 text".
    return line.substr(20);
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.Ok()); }
    std::vector<std::string> Messages(const std::string& name) {
        std::vector<std::string> messages;
        for (const std::string& line : ReadLines(dir_.Path(name))) {
            messages.push_back(MessageOf(line));
        }
        return messages;
    }

    TempDir dir_;
};

// The local time as the log writes it.
std::string LocalStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // Same fixed-width, zero-padded form as the log's stamp, so comparing the strings orders the
    // times.
    std::strftime(text, sizeof text, "%Y-%m-%d_%H:%M:%S ", &local);
    return text;
}

TEST_F(LogTest, LineFormat) {
    Log log(dir_.Path("kestrel.log"), 3);
    ASSERT_TRUE(log.IsOpen());
    const std::string before = LocalStamp();
    log.Write(0, "[DAEMON] Started");
    const std::string after = LocalStamp();
    log.Write(2, "");
    log.Write(1, "two\nlines");
    const std::vector<std::string> lines = ReadLines(dir_.Path("kestrel.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(HasStamp(lines[0])) << lines[0];
    // The stamp taken just before and just after the write bracket the written one; with the
    // second-level resolution all three may be equal.
    EXPECT_LE(before, lines[0].substr(0, 20));
    EXPECT_GE(after, lines[0].substr(0, 20));
    EXPECT_EQ(lines[0].substr(20), "0 [DAEMON] Started");
    // The line ends in "2 ", so the space after the level is written even for an empty message.
    EXPECT_EQ(MessageOf(lines[1]), "2 ");  // the blank after the level stays
    // The newline comes back as a backslash and an n, so the file holds three lines, not four.
    EXPECT_EQ(MessageOf(lines[2]), "1 two\\nlines");
}

// A message is one line whatever it holds: a value from a request or a mail cannot start a
// line that looks like one of ours.
TEST_F(LogTest, ControlCharactersAreWrittenEscaped) {
    struct Case {
        std::string message;
        std::string written;
    };
    const Case cases[] = {
        {"filter: x\n2026-01-01_00:00:00 0 [DAEMON] Started",
         "filter: x\\n2026-01-01_00:00:00 0 [DAEMON] Started"},
        {"a\r\nb", "a\\r\\nb"},
        {"\t<mailbox/>\n", "\\t<mailbox/>\\n"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"back\\slash", "back\\slash"},
        {"Stra\xc3\x9f"
         "e \xe2\x80\xa8",
         "Stra\xc3\x9f"
         "e \xe2\x80\xa8"},  // UTF-8 stays
    };
    const std::string path = dir_.Path("escaped.log");
    {
        Log log(path, 5);
        for (const Case& c : cases) log.Write(1, c.message);
    }
    const std::vector<std::string> messages = Messages("escaped.log");
    ASSERT_EQ(messages.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(messages[i], "1 " + cases[i].written) << i;
    }
}

TEST_F(LogTest, ThresholdDropsHigherLevels) {
    struct Case {
        unsigned threshold;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {3, {"0 m", "1 m", "2 m", "3 m"}},
        {0, {"0 m"}},
        {4294967295u, {"0 m", "1 m", "2 m", "3 m", "4 m", "5 m", "4294967295 m"}},
    };
    for (const Case& c : cases) {
        // Each threshold gets its own file so that earlier cases' lines do not show up in later
        // ones.
        const std::string name = "level" + std::to_string(c.threshold) + ".log";
        Log log(dir_.Path(name), c.threshold);
        for (unsigned level : {0u, 1u, 2u, 3u, 4u, 5u, 4294967295u}) log.Write(level, "m");
        EXPECT_EQ(Messages(name), c.expected) << "threshold " << c.threshold;
    }
    Log log(dir_.Path("changed.log"), 1);
    log.Write(2, "dropped");
    // SetLevel acts only on later writes; the dropped line is not kept back and written
    // afterwards.
    log.SetLevel(2);
    log.Write(2, "kept");
    EXPECT_EQ(Messages("changed.log"), std::vector<std::string>{"2 kept"});
}

TEST_F(LogTest, SetPathMovesLaterLinesAndIgnoresThePathInUse) {
    const std::string first = dir_.Path("first.log");
    Log log(first, 5);
    log.Write(1, "one");
    // The same path does not reopen: with the file gone, lines still go to the open file.
    ASSERT_EQ(std::remove(first.c_str()), 0);
    log.SetPath(first);
    log.Write(1, "lost");
    // Had SetPath reopened the same path, "lost" would have created the file again.
    EXPECT_FALSE(PathExists(first));

    log.SetPath(dir_.Path("second.log"));
    log.Write(1, "two");
    EXPECT_EQ(Messages("second.log"), std::vector<std::string>{"1 two"});
    // Changing to a new path leaves the old name absent and the new file with only the later line.
    EXPECT_FALSE(PathExists(first));
}

TEST_F(LogTest, ReopenIfMissingStartsANewFile) {
    const std::string path = dir_.Path("kestrel.log");
    const std::string moved = dir_.Path("kestrel.log.0");
    Log log(path, 5);
    log.Write(1, "before");
    ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
    // Until ReopenIfMissing, the open file is written under its new name, so rotation by rename
    // loses no line.
    log.Write(1, "still old");
    EXPECT_FALSE(PathExists(path));

    log.ReopenIfMissing();
    log.Write(1, "new");
    EXPECT_EQ(Messages("kestrel.log.0"), (std::vector<std::string>{"1 before", "1 still old"}));
    EXPECT_EQ(Messages("kestrel.log"), std::vector<std::string>{"1 new"});

    // A file still in place is kept.
    log.ReopenIfMissing();
    log.Write(1, "again");
    EXPECT_EQ(Messages("kestrel.log"), (std::vector<std::string>{"1 new", "1 again"}));
}

// After rotation the other program may create the new file first; the daemon's next check
// must follow it rather than keep writing into the rotated file.
TEST_F(LogTest, ReopenIfMissingFollowsAFileStartedByAnotherWriter) {
    const std::string path = dir_.Path("kestrel.log");
    Log daemon_log(path, 5);
    ASSERT_EQ(std::rename(path.c_str(), dir_.Path("kestrel.log.0").c_str()), 0);
    Log search_log(path, 5);
    search_log.Write(0, "search");
    // The path exists again, but under it is a file the daemon log never opened; ReopenIfMissing
    // switches to it instead of keeping the renamed one.
    daemon_log.ReopenIfMissing();
    daemon_log.Write(0, "daemon");
    EXPECT_EQ(Messages("kestrel.log"), (std::vector<std::string>{"0 search", "0 daemon"}));
    // Nothing was written before the rename, so the rotated file stays empty.
    EXPECT_TRUE(Messages("kestrel.log.0").empty());
}

TEST_F(LogTest, UnopenablePathDropsLinesUntilItCanBeOpened) {
    const std::string sub = dir_.Path("later");
    Log log(sub + "/kestrel.log", 5);
    EXPECT_FALSE(log.IsOpen());
    log.Write(0, "dropped");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // A write on a closed log tries the path again, so creating the directory is enough for later
    // lines to be kept.
    log.Write(0, "kept");
    EXPECT_TRUE(log.IsOpen());
    EXPECT_EQ(Messages("later/kestrel.log"), std::vector<std::string>{"0 kept"});

    log.SetPath(dir_.Path("missing/kestrel.log"));
    // Changing to an unopenable path leaves the log closed rather than on the previous file.
    EXPECT_FALSE(log.IsOpen());
}

// Writers on several threads and in a second process append to one file at once; long lines
// make a line that is written in pieces show up as a mixed or broken line.
TEST_F(LogTest, ConcurrentWritersKeepLinesWhole) {
    const std::string path = dir_.Path("kestrel.log");
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    const auto message = [](const std::string& writer, int line) {
        // Lengths run from 3000 to 3000 + 97 × 39 = 6783 characters, so lines differ in size and a
        // piece of one cannot pass for another.
        return writer + " " + std::to_string(line) + " " +
               std::string(3000 + 97 * (line % 40), writer[0]);
    };

    // The fork comes before any thread starts, so the child copies a process with one thread.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Log log(path, 5);
        for (int line = 0; line < kLines; ++line) log.Write(1, message("process", line));
        // _exit leaves without unwinding the stack, so the child runs no further assertions and no
        // destructors of the test's objects, dir_ among them.
        _exit(0);
    }
    {
        Log log(path, 5);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Every thread writes through the one Log object, so Write itself is under test across
            // threads.
            threads.emplace_back([&, t] {
                const std::string writer = "thread" + std::to_string(t);
                for (int line = 0; line < kLines; ++line) log.Write(1, message(writer, line));
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::map<std::string, int> next_line;  // per writer: its lines arrive in order
    const std::vector<std::string> messages = Messages("kestrel.log");
    ASSERT_EQ(messages.size(), static_cast<size_t>((kThreads + 1) * kLines));
    for (const std::string& text : messages) {
        std::istringstream fields(text);
        std::string level, writer;
        int line = -1;
        fields >> level >> writer >> line;
        // The whole line is rebuilt from its parsed writer and number; a line cut or mixed with
        // another fails here, and one that does not parse keeps line at -1, which cannot match.
        ASSERT_EQ(text, "1 " + message(writer, line)) << "a broken line";
        // Lines of one writer must arrive in the order written, though writers may interleave.
        EXPECT_EQ(line, next_line[writer]++) << writer;
    }
    EXPECT_EQ(next_line.size(), static_cast<size_t>(kThreads + 1));
}

}  // namespace
