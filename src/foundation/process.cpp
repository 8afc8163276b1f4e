/*
 * umask can only be read by replacing it, so the mask is set to 0, then put back with write access
 * for others removed.
 */
#include "foundation/process.h"

#include <signal.h>
#include <sys/stat.h>

namespace Kestrel::Utils {

void PrepareProcess() {
    const mode_t inherited = umask(0);
    umask(inherited | S_IWOTH);
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace Kestrel::Utils
