/*
 * Checks the Base64, MD5 and HMAC-MD5 helpers against fixed vectors, round trips and edge cases.
 * Decoding is expected to stop quietly at the first character outside the standard alphabet and
 * keep what came before. MD5 is reached both through MD5Hex and through the MD5 object, which must
 * agree. The last test chains the helpers in the order a CRAM-MD5 login uses them: decode the
 * challenge, take the HMAC-MD5 of it, then encode the user name and hex digest.
 */
#include "foundation/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Kestrel::Utils;

TEST(CryptoTest, Base64EncodeVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    // Each pair is checked both ways, so decoding must rebuild the exact bytes, including the zero
    // byte in the last case.
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(Base64Encode(bytes), text);
        EXPECT_EQ(Base64Decode(text), bytes) << text;
    }
}

TEST(CryptoTest, Base64DecodeStopsAtTheFirstForeignCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9v=Zm9v", "foo"},     // padding ends the text
        {"Zm9v Zm9v", "foo"},     // so does a blank
        {"Zm9v\r\nYmFy", "foo"},  // and a line break
        {"Zm9vY", "foo"},         // a single character left over gives nothing
        {"Zg", "f"},              // two characters give one byte
        {"Zm8", "fo"},            // three give two
        {"Z", ""},                // one gives none
        {"!Zm9v", ""},            // nothing before the foreign character
        {"Zm-9", "f"},            // a URL-safe character is foreign too
    };
    // Whatever decodes before the stop is kept, and a trailing group of two or three characters
    // still yields its one or two bytes without padding.
    for (const auto& [text, bytes] : cases) EXPECT_EQ(Base64Decode(text), bytes) << text;
}

TEST(CryptoTest, Base64RoundTripsEveryLength) {
    std::string bytes;
    for (int length = 0; length < 300; ++length) {
        const std::string text = Base64Encode(bytes);
        // Output is four characters per started group of three bytes, for example 4 bytes give 8
        // characters ending in "==".
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(Base64Decode(text), bytes) << length;
        // The byte is appended after the check, so lengths 0 to 299 are covered; length*37+11
        // wraps in a char, for example length 7 gives 270, stored as 14, so high and low byte
        // values both appear.
        bytes.push_back(static_cast<char>(length * 37 + 11));
    }
}

TEST(CryptoTest, MD5Vectors) {
    // RFC 1321's suite, then lengths around the padding boundaries.
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
        {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    for (const auto& [text, hex] : cases) {
        EXPECT_EQ(MD5Hex(text), hex) << text.size();
        // The pointer-and-length constructor must give the same digest as MD5Hex on the string.
        EXPECT_EQ(MD5(text.data(), static_cast<int>(text.size())).HexDigest(), hex);
    }
    const MD5 abc("abc");
    // Digest() returns raw bytes whose first and last match the two ends of the hex form.
    EXPECT_EQ(abc.Digest()[0], 0x90);
    EXPECT_EQ(abc.Digest()[15], 0x72);
    // A negative length is expected to hash nothing, giving the empty string's digest.
    EXPECT_EQ(MD5("abc", -5).HexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CryptoTest, HMACMD5Vectors) {
    struct Case {
        std::string key, message, hex;
    };
    const Case cases[] = {
        // RFC 2104
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xAA'), std::string(50, '\xDD'), "56be34521d144c88dbb8c733f0e8b3f6"},
        // Keys longer than the block are hashed first (RFC 2202).
        {std::string(80, '\xAA'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xAA'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        {"", "", "74e6f7298a9c2d168935f58c001bad88"},
    };
    for (const Case& c : cases) EXPECT_EQ(HMACMD5Hex(c.key, c.message), c.hex) << c.message;
}

TEST(CryptoTest, HMACMD5KeyOfExactlyOneBlockIsUsedDirectly) {
    std::string key64;
    // 64 bytes is exactly one MD5 block, so this key must not be hashed first; one more byte tips
    // key65 over.
    for (int i = 0; i < 64; ++i) key64.push_back(static_cast<char>(i));
    const std::string key65 = key64 + '@';
    const std::string message = "Sixty-four and sixty-five byte keys";
    EXPECT_EQ(HMACMD5Hex(key64, message), "6552fca649d7f162060c2d0100bb450f");
    EXPECT_EQ(HMACMD5Hex(key65, message), "78f0951b7f2e32132443db24a428b547");
    // A long key stands for its digest.
    const MD5 digest(key65);
    const std::string hashed(reinterpret_cast<const char*>(digest.Digest()), 16);
    // The 16-byte digest used as a key must give the same HMAC as the long key it came from.
    EXPECT_EQ(HMACMD5Hex(key65, message), HMACMD5Hex(hashed, message));
}

// The CRAM-MD5 exchange of RFC 2195, as the login builds it.
TEST(CryptoTest, CramMD5Exchange) {
    const std::string challenge =
        Base64Decode("PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+");
    EXPECT_EQ(challenge, "<1896.697170952@postoffice.reston.mci.net>");
    // The hex digest, not raw bytes, goes into the reply after the user name and a blank.
    const std::string digest = HMACMD5Hex("tanstaaftanstaaf", challenge);
    EXPECT_EQ(digest, "b913a602c7eda7a495b4e6e7334d3890");
    EXPECT_EQ(Base64Encode("tim " + digest), "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
}

}  // namespace
