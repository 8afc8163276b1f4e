// Process-wide settings that both programs make first thing in main, before any thread or
// file exists.
#pragma once

namespace Kestrel::Utils {

// Adds "not writable by others" to the inherited file-creation mask, so that nothing we
// create (log, pid file, index directories and files) is world-writable; read access stays
// as the inherited mask gives it. Ignores SIGXFSZ, so that a write past the file-size limit
// fails with an error that the index store reports, as on a full disk, instead of killing
// the process.
void PrepareProcess();

}  // namespace Kestrel::Utils
