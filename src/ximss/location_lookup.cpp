// Location lookups.
//
// The last cliResult of an answer gives the location: the indexing walk and the search must
// find the same directories. Every answer is checked all the same, and one that is unusable
// fails the lookup: an absolute location, or one with a ".." component, would lead out of the
// base directory, and an empty account location would make the domain's directory an
// account's.
#include "ximss/location_lookup.h"

#include <utility>

#include "ximss/operation.h"
#include "ximss/session.h"

namespace Kestrel {
namespace XIMSS {
namespace {

bool HasParentComponent(const std::string& location) {
    std::string::size_type start = 0;
    while (true) {
        const std::string::size_type slash = location.find('/', start);
        const std::string::size_type end = slash == std::string::npos ? location.size() : slash;
        if (location.compare(start, end - start, "..") == 0) return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

LocationLookup::LocationLookup(const Options& options, LogHandler log)
    : options_(options), log_(std::move(log)) {}

void LocationLookup::Start(ISession* session, const CliCommand& command, FoundHandler onFound,
                           FailedHandler onFailed) {
    session_ = session;
    word_ = command.GetWord();
    mayBeEmpty_ = word_ == "GETDOMAINLOCATION";
    onFound_ = std::move(onFound);
    onFailed_ = std::move(onFailed);
    answered_ = false;
    location_.clear();
    problem_.clear();
    std::string error;
    if (SendCliCommand(
            session, command, [this](Response* response) { OnResponse(response); },
            [this](Operation* operation) { OnOperation(operation); }, error)) {
        Fail(error);
    }
}

void LocationLookup::OnResponse(Response* response) {
    std::string value;
    const CliRead outcome = ReadCliScalar(response, value);
    if (outcome != CliRead::kOk) {
        LogReceived(1, options_.notCliResultLine.empty() ? CliReadFailureLine(word_, outcome)
                                                         : options_.notCliResultLine);
        return;
    }
    answered_ = true;
    location_ = value;
    if (!problem_.empty()) return;
    if (value.empty()) {
        if (!mayBeEmpty_) problem_ = "empty location";
    } else if (value[0] == '/' || HasParentComponent(value)) {
        problem_ = "unsafe location: " + ReceivedLines::Quote(value);
    }
}

void LocationLookup::OnOperation(Operation* operation) {
    if (operation->GetErrorCode() != 0) {
        Fail(operation->GetErrorText());
    } else if (!answered_) {
        Fail("no result");
    } else if (!problem_.empty()) {
        Fail(problem_);
    } else {
        // Copies: the handler may start the next lookup, which resets the members.
        const FoundHandler onFound = std::move(onFound_);
        const std::string location = location_;
        if (onFound) onFound(location);
    }
}

void LocationLookup::Fail(const std::string& reason) {
    LogReceived(options_.failureLevel, CliFailedLine(word_, reason));
    const FailedHandler onFailed = std::move(onFailed_);
    if (onFailed) onFailed();
}

// A location and its failures are the server's answers; an argument refused is a name it gave
// (or a configured account's domain, one line a run).
void LocationLookup::LogReceived(unsigned level, const std::string& line) {
    if (AdmitReceivedLine(session_, level, line)) log_(level, line);
}

}  // namespace XIMSS
}  // namespace Kestrel
