#pragma once

// The update package that the server returns: a little-endian header (image
// length, version, CRC-32 of the image), the image, and in a signed build a
// signature after it. What the update check makes of an answer is decided
// here; the worker only carries the decision out.

#include <cstdint>

inline constexpr int PACKAGE_HEADER_SIZE = 12;
inline constexpr int PACKAGE_IMAGE_LENGTH_OFFSET = 0;
// Patch, minor, major; the fourth byte is not part of the version number.
inline constexpr int PACKAGE_VERSION_OFFSET = 4;
inline constexpr int PACKAGE_CRC_OFFSET = 8;
// The package check's starting value for fw::crc32: the register starts at 0.
inline constexpr unsigned long PACKAGE_CRC_START = 0xFFFFFFFFul;
// What a byte of erased flash reads as.
inline constexpr unsigned char ERASED_FLASH_BYTE = 0xFF;

// What the update check makes of the server's answer, and the value its log
// line shows.
struct PackageDecision {
    enum Outcome {
        NetError,       // value: the exchange's result
        AlreadyCurrent, // value: major << 16 | minor << 8 | patch
        Program,        // value: as AlreadyCurrent; imageLength: the bytes to write
        Rejected,       // value: the whole version field, signed
    };
    Outcome outcome;
    int value;
    int imageLength;
};

// Decides on the `count` bytes of an answer at `package` (count <= 0: the
// exchange failed, nothing is read). No byte past `count` is read: header
// fields that a short answer lacks count as zero. A package is programmed only
// when it holds all the image bytes its header declares and their CRC matches,
// when the image's first word is not erased flash, and, in a build with a
// signing key, when the bytes after the image are a valid signature by that
// key over header and image, naming its version.
PackageDecision decidePackage(const unsigned char* package, int count);

// The version number (major << 16 | minor << 8 | patch) in the header of a
// package of at least PACKAGE_HEADER_SIZE bytes.
int packageVersion(const unsigned char* package);

int versionMajor(int version);
int versionMinor(int version);
int versionPatch(int version);
