// The order of the writes; see writeplan.h.
#include "writeplan.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr uint32_t SECTOR_SIZE = 0x20000;

uint32_t addressAt(int imageOffset) {
    return APPLICATION_ADDRESS + static_cast<uint32_t>(imageOffset);
}

// Block number of the image byte at `imageOffset` with the pointer at the
// start of that byte's sector, as the erase of the sector leaves it.
int blockInSector(int imageOffset) {
    return FIRST_DATA_BLOCK +
           static_cast<int>(addressAt(imageOffset) % SECTOR_SIZE) / FLASH_BLOCK_SIZE;
}

bool isErasePoint(uint32_t address) {
    return std::find(std::begin(ERASE_POINTS), std::end(ERASE_POINTS), address) !=
           std::end(ERASE_POINTS);
}

WriteStep erase(uint32_t address) {
    return {WriteStep::Erase, address, 0, 0, 0};
}

// A run of bytes from `from` to the end of its sector or to `to`, whichever
// comes first, after the erase of that sector.
WriteStep writeInSector(int from, int to) {
    const int sectorEnd =
        static_cast<int>((addressAt(from) / SECTOR_SIZE + 1) * SECTOR_SIZE - APPLICATION_ADDRESS);
    const int end = std::min(to, sectorEnd);
    return {WriteStep::Write, addressAt(from), blockInSector(from), from, end - from};
}

// Bytes `from` to `to` with the pointer at APPLICATION_ADDRESS: the block
// numbers run on across the sectors.
WriteStep fromApplication(WriteStep::Kind kind, int from, int to) {
    return {kind, addressAt(from), FIRST_DATA_BLOCK + from / FLASH_BLOCK_SIZE, from, to - from};
}

} // namespace

// Every sector the image reaches is erased just before its first write. The
// first sector's writes start at its second block, unless the image is only
// one block long: then there is nothing to hold back.
std::vector<WriteStep> planWrites(int imageLength) {
    std::vector<WriteStep> plan;
    if (imageLength <= 0)
        return plan;
    const int firstBlockEnd = std::min(imageLength, FLASH_BLOCK_SIZE);
    plan.push_back(erase(APPLICATION_ADDRESS));
    for (int from = firstBlockEnd; from < imageLength;) {
        if (isErasePoint(addressAt(from)))
            plan.push_back(erase(addressAt(from)));
        plan.push_back(writeInSector(from, imageLength));
        from += plan.back().length;
    }
    if (firstBlockEnd < imageLength) {
        plan.push_back({WriteStep::SetAddress, APPLICATION_ADDRESS, 0, 0, 0});
        plan.push_back(fromApplication(WriteStep::ReadBack, firstBlockEnd, imageLength));
    }
    plan.push_back(fromApplication(WriteStep::Write, 0, firstBlockEnd));
    plan.push_back(fromApplication(WriteStep::ReadBack, 0, firstBlockEnd));
    return plan;
}
