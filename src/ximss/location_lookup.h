// LocationLookup: where a domain or an account lies below the mail server's base directory,
// asked with one CLI location command and checked before it becomes part of a path, by the
// same rules for the indexing walk and the search.
// A member of the step that asks (an entity, the search task); dispatcher thread only.
#pragma once

#include <functional>
#include <string>

#include "ximss/cli.h"
#include "ximss/connection.h"

namespace Kestrel {
namespace XIMSS {

class ISession;

class LocationLookup {
public:
    struct Options {
        // The level of the "CLI <word> failed: <reason>" line that ends a failed lookup.
        unsigned failureLevel = 1;
        // Logged at level 1, in place of "CLI <word> response parsing failed", for an answer
        // element that is no cliResult; empty for that usual line.
        std::string notCliResultLine;
    };
    using FoundHandler = std::function<void(const std::string& location)>;
    using FailedHandler = std::function<void()>;

    // log receives the lookup's lines without a prefix; the owner's sink adds its own.
    LocationLookup(const Options& options, LogHandler log);

    LocationLookup(const LocationLookup&) = delete;
    LocationLookup& operator=(const LocationLookup&) = delete;

    // Sends command (GETDOMAINLOCATION or GETACCOUNTLOCATION with its argument). When it
    // ends, exactly one handler runs: onFound with the location, or onFailed once the failure
    // line is logged (or counted, past the session's budget of such lines). A command that the
    // argument rule refuses fails inside this call; after a lost connection neither runs. A
    // handler may start the next lookup on this object.
    void Start(ISession* session, const CliCommand& command, FoundHandler onFound,
               FailedHandler onFailed);

private:
    void OnResponse(Response* response);
    void OnOperation(Operation* operation);
    void Fail(const std::string& reason);
    // Logs line when the session's budget of lines about what it received admits it.
    void LogReceived(unsigned level, const std::string& line);

    const Options options_;
    const LogHandler log_;
    // The lookup in flight.
    ISession* session_ = nullptr;  // borrowed, for its budget of lines about answers
    std::string word_;
    // A domain may lie in the base directory itself; an account never does.
    bool mayBeEmpty_ = false;
    FoundHandler onFound_;
    FailedHandler onFailed_;
    bool answered_ = false;
    std::string location_;  // of the last answer
    std::string problem_;   // of the first unusable answer
};

}  // namespace XIMSS
}  // namespace Kestrel
