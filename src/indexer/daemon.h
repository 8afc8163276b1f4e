// The daemon body: signals, pid file, open-files limit and the work thread that starts one
// indexing run per period. Only the daemon program calls it, from its main thread, after
// the configuration and the log exist and the process has detached.
#pragma once

#include <signal.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace Kestrel::Indexer {
class ITask;
}

namespace Kestrel::Daemon {

// The work thread loops while set; cleared by StopIndexing.
extern std::atomic<bool> g_running;
// Start of the last run; 0 makes the next check start a run.
extern std::atomic<std::time_t> g_lastRun;
// The work thread; joined by StopIndexing on the main thread.
extern std::thread g_thread;
// The task of the run in progress, owned by the work thread; null between runs.
extern Indexer::ITask* g_task;
// Guards g_task and the task it names: the work thread clears g_task under it before it
// destroys the task, so an Abort made under it never reaches a task being destroyed.
extern std::mutex g_taskMutex;

// The whole daemon body; returns 0 after a stop signal, 1 when the work thread could not
// be started.
int Run(const std::string& pidPath);
void IndexingThreadMain();
int StartIndexingThread();
void StopIndexing();
[[noreturn]] void OnFatalSignal(int signal, siginfo_t* info, void* context);
void WritePidFile(const std::string& path);
int SetOpenFilesLimit(int limit);

}  // namespace Kestrel::Daemon
