#pragma once

#include <array>
#include <cstdint>

// The update package's checksum: the reflected CRC-32 (polynomial 0xEDB88320).
// The package check calls crc32(0xFFFFFFFF, ...), so its register starts at 0 and
// "123456789" gives 0xD202D277, not the common 0xCBF43926.
//
// Kept in a namespace: zlib, loaded into the same process by Qt, exports a C
// symbol of the same name.
namespace fw {

extern const std::array<uint32_t, 256> crc_table;

// Continues `crc` over `length` bytes at `data`; 0 when `data` is null.
unsigned long crc32(unsigned long crc, const unsigned char* data, unsigned int length);

} // namespace fw
