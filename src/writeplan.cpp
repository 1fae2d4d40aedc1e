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
    return {WriteStep::Erase, address, 0, 0, 0, false};
}

WriteStep setAddress(uint32_t address) {
    return {WriteStep::SetAddress, address, 0, 0, 0, false};
}

WriteStep guarded(WriteStep step) {
    step.eraseAgainOnFailure = true;
    return step;
}

// A run of bytes from `from` to the end of its sector or to `to`, whichever
// comes first, after the erase of that sector.
WriteStep writeInSector(int from, int to) {
    const int sectorEnd =
        static_cast<int>((addressAt(from) / SECTOR_SIZE + 1) * SECTOR_SIZE - APPLICATION_ADDRESS);
    const int end = std::min(to, sectorEnd);
    return {WriteStep::Write, addressAt(from), blockInSector(from), from, end - from, false};
}

// Bytes `from` to `to` with the pointer at the image byte `pointer`: the block
// numbers run on from there, across the sectors.
WriteStep fromPointer(WriteStep::Kind kind, int pointer, int from, int to) {
    const int block = FIRST_DATA_BLOCK + (from - pointer) / FLASH_BLOCK_SIZE;
    return {kind, addressAt(from), block, from, to - from, false};
}

// Every block after the first, each sector erased just before its first
// write, then all of them read back from the application's start.
void appendLaterBlocks(std::vector<WriteStep>& plan, int from, int imageLength) {
    if (from >= imageLength)
        return;
    for (int at = from; at < imageLength; at += plan.back().length) {
        if (isErasePoint(addressAt(at)))
            plan.push_back(erase(addressAt(at)));
        plan.push_back(writeInSector(at, imageLength));
    }
    plan.push_back(setAddress(APPLICATION_ADDRESS));
    plan.push_back(fromPointer(WriteStep::ReadBack, 0, from, imageLength));
}

// The first block up to `end`: the bytes after its first word from a pointer
// of their own, read back; then the word from the application's start, and
// the whole block read back. The pointer is at the application's start
// before.
void appendFirstBlock(std::vector<WriteStep>& plan, int end) {
    const int wordEnd = std::min(end, FIRST_WORD_SIZE);
    if (wordEnd < end) {
        plan.push_back(setAddress(addressAt(wordEnd)));
        plan.push_back(guarded(fromPointer(WriteStep::Write, wordEnd, wordEnd, end)));
        plan.push_back(guarded(fromPointer(WriteStep::ReadBack, wordEnd, wordEnd, end)));
        plan.push_back(guarded(setAddress(APPLICATION_ADDRESS)));
    }
    plan.push_back(guarded(fromPointer(WriteStep::Write, 0, 0, wordEnd)));
    plan.push_back(guarded(fromPointer(WriteStep::ReadBack, 0, 0, end)));
}

} // namespace

// The first sector is erased first; its writes start at its second block,
// unless the image is only one block long.
std::vector<WriteStep> planWrites(int imageLength) {
    std::vector<WriteStep> plan;
    if (imageLength <= 0)
        return plan;
    const int firstBlockEnd = std::min(imageLength, FLASH_BLOCK_SIZE);
    plan.push_back(erase(APPLICATION_ADDRESS));
    appendLaterBlocks(plan, firstBlockEnd, imageLength);
    appendFirstBlock(plan, firstBlockEnd);
    return plan;
}
