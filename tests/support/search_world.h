// SearchWorld: a mail server world for the tests and benchmarks of osprey. It owns a scratch
// directory (the server's base directory, the configuration file and the log), the fake mail
// server, and runs the built osprey program against them as a web server would.
// Owned by one test; call it from the test's thread only.
//
// Use:
//   Kestrel::Testing::SearchWorld world;
//   world.world.domains.push_back(...);                      // accounts, mailboxes, rights
//   ASSERT_TRUE(world.Publish());                            // server answers, index files
//   OspreyRun run = world.Search("filter=x&sessionId=s&mailbox=INBOX");
//   EXPECT_EQ(run.Body(), "[...]");
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_ximss_server.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace Kestrel {
namespace Testing {

// What one run of osprey (or of another program) gave.
struct OspreyRun {
    std::string output;  // everything written to standard output
    int status = -1;     // the exit status; -1 when the program did not exit normally
    long peakRssKb = 0;  // the program's peak resident set in KiB, when it was measured

    // The output after the CGI header and its empty line; the whole output when it lacks them.
    std::string Body() const;
};

// Runs a program (argv[0] is its path) with exactly these environment variables (and the
// sanitizers' options of this process), waits for it and returns what it printed. A program
// still running after bound is killed with every process it started (status -1), so that a
// hanging one fails its test.
constexpr std::chrono::seconds kProgramBound{120};
OspreyRun RunProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds bound = kProgramBound);
// RunProgram with the environment as these "name=value" texts, in this order (a name may
// come twice, as a web server may pass it).
OspreyRun RunProgramWithVariables(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& variables,
                                  std::chrono::milliseconds bound = kProgramBound);
// The user and group a program is run as.
struct ProgramUser {
    uid_t uid;
    gid_t gid;
};
// RunProgram for a process that may change its user (root): the program runs as user, with
// no supplementary groups. argv[0] is its path, not looked up in PATH.
OspreyRun RunProgramAs(const ProgramUser& user, const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& environment,
                       std::chrono::milliseconds bound = kProgramBound);
// RunProgram for a program that inherits these signals ignored and blocked, as a parent that
// ignored and blocked them would leave them to it.
OspreyRun RunProgramInheriting(const sigset_t& ignoredAndBlocked,
                               const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& environment,
                               std::chrono::milliseconds bound = kProgramBound);
// RunProgram through the peak-rss helper built beside the tests, with peakRssKb measured.
OspreyRun MeasureProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment,
                         std::chrono::milliseconds bound = kProgramBound);
// The same for the built osprey program.
OspreyRun RunOsprey(const std::map<std::string, std::string>& environment,
                    std::chrono::milliseconds bound = kProgramBound);
// True when the osprey program has been built beside the tests (it is a target of its own).
bool OspreyBuilt();
// The number of {"uid":N,"mailbox":"name"} objects in osprey's JSON answer.
size_t CountHits(const std::string& json);

// The lines of a log file that either program wrote, in order; a line's text is what follows
// its time and level. None when there is no file.
std::vector<LogLine> ReadLogFile(const std::string& path);

// An index file of the shared corpus's 320 messages repeated up to `messages` (UIDs 1 to
// messages), made through the indexing engine once per program and kept until the program
// ends: copy it, never change it. Empty when the corpus is absent or the indexing failed.
// The indexing sets and then clears g_config and g_log: call it while nothing else uses them.
std::string CorpusIndexFile(unsigned messages);

class SearchWorld {
public:
    // The account and password with which osprey and the indexing log in.
    static constexpr const char* kUser = "osprey";
    static constexpr const char* kPassword = "pass word";

    SearchWorld();
    ~SearchWorld();

    SearchWorld(const SearchWorld&) = delete;
    SearchWorld& operator=(const SearchWorld&) = delete;

    // The data the server answers with; edit it before Publish (or through Server() after).
    FakeWorld world;

    FakeXimssServer& Server() { return server_; }
    bool Ok() const { return dir_.Ok(); }
    std::string Path(const std::string& name) const { return dir_.Path(name); }
    std::string BaseDir() const { return Path("base"); }
    std::string ConfigPath() const { return Path("kestrel.cfg"); }
    std::string LogPath() const { return Path("osprey.log"); }
    static std::string IndexDir() { return "account.web/private/index"; }

    // Writes the configuration file: this server and login, the base directory, the index
    // directory, the log at level 5; extra lines are appended as they are.
    void WriteConfig(const std::string& extra = std::string()) const;

    // Hands the world to the server, then indexes the accounts named "user@domain" (all
    // accounts when none are named) with the indexing engine, as the daemon would. True
    // when every named account's index directory exists afterwards.
    bool Publish(const std::vector<std::string>& accounts = {});

    // Copies an index file in as the index of the mailbox (as the world lists it) of the
    // account "user@domain", making the index directory when needed. False when the account
    // or the mailbox is not in the world or the copy fails.
    bool InstallIndex(const std::string& file, const std::string& account,
                      const std::string& mailbox);

    // Runs osprey as a web server runs a GET request with this query string.
    OspreyRun Search(const std::string& query) const;
    // The same with osprey's peak resident set measured.
    OspreyRun MeasuredSearch(const std::string& query) const;

    // The lines of osprey's log, in order; a line's text is what follows its time and level.
    std::vector<LogLine> ReadLog() const;
    // True when the log holds a line with exactly this level and text.
    bool LogHas(unsigned level, const std::string& text) const;
    // The whole log as written.
    std::string LogText() const;

private:
    std::string ConfigText(const std::string& logPath) const;

    TempDir dir_;
    FakeXimssServer server_;
};

}  // namespace Testing
}  // namespace Kestrel
