#include "Auth.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <sstream>

namespace qvhw {
namespace adbd {
namespace {

// The record: two words, two 2048-bit numbers, the exponent.
constexpr size_t kModulusWords = 64;
constexpr size_t kModulusBytes = kModulusWords * 4;
constexpr size_t kRecordSize = 4 + 4 + kModulusBytes + kModulusBytes + 4;
// Its base64 text is 700 characters; a line longer than this is not a key.
constexpr size_t kMaxLine = 4096;

uint32_t word(const unsigned char* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

bool decodeBase64(const std::string& text, std::string* out) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > kMaxLine) return false;
    std::string bytes(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return false;
    size_t length = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding's bytes as data.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && length > 0; --i) --length;
    bytes.resize(length);
    *out = std::move(bytes);
    return true;
}

EVP_PKEY* keyOf(const std::string& record) {
    if (record.size() != kRecordSize) return nullptr;
    const auto* r = reinterpret_cast<const unsigned char*>(record.data());
    if (word(r) != kModulusWords) return nullptr;
    const uint32_t exponent = word(r + 8 + 2 * kModulusBytes);
    if (exponent < 3 || exponent % 2 == 0) return nullptr;
    BIGNUM* n = BN_lebin2bn(r + 8, static_cast<int>(kModulusBytes), nullptr);
    BIGNUM* e = BN_new();
    EVP_PKEY* key = nullptr;
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (n != nullptr && e != nullptr && build != nullptr && ctx != nullptr &&
        BN_set_word(e, exponent) == 1 && BN_num_bits(n) > 1024 &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(e);
    BN_free(n);
    return key;
}

}  // namespace

struct KeyRing::Key {
    EVP_PKEY* key;
    ~Key() { EVP_PKEY_free(key); }
};

KeyRing::KeyRing() = default;
KeyRing::~KeyRing() = default;

int KeyRing::add(const std::string& text) {
    int refused = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::string record;
        EVP_PKEY* key = nullptr;
        if (decodeBase64(line.substr(0, line.find(' ')), &record)) key = keyOf(record);
        if (key == nullptr) {
            ++refused;
            continue;
        }
        mKeys.push_back(std::unique_ptr<Key>(new Key{key}));
    }
    return refused;
}

bool KeyRing::verify(const std::string& token, const std::string& signature) const {
    if (token.size() != kTokenSize || signature.empty() || signature.size() > 1024) return false;
    for (const auto& k : mKeys) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k->key, nullptr);
        const bool ok =
                ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
                EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                signature.size(),
                                reinterpret_cast<const unsigned char*>(token.data()),
                                token.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (ok) return true;
    }
    return false;
}

std::string keyComment(const std::string& line) {
    // The client sends its key with the terminating NUL.
    const std::string text = line.substr(0, line.find('\0'));
    const size_t blank = text.find(' ');
    if (blank == std::string::npos) return "";
    std::string comment = text.substr(blank + 1, 128);
    while (!comment.empty() && (comment.back() == '\n' || comment.back() == '\r')) {
        comment.pop_back();
    }
    for (char& c : comment) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    }
    return comment;
}

}  // namespace adbd
}  // namespace qvhw
