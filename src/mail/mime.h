// Mime and its part classes: the tree of MIME parts of one message, each giving the text it
// adds to the index and the attachment file names below it. A part is owned by exactly one
// holder (its Email or its parent part). Built and read on one thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/xml_node.h"

namespace Kestrel {
namespace Mail {

class Email;

// Parts (and messages nested in parts) deeper than this many levels are not built, so a
// hostile message cannot exhaust the stack. A message's root part is level 1.
constexpr int kMaxMimeLevel = 64;

class Mime;

// Builds the part registered for the element's content type ("type/subtype") and parses
// it. Never returns null: an unregistered content type gives a plain Mime and a warning.
std::unique_ptr<Mime> CreateMime(const XMLNode& element, std::string& warnings);
// The same for a part at the given nesting level (1 to kMaxMimeLevel).
std::unique_ptr<Mime> CreateMime(const XMLNode& element, std::string& warnings, int level);

// A part's text and file names; "" for a null part.
std::string GetPartText(const Mime* part);
std::string GetPartFileNames(const Mime* part);

// A part of a content type without a class of its own: it adds no text, only the file
// name of an attachment.
class Mime {
public:
    Mime(const std::string& type, const std::string& partId);
    virtual ~Mime();

    Mime(const Mime&) = delete;
    Mime& operator=(const Mime&) = delete;

    virtual void Parse(const XMLNode& element, std::string& warnings);
    virtual std::string GetText() const;
    virtual std::string GetFileNames() const;

    const std::string& GetType() const { return type_; }
    const std::string& GetPartId() const { return partId_; }
    const std::string& GetCharset() const { return charset_; }
    int32_t GetEstimatedSize() const { return estimatedSize_; }
    const std::string& GetDisposition() const { return disposition_; }
    const std::string& GetDispositionFilename() const { return dispositionFilename_; }

protected:
    // Set by CreateMime before Parse; parts that build children place them one level lower.
    int level_ = 1;

private:
    friend std::unique_ptr<Mime> CreateMime(const XMLNode&, std::string&, int);

    std::string type_;
    std::string partId_;
    std::string charset_;
    int32_t estimatedSize_ = 0;
    std::string disposition_;
    std::string dispositionFilename_;
};

class TextPlainMime : public Mime {
public:
    explicit TextPlainMime(const std::string& partId);

    void Parse(const XMLNode& element, std::string& warnings) override;
    std::string GetText() const override;

    const std::string& GetBody() const { return body_; }

private:
    std::string body_;
};

class TextHtmlMime : public Mime {
public:
    explicit TextHtmlMime(const std::string& partId);

    void Parse(const XMLNode& element, std::string& warnings) override;
    // The body reduced to text.
    std::string GetText() const override;

    const std::string& GetBody() const { return body_; }

private:
    std::string body_;
};

// A nested message: its text is the nested message's full text.
class MessageRfc822Mime : public Mime {
public:
    explicit MessageRfc822Mime(const std::string& partId);
    ~MessageRfc822Mime() override;

    void Parse(const XMLNode& element, std::string& warnings) override;
    std::string GetText() const override;
    std::string GetFileNames() const override;

private:
    std::unique_ptr<Email> email_;
};

// Every child part, in document order; also serves multipart types registered for it.
class MultipartMixedMime : public Mime {
public:
    explicit MultipartMixedMime(const std::string& partId);

    void Parse(const XMLNode& element, std::string& warnings) override;
    // The parts' texts with one blank between each two.
    std::string GetText() const override;
    // Each part's file names followed by one blank.
    std::string GetFileNames() const override;

private:
    std::vector<std::unique_ptr<Mime>> parts_;
};

// Keeps the first plain-text and the first HTML child; the plain text wins unless it is
// empty or only white space.
class MultipartAlternativeMime : public Mime {
public:
    explicit MultipartAlternativeMime(const std::string& partId);

    void Parse(const XMLNode& element, std::string& warnings) override;
    std::string GetText() const override;

private:
    std::unique_ptr<TextPlainMime> plain_;
    std::unique_ptr<TextHtmlMime> html_;
};

}  // namespace Mail
}  // namespace Kestrel
