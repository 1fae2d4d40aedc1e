#include "programfirmwareworker.h"

#include "buildconfig.h"
#include "dfu.h"
#include "dfudevice.h"
#include "flashwriter.h"
#include "net.h"
#include "outpututility.h"
#include "runhold.h"
#include "updatepackage.h"
#include "writeplan.h"

#include <QThread>
#include <cstdlib>
#include <cstring>
#include <libusb.h>

namespace {

// Each path's count in the header is the sum of the stages along it.
using W = ProgramFirmwareWorker;
static_assert(W::STEPS_IF_NO_MEMORY == W::STEPS_START);
static_assert(W::STEPS_IF_USB_NOT_READY == W::STEPS_IF_NO_MEMORY + W::STEPS_BUFFER);
static_assert(W::STEPS_WHILE_WAITING == W::STEPS_IF_USB_NOT_READY + W::STEPS_USB_READY);
static_assert(W::STEPS_IF_CLAIM_FAILED == W::STEPS_WHILE_WAITING + W::STEPS_CLAIM);
static_assert(W::STEPS_IF_INFO_ADDRESS_REFUSED == W::STEPS_IF_CLAIM_FAILED + W::STEPS_INFO_ADDRESS);
static_assert(W::STEPS_IF_INFO_ADDRESS_NOT_SET ==
              W::STEPS_IF_INFO_ADDRESS_REFUSED + W::STEPS_TO_INFO_WAIT);
static_assert(W::STEPS_IF_INFO_BLOCK_SHORT ==
              W::STEPS_IF_INFO_ADDRESS_REFUSED + W::STEPS_TO_INFO_READ);
static_assert(W::STEPS_IF_NOT_PROGRAMMING == W::STEPS_IF_INFO_ADDRESS_REFUSED +
                                                 W::STEPS_INFO_BLOCK + W::STEPS_EXCHANGE +
                                                 W::STEPS_LEAVE);
static_assert(W::STEPS_IF_APPLICATION_ADDRESS_REFUSED ==
              W::STEPS_IF_NOT_PROGRAMMING + W::STEPS_ANNOUNCE);
static_assert(W::STEPS_IF_WRITE_FAILED ==
              W::STEPS_IF_APPLICATION_ADDRESS_REFUSED + W::STEPS_ADDRESS_SET);
static_assert(W::STEPS_IF_PROGRAMMED == W::STEPS_IF_WRITE_FAILED + W::STEPS_WRITTEN);

bool stopRequested() {
    return QThread::currentThread()->isInterruptionRequested();
}

void log(const QString& line) {
    emit OutputUtility::Instance()->writeToOutput(line);
}

// What the write of an image moves, written and read back: the total of
// flashProgress.
qint64 bytesMoved(int imageLength) {
    qint64 bytes = 0;
    for (const WriteStep& step : planWrites(imageLength))
        if (step.kind == WriteStep::Write || step.kind == WriteStep::ReadBack)
            bytes += step.length;
    return bytes;
}

} // namespace

ProgramFirmwareWorker::ProgramFirmwareWorker(int vendorId, int productId, int usbReady,
                                             QObject* parent)
    : QObject(parent), vendorId(vendorId), productId(productId), usbReady(usbReady),
      firmwareBuffer(nullptr), hold(std::make_shared<RunHold>()) {}

ProgramFirmwareWorker::~ProgramFirmwareWorker() = default;

std::shared_ptr<RunHold> ProgramFirmwareWorker::runHold() const {
    return hold;
}

void ProgramFirmwareWorker::work() {
    emit resultReady(executeMain());
}

void ProgramFirmwareWorker::progress(int steps) {
    for (int step = 0; step < steps; ++step)
        emit incrementProgress();
}

int ProgramFirmwareWorker::executeMain() {
    progress(STEPS_START);
    firmwareBuffer = static_cast<unsigned char*>(malloc(FIRMWARE_BUFFER_SIZE));
    if (firmwareBuffer == nullptr) {
        log(QString::asprintf("Memory allocation failed\n"));
        return RESULT_NO_MEMORY;
    }
    progress(STEPS_BUFFER);

    if (usbReady == 0) {
        log(QString::asprintf("lib usb init failed\n"));
        releaseBuffer();
        return RESULT_USB_NOT_READY;
    }
    progress(STEPS_USB_READY);

    libusb_device_handle* handle = waitForDevice();
    const int result = handle != nullptr ? claimAndProgram(handle) : RESULT_CANCELLED;
    releaseBuffer();
    return result;
}

// Polls until the device is present and opens. Null when the run was asked to
// stop, which is honoured only between attempts, or when a close of the
// window gave the run up while it waited for a device that was not there:
// then a device that has just opened is closed again untouched. A device
// once taken is always taken through the rest of the run.
libusb_device_handle* ProgramFirmwareWorker::waitForDevice() {
    while (!stopRequested()) {
        sleep_ms(ATTEMPT_PAUSE_MS);
        libusb_device_handle* handle =
            scanUSB(vendorId, productId) != 0
                ? nullptr
                : libusb_open_device_with_vid_pid(nullptr, static_cast<uint16_t>(vendorId),
                                                  static_cast<uint16_t>(productId));
        if (handle == nullptr) {
            if (!hold->deviceMissing())
                return nullptr;
            continue;
        }
        if (hold->takeDevice())
            return handle;
        libusb_close(handle);
        return nullptr;
    }
    return nullptr;
}

int ProgramFirmwareWorker::claimAndProgram(libusb_device_handle* handle) {
    progress(2);
    libusb_set_auto_detach_kernel_driver(handle, 1);
    progress();
    const int claimed = libusb_claim_interface(handle, DFU_INTERFACE);
    progress();

    if (claimed != 0) {
        log(QString::asprintf("error occurred\n"));
        libusb_close(handle);
        return RESULT_CLAIM_FAILED;
    }
    log(QString::asprintf("Detected Arcade Stick\n"));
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

// Owns the handle from here on and closes it on every exit. A device that an
// earlier run left in the middle of something is brought back to dfuIDLE
// first.
int ProgramFirmwareWorker::programFirmware(libusb_device_handle* handle) {
    progress(STEPS_INFO_ADDRESS);
    DfuDevice(handle, DFU_INTERFACE).returnToIdle();
    unsigned char infoBlock[INFO_BLOCK_SIZE];
    if (FLASH_set_address(handle, DFU_INTERFACE, INFO_BLOCK_ADDRESS) != 0 ||
        !readInfoBlock(handle, infoBlock)) {
        log(QString::asprintf("Error occured: %d\n", RESULT_INFO_ADDRESS_REFUSED));
        libusb_close(handle);
        return RESULT_INFO_ADDRESS_REFUSED;
    }
    log(QString::asprintf("Checking for update...\n"));
    const int count = exchangeWithServer(infoBlock);
    followDecision(handle, decidePackage(firmwareBuffer, count));
    leaveDfu(handle);
    libusb_close(handle);
    return 0;
}

// Follows the set-address to the information block. False when the block
// could not be read whole: the device never carried the set-address out, or
// the upload failed or came back short. Such a block is not sent: the server
// would judge the stick by bytes it never held (zeros: "Already version
// 0.0.0", or an update chosen for no stick at all).
bool ProgramFirmwareWorker::readInfoBlock(libusb_device_handle* handle, unsigned char* infoBlock) {
    progress();
    if (wait_ready_dn(handle, DFU_INTERFACE) != 0)
        return false;
    progress();
    // An upload is taken only from dfuIDLE, not from dfuDNLOAD-IDLE.
    DFU_abort(handle, DFU_INTERFACE);
    progress(2);
    if (upload_cmd(handle, DFU_INTERFACE, infoBlock, FIRST_DATA_BLOCK, INFO_BLOCK_SIZE) != 0)
        return false;
    progress();
    wait_ready_up(handle, DFU_INTERFACE);
    progress();
    return true;
}

// The count of package bytes now in firmwareBuffer, or the exchange's failure.
int ProgramFirmwareWorker::exchangeWithServer(const unsigned char* infoBlock) {
    // An answer too short for its header must not be judged on what an
    // earlier use of the buffer left there.
    std::memset(firmwareBuffer, 0, PACKAGE_HEADER_SIZE);
    // A failed connection shows as a failed exchange.
    const int sock = httpConnect(UPDATE_SERVER_HOST);
    progress();
    const int count =
        httpUploadRecv(sock, UPDATE_FILE_NAME, infoBlock, INFO_BLOCK_SIZE, UPDATE_FIELD_NAME,
                       UPDATE_PATH, UPDATE_SERVER_HOST, firmwareBuffer, FIRMWARE_BUFFER_SIZE);
    progress();
    httpClose(sock);
    progress();
    return count;
}

void ProgramFirmwareWorker::followDecision(libusb_device_handle* handle,
                                           const PackageDecision& decision) {
    switch (decision.outcome) {
    case PackageDecision::NetError:
        log(QString::asprintf("Net error: %d\n", decision.value));
        break;
    case PackageDecision::AlreadyCurrent:
        log(QString::asprintf("Already version %d.%d.%d", versionMajor(decision.value),
                              versionMinor(decision.value), versionPatch(decision.value)));
        break;
    case PackageDecision::Rejected:
        log(QString::asprintf("Error occured: %d\n", decision.value));
        break;
    case PackageDecision::Program: {
        const int result = flashProgram(handle, decision.imageLength);
        log(result != 0 ? QString::asprintf("Error occured: %d\n", result)
                        : QString::asprintf("Successfully programmed\n"));
        break;
    }
    }
}

// Asks the device to manifest and restart into its application, whatever the
// outcome; the final wait ends when it stops answering.
void ProgramFirmwareWorker::leaveDfu(libusb_device_handle* handle) {
    progress();
    DFU_abort(handle, DFU_INTERFACE);
    progress();
    download_cmd(handle, DFU_INTERFACE, nullptr, MANIFEST_BLOCK, 0);
    progress();
    wait_ready_dn(handle, DFU_INTERFACE);
    progress();
}

// Writes the image of the validated package in firmwareBuffer from the start
// of the application area.
int ProgramFirmwareWorker::flashProgram(libusb_device_handle* handle, int imageLength) {
    progress();
    const int version = packageVersion(firmwareBuffer);
    log(QString::asprintf("Downloaded new version %d.%d.%d\n", versionMajor(version),
                          versionMinor(version), versionPatch(version)));
    progress();
    // The device rests in dfuUPLOAD-IDLE since the information block.
    DFU_abort(handle, DFU_INTERFACE);
    log(QString::asprintf("Programming...\n"));
    progress();
    if (FLASH_set_address(handle, DFU_INTERFACE, APPLICATION_ADDRESS) != 0)
        return RESULT_APPLICATION_ADDRESS_REFUSED;
    progress();
    wait_ready_dn(handle, DFU_INTERFACE);
    progress();

    DfuDevice device(handle, DFU_INTERFACE);
    FlashWriter writer(device, firmwareBuffer + PACKAGE_HEADER_SIZE);
    const qint64 total = bytesMoved(imageLength);
    qint64 done = 0;
    writer.setBlockObserver([&](const BlockProgress& block) {
        done += block.length;
        emit flashProgress(done, total);
    });
    const int written = writer.write(imageLength);
    if (written != 0)
        return written;
    progress(STEPS_WRITTEN);
    return 0;
}
