// IEmail / Email: one fetched mail message, parsed from the EMail element the mail server
// sends, giving the texts that go into a mailbox index. Owned by its creator (the message
// entity, or the message/rfc822 part that nests it). One thread at a time; no locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/xml_node.h"

namespace Kestrel {
namespace Mail {

class Mime;
class MessageRfc822Mime;

class IEmail {
public:
    virtual ~IEmail() {}

    virtual std::string GetSubject() const = 0;
    virtual std::string GetFrom() const = 0;
    // The recipient lists, each address followed by one blank.
    virtual std::string GetTo() const = 0;
    virtual std::string GetCc() const = 0;
    virtual std::string GetBcc() const = 0;
    // The text of the MIME tree: plain bodies, HTML reduced to text, nested messages.
    virtual std::string GetBody() const = 0;
    // The attachment file names in the MIME tree.
    virtual std::string GetFileNames() const = 0;

    // Called once. warnings is overwritten with "Ignore unknown MIME-type: ..." for each
    // part whose content type has no registered part class, so the last one remains.
    virtual void Parse(const XMLNode& email, std::string& warnings) = 0;

    // Subject, from, the recipient lists and the body as one text.
    virtual std::string GetFullText() const = 0;
};

class Email : public IEmail {
public:
    Email();
    ~Email() override;

    std::string GetSubject() const override;
    std::string GetFrom() const override;
    std::string GetTo() const override;
    std::string GetCc() const override;
    std::string GetBcc() const override;
    std::string GetBody() const override;
    std::string GetFileNames() const override;
    void Parse(const XMLNode& email, std::string& warnings) override;
    std::string GetFullText() const override;

private:
    friend class MessageRfc822Mime;

    // level is the nesting level of the message's root part: 1 for a fetched message.
    void ParseAtLevel(const XMLNode& email, std::string& warnings, int level);

    std::string subject_;
    std::string from_;
    std::vector<std::string> to_;
    std::vector<std::string> cc_;
    std::vector<std::string> bcc_;
    std::unique_ptr<Mime> root_;
};

// An address element as '"realName" <address>', or '<address>' without a realName.
std::string FormatAddress(const XMLNode& address);

// Each address followed by one blank; "" for an empty list.
std::string JoinAddresses(const std::vector<std::string>& addresses);

}  // namespace Mail
}  // namespace Kestrel
