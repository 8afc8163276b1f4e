// The request elements the client sends, one class per element, with their exact wire forms.
// Created by whoever wants one sent and handed, as the only owner, to a session or an
// operation. Immutable after construction, so ToXML may run on any one thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ximss/message.h"

namespace Kestrel {
namespace XIMSS {

// Which messages a folderBrowse asks for: one child element named element per range (with
// the attributes from and till) and then one per single value (with the number as text).
struct BrowseSelection {
    std::string element;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // (from, till): positions are 64-bit
    std::vector<unsigned int> values;
};

class LoginReq : public Request {
public:
    // Plain-password login.
    LoginReq(const std::string& user, const std::string& password);
    // Login that names a method (the server answers with a challenge).
    explicit LoginReq(const std::string& method);
    ~LoginReq() override;

protected:
    void FillXML(XMLNode& element) const override;

private:
    const std::string authData_;
    const std::string password_;
    const std::string method_;
};

// The answer to a challenge; carries the id of the login it belongs to.
class AuthReq : public Request {
public:
    AuthReq(const std::string& value, const std::string& id);
    ~AuthReq() override;

protected:
    void FillXML(XMLNode& element) const override;

private:
    const std::string value_;
};

class NoopReq : public Request {
public:
    NoopReq();
    ~NoopReq() override;

protected:
    void FillXML(XMLNode& element) const override;
};

class ByeReq : public Request {
public:
    ByeReq();
    ~ByeReq() override;

protected:
    void FillXML(XMLNode& element) const override;
};

class SetSessionOptionReq : public Request {
public:
    SetSessionOptionReq(const std::string& name, const std::string& value);
    ~SetSessionOptionReq() override;

protected:
    void FillXML(XMLNode& element) const override;

private:
    const std::string name_;
    const std::string value_;
};

// Answered with one cliResult (a few, and the last counts, in a location lookup).
class CliExecuteReq : public Request {
public:
    explicit CliExecuteReq(const std::string& command);
    ~CliExecuteReq() override;

    // The default limit of a request, but for the listings, named by the command's first word:
    // LISTACCOUNTS, LISTDOMAINS and GETMAILBOXALIASES may answer with an element of as many
    // nodes as their bounds of entries take (see listing_bounds.h), within 64 MB.
    AnswerLimit GetAnswerLimit() const override;

protected:
    void FillXML(XMLNode& element) const override;

private:
    const std::string command_;
};

class MailboxListReq : public Request {
public:
    // mailboxClass "all" leaves the attribute out; an empty one is sent empty.
    MailboxListReq(const std::string& filter, const std::string& mailboxClass,
                   bool pureFolder = false);
    ~MailboxListReq() override;

    // A filter without a wildcard names one mailbox: 16 elements within 1 MB, where a server
    // sends one of well under 1 KB. With one (or none, which lists them all) it lists an
    // account's mailboxes: kMaxMailboxes elements within kMaxMailboxListingBytes (64 MB),
    // where accounts hold tens to a few thousand of a few hundred bytes each.
    AnswerLimit GetAnswerLimit() const override;

protected:
    void FillXML(XMLNode& element) const override;

private:
    const std::string filter_;
    const std::string mailboxClass_;
    const bool pureFolder_;
};

class FolderOpenReq : public Request {
public:
    FolderOpenReq(const std::string& folder, const std::string& mailbox,
                  const std::string& sortField, bool hideDeleted, std::vector<std::string> fields);
    ~FolderOpenReq() override;

protected:
    void FillXML(XMLNode& element) const override;

private:
    const std::string folder_;
    const std::string mailbox_;
    const std::string sortField_;
    const bool hideDeleted_;
    const std::vector<std::string> fields_;
};

class FolderBrowseReq : public Request {
public:
    FolderBrowseReq(const std::string& folder, const BrowseSelection& selection);
    ~FolderBrowseReq() override;

    // One element per position asked for, each within 4 KB: a report of a position (its UID
    // and the fields asked for) takes a few hundred bytes.
    AnswerLimit GetAnswerLimit() const override;

protected:
    void FillXML(XMLNode& element) const override;

private:
    const std::string folder_;
    const BrowseSelection selection_;
};

// What one fetched message may hold: as many MIME parts as mail servers let a message have,
// each an element of up to 16 attributes with its text, with room beside them for the header
// elements of nested messages and for long lists of recipients; and in bytes, the markup of
// those parts (a kilobyte each) beside the text the read's size limit lets the server send.
constexpr size_t kMaxMimeParts = 10000;
constexpr size_t kMaxMessageNodes = kMaxMimeParts * 24 + 16;
constexpr size_t kMaxMessageMarkupBytes = kMaxMimeParts * 1024;

// Answered with one folderMessage.
class FolderReadReq : public Request {
public:
    // The two numbers come right after folder; totalSizeLimit 0 leaves the attribute out.
    FolderReadReq(const std::string& folder, unsigned int uid, unsigned int totalSizeLimit,
                  const std::string& partID = std::string(),
                  const std::string& mode = std::string(), const std::string& x509 = std::string());
    ~FolderReadReq() override;

    // 16 elements of kMaxMessageNodes, within 64 MB, and with a size limit within six bytes
    // for each it allows (written as XML a byte takes at most six) and kMaxMessageMarkupBytes:
    // a message is what an outside sender shapes, and no more of it than a real one holds is
    // parsed. A message past them is its owner's to tell of (see AnswerLimit).
    AnswerLimit GetAnswerLimit() const override;

protected:
    void FillXML(XMLNode& element) const override;

private:
    const std::string folder_;
    const unsigned int uid_;
    const std::string partID_;
    const std::string mode_;
    const unsigned int totalSizeLimit_;
    const std::string x509_;
};

class FolderCloseReq : public Request {
public:
    explicit FolderCloseReq(const std::string& folder);
    ~FolderCloseReq() override;

protected:
    void FillXML(XMLNode& element) const override;

private:
    const std::string folder_;
};

}  // namespace XIMSS
}  // namespace Kestrel
