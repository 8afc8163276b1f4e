// How a task (an indexing run, a search) starts its session: the login that the configuration
// names, and what it sets up once the session has logged in.
// Free functions: SessionConfigFrom on any thread, SetUpSession in the session-created handler.
#pragma once

#include "ximss/session.h"

namespace Kestrel {
namespace Utils {
class IConfig;
}  // namespace Utils

namespace XIMSS {

// The configuration's server, username and password, with CRAM-MD5 when its method is exactly
// "CRAM-MD5" and a plain password otherwise. The log level, keep-alive and time-outs keep
// SessionConfig's defaults, for the task to change.
SessionConfig SessionConfigFrom(const Utils::IConfig& config);

// In this order: installs onNetworkError, sets the session option maxLogLevel to 2 (the
// answer is not waited for), installs onAsyncMessage and starts the keep-alive.
void SetUpSession(ISession* session, NetworkErrorHandler onNetworkError,
                  AsyncMessageHandler onAsyncMessage);

}  // namespace XIMSS
}  // namespace Kestrel
