// KestrelLockTest: the fixture of the daemon's tests about who may write an index tree: beside
// the fixture's daemon, a second one with its own configuration, pid file and log, and its
// own mail server serving the same world, so that each daemon can be held up on its own.
// Owned by one test; used from the test's thread.
#pragma once

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/kestrel_index_fixture.h"

namespace Kestrel::Testing {

constexpr char kInboxPrefix[] = "[Entity][Mailbox] (~alice@example.com/INBOX) ";

class KestrelLockTest : public KestrelIndexTest {
protected:
    void TearDown() override {
        const auto pid = static_cast<pid_t>(std::atol(ReadFile(SecondPidPath()).c_str()));
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) Reap(pid);
        KestrelIndexTest::TearDown();
    }

    void SetWorlds(std::vector<FakeMailbox> mailboxes) {
        SetMailboxes(mailboxes);
        second_.SetWorld(AliceWorld(std::move(mailboxes)));
    }

    std::string SecondConfigPath() const { return Path("second.cfg"); }
    std::string SecondPidPath() const { return Path("second.pid"); }
    std::string SecondLogPath() const { return Path("second.log"); }

    void WriteSecondConfig(const std::string& baseDir) const {
        std::ofstream(SecondConfigPath(), std::ios::trunc)
            << "server=" << second_.Address() << "\nusername=indexer\npassword=secret\n"
            << "basedir=" << baseDir << "\nindexlog=" << SecondLogPath()
            << "\nloglevel=4\nindexperiod=100000\n";
    }

    pid_t StartSecond() {
        const OspreyRun run =
            RunProgram({kKestrel, SecondConfigPath(), SecondPidPath()}, {{"TZ", "UTC"}});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(Eventually([&] { return SecondLogCount("[DAEMON] Started") == 1; }));
        const std::string pid = ReadFile(SecondPidPath());
        return pid.empty() ? -1 : static_cast<pid_t>(std::atol(pid.c_str()));
    }

    int SecondLogCount(const std::string& text) const {
        int count = 0;
        for (const LogLine& line : ReadLogFile(SecondLogPath())) {
            count += line.text.rfind(text, 0) == 0;
        }
        return count;
    }

    // The INBOX lines at level 1 of a log.
    static std::vector<std::string> InboxErrors(const std::string& log) {
        std::vector<std::string> found;
        for (const LogLine& line : ReadLogFile(log)) {
            if (line.level == 1 && line.text.rfind(kInboxPrefix, 0) == 0) {
                found.push_back(line.text.substr(sizeof kInboxPrefix - 1));
            }
        }
        return found;
    }

    // Holds the first daemon in the second batch of a 3,000-message INBOX, its first thousand
    // committed and the next batch open.
    void HoldFirstInItsSecondBatch(size_t readsBefore) {
        ASSERT_TRUE(server_.WaitForRequests("folderRead", readsBefore + 1200, kRunBound));
        server_.PauseAnswers();
    }

    FakeXimssServer second_;
};

}  // namespace Kestrel::Testing
