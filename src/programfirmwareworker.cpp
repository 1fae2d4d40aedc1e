#include "programfirmwareworker.h"

#include "dfu.h"
#include "outpututility.h"

#include <QPointer>
#include <QThread>
#include <QVector>
#include <cstdlib>
#include <libusb.h>

namespace {

// Touched only on the GUI thread, like the thread objects it points to, which
// are deleted there; a QPointer turns null once its thread object is gone.
QVector<QPointer<QThread>>& runThreads() {
    static QVector<QPointer<QThread>> threads;
    return threads;
}

bool stopRequested() {
    return QThread::currentThread()->isInterruptionRequested();
}

} // namespace

ProgramFirmwareWorker::ProgramFirmwareWorker(int vendorId, int productId, int usbReady,
                                             QObject* parent)
    : QObject(parent), vendorId(vendorId), productId(productId), usbReady(usbReady),
      firmwareBuffer(nullptr) {}

ProgramFirmwareWorker::~ProgramFirmwareWorker() = default;

void ProgramFirmwareWorker::work() {
    emit resultReady(executeMain());
}

int ProgramFirmwareWorker::executeMain() {
    emit incrementProgress();
    firmwareBuffer = static_cast<unsigned char*>(malloc(FIRMWARE_BUFFER_SIZE));
    if (firmwareBuffer == nullptr) {
        emit OutputUtility::Instance()->writeToOutput(
            QString::asprintf("Memory allocation failed\n"));
        return RESULT_NO_MEMORY;
    }
    emit incrementProgress();

    if (usbReady == 0) {
        emit OutputUtility::Instance()->writeToOutput(QString::asprintf("lib usb init failed\n"));
        releaseBuffer();
        return RESULT_USB_NOT_READY;
    }
    emit incrementProgress();
    emit incrementProgress();

    libusb_device_handle* handle = waitForDevice();
    const int result = handle != nullptr ? claimAndProgram(handle) : RESULT_CANCELLED;
    releaseBuffer();
    return result;
}

// Polls until the device is present and opens; null only when the run was
// asked to stop first. A stop is honoured only between attempts, so a device
// once opened is always taken through the rest of the run.
libusb_device_handle* ProgramFirmwareWorker::waitForDevice() {
    while (!stopRequested()) {
        sleep_ms(ATTEMPT_PAUSE_MS);
        if (scanUSB(vendorId, productId) != 0)
            continue;
        libusb_device_handle* handle = libusb_open_device_with_vid_pid(
            nullptr, static_cast<uint16_t>(vendorId), static_cast<uint16_t>(productId));
        if (handle != nullptr)
            return handle;
    }
    return nullptr;
}

int ProgramFirmwareWorker::claimAndProgram(libusb_device_handle* handle) {
    emit incrementProgress();
    emit incrementProgress();
    libusb_set_auto_detach_kernel_driver(handle, 1);
    emit incrementProgress();
    const int claimed = libusb_claim_interface(handle, DFU_INTERFACE);
    emit incrementProgress();

    if (claimed != 0) {
        emit OutputUtility::Instance()->writeToOutput(QString::asprintf("error occurred\n"));
        libusb_close(handle);
        return RESULT_CLAIM_FAILED;
    }
    emit OutputUtility::Instance()->writeToOutput(QString::asprintf("Detected Arcade Stick\n"));
    return programFirmware(handle);
}

void ProgramFirmwareWorker::releaseBuffer() {
    if (firmwareBuffer == nullptr)
        return;
    free(firmwareBuffer);
    firmwareBuffer = nullptr;
}

int ProgramFirmwareWorker::scanUSB(int vendorId, int productId) {
    sleep_ms(SCAN_PAUSE_MS);
    libusb_device** list = nullptr;
    const ssize_t listed = libusb_get_device_list(nullptr, &list);
    if (listed < 0)
        return static_cast<int>(listed);

    int result = -1;
    for (libusb_device** entry = list; *entry != nullptr; ++entry) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(*entry, &descriptor) < 0)
            break;
        if (descriptor.idVendor == vendorId && descriptor.idProduct == productId) {
            result = 0;
            break;
        }
    }
    libusb_free_device_list(list, 1);
    sleep_ms(SCAN_PAUSE_MS);
    return result;
}

int ProgramFirmwareWorker::programFirmware(libusb_device_handle* handle) {
    libusb_close(handle);
    return 0;
}

int ProgramFirmwareWorker::flashProgram(libusb_device_handle*, int) {
    return 0;
}

void ProgramFirmwareWorker::trackRun(QThread* thread) {
    QVector<QPointer<QThread>>& threads = runThreads();
    threads.removeAll(QPointer<QThread>());
    threads.append(thread);
}

// The event loop that would deliver resultReady's quit() and the deferred
// deletion of the thread object no longer runs, so both are done here.
void ProgramFirmwareWorker::stopRunsAndWait() {
    for (const QPointer<QThread>& thread : runThreads()) {
        if (thread.isNull())
            continue;
        thread->requestInterruption();
        thread->quit();
        thread->wait();
        delete thread.data();
    }
    runThreads().clear();
}
