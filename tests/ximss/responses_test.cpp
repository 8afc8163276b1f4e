/*
 * Checks how received elements become response objects and what their getters read.
 * Testing::Receive parses text and goes through the registry that RegisterSessionResponses fills,
 * and ReceiveAs adds a class check. The tests fix the naming rules: element names exact, attribute
 * names in any case, child field names exact. They also cover how numbers of different widths are
 * parsed, when a value counts as absent, the text kept by ToXML, and which registration wins.
 */
#include "ximss/responses.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "ximss/received_element.h"

namespace Kestrel {
namespace XIMSS {
namespace {

using Testing::Receive;
using Testing::ReceiveAs;

TEST(CreateResponseTest, EachRegisteredNameMakesItsClass) {
    const struct {
        const char* element;
        // type_index compares the dynamic type, so a row fails if a base or sibling class comes
        // back.
        std::type_index type;
    } cases[] = {
        {"error", typeid(ErrorResp)},
        {"challenge", typeid(ChallengeResp)},
        {"response", typeid(ResponseResp)},
        {"session", typeid(SessionResp)},
        {"cliResult", typeid(CliResultResp)},
        {"mailbox", typeid(MailboxResp)},
        {"folderReport", typeid(FolderReportResp)},
        {"folderMessage", typeid(FolderMessageResp)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        const std::string name = c.element;
        // The id "31" checks that every class reads its id attribute.
        const auto response = Receive("<" + name + " id=\"31\"/>");
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(std::type_index(typeid(*response)), c.type);
        EXPECT_EQ(response->GetName(), name);
        EXPECT_EQ(response->GetID(), "31");
    }
}

TEST(CreateResponseTest, UnknownNamesMakeNothing) {
    // Element names are matched exactly: "Response" and "RESPONSE" differ from the registered
    // "response", so nothing is made.
    for (const char* text : {"<foo id=\"1\"/>", "<Response id=\"1\"/>", "<RESPONSE/>"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Receive(text), nullptr);
    }
}

TEST(CreateResponseTest, KeepsTheIndentedTextAndAnEmptyIDWhenThereIsNone) {
    // With no id attribute GetID is empty rather than failing, and ToXML keeps the element's text
    // with a trailing newline.
    const auto single = Receive("<cliResult>only text</cliResult>");
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->GetID(), "");
    EXPECT_EQ(single->ToXML(), "<cliResult>only text</cliResult>\n");

    const auto nested = Receive("<mailbox id=\"2\" mailbox=\"a&amp;b\"><x><y/></x>tail</mailbox>");
    ASSERT_NE(nested, nullptr);
    // ToXML indents each child one tab per level on its own line, and attribute escapes like &amp;
    // stay escaped.
    EXPECT_EQ(nested->ToXML(),
              "<mailbox id=\"2\" mailbox=\"a&amp;b\">\n\t<x>\n\t\t<y/>\n\t</x>\n\ttail\n"
              "</mailbox>\n");
}

// Numbers read like strtoll and keep the low 32 bits; nothing throws.
TEST(ResponseNumberTest, ErrorNumbersReadLikeStrtoll) {
    // Each row is an errorNum text and the low 32 bits GetErrorNum must hold. "0x10" reads 0
    // because only the leading 0 is a base-10 digit. "4294967296" is 2^32, whose low 32 bits are
    // 0.
    const struct {
        const char* text;
        std::uint32_t bits;
    } cases[] = {
        {"513", 513},
        {" 513", 513},
        {"\t+7", 7},
        {"12abc", 12},
        {"-7", static_cast<std::uint32_t>(-7)},
        {"", 0},
        {"abc", 0},
        {"0x10", 0},
        {"2147483648", 2147483648u},
        {"4294967295", 4294967295u},
        {"4294967296", 0},
        {"5000000000", 705032704u},                // 5000000000 mod 2^32
        {"99999999999999999999999", 4294967295u},  // saturates at 2^63-1
        {"-99999999999999999999999", 0},           // saturates at -2^63
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("errorNum=\"") + c.text + "\"");
        // The same attribute goes on a response and an error element, so both classes must read it
        // the same way.
        const std::string attribute = std::string(" errorNum=\"") + c.text + "\"";
        const auto response = ReceiveAs<ResponseResp>("<response id=\"1\"" + attribute + "/>");
        ASSERT_NE(response, nullptr);
        // Cast to uint32_t so that negative results such as -7 compare by their bits.
        EXPECT_EQ(static_cast<std::uint32_t>(response->GetErrorNum()), c.bits);
        const auto error = ReceiveAs<ErrorResp>("<error" + attribute + "/>");
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(static_cast<std::uint32_t>(error->GetErrorNum()), c.bits);
    }
}

// Counts, positions, UIDs and UIDNext are read whole: a claim of 2^32 messages must not read
// as an empty folder, nor 2^32 + 1 as one message. What no count can be reads as the largest.
TEST(ResponseNumberTest, CountsPositionsAndUidsAreReadWhole) {
    // The same text goes into four folderReport numbers and two mailbox numbers, so a narrower
    // parse in any one getter fails the row.
    const struct {
        const char* text;
        std::uint64_t value;
    } cases[] = {
        {"3000000000", 3000000000u},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967296u},
        {"4294967297", 4294967297u},
        {"18446744073709551615", UINT64_MAX},
        {"99999999999999999999", UINT64_MAX},  // past 64 bits
        {"-1", UINT64_MAX},
        {"-0", 0},
        {" 12abc", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string n = c.text;
        const auto report =
            ReceiveAs<FolderReportResp>("<folderReport id=\"1\" UID=\"" + n + "\" UIDNext=\"" + n +
                                        "\" messages=\"" + n + "\" index=\"" + n + "\"/>");
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->GetUID(), c.value);
        EXPECT_EQ(report->GetUIDNext(), c.value);
        EXPECT_EQ(report->GetMessages(), c.value);
        EXPECT_EQ(report->GetIndex(), c.value);
        const auto mailbox =
            ReceiveAs<MailboxResp>("<mailbox Messages=\"" + n + "\" UIDNext=\"" + n + "\"/>");
        ASSERT_NE(mailbox, nullptr);
        EXPECT_EQ(mailbox->GetMessages(), c.value);
        EXPECT_EQ(mailbox->GetUIDNext(), c.value);
    }
}

// Cut to 32 bits, a BoxSeq of 2^32 + 7 would name the index file of BoxSeq 7, and a fetched
// message's UID 2^32 + 2 would pass for UID 2.
TEST(ResponseNumberTest, BoxSeqSizeAndAFetchedUidAreReadWhole) {
    // Size, BoxSeq and a folderMessage UID get the same 64-bit reading, with "-1" becoming
    // UINT64_MAX as for the counts.
    const struct {
        const char* text;
        std::uint64_t value;
    } cases[] = {
        {"4000000000", 4000000000u},
        {"4294967298", 4294967298u},
        {"5000000000", 5000000000u},
        {"-1", UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string n = c.text;
        const auto mailbox =
            ReceiveAs<MailboxResp>("<mailbox Size=\"" + n + "\" BoxSeq=\"" + n + "\"/>");
        ASSERT_NE(mailbox, nullptr);
        EXPECT_EQ(mailbox->GetSize(), c.value);
        EXPECT_EQ(mailbox->GetBoxSeq(), c.value);
        const auto message = ReceiveAs<FolderMessageResp>("<folderMessage UID=\"" + n + "\"/>");
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->GetUID(), c.value);
    }
}

// An attribute that is absent or holds no digit reads as 0, as a real 0 does: only the Has
// getters tell them apart. A count of 0 taken from a malformed answer would empty an index.
TEST(ResponseNumberTest, HasTellsANumberFromAnAbsentOrEmptyAttribute) {
    // The attribute field holds the text after the name, "=" included, so one row can give several
    // attributes the same value or none. "-" has no digit, so Has is false; "-0" and "7x" have
    // one, so Has is true.
    const struct {
        const char* attribute;  // "" for none
        bool has;
        std::uint64_t value;
    } cases[] = {
        {"", false, 0},       {"=\"\"", false, 0},  {"=\"abc\"", false, 0},
        {"=\" \"", false, 0}, {"=\"-\"", false, 0}, {"=\"0\"", true, 0},
        {"=\"-0\"", true, 0}, {"=\"7x\"", true, 7}, {"=\"-1\"", true, UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        const std::string a = c.attribute;
        // The ternary leaves the element bare for the empty row, giving the absent case.
        const auto report = ReceiveAs<FolderReportResp>(
            "<folderReport" +
            (a.empty() ? "" : " index" + a + " UID" + a + " messages" + a + " UIDNext" + a) + "/>");
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->HasIndex(), c.has);
        EXPECT_EQ(report->HasUID(), c.has);
        EXPECT_EQ(report->HasMessages(), c.has);
        EXPECT_EQ(report->HasUIDNext(), c.has);
        EXPECT_EQ(report->GetIndex(), c.value);
        EXPECT_EQ(report->GetUID(), c.value);
        EXPECT_EQ(report->GetMessages(), c.value);
        EXPECT_EQ(report->GetUIDNext(), c.value);
        const auto mailbox = ReceiveAs<MailboxResp>(
            "<mailbox" + (a.empty() ? "" : " Messages" + a + " BoxSeq" + a + " UIDNext" + a) +
            "/>");
        ASSERT_NE(mailbox, nullptr);
        EXPECT_EQ(mailbox->HasMessages(), c.has);
        EXPECT_EQ(mailbox->HasBoxSeq(), c.has);
        EXPECT_EQ(mailbox->HasUIDNext(), c.has);
        EXPECT_EQ(mailbox->GetMessages(), c.value);
        EXPECT_EQ(mailbox->GetBoxSeq(), c.value);
        EXPECT_EQ(mailbox->GetUIDNext(), c.value);
        const auto message =
            ReceiveAs<FolderMessageResp>("<folderMessage" + (a.empty() ? "" : " UID" + a) + "/>");
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->HasUID(), c.has);
        EXPECT_EQ(message->GetUID(), c.value);
    }
}

// "response" and "error" carry the same two attributes.
TEST(ResponseRespTest, ReadsErrorTextAndNumber) {
    // The rows show attribute names matched in any case (ERRORTEXT, ErrorNum) and entities decoded
    // in errorText; no errorNum reads as 0.
    const struct {
        const char* attributes;
        const char* errorText;
        int errorNum;
    } cases[] = {
        {"", "", 0},
        {" errorText=\"Unknown command\" errorNum=\"513\"", "Unknown command", 513},
        {" ERRORTEXT=\"shouted\" ErrorNum=\"5\"", "shouted", 5},
        {" errorText=\"no number\"", "no number", 0},
        {" errorText=\"a &lt; b\" errorNum=\"0\"", "a < b", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        const auto response =
            ReceiveAs<ResponseResp>(std::string("<response id=\"1\"") + c.attributes + "/>");
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->GetErrorText(), c.errorText);
        EXPECT_EQ(response->GetErrorNum(), c.errorNum);
        const auto error = ReceiveAs<ErrorResp>(std::string("<error") + c.attributes + "/>");
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->GetErrorText(), c.errorText);
        EXPECT_EQ(error->GetErrorNum(), c.errorNum);
    }
}

TEST(ChallengeRespTest, ReadsValue) {
    // VALUE in capitals is still found, and a challenge without an id has an empty GetID.
    const auto with = ReceiveAs<ChallengeResp>("<challenge VALUE=\"PDEyMz4=\"/>");
    ASSERT_NE(with, nullptr);
    EXPECT_EQ(with->GetValue(), "PDEyMz4=");
    EXPECT_EQ(with->GetID(), "");
    const auto without = ReceiveAs<ChallengeResp>("<challenge/>");
    ASSERT_NE(without, nullptr);
    EXPECT_EQ(without->GetValue(), "");
}

TEST(SessionRespTest, ReadsTheSessionFacts) {
    // realName's &amp; comes back decoded as &. The bare element shows URLID read in any case and
    // absent facts read as empty strings.
    const auto session = ReceiveAs<SessionResp>(
        "<session id=\"1\" urlID=\"17-abc\" userName=\"alice@example.com\" "
        "realName=\"Alice &amp; Co\" version=\"7.1\"/>");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->GetURLID(), "17-abc");
    EXPECT_EQ(session->GetUserName(), "alice@example.com");
    EXPECT_EQ(session->GetRealName(), "Alice & Co");
    EXPECT_EQ(session->GetVersion(), "7.1");

    const auto bare = ReceiveAs<SessionResp>("<session id=\"1\" URLID=\"x\"/>");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->GetURLID(), "x");
    EXPECT_EQ(bare->GetUserName(), "");
    EXPECT_EQ(bare->GetRealName(), "");
    EXPECT_EQ(bare->GetVersion(), "");
}

TEST(CliResultRespTest, ResultIsIndentedChildrenOrText) {
    // With element children, GetResult gives them indented, each followed by a newline; otherwise
    // it gives the decoded text. Text mixed with children is dropped, as the last row shows.
    const struct {
        const char* text;
        const char* result;
    } cases[] = {
        {"<cliResult id=\"1\"><array><subKey>a.com</subKey><subKey>b&amp;c</subKey></array>"
         "<object><key x=\"1\"/></object></cliResult>",
         "<array>\n\t<subKey>a.com</subKey>\n\t<subKey>b&amp;c</subKey>\n</array>\n"
         "<object>\n\t<key x=\"1\"/>\n</object>\n"},
        {"<cliResult id=\"1\"><string>one</string></cliResult>", "<string>one</string>\n"},
        {"<cliResult id=\"1\">/var/mail/domains/a.com</cliResult>", "/var/mail/domains/a.com"},
        {"<cliResult id=\"1\">a &amp; b</cliResult>", "a & b"},
        {"<cliResult id=\"1\"/>", ""},
        {"<cliResult id=\"1\">before<x/>after</cliResult>", "<x/>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto response = ReceiveAs<CliResultResp>(c.text);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->GetResult(), c.result);
    }
}

TEST(MailboxRespTest, ReadsAttributesAndFlags) {
    // pureFolder and isFolder are presence flags, so "no" and "" both read as true.
    const auto full = ReceiveAs<MailboxResp>(
        "<mailbox id=\"3\" mailbox=\"INBOX/Sent\" Class=\"IPF.Sent\" Messages=\"12\" "
        "BoxSeq=\"4\" UIDNext=\"99\" Size=\"2048\" pureFolder=\"no\" isFolder=\"\"/>");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->GetMailbox(), "INBOX/Sent");
    EXPECT_EQ(full->GetMailboxClass(), "IPF.Sent");
    EXPECT_EQ(full->GetMessages(), 12u);
    EXPECT_EQ(full->GetBoxSeq(), 4u);
    EXPECT_EQ(full->GetUIDNext(), 99u);
    EXPECT_EQ(full->GetSize(), 2048u);
    EXPECT_TRUE(full->IsPureFolder());  // present, whatever its value
    EXPECT_TRUE(full->IsFolder());

    // MAILBOX in capitals is still read, and unset numbers read 0.
    const auto bare = ReceiveAs<MailboxResp>("<mailbox id=\"3\" MAILBOX=\"Notes\"/>");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->GetMailbox(), "Notes");
    EXPECT_EQ(bare->GetMailboxClass(), "");
    EXPECT_EQ(bare->GetMessages(), 0u);
    EXPECT_EQ(bare->GetBoxSeq(), 0u);
    EXPECT_EQ(bare->GetUIDNext(), 0u);
    EXPECT_EQ(bare->GetSize(), 0u);
    EXPECT_FALSE(bare->IsPureFolder());
    EXPECT_FALSE(bare->IsFolder());
}

TEST(FolderReportRespTest, ReadsAttributesAndFields) {
    // Attribute names are found in any case (uid, MESSAGES), but the field names below are not.
    const auto report = ReceiveAs<FolderReportResp>(
        "<folderReport id=\"5\" folder=\"f1\" mode=\"init\" index=\"3\" uid=\"77\" "
        "MESSAGES=\"10\" UIDNext=\"80\">"
        "<Subject>first</Subject><Subject>second</Subject>"
        "<INTERNALDATE localTime=\"20240102T030405\">ignored</INTERNALDATE>"
        "<internaldate>lower</internaldate><Empty/><From><x>nested</x></From>"
        "</folderReport>");
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->GetFolder(), "f1");
    EXPECT_EQ(report->GetMode(), "init");
    EXPECT_EQ(report->GetIndex(), 3u);
    EXPECT_EQ(report->GetUID(), 77u);
    EXPECT_EQ(report->GetMessages(), 10u);
    EXPECT_EQ(report->GetUIDNext(), 80u);
    // For INTERNALDATE the field is its localTime attribute, not its text. A child that has only
    // element children gives an empty field.
    const struct {
        const char* name;
        const char* value;
    } fields[] = {
        {"Subject", "second"},  // a later child of the same name wins
        {"INTERNALDATE", "20240102T030405"},
        {"internaldate", "lower"},  // child names are compared exactly
        {"Empty", ""},
        {"From", ""},  // no text of its own
        {"subject", ""},
        {"Missing", ""},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(report->GetField(f.name), f.value);
    }
}

// Without localTime, INTERNALDATE reads empty rather than its text content.
TEST(FolderReportRespTest, InternalDateWithoutLocalTimeIsEmptyAndMissingNumbersAreZero) {
    const auto report = ReceiveAs<FolderReportResp>(
        "<folderReport id=\"5\" folder=\"f1\"><INTERNALDATE>text</INTERNALDATE></folderReport>");
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->GetField("INTERNALDATE"), "");
    EXPECT_EQ(report->GetMode(), "");
    EXPECT_EQ(report->GetIndex(), 0u);
    EXPECT_EQ(report->GetUID(), 0u);
    EXPECT_EQ(report->GetMessages(), 0u);
    EXPECT_EQ(report->GetUIDNext(), 0u);
}

TEST(FolderMessageRespTest, KeepsTheEmailTreeWhenTheDocumentIsDropped) {
    const std::string text =
        "<folderMessage id=\"6\" folder=\"f1\" UID=\"12\" partID=\"1\" mode=\"raw\">"
        "<EMail><Subject>Hi</Subject><MIME type=\"text\">body</MIME></EMail><Other/>"
        "</folderMessage>";
    // Parsed by hand instead of through Receive, so the test holds the document and can drop it
    // before reading the response.
    XMLNode document = XMLNode::ParseString(text);
    ASSERT_FALSE(document.IsEmpty());
    RegisterSessionResponses();
    std::unique_ptr<Response> response = CreateResponse(document);
    auto* message = dynamic_cast<FolderMessageResp*>(response.get());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetFolder(), "f1");
    EXPECT_EQ(message->GetUID(), 12u);
    EXPECT_EQ(message->GetPartID(), "1");
    EXPECT_EQ(message->GetMode(), "raw");

    const std::string email = "<EMail><Subject>Hi</Subject><MIME type=\"text\">body</MIME></EMail>";
    // The EMail subtree outlives the document, which its parser releases before the response
    // leaves its thread; the sibling after it is not kept.
    document = XMLNode();
    EXPECT_EQ(message->GetEmailNode().CreateXMLString(false), email);
    // The kept EMail node has two children, Subject and MIME.
    EXPECT_EQ(message->GetEmailNode().ChildCount(), 2);

    const auto without =
        ReceiveAs<FolderMessageResp>("<folderMessage id=\"6\">text</folderMessage>");
    ASSERT_NE(without, nullptr);
    EXPECT_TRUE(without->GetEmailNode().IsEmpty());
    EXPECT_EQ(without->GetUID(), 0u);
    EXPECT_EQ(without->GetFolder(), "");
}

// A response class of this test alone, showing the registry takes any Response subclass and calls
// its Parse.
class MarkerResp : public Response {
public:
    // Response takes the element name, the id and the text that ToXML returns.
    MarkerResp(const std::string& id, const std::string& xml) : Response("marker", id, xml) {}
    void Parse(const XMLNode& element) override { parsed = element.GetAttribute("v"); }
    std::string parsed;
};

// RegisterSessionResponses runs first, so "response" is already taken. A second registration under
// a taken name is ignored, whether of another class or of the same one.
TEST(ResponseRegistryTest, FirstRegistrationWins) {
    RegisterSessionResponses();
    RegisterResponseCreator<MarkerResp>("registryTestMarker");
    RegisterResponseCreator<ErrorResp>("registryTestMarker");
    RegisterResponseCreator<MarkerResp>("response");  // taken by ResponseResp

    const auto marker = Receive("<registryTestMarker id=\"8\" v=\"parsed\"/>");
    auto* asMarker = dynamic_cast<MarkerResp*>(marker.get());
    ASSERT_NE(asMarker, nullptr);
    EXPECT_EQ(asMarker->parsed, "parsed");  // Parse ran right after construction
    EXPECT_EQ(asMarker->GetID(), "8");
    EXPECT_NE(dynamic_cast<ResponseResp*>(Receive("<response id=\"1\"/>").get()), nullptr);
}

TEST(ResponseRegistryTest, CreateMakesUnparsedResponsesOfRegisteredNamesOnly) {
    RegisterSessionResponses();
    // Create builds the object from name, id and text without running Parse. Names are matched
    // exactly, and an empty name gives null.
    const auto made = ResponseRegistry::Create("mailbox", "4", "<mailbox/>\n");
    ASSERT_NE(made, nullptr);
    EXPECT_NE(dynamic_cast<MailboxResp*>(made.get()), nullptr);
    EXPECT_EQ(made->GetID(), "4");
    EXPECT_EQ(made->ToXML(), "<mailbox/>\n");
    EXPECT_EQ(ResponseRegistry::Create("Mailbox", "4", ""), nullptr);
    EXPECT_EQ(ResponseRegistry::Create("", "", ""), nullptr);
}

}  // namespace
}  // namespace XIMSS
}  // namespace Kestrel
