// The keys this device trusts and the check of an AUTH signature against them.
//
// A key is a line as the adb client writes ~/.android/adbkey.pub: the base64 text of the
// platform's RSA public key record (the modulus's size in 32-bit words, n0inv, the modulus
// and R^2 mod n as little-endian words, the exponent), a blank, a comment (user@host).
// The client signs the device's 20-byte token as a SHA-1 digest with PKCS#1 v1.5 padding;
// OpenSSL checks it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qvhw {
namespace adbd {

constexpr size_t kTokenSize = 20;

class KeyRing {
  public:
    KeyRing();
    ~KeyRing();
    KeyRing(const KeyRing&) = delete;
    KeyRing& operator=(const KeyRing&) = delete;

    // Adds every key of `text` (one a line; blank lines and lines starting with '#'
    // skipped). Answers the number of lines refused (not a key of the client's format).
    int add(const std::string& text);
    size_t size() const { return mKeys.size(); }

    // True when `signature` is the token's signature by one of the keys.
    bool verify(const std::string& token, const std::string& signature) const;

  private:
    struct Key;
    std::vector<std::unique_ptr<Key>> mKeys;
};

// One key line's comment ("user@host"), for the log; "" when it has none.
std::string keyComment(const std::string& line);

}  // namespace adbd
}  // namespace qvhw
