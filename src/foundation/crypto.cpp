// Base64 (RFC 4648), MD5 (RFC 1321) and HMAC-MD5 (RFC 2104).
#include "foundation/crypto.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Kestrel::Utils {

namespace {

// Indexed by a 6-bit value from 0 to 63; the string's closing NUL is never reached.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kBase64Alphabet. Padding '=' and every other byte give -1, which is where
// Base64Decode stops.
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The working state of one MD5 computation: 64-byte blocks, four chaining words.
class MD5Context {
public:
    // Appends bytes to the running message. count_ grows by the whole length up front, and each
    // full 64-byte block is transformed as soon as it fills. A partial block waits in buffer_ for
    // the next call or for Finish.
    void Update(const unsigned char* data, size_t length) {
        size_t used = static_cast<size_t>(count_ % 64);
        count_ += length;
        while (length > 0) {
            const size_t take = std::min(length, 64 - used);
            std::memcpy(buffer_ + used, data, take);
            used += take;
            data += take;
            length -= take;
            if (used == 64) {
                Transform(buffer_);
                used = 0;
            }
        }
    }

    // Pads the message to 56 bytes past a block boundary, then appends the 64-bit bit count, least
    // significant byte first. The context must not be updated afterwards.
    void Finish(unsigned char digest[16]) {
        // Captured before the padding Update calls change count_, so it counts only message bytes.
        const uint64_t bits = count_ * 8;
        static const unsigned char kPadding[64] = {0x80};
        const size_t used = static_cast<size_t>(count_ % 64);
        // For example, used = 60 gives 120 − 60 = 60 padding bytes, and 60 + 60 = 120 ≡ 56 mod 64.
        // The 8 length bytes then close the block exactly.
        Update(kPadding, used < 56 ? 56 - used : 120 - used);
        unsigned char length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (8 * i));
        Update(length, 8);
        for (int i = 0; i < 4; ++i) {
            for (int k = 0; k < 4; ++k) {
                // Each state word is written least significant byte first.
                digest[4 * i + k] = static_cast<unsigned char>(state_[i] >> (8 * k));
            }
        }
    }

private:
    // n is always one of the kShift values, all between 4 and 23, so x >> (32 − n) never shifts by
    // 32.
    static uint32_t Rotate(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

    void Transform(const unsigned char block[64]) {
        static const uint32_t kSine[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
            0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
            0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
            0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
            0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
            0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
            0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
            0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
            0xeb86d391};
        static const int kShift[4][4] = {
            {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
        uint32_t word[16];
        for (int i = 0; i < 16; ++i) {
            // Loads block bytes as little-endian 32-bit words.
            word[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
                      uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
        }
        // Works on copies so the block's result can be added onto the chaining words at the end.
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        for (int i = 0; i < 64; ++i) {
            // Each of the four rounds covers 16 steps. The round picks the mixing function f, the
            // message word g and the shift row.
            const int round = i / 16;
            uint32_t f;
            int g;
            switch (round) {
                case 0:
                    f = (b & c) | (~b & d);
                    g = i;
                    break;
                case 1:
                    f = (d & b) | (~d & c);
                    g = (5 * i + 1) % 16;
                    break;
                case 2:
                    f = b ^ c ^ d;
                    g = (3 * i + 5) % 16;
                    break;
                default:
                    f = c ^ (b | ~d);
                    g = (7 * i) % 16;
                    break;
            }
            const uint32_t rotated = Rotate(a + f + kSine[i] + word[g], kShift[round][i % 4]);
            // Rotates the four working registers. Only b takes the newly mixed value.
            a = d;
            d = c;
            c = b;
            b += rotated;
        }
        // Adds onto the previous state, so every block depends on all blocks before it.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
    }

    uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint64_t count_ = 0;  // bytes digested so far
    unsigned char buffer_[64];
};

// Writes the high nibble first, so byte 0x4A becomes "4a".
std::string HexText(const unsigned char* bytes, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace

// Every full 3-byte group becomes four characters. The reserve gives the exact size, for example 5
// bytes → 8 characters.
std::string Base64Encode(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t group = uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
                               uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 |
                               uint32_t{static_cast<unsigned char>(bytes[i + 2])};
        out.push_back(kBase64Alphabet[group >> 18]);
        out.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        out.push_back(kBase64Alphabet[(group >> 6) & 0x3F]);
        out.push_back(kBase64Alphabet[group & 0x3F]);
    }
    const size_t rest = bytes.size() - i;
    // A trailing byte "M" gives group 0x4D0000, which yields 'T', 'Q', then "==". Two trailing
    // bytes give three characters and one '='.
    if (rest > 0) {
        uint32_t group = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (rest == 2) group |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        out.push_back(kBase64Alphabet[group >> 18]);
        out.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        out.push_back(rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::string Base64Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    // pending counts the undecoded low bits of bits. It stays below 8 between characters, so high
    // bits shifted out of the 32-bit word are never needed.
    uint32_t bits = 0;
    int pending = 0;
    for (const char c : text) {
        const int value = Base64Value(static_cast<unsigned char>(c));
        if (value < 0) break;  // '=' and every foreign character end the text
        bits = (bits << 6) | static_cast<uint32_t>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            // Four characters supply 24 bits, which come out as exactly 3 bytes.
            out.push_back(static_cast<char>((bits >> pending) & 0xFF));
        }
    }
    return out;
}

MD5::MD5(const std::string& bytes) {
    MD5Context context;
    context.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    context.Finish(digest_);
}

MD5::MD5(const void* bytes, int length) {
    MD5Context context;
    // Skips Update for a zero or negative length, so the digest is that of the empty input.
    if (length > 0) context.Update(static_cast<const unsigned char*>(bytes), length);
    context.Finish(digest_);
}

std::string MD5::HexDigest() const { return HexText(digest_, sizeof digest_); }

std::string MD5Hex(const std::string& text) { return MD5(text).HexDigest(); }

std::string HMACMD5Hex(const std::string& key, const std::string& message) {
    constexpr size_t kBlock = 64;
    unsigned char key_block[kBlock] = {};
    // A key longer than the 64-byte block is replaced by its 16-byte digest. Any key up to 64
    // bytes is used as-is, zero-filled to the block.
    if (key.size() > kBlock) {
        std::memcpy(key_block, MD5(key).Digest(), 16);
    } else {
        std::memcpy(key_block, key.data(), key.size());
    }
    unsigned char pad[kBlock];
    // Inner pass: the key block XORed with one constant, followed by the message.
    MD5Context inner;
    for (size_t i = 0; i < kBlock; ++i) pad[i] = key_block[i] ^ 0x36;
    inner.Update(pad, kBlock);
    inner.Update(reinterpret_cast<const unsigned char*>(message.data()), message.size());
    unsigned char inner_digest[16];
    inner.Finish(inner_digest);

    // Outer pass: the key block XORed with a second constant, followed by the inner digest. The
    // outer digest is the result.
    MD5Context outer;
    for (size_t i = 0; i < kBlock; ++i) pad[i] = key_block[i] ^ 0x5c;
    outer.Update(pad, kBlock);
    outer.Update(inner_digest, sizeof inner_digest);
    unsigned char digest[16];
    outer.Finish(digest);
    return HexText(digest, sizeof digest);
}

}  // namespace Kestrel::Utils
