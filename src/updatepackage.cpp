// The update package's format and checks; see updatepackage.h.
#include "updatepackage.h"

#include "buildconfig.h"
#include "crc32.h"
#include "signature.h"
#include "writeplan.h"

#include <algorithm>
#include <cstddef>

namespace {

// A little-endian field of the answer; bytes at or past `count` were not
// received and count as zero.
uint32_t readField(const unsigned char* package, int count, int offset) {
    uint32_t value = 0;
    for (int at = offset + 3; at >= offset; --at)
        value = value << 8 | (at < count ? package[at] : 0u);
    return value;
}

int versionNumber(uint32_t versionField) {
    return static_cast<int>(versionField & 0xFFFFFFu);
}

// Compared without forming 12 + imageLength, which may not fit 32 bits.
bool holdsImage(int count, uint32_t imageLength) {
    return count >= PACKAGE_HEADER_SIZE &&
           imageLength <= static_cast<uint32_t>(count - PACKAGE_HEADER_SIZE);
}

bool imageCrcMatches(const unsigned char* package, uint32_t imageLength) {
    const uint32_t expected = readField(package, PACKAGE_HEADER_SIZE, PACKAGE_CRC_OFFSET);
    const unsigned long crc =
        fw::crc32(PACKAGE_CRC_START, package + PACKAGE_HEADER_SIZE, imageLength);
    return (crc & 0xFFFFFFFFul) == expected;
}

// The boot loader takes an application whose first word (its initial stack
// pointer) is erased flash for none and never starts it, and the update
// server would offer the image again on every run. The sector is erased
// before the write, so past a shorter image the word reads as erased too. An
// empty image writes nothing and leaves the flash as it was.
bool firstWordErased(const unsigned char* image, uint32_t imageLength) {
    const uint32_t inImage = std::min<uint32_t>(imageLength, FIRST_WORD_SIZE);
    return imageLength > 0 && std::all_of(image, image + inImage, [](unsigned char byte) {
               return byte == ERASED_FLASH_BYTE;
           });
}

// Always true in a build without a signing key.
bool signatureValid(const unsigned char* package, int count, uint32_t imageLength, int version) {
    return UPDATE_SIGNING_KEY[0] == '\0' ||
           signature::signsPackage(UPDATE_SIGNING_KEY, package, PACKAGE_HEADER_SIZE + imageLength,
                                   size_t(count), version);
}

} // namespace

PackageDecision decidePackage(const unsigned char* package, int count) {
    if (count <= 0)
        return {PackageDecision::NetError, count, 0};
    const uint32_t imageLength = readField(package, count, PACKAGE_IMAGE_LENGTH_OFFSET);
    const uint32_t version = readField(package, count, PACKAGE_VERSION_OFFSET);
    if (count == PACKAGE_HEADER_SIZE && imageLength == 0)
        return {PackageDecision::AlreadyCurrent, versionNumber(version), 0};
    if (holdsImage(count, imageLength) && imageCrcMatches(package, imageLength) &&
        !firstWordErased(package + PACKAGE_HEADER_SIZE, imageLength) &&
        signatureValid(package, count, imageLength, versionNumber(version)))
        return {PackageDecision::Program, versionNumber(version), static_cast<int>(imageLength)};
    return {PackageDecision::Rejected, static_cast<int32_t>(version), 0};
}

int packageVersion(const unsigned char* package) {
    return versionNumber(readField(package, PACKAGE_HEADER_SIZE, PACKAGE_VERSION_OFFSET));
}

int versionMajor(int version) {
    return (version >> 16) & 0xFF;
}

int versionMinor(int version) {
    return (version >> 8) & 0xFF;
}

int versionPatch(int version) {
    return version & 0xFF;
}
