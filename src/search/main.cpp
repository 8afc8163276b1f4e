// osprey: the search program, run by a web server as a CGI program once per request.
// It checks the request, runs one search task and prints the hits as a JSON array.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/globals.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "index/sqlite_fts.h"
#include "search/answer_output.h"
#include "search/cgi.h"
#include "search/search_task.h"

extern char** environ;

std::unique_ptr<Kestrel::Utils::IConfig> g_config;
std::unique_ptr<Kestrel::Utils::ILog> g_log;

namespace {

using Osprey::Searcher::AnswerOutput;

// One second past the search's bound, so that the bound's orderly end normally comes first:
// the alarm ends a process that a system call holds, before, during or after the search (a log
// file that is a FIFO, say).
constexpr std::chrono::seconds kLastResortDelay =
    std::chrono::duration_cast<std::chrono::seconds>(Osprey::Searcher::kSearchTimeLimit) +
    std::chrono::seconds(1);

int Fail(const char* line) {
    AnswerOutput::WriteBody(std::string(line) + "\n");
    return -1;
}

}  // namespace

int main(int, char**) {
    Kestrel::Utils::PrepareProcess();
    AnswerOutput::ArmLastResort(kLastResortDelay);

    AnswerOutput::WriteHeader();

    // The variable can come from a request header, so it may not point just anywhere, nor at
    // a file that anyone but root or our own user could have written; and when it is there
    // twice, one copy is a client's, whichever getenv would take.
    const char* configVariable = std::getenv("HTTP_H_OSPREY_CONFIG");
    const std::string configPath =
        configVariable ? configVariable : Kestrel::Utils::kDefaultConfigPath;
    if (!Osprey::Searcher::IsAcceptableConfigPath(configPath) ||
        Osprey::Searcher::CountVariable(environ, "HTTP_H_OSPREY_CONFIG") > 1) {
        return Fail("Error: Load config failed");
    }
    g_config = std::make_unique<Kestrel::Utils::Config>(
        configPath, configVariable ? Kestrel::Utils::ConfigOrigin::kEnvironment
                                   : Kestrel::Utils::ConfigOrigin::kAdministrator);
    if (!g_config->IsValid()) return Fail("Error: Load config failed");

    g_log = std::make_unique<Kestrel::Utils::Log>(g_config->GetIndexLog(),
                                                  static_cast<unsigned>(g_config->GetLogLevel()));
    if (!g_log->IsOpen()) return Fail("Error: Open log failed");

    const char* method = std::getenv("REQUEST_METHOD");
    if (!method || std::strcmp(method, "GET") != 0) return Fail("Error: bad http request");

    const char* queryVariable = std::getenv("QUERY_STRING");
    const std::string query = queryVariable ? queryVariable : "";
    if (query.empty()) return Fail("Error: bad query");

    Osprey::Searcher::Request request;
    if (!Osprey::Searcher::ReadRequest(query, &request)) return Fail("Error: bad params");

    // Before the session starts its threads: selecting the locale later would race them.
    Kestrel::Utils::SelectUTF8Locale();
    Kestrel::BTree::LimitIndexMemory(Osprey::Searcher::kSearchMemoryBytes);
    Kestrel::BTree::GuardIndexFiles();

    std::unique_ptr<Osprey::Searcher::ITask> task = std::make_unique<Osprey::Searcher::Task>(
        request.filter, request.filterField, request.mailboxes, request.sessionId);
    task->DoSearch();
    AnswerOutput::WriteBody(Osprey::Searcher::FormatResults(task->GetResults()));
    return 0;
}
