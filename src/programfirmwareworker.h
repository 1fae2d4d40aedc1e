#pragma once

#include <QObject>
#include <cstdint>
#include <memory>

class QThread;
class RunHold;

struct PackageDecision;
struct WriteStep;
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

    // Results of flashProgram (-8 to -10), which the log shows, and of
    // programFirmware (-11), which becomes the run's result. A block that
    // does not read back as written counts as a failed block; a failed first
    // block whose sector cannot be erased again, as a failed erase.
    static constexpr int RESULT_APPLICATION_ADDRESS_REFUSED = -8;
    static constexpr int RESULT_ERASE_FAILED = -9;
    static constexpr int RESULT_BLOCK_FAILED = -10;
    static constexpr int RESULT_INFO_ADDRESS_REFUSED = -11;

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

    // The threads of the runs under way. The launch registers each thread
    // before it starts; once the event loop has ended, stopRunsAndWait asks
    // every run still waiting for the device to stop, lets a run that has the
    // device finish, and deletes the threads, so that libusb can be shut down
    // safely afterwards. GUI thread only.
    static void trackRun(QThread* thread);
    static void stopRunsAndWait();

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
    void readInfoBlock(libusb_device_handle* handle, unsigned char* infoBlock);
    int exchangeWithServer(const unsigned char* infoBlock);
    void carryOut(libusb_device_handle* handle, const PackageDecision& decision);
    void leaveDfu(libusb_device_handle* handle);
    void returnToIdle(libusb_device_handle* handle);
    int writeImage(libusb_device_handle* handle, int imageLength);
    int eraseFirstSectorAgain(libusb_device_handle* handle, int failure);
    int carryOutStep(libusb_device_handle* handle, const WriteStep& step);
    int eraseSector(libusb_device_handle* handle, uint32_t address);
    int setAddressBack(libusb_device_handle* handle, uint32_t address);
    int writeBlocks(libusb_device_handle* handle, const WriteStep& step);
    int readBackBlocks(libusb_device_handle* handle, const WriteStep& step);
    void reportFlashed(int length);
    void releaseBuffer();

    int vendorId;
    int productId;
    int usbReady;
    unsigned char* firmwareBuffer;
    std::shared_ptr<RunHold> hold;
    qint64 flashedBytes = 0;
    qint64 flashBytes = 0;
};
