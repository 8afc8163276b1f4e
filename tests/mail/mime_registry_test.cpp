#include "mail/mime_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "mail/mime.h"

namespace Kestrel {
namespace Mail {
namespace {

// The exact class, not a base of it.
template <typename T>
bool HasClass(const Mime& part) {
    return typeid(part) == typeid(T);
}

// The registry is process-wide and keeps its entries, so each test uses content types of
// its own.

TEST(MimeRegistryTest, UnknownTypeGivesPlainMimeAndReplacesWarning) {
    std::string warnings = "earlier warning";
    std::unique_ptr<Mime> part = MimeRegistry::Create("x-unknown/plain", "1.2", warnings);
    ASSERT_NE(part, nullptr);
    EXPECT_TRUE(HasClass<Mime>(*part));
    EXPECT_EQ(part->GetType(), "x-unknown/plain");
    EXPECT_EQ(part->GetPartId(), "1.2");
    EXPECT_EQ(warnings, "Ignore unknown MIME-type: x-unknown/plain");
}

TEST(MimeRegistryTest, FirstRegistrationWins) {
    RegisterMimeCreator<TextPlainMime>("x-first/wins");
    RegisterMimeCreator<TextHtmlMime>("x-first/wins");
    std::string warnings = "untouched";
    std::unique_ptr<Mime> part = MimeRegistry::Create("x-first/wins", "3", warnings);
    ASSERT_NE(part, nullptr);
    EXPECT_TRUE(HasClass<TextPlainMime>(*part));
    // A part holds its class's content type, not the one it was registered under.
    EXPECT_EQ(part->GetType(), "text/plain");
    EXPECT_EQ(part->GetPartId(), "3");
    EXPECT_EQ(warnings, "untouched");
}

TEST(MimeRegistryTest, ContentTypesMatchExactly) {
    RegisterMimeCreator<MultipartMixedMime>("x-exact/match");
    struct Case {
        const char* contentType;
        bool registered;
    } cases[] = {
        {"x-exact/match", true},
        {"X-EXACT/MATCH", false},
        {"x-exact/match ", false},
        {"x-exact/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType);
        std::string warnings;
        std::unique_ptr<Mime> part = MimeRegistry::Create(c.contentType, "", warnings);
        ASSERT_NE(part, nullptr);
        if (c.registered) {
            EXPECT_TRUE(HasClass<MultipartMixedMime>(*part));
            EXPECT_EQ(warnings, "");
        } else {
            EXPECT_TRUE(HasClass<Mime>(*part));
            EXPECT_EQ(part->GetType(), c.contentType);
            EXPECT_EQ(warnings, std::string("Ignore unknown MIME-type: ") + c.contentType);
        }
    }
}

TEST(MimeRegistryTest, NewPartIsUnparsed) {
    RegisterMimeCreator<MessageRfc822Mime>("x-unparsed/message");
    std::string warnings;
    std::unique_ptr<Mime> part = MimeRegistry::Create("x-unparsed/message", "", warnings);
    ASSERT_NE(part, nullptr);
    // The full text of an empty message: subject, blank, from, blank.
    EXPECT_EQ(part->GetText(), "  ");
    EXPECT_EQ(part->GetFileNames(), "");
}

}  // namespace
}  // namespace Mail
}  // namespace Kestrel
