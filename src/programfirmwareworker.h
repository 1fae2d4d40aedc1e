#pragma once

#include <QObject>
#include <cstdint>

class QThread;

struct WriteStep;
struct libusb_device_handle;

// The update package the server returns: a little-endian header, then the image.
inline constexpr int PACKAGE_HEADER_SIZE = 12;
inline constexpr int PACKAGE_IMAGE_LENGTH_OFFSET = 0;
// Patch, minor, major; the fourth byte is not part of the version number.
inline constexpr int PACKAGE_VERSION_OFFSET = 4;
inline constexpr int PACKAGE_CRC_OFFSET = 8;
// The package check's starting value for fw::crc32: the register starts at 0.
inline constexpr unsigned long PACKAGE_CRC_START = 0xFFFFFFFFul;

// What the update check makes of the server's answer, and the value its log
// line shows.
struct PackageDecision {
    enum Outcome {
        NetError,       // value: the exchange's result
        AlreadyCurrent, // value: major << 16 | minor << 8 | patch
        Program,        // value: as AlreadyCurrent; imageLength: the bytes to write
        Rejected,       // value: the whole version field, signed
    };
    Outcome outcome;
    int value;
    int imageLength;
};

// Decides on the `count` bytes of an answer at `package` (count <= 0: the
// exchange failed, nothing is read). No byte past `count` is read: header
// fields that a short answer lacks count as zero. A package is programmed only
// when it holds all the image bytes its header declares and their CRC matches.
PackageDecision decidePackage(const unsigned char* package, int count);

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
    // does not read back as written counts as a failed block.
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

public slots:
    void work();

private:
    libusb_device_handle* waitForDevice();
    int claimAndProgram(libusb_device_handle* handle);
    void readInfoBlock(libusb_device_handle* handle, unsigned char* infoBlock);
    int exchangeWithServer(const unsigned char* infoBlock);
    void carryOut(libusb_device_handle* handle, const PackageDecision& decision);
    void leaveDfu(libusb_device_handle* handle);
    void clearErrorState(libusb_device_handle* handle);
    int writeImage(libusb_device_handle* handle, int imageLength);
    int carryOutStep(libusb_device_handle* handle, const WriteStep& step);
    int eraseSector(libusb_device_handle* handle, uint32_t address);
    int setAddressBack(libusb_device_handle* handle, uint32_t address);
    int writeBlocks(libusb_device_handle* handle, const WriteStep& step);
    int readBackBlocks(libusb_device_handle* handle, const WriteStep& step);
    void releaseBuffer();

    int vendorId;
    int productId;
    int usbReady;
    unsigned char* firmwareBuffer;
};
