// The password check of a backup. The metadata keeps only a salted
// PBKDF2-HMAC-SHA256 verifier of the password, never a form of the password
// that a built-in key would turn back into it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace FB {

// Iterations for new verifiers; a stored verifier carries its own count.
inline constexpr uint32_t kPasswordIterations = 310000;
// Above this a stored count is taken for damage (and a way to stall us).
inline constexpr uint32_t kPasswordMaxIterations = 10000000;

// "pbkdf2-sha256:<iterations>:<salt, 32 hex>:<key, 64 hex>" with a fresh
// random salt; empty when the system gives no random bytes.
std::string MakePasswordVerifier(std::string_view password);

// Whether `stored` has the verifier form (a malformed one included).
bool IsPasswordVerifier(std::string_view stored);

// 1 when `password` matches the verifier, 0 when it does not, -1 when the
// verifier is malformed. The comparison takes the same time whatever bytes
// differ.
int CheckPasswordVerifier(std::string_view stored, std::string_view password);

// Constant-time equality of two texts of possibly different lengths.
bool SamePassword(std::string_view a, std::string_view b);

// Overwrites the bytes of a string that held a password, then empties it.
void WipeString(std::string& s);

}  // namespace FB
