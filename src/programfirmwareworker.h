#pragma once

#include <QObject>

class QThread;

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

    // Size of the receive buffer that holds the update package.
    static constexpr int FIRMWARE_BUFFER_SIZE = 0x60000;
    // The boot loader's DFU interface.
    static constexpr int DFU_INTERFACE = 0;
    // Pause before each attempt to find the device, and on either side of
    // each enumeration of the bus.
    static constexpr int ATTEMPT_PAUSE_MS = 5;
    static constexpr int SCAN_PAUSE_MS = 200;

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
    void releaseBuffer();

    int vendorId;
    int productId;
    int usbReady;
    unsigned char* firmwareBuffer;
};
