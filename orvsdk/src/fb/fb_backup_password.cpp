/*
 * Makes and checks salted password verifiers, and compares and wipes password texts.
 * MakePasswordVerifier derives a key from a fresh salt and writes count, salt and key as text;
 * CheckPasswordVerifier parses that text, derives again with the stored values and compares the
 * keys. Nothing is kept between calls.
 */
#include "fb/fb_backup_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <vector>

namespace FB {

namespace {

constexpr std::string_view kPrefix = "pbkdf2-sha256:";
// These sizes fix the stored form at 32 and 64 hex digits; changing either makes existing
// verifiers malformed.
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

std::string Hex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The length must match exactly. On a bad digit the bytes before it are already written, so
// callers drop the output on false.
bool Unhex(std::string_view s, uint8_t* out, size_t n) {
    if (s.size() != n * 2)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const int hi = HexDigit(s[2 * i]);
        const int lo = HexDigit(s[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

bool Derive(std::string_view password, const uint8_t* salt, uint32_t iterations, uint8_t* key) {
    return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt, int(kSaltBytes),
                             int(iterations), EVP_sha256(), int(kKeyBytes), key) == 1;
}

}  // namespace

std::string MakePasswordVerifier(std::string_view password) {
    uint8_t salt[kSaltBytes];
    uint8_t key[kKeyBytes];
    // Without random bytes no verifier is made; callers must test for the empty result before
    // storing it.
    if (RAND_bytes(salt, int(sizeof salt)) != 1)
        return {};
    if (!Derive(password, salt, kPasswordIterations, key)) {
        OPENSSL_cleanse(key, sizeof key);
        return {};
    }
    std::string out(kPrefix);
    out += std::to_string(kPasswordIterations);
    out += ':';
    out += Hex(salt, sizeof salt);
    out += ':';
    out += Hex(key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    return out;
}

bool IsPasswordVerifier(std::string_view stored) {
    // substr stops at the end of a shorter text, which then simply compares unequal.
    return stored.substr(0, kPrefix.size()) == kPrefix;
}

int CheckPasswordVerifier(std::string_view stored, std::string_view password) {
    if (!IsPasswordVerifier(stored))
        return -1;
    std::string_view rest = stored.substr(kPrefix.size());
    const size_t c1 = rest.find(':');
    // Eight digits are enough for the largest allowed count, and 99999999 still fits 32 bits, so
    // the loop below cannot overflow.
    if (c1 == std::string_view::npos || c1 == 0 || c1 > 8)
        return -1;
    uint32_t iterations = 0;
    for (char c : rest.substr(0, c1)) {
        if (c < '0' || c > '9')
            return -1;
        iterations = iterations * 10 + uint32_t(c - '0');
    }
    if (iterations == 0 || iterations > kPasswordMaxIterations)
        return -1;
    rest = rest.substr(c1 + 1);
    const size_t c2 = rest.find(':');
    if (c2 == std::string_view::npos)
        return -1;
    uint8_t salt[kSaltBytes];
    uint8_t want[kKeyBytes];
    // A further colon would land in the key part and fail there as a non-hex digit.
    if (!Unhex(rest.substr(0, c2), salt, sizeof salt) ||
        !Unhex(rest.substr(c2 + 1), want, sizeof want))
        return -1;
    uint8_t got[kKeyBytes];
    // A failed derivation also answers -1, so it is not mistaken for a wrong password.
    if (!Derive(password, salt, iterations, got)) {
        OPENSSL_cleanse(got, sizeof got);
        return -1;
    }
    const bool same = CRYPTO_memcmp(got, want, sizeof got) == 0;
    OPENSSL_cleanse(got, sizeof got);
    return same ? 1 : 0;
}

bool SamePassword(std::string_view a, std::string_view b) {
    // Compare over the longer length so that the time tells nothing of
    // where the texts part.
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    // Unequal lengths count as a difference from the start; otherwise a text and the same text
    // with a trailing zero byte would match through the padding.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? (unsigned char)a[i] : 0;
        const unsigned char y = i < b.size() ? (unsigned char)b[i] : 0;
        diff |= unsigned(x ^ y);
    }
    return diff == 0;
}

// The wipe must come before clear, which need not erase the bytes.
void WipeString(std::string& s) {
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace FB
