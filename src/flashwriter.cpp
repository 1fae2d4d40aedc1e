// The walk of the write plan; see flashwriter.h.
#include "flashwriter.h"

#include "writeplan.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Calls `each` with the block number, the image offset and the length of
// every block of a write or read-back run; stops at the first non-zero result
// and returns it.
template <typename Each> int forEachBlock(const WriteStep& step, Each each) {
    for (int done = 0; done < step.length; done += FLASH_BLOCK_SIZE) {
        const int result = each(step.firstBlock + done / FLASH_BLOCK_SIZE, step.imageOffset + done,
                                std::min(step.length - done, FLASH_BLOCK_SIZE));
        if (result != 0)
            return result;
    }
    return 0;
}

} // namespace

FlashWriter::FlashWriter(FlashDevice& device, const unsigned char* image)
    : device(device), image(image) {}

void FlashWriter::setBlockObserver(BlockObserver blockObserver) {
    observer = std::move(blockObserver);
}

// A step counts as done only once the device reports it done, and a block
// only once it also reads back as the image has it: "Successfully programmed"
// must mean that the flash holds the image.
int FlashWriter::write(int imageLength) {
    // The device takes no upload in dfuDNLOAD-IDLE and no download in
    // dfuUPLOAD-IDLE; an abort leads from either to dfuIDLE, which takes both.
    bool uploading = false;
    for (const WriteStep& step : planWrites(imageLength)) {
        const bool upload = step.kind == WriteStep::ReadBack;
        if (upload != uploading) {
            device.abort();
            uploading = upload;
        }
        const int result = takeStep(step);
        if (result != 0)
            return step.eraseAgainOnFailure ? eraseFirstSectorAgain(result) : result;
    }
    return 0;
}

int FlashWriter::takeStep(const WriteStep& step) {
    switch (step.kind) {
    case WriteStep::Erase:
        return eraseSector(step.address);
    case WriteStep::SetAddress:
        return setAddress(step.address);
    case WriteStep::Write:
        return writeBlocks(step);
    case WriteStep::ReadBack:
        return readBackBlocks(step);
    }
    return RESULT_BLOCK_FAILED;
}

// What a failed first block leaves is unknown: part of it, or all of it with
// a wrong byte, which the boot loader could start. With its sector erased
// again the stick stays in its boot loader, and the next run is offered the
// update. The run reports the failure that led here, unless this erase fails
// too.
int FlashWriter::eraseFirstSectorAgain(int failure) {
    device.returnToIdle();
    const int erased = eraseSector(APPLICATION_ADDRESS);
    return erased != 0 ? erased : failure;
}

int FlashWriter::eraseSector(uint32_t address) {
    return readyAfter(device.erase(address), RESULT_ERASE_FAILED);
}

// The pointer moves for the read-back and for the first block; failing here
// leaves a block unwritten, like a failed block.
int FlashWriter::setAddress(uint32_t address) {
    return readyAfter(device.setAddress(address), RESULT_BLOCK_FAILED);
}

int FlashWriter::writeBlocks(const WriteStep& step) {
    return forEachBlock(step, [&](int block, int offset, int length) {
        if (readyAfter(device.download(image + offset, block, length), RESULT_BLOCK_FAILED) != 0)
            return RESULT_BLOCK_FAILED;
        report(BlockProgress::Written, step, offset, length);
        return 0;
    });
}

// A short or failed upload counts as a difference. The read-back starts after
// an abort (dfuIDLE) and each whole upload leaves the device in
// dfuUPLOAD-IDLE, so no status poll has to come before an upload: that halves
// the read-back's requests.
int FlashWriter::readBackBlocks(const WriteStep& step) {
    return forEachBlock(step, [&](int block, int offset, int length) {
        unsigned char flash[FLASH_BLOCK_SIZE];
        if (device.upload(flash, block, length) != 0 ||
            std::memcmp(flash, image + offset, static_cast<size_t>(length)) != 0)
            return RESULT_BLOCK_FAILED;
        report(BlockProgress::ReadBack, step, offset, length);
        return 0;
    });
}

// A command, then the wait for the device to carry it out: `failure` when
// either fails, and no wait after a command the device did not take.
int FlashWriter::readyAfter(int commandResult, int failure) {
    if (commandResult != 0 || device.waitReady() != 0)
        return failure;
    return 0;
}

void FlashWriter::report(BlockProgress::Kind kind, const WriteStep& step, int offset, int length) {
    if (observer)
        observer({kind, step.address + static_cast<uint32_t>(offset - step.imageOffset), length});
}
