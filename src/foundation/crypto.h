// Base64, MD5 and HMAC-MD5 for the CRAM-MD5 login. Free functions without state and a
// digest object that belongs to its caller; all may run on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrel::Utils {

// Base64 with padding and without line breaks.
std::string Base64Encode(const std::string& bytes);
// Reads up to the first "=" or the first character outside the alphabet and ignores the
// rest; a single character left over gives nothing.
std::string Base64Decode(const std::string& text);

// One finished MD5 digest of the bytes given to the constructor.
class MD5 {
public:
    explicit MD5(const std::string& bytes);
    MD5(const void* bytes, int length);  // a negative length counts as 0

    const unsigned char* Digest() const { return digest_; }
    std::string HexDigest() const;  // 32 lower-case hexadecimal digits

private:
    unsigned char digest_[16];
};

std::string MD5Hex(const std::string& text);
// HMAC-MD5 of message under key, as 32 lower-case hexadecimal digits.
std::string HMACMD5Hex(const std::string& key, const std::string& message);

}  // namespace Kestrel::Utils
