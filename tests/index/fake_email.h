// FakeEmail: a message for the index stores' tests, with exactly the six texts a test gives,
// so that it chooses what gets indexed. Owned by its test; one thread at a time.
#pragma once

#include <array>
#include <string>
#include <utility>

#include "mail/email.h"

namespace Kestrel::BTree::Testing {

// The six texts in field order: subject, from, to, cc, bcc, body.
class FakeEmail : public Mail::IEmail {
public:
    FakeEmail() = default;
    explicit FakeEmail(std::array<std::string, 6> texts) : texts_(std::move(texts)) {}

    static FakeEmail Subject(const std::string& text) { return Field(0, text); }
    static FakeEmail Body(const std::string& text) { return Field(5, text); }
    static FakeEmail Field(int index, const std::string& text) {
        FakeEmail email;
        email.texts_[index] = text;
        return email;
    }

    std::string GetSubject() const override { return texts_[0]; }
    std::string GetFrom() const override { return texts_[1]; }
    std::string GetTo() const override { return texts_[2]; }
    std::string GetCc() const override { return texts_[3]; }
    std::string GetBcc() const override { return texts_[4]; }
    std::string GetBody() const override { return texts_[5]; }
    std::string GetFileNames() const override { return ""; }
    void Parse(const XMLNode&, std::string&) override {}
    std::string GetFullText() const override { return texts_[0] + " " + texts_[5]; }

private:
    std::array<std::string, 6> texts_;
};

}  // namespace Kestrel::BTree::Testing
