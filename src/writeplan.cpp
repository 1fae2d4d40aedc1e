// The order of the writes; see writeplan.h.
#include "writeplan.h"

#include <algorithm>

namespace {

uint32_t addressAt(int imageOffset) {
    return APPLICATION_ADDRESS + static_cast<uint32_t>(imageOffset);
}

// Image offset of the start of the sector that holds the image byte at
// `imageOffset`; the application area starts on a sector boundary.
int sectorStart(int imageOffset) {
    return imageOffset - imageOffset % static_cast<int>(FLASH_SECTOR_SIZE);
}

// The start of one of the application's sectors.
bool isErasePoint(uint32_t address) {
    if (address < APPLICATION_ADDRESS)
        return false;
    const uint32_t offset = address - APPLICATION_ADDRESS;
    return offset % FLASH_SECTOR_SIZE == 0 &&
           offset / FLASH_SECTOR_SIZE < static_cast<uint32_t>(APPLICATION_SECTOR_COUNT);
}

// Block number of the image byte at `imageOffset` with the pointer at the
// start of that byte's sector, as the erase of the sector leaves it.
int blockInSector(int imageOffset) {
    return FIRST_DATA_BLOCK + (imageOffset - sectorStart(imageOffset)) / FLASH_BLOCK_SIZE;
}

// Bytes `from` to `to` with the pointer at the image byte `pointer`: the block
// numbers run on from there, across the sectors.
WriteStep fromPointer(WriteStep::Kind kind, int pointer, int from, int to) {
    const int block = FIRST_DATA_BLOCK + (from - pointer) / FLASH_BLOCK_SIZE;
    return kind == WriteStep::Write ? WriteStep::write(addressAt(from), block, from, to - from)
                                    : WriteStep::readBack(addressAt(from), block, from, to - from);
}

// Every block after the first, sector by sector, each sector erased just
// before its first write, then all of them read back from the application's
// start.
void appendLaterBlocks(std::vector<WriteStep>& plan, int from, int imageLength) {
    if (from >= imageLength)
        return;
    const int sectorSize = static_cast<int>(FLASH_SECTOR_SIZE);
    for (int sector = sectorStart(from); sector < imageLength; sector += sectorSize) {
        const int begin = std::max(from, sector);
        const int end = std::min(imageLength, sector + sectorSize);
        if (isErasePoint(addressAt(begin)))
            plan.push_back(WriteStep::erase(addressAt(begin)));
        plan.push_back(
            WriteStep::write(addressAt(begin), blockInSector(begin), begin, end - begin));
    }
    plan.push_back(WriteStep::setAddress(APPLICATION_ADDRESS));
    plan.push_back(fromPointer(WriteStep::ReadBack, 0, from, imageLength));
}

// The first block up to `end`: the bytes after its first word from a pointer
// of their own, read back; then the word from the application's start, and
// the whole block read back. The pointer is at the application's start
// before.
void appendFirstBlock(std::vector<WriteStep>& plan, int end) {
    const int wordEnd = std::min(end, FIRST_WORD_SIZE);
    if (wordEnd < end) {
        plan.push_back(WriteStep::setAddress(addressAt(wordEnd)));
        plan.push_back(fromPointer(WriteStep::Write, wordEnd, wordEnd, end).guarded());
        plan.push_back(fromPointer(WriteStep::ReadBack, wordEnd, wordEnd, end).guarded());
        plan.push_back(WriteStep::setAddress(APPLICATION_ADDRESS).guarded());
    }
    plan.push_back(fromPointer(WriteStep::Write, 0, 0, wordEnd).guarded());
    plan.push_back(fromPointer(WriteStep::ReadBack, 0, 0, end).guarded());
}

} // namespace

WriteStep WriteStep::erase(uint32_t address) {
    return {Erase, address, 0, 0, 0, false};
}

WriteStep WriteStep::setAddress(uint32_t address) {
    return {SetAddress, address, 0, 0, 0, false};
}

WriteStep WriteStep::write(uint32_t address, int firstBlock, int imageOffset, int length) {
    return {Write, address, firstBlock, imageOffset, length, false};
}

WriteStep WriteStep::readBack(uint32_t address, int firstBlock, int imageOffset, int length) {
    return {ReadBack, address, firstBlock, imageOffset, length, false};
}

WriteStep WriteStep::guarded() const {
    WriteStep step = *this;
    step.eraseAgainOnFailure = true;
    return step;
}

// The first sector is erased first; its writes start at its second block,
// unless the image is only one block long.
std::vector<WriteStep> planWrites(int imageLength) {
    std::vector<WriteStep> plan;
    if (imageLength <= 0)
        return plan;
    const int firstBlockEnd = std::min(imageLength, FLASH_BLOCK_SIZE);
    plan.push_back(WriteStep::erase(APPLICATION_ADDRESS));
    appendLaterBlocks(plan, firstBlockEnd, imageLength);
    appendFirstBlock(plan, firstBlockEnd);
    return plan;
}
