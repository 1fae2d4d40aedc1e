#pragma once

// Writes an image into the application area by walking the write plan of
// writeplan.h over a FlashDevice, and erases the first sector again where the
// plan says a failure may have left it half written. Knows nothing of Qt or
// libusb, so that a fake device can stand in for the stick.

#include <cstdint>
#include <functional>

struct WriteStep;

// What the flash writer asks of the device. Each request returns 0 when the
// device took it.
class FlashDevice {
public:
    virtual ~FlashDevice() = default;

    // DfuSe erase of the sector at `address`; the address pointer moves there.
    virtual int erase(uint32_t address) = 0;
    // DfuSe set address pointer.
    virtual int setAddress(uint32_t address) = 0;
    // DFU_DNLOAD of `length` bytes as block `block`.
    virtual int download(const unsigned char* data, int block, int length) = 0;
    // DFU_UPLOAD of block `block`, from a device that rests in dfuIDLE or
    // dfuUPLOAD-IDLE; a short upload is a failure.
    virtual int upload(unsigned char* buffer, int block, int length) = 0;
    // Waits until the last command or block has been carried out.
    virtual int waitReady() = 0;
    // Brings a device in dfuERROR, or in the middle of a download or upload,
    // back to dfuIDLE.
    virtual void returnToIdle() = 0;
    // DFU_ABORT, back to dfuIDLE.
    virtual void abort() = 0;
};

// One block that the device has taken and reported done, or that has read
// back as the image has it.
struct BlockProgress {
    enum Kind { Written, ReadBack };
    Kind kind;
    uint32_t address;
    int length;
};

class FlashWriter {
public:
    // Results of write(), which the log shows. A block that does not read
    // back as written counts as a failed block; a failed first block whose
    // sector cannot be erased again, as a failed erase.
    static constexpr int RESULT_ERASE_FAILED = -9;
    static constexpr int RESULT_BLOCK_FAILED = -10;

    using BlockObserver = std::function<void(const BlockProgress&)>;

    // `image` holds the bytes to write; it must outlive the writer.
    FlashWriter(FlashDevice& device, const unsigned char* image);

    // Called after each block written or read back, on the writing thread.
    void setBlockObserver(BlockObserver observer);

    // Writes the `imageLength` bytes of the image from APPLICATION_ADDRESS,
    // the address pointer being there already: 0 once every block has been
    // written and read back, else the failure's result.
    int write(int imageLength);

private:
    int takeStep(const WriteStep& step);
    int eraseFirstSectorAgain(int failure);
    int eraseSector(uint32_t address);
    int setAddress(uint32_t address);
    int writeBlocks(const WriteStep& step);
    int readBackBlocks(const WriteStep& step);
    int readyAfter(int commandResult, int failure);
    void report(BlockProgress::Kind kind, const WriteStep& step, int offset, int length);

    FlashDevice& device;
    const unsigned char* image;
    BlockObserver observer;
};
