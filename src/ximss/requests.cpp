// Wire forms of the request elements. Attribute order and omission are part of the
// protocol as the server sees it; see the golden tests.
#include "ximss/requests.h"

#include <algorithm>
#include <cstdint>

#include "ximss/listing_bounds.h"

namespace Kestrel {
namespace XIMSS {

namespace {

// Boolean flags are sent as this value when set and are left out when clear.
constexpr char kYes[] = "yes";

constexpr AnswerLimit kOneMailbox{16, 1024 * 1024, kMaxAnswerNodes};
constexpr AnswerLimit kMailboxListing{kMaxMailboxes, kMaxMailboxListingBytes, kMaxAnswerNodes};
// This is the byte allowance for each browsed position. FolderBrowseReq multiplies the position
// count by it, so it caps that count at SIZE_MAX / 4096 to keep the product within size_t.
constexpr size_t kMaxPositionReportBytes = 4096;

// An empty value means the attribute is left out entirely, not sent as an empty string.
void AddIfNotEmpty(XMLNode& element, const char* name, const std::string& value) {
    if (!value.empty()) element.AddAttribute(name, value);
}

}  // namespace

// This constructor leaves method_ empty, and the one-argument constructor leaves authData_ and
// password_ empty, so FillXML writes only the attributes that the chosen form fills.
LoginReq::LoginReq(const std::string& user, const std::string& password)
    : Request("login"), authData_(user), password_(password) {}

LoginReq::LoginReq(const std::string& method) : Request("login"), method_(method) {}

LoginReq::~LoginReq() = default;

// The attributes are added in this fixed order (authData, password, method), and the order is part
// of the wire form.
void LoginReq::FillXML(XMLNode& element) const {
    AddIfNotEmpty(element, "authData", authData_);
    AddIfNotEmpty(element, "password", password_);
    AddIfNotEmpty(element, "method", method_);
}

AuthReq::AuthReq(const std::string& value, const std::string& id)
    : Request("auth", id), value_(value) {}

AuthReq::~AuthReq() = default;

// The value attribute is sent even when it is empty.
void AuthReq::FillXML(XMLNode& element) const { element.AddAttribute("value", value_); }

NoopReq::NoopReq() : Request("noop") {}

NoopReq::~NoopReq() = default;

// Only the bare element is sent, with no attributes of its own.
void NoopReq::FillXML(XMLNode&) const {}

ByeReq::ByeReq() : Request("bye") {}

ByeReq::~ByeReq() = default;

void ByeReq::FillXML(XMLNode&) const {}

SetSessionOptionReq::SetSessionOptionReq(const std::string& name, const std::string& value)
    : Request("setSessionOption"), name_(name), value_(value) {}

SetSessionOptionReq::~SetSessionOptionReq() = default;

void SetSessionOptionReq::FillXML(XMLNode& element) const {
    element.AddAttribute("name", name_);
    element.AddAttribute("value", value_);
}

CliExecuteReq::CliExecuteReq(const std::string& command)
    : Request("cliExecute"), command_(command) {}

CliExecuteReq::~CliExecuteReq() = default;

AnswerLimit CliExecuteReq::GetAnswerLimit() const {
    // With no space, find gives npos and substr takes the whole command. For example,
    // "LISTDOMAINS" stays whole, while "LISTACCOUNTS example.org" gives "LISTACCOUNTS". The
    // comparisons are case-sensitive, so any other spelling gets the default limit.
    const std::string word = command_.substr(0, command_.find(' '));
    if (word == "LISTACCOUNTS") return AnswerLimit{16, kMaxMessageBytes, kAccountListingNodes};
    if (word == "LISTDOMAINS") return AnswerLimit{16, kMaxMessageBytes, kDomainListingNodes};
    if (word == "GETMAILBOXALIASES") return AnswerLimit{16, kMaxMessageBytes, kAliasListingNodes};
    return Request::GetAnswerLimit();
}

void CliExecuteReq::FillXML(XMLNode& element) const {
    // The report attribute comes first, and the command follows as the element's text.
    element.AddAttribute("report", "xml");
    element.AddText(command_);
}

MailboxListReq::MailboxListReq(const std::string& filter, const std::string& mailboxClass,
                               bool pureFolder)
    : Request("mailboxList"),
      filter_(filter),
      mailboxClass_(mailboxClass),
      pureFolder_(pureFolder) {}

MailboxListReq::~MailboxListReq() = default;

AnswerLimit MailboxListReq::GetAnswerLimit() const {
    const bool listing = filter_.empty() || filter_.find_first_of("*%") != std::string::npos;
    return listing ? kMailboxListing : kOneMailbox;
}

void MailboxListReq::FillXML(XMLNode& element) const {
    // The filter is left out when empty, whereas mailboxClass is left out only when it equals
    // "all".
    AddIfNotEmpty(element, "filter", filter_);
    // "all" is the server's default; an empty class is still sent, empty.
    if (mailboxClass_ != "all") element.AddAttribute("mailboxClass", mailboxClass_);
    if (pureFolder_) element.AddAttribute("pureFolder", kYes);
}

FolderOpenReq::FolderOpenReq(const std::string& folder, const std::string& mailbox,
                             const std::string& sortField, bool hideDeleted,
                             std::vector<std::string> fields)
    : Request("folderOpen"),
      folder_(folder),
      mailbox_(mailbox),
      sortField_(sortField),
      hideDeleted_(hideDeleted),
      fields_(std::move(fields)) {}

FolderOpenReq::~FolderOpenReq() = default;

void FolderOpenReq::FillXML(XMLNode& element) const {
    element.AddAttribute("folder", folder_);
    element.AddAttribute("mailbox", mailbox_);
    element.AddAttribute("sortField", sortField_);
    if (hideDeleted_) element.AddAttribute("hideDeleted", kYes);
    // Each requested field becomes its own field child element, in the vector's order, after all
    // the attributes.
    for (const std::string& field : fields_) element.AddChild("field").AddText(field);
}

FolderBrowseReq::FolderBrowseReq(const std::string& folder, const BrowseSelection& selection)
    : Request("folderBrowse"), folder_(folder), selection_(selection) {}

FolderBrowseReq::~FolderBrowseReq() = default;

AnswerLimit FolderBrowseReq::GetAnswerLimit() const {
    // The count is capped at most, so elements * kMaxPositionReportBytes in the return cannot
    // exceed SIZE_MAX.
    const std::uint64_t most = SIZE_MAX / kMaxPositionReportBytes;
    std::uint64_t positions = std::min<std::uint64_t>(selection_.values.size(), most);
    for (const auto& range : selection_.ranges) {
        // Saturating: a range may span every 64-bit position.
        if (range.second < range.first) continue;
        const std::uint64_t span = range.second - range.first;
        // The test span >= most - positions is true exactly when span + 1 would push the count
        // past most, and the count then saturates at most. For example, with positions 3, the
        // range (10, 19) gives span 9 and a count of 13, while (0, UINT64_MAX) gives most.
        positions = span >= most - positions ? most : positions + span + 1;
    }
    // Since positions never exceeds most, which is at most SIZE_MAX, the cast keeps the value
    // whole.
    const size_t elements = static_cast<size_t>(positions);
    return AnswerLimit{elements, elements * kMaxPositionReportBytes, kMaxAnswerNodes};
}

void FolderBrowseReq::FillXML(XMLNode& element) const {
    element.AddAttribute("folder", folder_);
    for (const auto& range : selection_.ranges) {
        // Every range child is written before any single-value child, and each child takes the
        // name held in selection_.element.
        XMLNode child = element.AddChild(selection_.element);
        child.AddAttribute("from", std::to_string(range.first));
        child.AddAttribute("till", std::to_string(range.second));
    }
    for (unsigned int value : selection_.values) {
        element.AddChild(selection_.element).AddText(std::to_string(value));
    }
}

FolderReadReq::FolderReadReq(const std::string& folder, unsigned int uid,
                             unsigned int totalSizeLimit, const std::string& partID,
                             const std::string& mode, const std::string& x509)
    : Request("folderRead"),
      folder_(folder),
      uid_(uid),
      partID_(partID),
      mode_(mode),
      totalSizeLimit_(totalSizeLimit),
      x509_(x509) {}

FolderReadReq::~FolderReadReq() = default;

AnswerLimit FolderReadReq::GetAnswerLimit() const {
    // A limit of 0 takes kMaxMessageBytes. Otherwise the byte bound is six bytes per allowed byte
    // plus the markup allowance, capped at kMaxMessageBytes. For example, a limit of 1000 gives
    // 6000 + 10240000 bytes, because kMaxMimeParts * 1024 is 10240000.
    const size_t bytes =
        totalSizeLimit_ == 0
            ? kMaxMessageBytes
            : std::min(kMaxMessageBytes, size_t{totalSizeLimit_} * 6 + kMaxMessageMarkupBytes);
    return AnswerLimit{16, bytes, kMaxMessageNodes, /*ownerTellsDropped=*/true};
}

void FolderReadReq::FillXML(XMLNode& element) const {
    element.AddAttribute("folder", folder_);
    element.AddAttribute("UID", std::to_string(uid_));
    AddIfNotEmpty(element, "partID", partID_);
    AddIfNotEmpty(element, "mode", mode_);
    // A limit of 0 leaves the attribute out, matching the unbounded case in GetAnswerLimit.
    if (totalSizeLimit_ != 0) {
        element.AddAttribute("totalSizeLimit", std::to_string(totalSizeLimit_));
    }
    AddIfNotEmpty(element, "x509", x509_);
}

FolderCloseReq::FolderCloseReq(const std::string& folder)
    : Request("folderClose"), folder_(folder) {}

FolderCloseReq::~FolderCloseReq() = default;

// The folder attribute is sent even when it is empty.
void FolderCloseReq::FillXML(XMLNode& element) const { element.AddAttribute("folder", folder_); }

}  // namespace XIMSS
}  // namespace Kestrel
