#include "programfirmwareworker.h"

#include <libusb.h>

ProgramFirmwareWorker::ProgramFirmwareWorker(int vendorId, int productId, int usbReady,
                                             QObject* parent)
    : QObject(parent), vendorId(vendorId), productId(productId), usbReady(usbReady),
      firmwareBuffer(nullptr)
{
}

ProgramFirmwareWorker::~ProgramFirmwareWorker() = default;

void ProgramFirmwareWorker::work() { emit resultReady(executeMain()); }

int ProgramFirmwareWorker::executeMain() { return RESULT_USB_NOT_READY; }

int ProgramFirmwareWorker::scanUSB(int, int) { return -1; }

int ProgramFirmwareWorker::programFirmware(libusb_device_handle* handle)
{
    libusb_close(handle);
    return 0;
}

int ProgramFirmwareWorker::flashProgram(libusb_device_handle*, int) { return 0; }
