// Feeds the signature layer a message and a signature text, each in a heap
// block of exactly its size, so that a read past either shows under
// AddressSanitizer. Input: the message length (2 bytes, little-endian, cut to
// what the input holds), the message, then the signature text. The seeds in
// fuzz/corpus/fuzz_signature are valid signatures by FUZZ_KEY, so the fuzzer
// starts from inputs that get through every check, and one of them with a
// byte above 0x7F in place of a '/', which libsodium's decoder alone takes.
#include "signature.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The public key of the seeds' signatures; its secret key was thrown away.
constexpr char FUZZ_KEY[] = "RWRXWvqlB2OYSv9tv6bHZG2tAlPqMigWoTVuVO7FZf/VgyQGxBRwlnwH";
constexpr size_t LENGTH_FIELD = 2;
constexpr int SEEDS_VERSION = 0x010100;

std::unique_ptr<unsigned char[]> exactCopy(const uint8_t* bytes, size_t size) {
    auto copy = std::make_unique<unsigned char[]>(size);
    if (size > 0)
        std::memcpy(copy.get(), bytes, size);
    return copy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static signature::PublicKey key;
    static const bool keyReady = signature::parsePublicKey(FUZZ_KEY, &key);
    if (!keyReady)
        std::abort();

    size_t messageLength = 0;
    if (size >= LENGTH_FIELD)
        messageLength = data[0] | size_t(data[1]) << 8;
    const size_t rest = size >= LENGTH_FIELD ? size - LENGTH_FIELD : 0;
    messageLength = messageLength < rest ? messageLength : rest;
    const uint8_t* body = data + (size - rest);
    const auto message = exactCopy(body, messageLength);
    const size_t signatureLength = rest - messageLength;
    const auto text = exactCopy(body + messageLength, signatureLength);

    signature::TrustedComment comment{nullptr, 0};
    if (signature::verify(key, message.get(), messageLength, text.get(), signatureLength,
                          &comment)) {
        // The comment lies inside the signature text.
        if (comment.text < text.get() ||
            comment.text + comment.length > text.get() + signatureLength)
            std::abort();
        signature::namesVersion(comment, SEEDS_VERSION);
    }

    // The same bytes as a received answer: package, then signature.
    const auto received = exactCopy(body, rest);
    signature::signsPackage(FUZZ_KEY, received.get(), messageLength, rest, SEEDS_VERSION);

    // And as a key line, ended where the input ends.
    auto line = std::make_unique<char[]>(size + 1);
    if (size > 0)
        std::memcpy(line.get(), data, size);
    line[size] = '\0';
    signature::PublicKey parsed;
    signature::parsePublicKey(line.get(), &parsed);
    return 0;
}
