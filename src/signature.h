#pragma once

// Checks a minisign signature that travels after an update package: the text
// of the .minisig file that `minisign -S` writes for the package file.

#include <cstddef>
#include <cstdint>

namespace signature {

// A public key line of a minisign .pub file decodes to the algorithm ("Ed"),
// the key id and the Ed25519 key.
inline constexpr size_t ALGORITHM_SIZE = 2;
inline constexpr size_t KEY_ID_SIZE = 8;
inline constexpr size_t PUBLIC_KEY_SIZE = 32;
inline constexpr size_t SIGNATURE_SIZE = 64;
// The prehashed form signs the BLAKE2b-512 digest of the message.
inline constexpr size_t PREHASH_SIZE = 64;

inline constexpr char KEY_ALGORITHM[] = "Ed";
// "Ed" signs the message itself; "ED", minisign's default, its digest.
inline constexpr char PLAIN_ALGORITHM[] = "Ed";
inline constexpr char PREHASHED_ALGORITHM[] = "ED";

inline constexpr char UNTRUSTED_PREFIX[] = "untrusted comment: ";
inline constexpr char TRUSTED_PREFIX[] = "trusted comment: ";
// The trusted comment starts with the package's version, as
// "version=MAJOR.MINOR.PATCH", followed by a blank or its end.
inline constexpr char VERSION_PREFIX[] = "version=";

struct PublicKey {
    unsigned char keyId[KEY_ID_SIZE];
    unsigned char key[PUBLIC_KEY_SIZE];
};

// The trusted comment of a valid signature: bytes inside the signature text.
struct TrustedComment {
    const unsigned char* text;
    size_t length;
};

// Decodes the base64 key line (no line end). False when it is not exactly a
// minisign Ed25519 public key.
bool parsePublicKey(const char* line, PublicKey* key);

// Whether `signatureText` (exactly `signatureLength` bytes, nothing after its
// last line end) is a minisign signature by `key` over the `messageLength`
// bytes at `message`, with a valid global signature over its trusted comment.
// On success `comment` points at the trusted comment inside `signatureText`.
// Reads nothing outside the two buffers.
bool verify(const PublicKey& key, const unsigned char* message, size_t messageLength,
            const unsigned char* signatureText, size_t signatureLength, TrustedComment* comment);

// Whether the trusted comment names `version` (major << 16 | minor << 8 |
// patch) in its leading "version=" field, written in plain decimal.
bool namesVersion(const TrustedComment& comment, int version);

// Whether the `count` bytes at `received` are a package of `packageLength`
// bytes followed by a valid signature by the key on `keyLine` whose trusted
// comment names `version`; so a signed image cannot be passed off as another
// version. False for a malformed key.
bool signsPackage(const char* keyLine, const unsigned char* received, size_t packageLength,
                  size_t count, int version);

} // namespace signature
