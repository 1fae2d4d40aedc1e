#pragma once

// The order in which an image goes into the application area: which sectors
// are erased, which block goes to which address under which block number,
// where the address pointer is set back and what is read back. A pure
// function of the image length, so that the order can be checked without a
// device.
//
// The application's first block is what a boot loader checks before it
// starts the application (on a Cortex-M, its vector table), and it carries
// the version stamp that the update server decides on. It is therefore
// written last, once every other block has been written and read back: a run
// cut short before then leaves it erased, so the stick stays in its boot
// loader and the next run is offered the update again. Its first word (the
// initial stack pointer, which the boot loader tests for erased flash) goes
// last of all and on its own, after the rest of the block has been written
// and read back, so that even a cut inside the block's write leaves it erased.

#include <cstdint>
#include <vector>

// The application area: seven sectors of 128 KiB from its start, each erased
// on its own.
inline constexpr uint32_t APPLICATION_ADDRESS = 0x08020000;
inline constexpr uint32_t FLASH_SECTOR_SIZE = 0x20000;
inline constexpr int APPLICATION_SECTOR_COUNT = 7;
// DfuSe numbers data blocks from 2: block n lies at the address pointer plus
// (n - 2) blocks, for downloads and uploads alike.
inline constexpr int FIRST_DATA_BLOCK = 2;
inline constexpr int FLASH_BLOCK_SIZE = 1024;
// The application's first word, written on its own after everything else.
inline constexpr int FIRST_WORD_SIZE = 4;

struct WriteStep {
    enum Kind {
        // DfuSe erase of the sector at `address`; the pointer moves there.
        Erase,
        // DfuSe set address pointer to `address`.
        SetAddress,
        // Download of the image bytes imageOffset .. imageOffset + length, in
        // blocks of FLASH_BLOCK_SIZE numbered from firstBlock on (the last
        // one short when the bytes run out); they land at `address`.
        Write,
        // Upload of the same kind of run, compared with the image.
        ReadBack,
    };

    static WriteStep erase(uint32_t address);
    static WriteStep setAddress(uint32_t address);
    static WriteStep write(uint32_t address, int firstBlock, int imageOffset, int length);
    static WriteStep readBack(uint32_t address, int firstBlock, int imageOffset, int length);
    // This step with eraseAgainOnFailure set.
    WriteStep guarded() const;

    Kind kind;
    uint32_t address;
    int firstBlock;
    int imageOffset;
    int length;
    // A failure at this step may leave the application's first block partly
    // or wrongly written, which the boot loader could take for an
    // application: the first sector is then erased again before the device
    // is left.
    bool eraseAgainOnFailure;
};

// The steps for an image of `imageLength` bytes, in order; none for an empty
// one. The address pointer is at APPLICATION_ADDRESS before the first step.
std::vector<WriteStep> planWrites(int imageLength);
