#pragma once

#include <QObject>
#include <cstdint>
#include <memory>

class RunHold;

struct PackageDecision;
struct libusb_device_handle;

// Carries out one update run on a thread of its own: waits for the boot
// loader, claims it, checks for an update and programs it.
class ProgramFirmwareWorker : public QObject {
    Q_OBJECT

public:
    // Result codes of an update run (the argument of resultReady); otherwise
    // the result of programFirmware.
    static constexpr int RESULT_NO_MEMORY = -4;
    static constexpr int RESULT_USB_NOT_READY = -3;
    static constexpr int RESULT_CLAIM_FAILED = 0;
    // The run was asked to stop while it waited for the device; the device
    // was not touched.
    static constexpr int RESULT_CANCELLED = -5;

    // Results of flashProgram, which the log shows (the flash writer's
    // FlashWriter::RESULT_ERASE_FAILED and RESULT_BLOCK_FAILED besides), and
    // of programFirmware, which becomes the run's result. An information
    // block that cannot be read whole counts as a refused address.
    static constexpr int RESULT_APPLICATION_ADDRESS_REFUSED = -8;
    static constexpr int RESULT_INFO_ADDRESS_REFUSED = -11;

    // The progress steps (incrementProgress) that each stage of a run emits,
    // in the order of the stages.
    static constexpr int STEPS_START = 1;        // executeMain, before the allocation
    static constexpr int STEPS_BUFFER = 1;       // executeMain, the buffer allocated
    static constexpr int STEPS_USB_READY = 2;    // executeMain, before the device wait
    static constexpr int STEPS_CLAIM = 4;        // claimAndProgram
    static constexpr int STEPS_INFO_ADDRESS = 2; // programFirmware, before its set-address
    static constexpr int STEPS_INFO_BLOCK = 6;   // readInfoBlock
    static constexpr int STEPS_TO_INFO_WAIT = 1; // readInfoBlock, before its wait
    static constexpr int STEPS_TO_INFO_READ = 4; // readInfoBlock, before its upload
    static constexpr int STEPS_EXCHANGE = 3;     // exchangeWithServer
    static constexpr int STEPS_LEAVE = 4;        // leaveDfu
    static constexpr int STEPS_ANNOUNCE = 3;     // flashProgram, before its set-address
    static constexpr int STEPS_ADDRESS_SET = 2;  // flashProgram, before the flash writer
    static constexpr int STEPS_WRITTEN = 1;      // flashProgram, the image written

    // A run's count, path by path: the sum of the stages along it (checked
    // below the class). Only a programmed run fills the window's bar.
    static constexpr int STEPS_IF_NO_MEMORY = 1;                    // -4
    static constexpr int STEPS_IF_USB_NOT_READY = 2;                // -3
    static constexpr int STEPS_WHILE_WAITING = 4;                   // the device wait
    static constexpr int STEPS_IF_CLAIM_FAILED = 8;                 // 0
    static constexpr int STEPS_IF_INFO_ADDRESS_REFUSED = 10;        // -11
    static constexpr int STEPS_IF_INFO_ADDRESS_NOT_SET = 11;        // -11
    static constexpr int STEPS_IF_INFO_BLOCK_SHORT = 14;            // -11
    static constexpr int STEPS_IF_NOT_PROGRAMMING = 23;             // net error, current, rejected
    static constexpr int STEPS_IF_APPLICATION_ADDRESS_REFUSED = 26; // logs -8
    static constexpr int STEPS_IF_WRITE_FAILED = 28;                // logs -9 or -10
    static constexpr int STEPS_IF_PROGRAMMED = 29;

    // Size of the receive buffer that holds the update package.
    static constexpr int FIRMWARE_BUFFER_SIZE = 0x60000;
    // The boot loader's DFU interface.
    static constexpr int DFU_INTERFACE = 0;
    // Pause before each attempt to find the device, and on either side of
    // each enumeration of the bus.
    static constexpr int ATTEMPT_PAUSE_MS = 5;
    static constexpr int SCAN_PAUSE_MS = 200;

    // The device information block: 512 bytes read with upload block 2 from
    // this address; they straddle the start of the application area.
    static constexpr uint32_t INFO_BLOCK_ADDRESS = 0x0801FE80;
    static constexpr int INFO_BLOCK_SIZE = 512;
    // The empty download of this block number makes the device manifest.
    static constexpr int MANIFEST_BLOCK = 0;

    // The form upload that carries the information block to the update server.
    static constexpr char UPDATE_FILE_NAME[] = "1";
    static constexpr char UPDATE_FIELD_NAME[] = "upfile";
    static constexpr char UPDATE_PATH[] = "/upfile.php";

    ProgramFirmwareWorker(int vendorId, int productId, int usbReady, QObject* parent);
    ~ProgramFirmwareWorker() override;

    // Whether a close of the window has to wait for this run; the window takes
    // it before the run starts.
    std::shared_ptr<RunHold> runHold() const;

    int executeMain();
    int scanUSB(int vendorId, int productId);
    int programFirmware(libusb_device_handle* handle);
    int flashProgram(libusb_device_handle* handle, int imageLength);

signals:
    void incrementProgress();
    void resultReady(int result);
    // Through the write of an image: the bytes written and read back so far
    // out of all that the write moves, after each block.
    void flashProgress(qint64 done, qint64 total);

public slots:
    void work();

private:
    libusb_device_handle* waitForDevice();
    int claimAndProgram(libusb_device_handle* handle);
    bool readInfoBlock(libusb_device_handle* handle, unsigned char* infoBlock);
    int exchangeWithServer(const unsigned char* infoBlock);
    void followDecision(libusb_device_handle* handle, const PackageDecision& decision);
    void leaveDfu(libusb_device_handle* handle);
    void releaseBuffer();
    void progress(int steps = 1);

    int vendorId;
    int productId;
    int usbReady;
    unsigned char* firmwareBuffer;
    std::shared_ptr<RunHold> hold;
};
