// A task's session start.
#include "ximss/session_start.h"

#include <memory>
#include <utility>

#include "foundation/config.h"
#include "ximss/requests.h"

namespace Kestrel {
namespace XIMSS {

SessionConfig SessionConfigFrom(const Utils::IConfig& config) {
    SessionConfig settings;
    settings.server = config.GetServer();
    settings.user = config.GetUsername();
    settings.password = config.GetPassword();
    // The comparison is case-sensitive: "cram-md5", an empty method or any other spelling yields
    // 0.
    settings.authMethod = config.GetMethod() == "CRAM-MD5" ? 1 : 0;
    return settings;
}

void SetUpSession(ISession* session, NetworkErrorHandler onNetworkError,
                  AsyncMessageHandler onAsyncMessage) {
    session->SetNetworkErrorHandler(std::move(onNetworkError));
    // Both reply handlers are null, so no callback runs for the answer; the request goes out
    // before onAsyncMessage is installed.
    session->SendRequest(std::make_unique<SetSessionOptionReq>("maxLogLevel", "2"), nullptr,
                         nullptr);
    session->SetAsyncMessageHandler(std::move(onAsyncMessage));
    // Runs last, once both handlers are in place.
    session->StartKeepAlive();
}

}  // namespace XIMSS
}  // namespace Kestrel
