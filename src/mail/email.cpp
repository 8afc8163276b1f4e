// Email: the texts of one message, composed exactly as the index stores them.
#include "mail/email.h"

#include "mail/mime.h"

namespace Kestrel {
namespace Mail {

Email::Email() = default;
Email::~Email() = default;

std::string Email::GetSubject() const { return subject_; }
std::string Email::GetFrom() const { return from_; }
std::string Email::GetTo() const { return JoinAddresses(to_); }
std::string Email::GetCc() const { return JoinAddresses(cc_); }
std::string Email::GetBcc() const { return JoinAddresses(bcc_); }
std::string Email::GetBody() const { return GetPartText(root_.get()); }
std::string Email::GetFileNames() const { return GetPartFileNames(root_.get()); }

// A fetched message starts at level 1; a nested message/rfc822 part calls ParseAtLevel directly,
// one level below its own part.
void Email::Parse(const XMLNode& email, std::string& warnings) { ParseAtLevel(email, warnings, 1); }

void Email::ParseAtLevel(const XMLNode& email, std::string& warnings, int level) {
    if (email.IsEmpty()) return;
    // Children are read by index until GetChild yields an empty node.
    for (int i = 0;; ++i) {
        const XMLNode child = email.GetChild(i);
        if (child.IsEmpty()) break;
        const std::string name = child.GetName();
        if (name == "Subject") {
            // A Subject without text leaves the earlier value; From also keeps only the last one
            // seen, while To, Cc and Bcc accumulate every element.
            if (child.HasText(0)) subject_ = child.GetAllText();
        } else if (name == "From") {
            from_ = FormatAddress(child);
        } else if (name == "To") {
            to_.push_back(FormatAddress(child));
        } else if (name == "Cc") {
            cc_.push_back(FormatAddress(child));
        } else if (name == "Bcc") {
            bcc_.push_back(FormatAddress(child));
        } else if (name == "MIME" && level <= kMaxMimeLevel) {
            // Drop the earlier tree first, so two are never held at once.
            root_.reset();
            // A MIME child beyond kMaxMimeLevel is skipped; with several MIME children, only the
            // last one built is kept.
            root_ = CreateMime(child, warnings, level);
        }
    }
}

std::string Email::GetFullText() const {
    std::string text = subject_;
    text += ' ';
    text += from_;
    text += ' ';
    text += JoinAddresses(to_);
    // Each joined list already ends in a blank. With subject "Hi", from "<a@b>", one To "<c@d>",
    // no Cc or Bcc and body "x", the result is "Hi <a@b> <c@d> x".
    text += JoinAddresses(cc_);
    text += JoinAddresses(bcc_);
    text += GetPartText(root_.get());
    return text;
}

std::string FormatAddress(const XMLNode& address) {
    std::string text;
    // With realName "Ann" and text "ann@x", the result is "\"Ann\" <ann@x>".
    if (address.HasAttribute("realName")) {
        text += '"';
        text += address.GetAttribute("realName");
        text += "\" ";
    }
    text += '<';
    text += address.GetAllText();
    text += '>';
    return text;
}

std::string JoinAddresses(const std::vector<std::string>& addresses) {
    std::string text;
    for (const std::string& address : addresses) {
        text += address;
        // The blank also follows the last address, so callers can append the next list without a
        // separator.
        text += ' ';
    }
    return text;
}

}  // namespace Mail
}  // namespace Kestrel
