#include "signature.h"

#include <cstdio>
#include <cstring>
#include <sodium.h>
#include <vector>

namespace signature {

namespace {

// The signature line decodes to the algorithm, the key id and the signature.
constexpr size_t SIGNATURE_LINE_SIZE = ALGORITHM_SIZE + KEY_ID_SIZE + SIGNATURE_SIZE;
constexpr size_t KEY_LINE_SIZE = ALGORITHM_SIZE + KEY_ID_SIZE + PUBLIC_KEY_SIZE;

// sodium_init is thread-safe itself; the static keeps it to one call.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// One line of the signature text: its bytes without the line end.
struct Line {
    const unsigned char* text;
    size_t length;
};

// Takes the line that starts at `*at`; false when no line end follows before
// `end`. Leaves `*at` just past the line end.
bool takeLine(const unsigned char** at, const unsigned char* end, Line* line) {
    const void* lineEnd = std::memchr(*at, '\n', size_t(end - *at));
    if (lineEnd == nullptr)
        return false;
    line->text = *at;
    line->length = size_t(static_cast<const unsigned char*>(lineEnd) - *at);
    *at = static_cast<const unsigned char*>(lineEnd) + 1;
    return true;
}

bool startsWith(const Line& line, const char* prefix) {
    const size_t length = std::strlen(prefix);
    return line.length >= length && std::memcmp(line.text, prefix, length) == 0;
}

// libsodium's decoder compares a byte as a sign-extended char, so that a byte
// above 0x7F can pass for a base64 digit (0xAF for '/'); minisign refuses it.
bool inBase64Alphabet(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '='))
            return false;
    }
    return true;
}

// Strict standard base64 of exactly `size` bytes: nothing outside its
// alphabet, no blanks, no line ends, correct padding.
bool decodeExactly(const char* text, size_t length, unsigned char* out, size_t size) {
    size_t decoded = 0;
    return inBase64Alphabet(text, length) &&
           sodium_base642bin(out, size, text, length, nullptr, &decoded, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           decoded == size;
}

bool decodeExactly(const Line& line, unsigned char* out, size_t size) {
    return decodeExactly(reinterpret_cast<const char*>(line.text), line.length, out, size);
}

bool signsMessage(const unsigned char* algorithm, const unsigned char* sig, const PublicKey& key,
                  const unsigned char* message, size_t messageLength) {
    if (std::memcmp(algorithm, PLAIN_ALGORITHM, ALGORITHM_SIZE) == 0)
        return crypto_sign_verify_detached(sig, message, messageLength, key.key) == 0;
    if (std::memcmp(algorithm, PREHASHED_ALGORITHM, ALGORITHM_SIZE) != 0)
        return false;
    unsigned char digest[PREHASH_SIZE];
    crypto_generichash(digest, sizeof digest, message, messageLength, nullptr, 0);
    return crypto_sign_verify_detached(sig, digest, sizeof digest, key.key) == 0;
}

// The global signature covers the signature and the trusted comment, so the
// comment cannot be changed or moved to another package.
bool signsComment(const unsigned char* sig, const Line& comment, const Line& globalLine,
                  const PublicKey& key) {
    unsigned char global[SIGNATURE_SIZE];
    if (!decodeExactly(globalLine, global, sizeof global))
        return false;
    std::vector<unsigned char> signedText(sig, sig + SIGNATURE_SIZE);
    signedText.insert(signedText.end(), comment.text, comment.text + comment.length);
    return crypto_sign_verify_detached(global, signedText.data(), signedText.size(), key.key) == 0;
}

} // namespace

bool parsePublicKey(const char* line, PublicKey* key) {
    unsigned char decoded[KEY_LINE_SIZE];
    if (!sodiumReady() || !decodeExactly(line, std::strlen(line), decoded, sizeof decoded) ||
        std::memcmp(decoded, KEY_ALGORITHM, ALGORITHM_SIZE) != 0)
        return false;
    std::memcpy(key->keyId, decoded + ALGORITHM_SIZE, KEY_ID_SIZE);
    std::memcpy(key->key, decoded + ALGORITHM_SIZE + KEY_ID_SIZE, PUBLIC_KEY_SIZE);
    return true;
}

bool verify(const PublicKey& key, const unsigned char* message, size_t messageLength,
            const unsigned char* signatureText, size_t signatureLength, TrustedComment* comment) {
    if (!sodiumReady() || signatureText == nullptr)
        return false;
    const unsigned char* at = signatureText;
    const unsigned char* end = signatureText + signatureLength;
    Line untrusted, sigLine, trusted, global;
    if (!takeLine(&at, end, &untrusted) || !takeLine(&at, end, &sigLine) ||
        !takeLine(&at, end, &trusted) || !takeLine(&at, end, &global) || at != end)
        return false;
    if (!startsWith(untrusted, UNTRUSTED_PREFIX) || !startsWith(trusted, TRUSTED_PREFIX))
        return false;

    unsigned char decoded[SIGNATURE_LINE_SIZE];
    if (!decodeExactly(sigLine, decoded, sizeof decoded))
        return false;
    const unsigned char* algorithm = decoded;
    const unsigned char* keyId = decoded + ALGORITHM_SIZE;
    const unsigned char* sig = keyId + KEY_ID_SIZE;
    if (std::memcmp(keyId, key.keyId, KEY_ID_SIZE) != 0 ||
        !signsMessage(algorithm, sig, key, message, messageLength))
        return false;

    const size_t prefix = std::strlen(TRUSTED_PREFIX);
    const Line commentText{trusted.text + prefix, trusted.length - prefix};
    if (!signsComment(sig, commentText, global, key))
        return false;
    *comment = {commentText.text, commentText.length};
    return true;
}

bool namesVersion(const TrustedComment& comment, int version) {
    char expected[32];
    const int length = std::snprintf(expected, sizeof expected, "%s%d.%d.%d", VERSION_PREFIX,
                                     (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF);
    const size_t size = size_t(length);
    return comment.length >= size && std::memcmp(comment.text, expected, size) == 0 &&
           (comment.length == size || comment.text[size] == ' ');
}

bool signsPackage(const char* keyLine, const unsigned char* received, size_t packageLength,
                  size_t count, int version) {
    PublicKey key;
    TrustedComment comment;
    return packageLength <= count && parsePublicKey(keyLine, &key) &&
           verify(key, received, packageLength, received + packageLength, count - packageLength,
                  &comment) &&
           namesVersion(comment, version);
}

} // namespace signature
