// AnswerOutput: osprey's standard output (the CGI header, then an error line or the JSON
// array) and the last resort behind the search's time bound: an alarm that answers as the
// bound does ("[]", status 0) and ends the process when a system call does not return, such
// as an open(2) of a FIFO planted where a file belongs, which neither the bound nor the
// destructors after it can end.
// Process-wide state, since a signal handler reads it. The main thread calls every function,
// the header before the body; the alarm writes only what nobody has begun, so that the output
// is neither doubled nor cut.
#pragma once

#include <chrono>
#include <string>

namespace Osprey::Searcher {

class AnswerOutput {
public:
    // Installs the alarm's handler, unblocks SIGALRM in the calling thread and starts the
    // alarm, to fire after `after` (whole seconds), whatever alarm, disposition or mask of
    // SIGALRM the process inherited.
    // When it fires, the process ends with status 0 after writing what the answer still lacks:
    // the header and "[]", or "[]" alone; nothing once the body was written. It finds the main
    // thread writing only when standard output stalls; it then gives it one more second.
    static void ArmLastResort(std::chrono::seconds after);

    // "Content-Type: text/plain;charset=utf-8" and an empty line.
    static void WriteHeader();
    // The body after the header: an error line or the JSON array. When the alarm has begun
    // the answer already, waits for it to end the process instead.
    static void WriteBody(const std::string& body);
};

}  // namespace Osprey::Searcher
