// The mail server's CLI over a session, for the indexing walk and the search: command texts,
// cliExecute requests, and reading scalar, dictionary and array answers.
// Free functions and a value class; call them on the session's dispatcher thread.
#pragma once

#include <string>
#include <vector>

#include "ximss/connection.h"
#include "ximss/operation.h"

namespace Kestrel {
namespace XIMSS {

class ISession;
class Response;

// One command: its word, then per argument one blank, an optional keyword and a blank, and
// the argument between double quotes. Arguments go out unescaped, so one that holds a
// double quote, a backslash or a control character could change the command: such an
// argument makes the whole command invalid, and it is never sent.
class CliCommand {
public:
    explicit CliCommand(const std::string& word);

    CliCommand& Argument(const std::string& value);
    // For commands whose later arguments are introduced by a keyword (MAILBOX, AUTH).
    CliCommand& Argument(const std::string& keyword, const std::string& value);

    const std::string& GetWord() const { return word_; }
    const std::string& GetText() const { return text_; }
    bool IsValid() const { return valid_; }

private:
    std::string word_;
    std::string text_;
    bool valid_ = true;
};

// Sends command through session as a cliExecute request; the handlers run later on the
// dispatcher thread. An invalid command is refused instead: nothing is sent, neither handler
// will ever run, error is set to the refusal text and the result is true. The caller then
// takes the path of a failed command, with that text as the error text.
bool SendCliCommand(ISession* session, const CliCommand& command, ResponseHandler onResponse,
                    CompletionHandler onComplete, std::string& error);

// What reading one data element of a command's answer gave.
enum class CliRead {
    kOk,
    kNotCliResult,  // the element is no cliResult (a null one included): nothing read
    kXmlError,      // a dictionary or array result that does not parse: nothing read
};

// The line a caller logs for a failed read: "CLI " + word + " response parsing failed" or
// " xml parsing failed"; empty for kOk.
std::string CliReadFailureLine(const std::string& word, CliRead outcome);
// The line a caller logs for a failed command: "CLI " + word + " failed: " + errorText.
std::string CliFailedLine(const std::string& word, const std::string& errorText);

// A scalar answer: value is the result text exactly as the cliResult carries it.
CliRead ReadCliScalar(Response* response, std::string& value);

// One entry of a dictionary answer. An entry without text has hasValue false and an empty
// value; whether it counts is the caller's decision.
struct CliEntry {
    std::string key;
    std::string value;
    bool hasValue = false;
};

// A dictionary answer: every direct subKey child with a key attribute, appended to entries
// in document order. Other children and nested entries are skipped.
CliRead ReadCliDictionary(Response* response, std::vector<CliEntry>& entries);

// An array answer: the text of every direct subValue child that has one, appended to items
// in document order.
CliRead ReadCliArray(Response* response, std::vector<std::string>& items);

// The three readers for a step that skips an element it cannot read: true when it was read;
// otherwise the CliReadFailureLine of word is logged through log at level, when the budget of
// session, which received the element, admits it (see AdmitReceivedLine), and false returned.
bool ReadCliScalar(ISession* session, Response* response, std::string& value,
                   const std::string& word, unsigned level, const LogHandler& log);
bool ReadCliDictionary(ISession* session, Response* response, std::vector<CliEntry>& entries,
                       const std::string& word, unsigned level, const LogHandler& log);
bool ReadCliArray(ISession* session, Response* response, std::vector<std::string>& items,
                  const std::string& word, unsigned level, const LogHandler& log);

}  // namespace XIMSS
}  // namespace Kestrel
