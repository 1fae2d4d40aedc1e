#include "programfirmwareworker.h"

#include "buildconfig.h"
#include "dfu.h"
#include "net.h"
#include "outpututility.h"
#include "runhold.h"
#include "updatepackage.h"
#include "writeplan.h"

#include <QPointer>
#include <QThread>
#include <QVector>
#include <algorithm>
#include <cstdlib>
#include <cstring>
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

void log(const QString& line) {
    emit OutputUtility::Instance()->writeToOutput(line);
}

// Calls `each` with the block number, the image offset and the length of
// every block of a write or read-back run; stops at the first non-zero result
// and returns it.
template <typename Each> int forEachBlock(const WriteStep& step, Each each) {
    for (int done = 0; done < step.length; done += FLASH_BLOCK_SIZE) {
        const int result = each(step.firstBlock + done / FLASH_BLOCK_SIZE, step.imageOffset + done,
                                std::min(step.length - done, FLASH_BLOCK_SIZE));
        if (result != 0)
            return result;
    }
    return 0;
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

// Owns the handle from here on and closes it on every exit.
int ProgramFirmwareWorker::programFirmware(libusb_device_handle* handle) {
    emit incrementProgress();
    emit incrementProgress();
    returnToIdle(handle);
    if (FLASH_set_address(handle, DFU_INTERFACE, INFO_BLOCK_ADDRESS) != 0) {
        log(QString::asprintf("Error occured: %d\n", RESULT_INFO_ADDRESS_REFUSED));
        libusb_close(handle);
        return RESULT_INFO_ADDRESS_REFUSED;
    }
    unsigned char infoBlock[INFO_BLOCK_SIZE];
    readInfoBlock(handle, infoBlock);
    log(QString::asprintf("Checking for update...\n"));
    const int count = exchangeWithServer(infoBlock);
    carryOut(handle, decidePackage(firmwareBuffer, count));
    leaveDfu(handle);
    libusb_close(handle);
    return 0;
}

// Brings a device that an earlier run left in the middle of something back to
// dfuIDLE. A run that failed on the device leaves it in dfuERROR, where DFU 1.1
// lets it take nothing but CLRSTATUS; one that was cut off (the tool killed
// during the server exchange, say) leaves it in dfuUPLOAD-IDLE or
// dfuDNLOAD-IDLE, where the next set-address or upload would wait out the
// wait limit and fail. Without this, the user would have to replug the stick.
void ProgramFirmwareWorker::returnToIdle(libusb_device_handle* handle) {
    if (get_status(handle, DFU_INTERFACE) < 0)
        return;
    switch (dfuStatus.bState) {
    case STATE_DFU_ERROR:
        clear_status(handle, DFU_INTERFACE);
        break;
    case STATE_DFU_UPLOAD_IDLE:
    case STATE_DFU_DNLOAD_IDLE:
        DFU_abort(handle, DFU_INTERFACE);
        break;
    default:
        break;
    }
}

// Follows the set-address to the information block.
void ProgramFirmwareWorker::readInfoBlock(libusb_device_handle* handle, unsigned char* infoBlock) {
    emit incrementProgress();
    wait_ready_dn(handle, DFU_INTERFACE);
    emit incrementProgress();
    // An upload is taken only from dfuIDLE, not from dfuDNLOAD-IDLE.
    DFU_abort(handle, DFU_INTERFACE);
    emit incrementProgress();
    emit incrementProgress();
    // The block goes to the server even when the upload comes back short:
    // zeros then, rather than whatever the stack held.
    std::memset(infoBlock, 0, INFO_BLOCK_SIZE);
    upload_cmd(handle, DFU_INTERFACE, infoBlock, FIRST_DATA_BLOCK, INFO_BLOCK_SIZE);
    emit incrementProgress();
    wait_ready_up(handle, DFU_INTERFACE);
    emit incrementProgress();
}

// The count of package bytes now in firmwareBuffer, or the exchange's failure.
int ProgramFirmwareWorker::exchangeWithServer(const unsigned char* infoBlock) {
    // An answer too short for its header must not be judged on what an
    // earlier use of the buffer left there.
    std::memset(firmwareBuffer, 0, PACKAGE_HEADER_SIZE);
    // A failed connection shows as a failed exchange.
    const int sock = httpConnect(UPDATE_SERVER_HOST);
    emit incrementProgress();
    const int count =
        httpUploadRecv(sock, UPDATE_FILE_NAME, infoBlock, INFO_BLOCK_SIZE, UPDATE_FIELD_NAME,
                       UPDATE_PATH, UPDATE_SERVER_HOST, firmwareBuffer, FIRMWARE_BUFFER_SIZE);
    emit incrementProgress();
    httpClose(sock);
    emit incrementProgress();
    return count;
}

void ProgramFirmwareWorker::carryOut(libusb_device_handle* handle,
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
    emit incrementProgress();
    DFU_abort(handle, DFU_INTERFACE);
    emit incrementProgress();
    download_cmd(handle, DFU_INTERFACE, nullptr, MANIFEST_BLOCK, 0);
    emit incrementProgress();
    wait_ready_dn(handle, DFU_INTERFACE);
    emit incrementProgress();
}

// Writes the image of the validated package in firmwareBuffer from the start
// of the application area.
int ProgramFirmwareWorker::flashProgram(libusb_device_handle* handle, int imageLength) {
    emit incrementProgress();
    const int version = packageVersion(firmwareBuffer);
    log(QString::asprintf("Downloaded new version %d.%d.%d\n", versionMajor(version),
                          versionMinor(version), versionPatch(version)));
    emit incrementProgress();
    // The device rests in dfuUPLOAD-IDLE since the information block.
    DFU_abort(handle, DFU_INTERFACE);
    log(QString::asprintf("Programming...\n"));
    emit incrementProgress();
    if (FLASH_set_address(handle, DFU_INTERFACE, APPLICATION_ADDRESS) != 0)
        return RESULT_APPLICATION_ADDRESS_REFUSED;
    emit incrementProgress();
    wait_ready_dn(handle, DFU_INTERFACE);
    emit incrementProgress();
    const int written = writeImage(handle, imageLength);
    if (written != 0)
        return written;
    emit incrementProgress();
    return 0;
}

// Walks the plan of writeplan.h. A step counts as done only once the device
// reports it done, and a block only once it also reads back as the image has
// it: "Successfully programmed" must mean that the flash holds the image.
int ProgramFirmwareWorker::writeImage(libusb_device_handle* handle, int imageLength) {
    // The device takes no upload in dfuDNLOAD-IDLE and no download in
    // dfuUPLOAD-IDLE; an abort leads from either to dfuIDLE, which takes both.
    bool uploading = false;
    const std::vector<WriteStep> plan = planWrites(imageLength);
    flashedBytes = 0;
    flashBytes = 0;
    for (const WriteStep& step : plan)
        if (step.kind == WriteStep::Write || step.kind == WriteStep::ReadBack)
            flashBytes += step.length;
    for (const WriteStep& step : plan) {
        const bool upload = step.kind == WriteStep::ReadBack;
        if (upload != uploading) {
            DFU_abort(handle, DFU_INTERFACE);
            uploading = upload;
        }
        const int result = carryOutStep(handle, step);
        if (result != 0)
            return step.eraseAgainOnFailure ? eraseFirstSectorAgain(handle, result) : result;
    }
    return 0;
}

// What a failed first block leaves is unknown: part of it, or all of it with
// a wrong byte, which the boot loader could start. With its sector erased
// again the stick stays in its boot loader, and the next run is offered the
// update. The run reports the failure that led here, unless this erase fails
// too.
int ProgramFirmwareWorker::eraseFirstSectorAgain(libusb_device_handle* handle, int failure) {
    returnToIdle(handle);
    const int erased = eraseSector(handle, APPLICATION_ADDRESS);
    return erased != 0 ? erased : failure;
}

int ProgramFirmwareWorker::carryOutStep(libusb_device_handle* handle, const WriteStep& step) {
    switch (step.kind) {
    case WriteStep::Erase:
        return eraseSector(handle, step.address);
    case WriteStep::SetAddress:
        return setAddressBack(handle, step.address);
    case WriteStep::Write:
        return writeBlocks(handle, step);
    case WriteStep::ReadBack:
        return readBackBlocks(handle, step);
    }
    return RESULT_BLOCK_FAILED;
}

int ProgramFirmwareWorker::eraseSector(libusb_device_handle* handle, uint32_t address) {
    if (FLASH_erase_address(handle, DFU_INTERFACE, address) != 0 ||
        wait_ready_dn(handle, DFU_INTERFACE) != 0)
        return RESULT_ERASE_FAILED;
    return 0;
}

// The pointer goes back to the application's start for the read-back and the
// first block; failing here leaves that block unwritten, like a failed block.
int ProgramFirmwareWorker::setAddressBack(libusb_device_handle* handle, uint32_t address) {
    if (FLASH_set_address(handle, DFU_INTERFACE, address) != 0 ||
        wait_ready_dn(handle, DFU_INTERFACE) != 0)
        return RESULT_BLOCK_FAILED;
    return 0;
}

int ProgramFirmwareWorker::writeBlocks(libusb_device_handle* handle, const WriteStep& step) {
    const unsigned char* image = firmwareBuffer + PACKAGE_HEADER_SIZE;
    return forEachBlock(step, [&](int block, int offset, int length) {
        if (download_cmd(handle, DFU_INTERFACE, image + offset, block, length) != 0 ||
            wait_ready_dn(handle, DFU_INTERFACE) != 0)
            return RESULT_BLOCK_FAILED;
        reportFlashed(length);
        return 0;
    });
}

// A short or failed upload counts as a difference. The read-back starts after
// an abort (dfuIDLE) and each whole upload leaves the device in
// dfuUPLOAD-IDLE, so no status poll has to come before an upload: that halves
// the read-back's requests.
int ProgramFirmwareWorker::readBackBlocks(libusb_device_handle* handle, const WriteStep& step) {
    const unsigned char* image = firmwareBuffer + PACKAGE_HEADER_SIZE;
    return forEachBlock(step, [&](int block, int offset, int length) {
        unsigned char flash[FLASH_BLOCK_SIZE];
        if (upload_in_idle(handle, DFU_INTERFACE, flash, block, length) != 0 ||
            std::memcmp(flash, image + offset, static_cast<size_t>(length)) != 0)
            return RESULT_BLOCK_FAILED;
        reportFlashed(length);
        return 0;
    });
}

void ProgramFirmwareWorker::reportFlashed(int length) {
    flashedBytes += length;
    emit flashProgress(flashedBytes, flashBytes);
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
