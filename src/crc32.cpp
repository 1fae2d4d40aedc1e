/*
 * Computes a reflected CRC-32 one byte at a time from a 256-entry table built at compile time. The
 * register is inverted on entry and on exit, so passing a result back in as `crc` continues the
 * sum over the next block.
 */
#include "crc32.h"

namespace fw {
namespace {

constexpr uint32_t REFLECTED_POLYNOMIAL = 0xEDB88320u;

constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t value = n;
        // For n = 128, seven shifts bring the set bit to the bottom and the eighth leaves the
        // polynomial itself.
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1u) ? (value >> 1) ^ REFLECTED_POLYNOMIAL : value >> 1;
        table[n] = value;
    }
    return table;
}

} // namespace

// Constant-initialised: the table is ready before any code runs.
constexpr std::array<uint32_t, 256> crc_table = makeTable();
static_assert(crc_table[1] == 0x77073096u && crc_table[255] == 0x2D02EF8Du);

unsigned long crc32(unsigned long crc, const unsigned char* data, unsigned int length) {
    if (data == nullptr)
        return 0;
    uint32_t r = static_cast<uint32_t>(crc) ^ 0xFFFFFFFFu;
    for (unsigned int i = 0; i < length; ++i)
        r = crc_table[(r ^ data[i]) & 0xFFu] ^ (r >> 8);
    return r ^ 0xFFFFFFFFu;
}

} // namespace fw
