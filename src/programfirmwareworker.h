#pragma once

#include <QObject>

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

    // Size of the receive buffer that holds the update package.
    static constexpr int FIRMWARE_BUFFER_SIZE = 0x60000;

    ProgramFirmwareWorker(int vendorId, int productId, int usbReady, QObject* parent);
    ~ProgramFirmwareWorker() override;

    int executeMain();
    int scanUSB(int vendorId, int productId);
    int programFirmware(libusb_device_handle* handle);
    int flashProgram(libusb_device_handle* handle, int imageLength);

signals:
    void incrementProgress();
    void resultReady(int result);

public slots:
    void work();

private:
    int vendorId;
    int productId;
    int usbReady;
    unsigned char* firmwareBuffer;
};
