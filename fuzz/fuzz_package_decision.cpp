// Hands the input, as the answer the update server exchange placed in the
// receive buffer, to decidePackage and checks its decision against the rule of
// the update check. The answer lies in an allocation of exactly its length, so
// that a read past the bytes received is an overflow. The empty input checks
// the counts of a failed exchange, with no buffer at all.

#include "crc32.h"
#include "updatepackage.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int FAILED_COUNTS[] = {0, -1, -2, INT_MIN};

void require(bool holds, const char* what) {
    if (holds)
        return;
    std::fprintf(stderr, "fuzz_package_decision: %s\n", what);
    std::abort();
}

// A header field; the bytes that the answer lacks count as zero.
uint32_t fieldAt(const uint8_t* answer, size_t size, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (offset + i < size)
            value |= uint32_t(answer[offset + i]) << (8 * i);
    }
    return value;
}

int versionNumber(uint32_t field) {
    return int(field & 0xFFFFFF);
}

// The boot loader never starts an application whose first word is erased
// flash; the flash past an image shorter than a word is erased too.
bool startsErased(const uint8_t* image, uint32_t imageLength) {
    if (imageLength == 0)
        return false;
    for (uint32_t i = 0; i < imageLength && i < 4; ++i) {
        if (image[i] != 0xFF)
            return false;
    }
    return true;
}

bool imageChecks(const uint8_t* answer, size_t size, uint32_t imageLength, uint32_t imageCrc) {
    if (size < PACKAGE_HEADER_SIZE || imageLength > size - PACKAGE_HEADER_SIZE)
        return false;
    const uint8_t* image = answer + PACKAGE_HEADER_SIZE;
    return fw::crc32(PACKAGE_CRC_START, image, imageLength) == imageCrc &&
           !startsErased(image, imageLength);
}

PackageDecision expectedOf(const uint8_t* answer, size_t size) {
    const uint32_t imageLength = fieldAt(answer, size, PACKAGE_IMAGE_LENGTH_OFFSET);
    const uint32_t version = fieldAt(answer, size, PACKAGE_VERSION_OFFSET);
    const uint32_t imageCrc = fieldAt(answer, size, PACKAGE_CRC_OFFSET);
    if (size == PACKAGE_HEADER_SIZE && imageLength == 0)
        return {PackageDecision::AlreadyCurrent, versionNumber(version), 0};
    if (imageChecks(answer, size, imageLength, imageCrc))
        return {PackageDecision::Program, versionNumber(version), int(imageLength)};
    return {PackageDecision::Rejected, int32_t(version), 0};
}

void checkFailedExchanges() {
    for (const int count : FAILED_COUNTS) {
        const PackageDecision decision = decidePackage(nullptr, count);
        require(decision.outcome == PackageDecision::NetError && decision.value == count,
                "a failed exchange is not reported with its result");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        checkFailedExchanges();
        return 0;
    }
    std::unique_ptr<unsigned char[]> answer(new unsigned char[size]);
    std::memcpy(answer.get(), data, size);

    const PackageDecision decision = decidePackage(answer.get(), int(size));
    const PackageDecision expected = expectedOf(data, size);
    require(decision.outcome == expected.outcome, "wrong outcome");
    require(decision.value == expected.value, "wrong value for the log line");
    if (expected.outcome == PackageDecision::Program)
        require(decision.imageLength == expected.imageLength, "wrong number of bytes to write");
    require(std::memcmp(answer.get(), data, size) == 0, "the answer was changed");
    return 0;
}
