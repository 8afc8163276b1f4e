// The MIME part classes. Building a part tree and reading its text recurse once per level,
// which is why parts below kMaxMimeLevel are never built.
#include "mail/mime.h"

#include "foundation/text.h"
#include "mail/email.h"
#include "mail/mime_registry.h"

namespace Kestrel {
namespace Mail {

namespace {

bool IsBlank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// Every text item of a part's element, as one text: a server may write a body as several,
// such as CDATA sections split where the body holds "]]>", and each holds words of the
// message. The text is hardly longer than the element it came in, which its answer bounds.
std::string BodyText(const XMLNode& element) { return element.GetAllText(); }

}  // namespace

std::unique_ptr<Mime> CreateMime(const XMLNode& element, std::string& warnings) {
    return CreateMime(element, warnings, 1);
}

std::unique_ptr<Mime> CreateMime(const XMLNode& element, std::string& warnings, int level) {
    const std::string contentType =
        element.GetAttribute("type") + "/" + element.GetAttribute("subtype");
    std::unique_ptr<Mime> part =
        MimeRegistry::Create(contentType, element.GetAttribute("partID"), warnings);
    part->level_ = level;
    part->Parse(element, warnings);
    return part;
}

std::string GetPartText(const Mime* part) { return part ? part->GetText() : std::string(); }

std::string GetPartFileNames(const Mime* part) {
    return part ? part->GetFileNames() : std::string();
}

Mime::Mime(const std::string& type, const std::string& partId) : type_(type), partId_(partId) {}

Mime::~Mime() = default;

void Mime::Parse(const XMLNode& element, std::string& /*warnings*/) {
    if (element.HasAttribute("charset")) charset_ = element.GetAttribute("charset");
    if (element.HasAttribute("estimatedSize")) {
        // Stored only; a value that is no 32-bit number becomes 0.
        estimatedSize_ = Utils::ToInt32(element.GetAttribute("estimatedSize"));
    }
    if (element.HasAttribute("disposition")) disposition_ = element.GetAttribute("disposition");
    if (element.HasAttribute("Disposition-filename")) {
        dispositionFilename_ = element.GetAttribute("Disposition-filename");
    }
}

std::string Mime::GetText() const { return std::string(); }

std::string Mime::GetFileNames() const { return dispositionFilename_; }

TextPlainMime::TextPlainMime(const std::string& partId) : Mime("text/plain", partId) {}

void TextPlainMime::Parse(const XMLNode& element, std::string& /*warnings*/) {
    body_ = BodyText(element);
}

std::string TextPlainMime::GetText() const { return body_; }

TextHtmlMime::TextHtmlMime(const std::string& partId) : Mime("text/html", partId) {}

void TextHtmlMime::Parse(const XMLNode& element, std::string& /*warnings*/) {
    body_ = BodyText(element);
}

std::string TextHtmlMime::GetText() const { return Utils::HtmlToText(body_); }

MessageRfc822Mime::MessageRfc822Mime(const std::string& partId)
    : Mime("message/rfc822", partId), email_(std::make_unique<Email>()) {}

MessageRfc822Mime::~MessageRfc822Mime() = default;

void MessageRfc822Mime::Parse(const XMLNode& element, std::string& warnings) {
    // The nested message's root part sits one level below this part.
    if (level_ >= kMaxMimeLevel) return;
    email_->ParseAtLevel(element.GetChild(0), warnings, level_ + 1);
}

std::string MessageRfc822Mime::GetText() const { return email_->GetFullText(); }

std::string MessageRfc822Mime::GetFileNames() const { return email_->GetFileNames(); }

MultipartMixedMime::MultipartMixedMime(const std::string& partId)
    : Mime("multipart/mixed", partId) {}

void MultipartMixedMime::Parse(const XMLNode& element, std::string& warnings) {
    if (level_ >= kMaxMimeLevel) return;
    for (int i = 0;; ++i) {
        const XMLNode child = element.GetChild(i);
        if (child.IsEmpty()) break;
        if (child.GetName() == "MIME") parts_.push_back(CreateMime(child, warnings, level_ + 1));
    }
}

std::string MultipartMixedMime::GetText() const {
    // A blank between parts keeps the last word of one and the first of the next apart.
    std::string text;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (i > 0) text += ' ';
        text += GetPartText(parts_[i].get());
    }
    return text;
}

std::string MultipartMixedMime::GetFileNames() const {
    std::string names;
    for (const auto& part : parts_) {
        names += GetPartFileNames(part.get());
        names += ' ';
    }
    return names;
}

MultipartAlternativeMime::MultipartAlternativeMime(const std::string& partId)
    : Mime("multipart/alternative", partId) {}

void MultipartAlternativeMime::Parse(const XMLNode& element, std::string& warnings) {
    if (level_ >= kMaxMimeLevel) return;
    for (int i = 0;; ++i) {
        const XMLNode child = element.GetChild(i);
        if (child.IsEmpty()) break;
        if (child.GetName() != "MIME") continue;
        // Built in full even when dropped, so warnings from below it are still written.
        std::unique_ptr<Mime> part = CreateMime(child, warnings, level_ + 1);
        if (!plain_ && dynamic_cast<TextPlainMime*>(part.get())) {
            plain_.reset(static_cast<TextPlainMime*>(part.release()));
        } else if (!html_ && dynamic_cast<TextHtmlMime*>(part.get())) {
            html_.reset(static_cast<TextHtmlMime*>(part.release()));
        }
    }
}

std::string MultipartAlternativeMime::GetText() const {
    // A blank plain alternative next to an HTML one would leave the message unsearchable.
    if (plain_ && (!html_ || !IsBlank(plain_->GetBody()))) return plain_->GetBody();
    if (html_) return Utils::HtmlToText(html_->GetBody());
    return std::string();
}

}  // namespace Mail
}  // namespace Kestrel
