// The DFU request layer against the virtual stick, through the real libusb.
#include "dfu.h"
#include "virtualstick.h"

#include <QtTest>
#include <algorithm>
#include <libusb.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using vstick::Fault;
using vstick::TraceEntry;

// Makes Fault storable in a QVariant, which the "fault" column of transferResult_data and the
// matching QFETCH need.
Q_DECLARE_METATYPE(Fault)

namespace {

// The time-out of every control transfer made since the current test began,
// recorded by the link-time wrap below.
std::vector<unsigned int> transferTimeouts;

constexpr int kInterface = 0;
constexpr uint32_t kInfoBlock = 0x0801FE80;
// Data block 2 of a download or upload lands here once this address has been set.
constexpr uint32_t kApplication = 0x08020000;
// Short enough for a test, long enough for several polls through umockdev.
constexpr int kShortLimitMs = 300;
// What a loaded machine may add to a sleep.
constexpr int kSleepSlackMs = 200;
// Bounds a hang: far below the limit that a faulty wait would run into.
constexpr int kHangBoundMs = 30000;

// The explicit length keeps zero bytes inside the data; without it the text would end at the first
// one. The result is a copy, so it may outlive the vector.
QByteArray bytesOf(const std::vector<uint8_t>& data) {
    return QByteArray(reinterpret_cast<const char*>(data.data()), int(data.size()));
}

// A reply of a device still busy: every wait polls again after it.
bool isBusyReply(const TraceEntry& e) {
    // The length must be checked before data[4] is read: a cut reply, or a request of another
    // kind, can hold fewer bytes.
    if (e.data.size() != size_t(DFU_STATUS_LENGTH)) {
        return false;
    }
    const uint8_t state = e.data[4];
    // The four states listed are those where the device has settled. Anything else, dfuDNBUSY for
    // example, counts as busy.
    return state != STATE_DFU_IDLE && state != STATE_DFU_DNLOAD_IDLE &&
           state != STATE_DFU_UPLOAD_IDLE && state != STATE_DFU_ERROR;
}

// The direction is compared as well as the number, so a request with the same number but another
// type does not pass.
bool isStatusRequest(const TraceEntry& e) {
    return e.bRequest == DFU_GETSTATUS && e.bmRequestType == DFU_REQUEST_TYPE_IN;
}

// Gives copies in the order of the trace, so callers may pass the temporary that stick->trace()
// returns and still index the result afterwards.
std::vector<TraceEntry> requests(const std::vector<TraceEntry>& trace, uint8_t bRequest) {
    std::vector<TraceEntry> found;
    for (const TraceEntry& e : trace) {
        if (e.bRequest == bRequest) {
            found.push_back(e);
        }
    }
    return found;
}

// Puts together the 24-bit little-endian bwPollTimeout from bytes 1 to 3: 10 27 00 gives 0x10 +
// (0x27 << 8) = 16 + 9984 = 10000 ms. The reply must hold at least four bytes; nothing here checks
// it.
int pollTimeoutOf(const TraceEntry& status) {
    return status.data[1] | (status.data[2] << 8) | (status.data[3] << 16);
}

// The steady clock does not jump when the system time is set. The cast cuts to whole milliseconds,
// so 299.9 ms counts as 299.
qint64 msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

} // namespace

extern "C" {
// With the linker's wrap option for this symbol, calls to libusb_control_transfer go to the
// __wrap_ function and this name reaches the library itself. Both need C linkage, or the mangled
// names would not match.
int __real_libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType,
                                   uint8_t request, uint16_t value, uint16_t index,
                                   unsigned char* data, uint16_t length, unsigned int timeout);

int __wrap_libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType,
                                   uint8_t request, uint16_t value, uint16_t index,
                                   unsigned char* data, uint16_t length, unsigned int timeout) {
    // Noted before the transfer runs, so one that fails or stalls is checked in cleanup too. The
    // vector has no lock: transfers have to stay on the test's thread.
    transferTimeouts.push_back(timeout);
    return __real_libusb_control_transfer(handle, requestType, request, value, index, data, length,
                                          timeout);
}
}

// Qt Test runs each private slot as a test, once per row of its _data slot, with init before and
// cleanup after every run. The private helpers below are not slots and so do not run as tests.
class TestDfu : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sleepTakesTheTimeAsked_data();
    void sleepTakesTheTimeAsked();
    void commandBlockOnTheWire_data();
    void commandBlockOnTheWire();
    void downloadCarriesBlockAndLength_data();
    void downloadCarriesBlockAndLength();
    void uploadCarriesBlockAndLength();
    void uploadInIdleSendsNoStatusRequest();
    void zeroLengthDownloadWithoutData();
    void clearStatusOnTheWire_data();
    void clearStatusOnTheWire();
    void transferResult_data();
    void transferResult();
    void lengthBeyondWLengthSendsNothing_data();
    void lengthBeyondWLengthSendsNothing();

    void statusReplyDecoded();
    void pollTimeoutDecoded_data();
    void pollTimeoutDecoded();
    void shortStatusReplyLeavesRecordAndEndsWait();
    void readyWaitWithoutReplyGives255_data();
    void readyWaitWithoutReplyGives255();
    void readyWaitGivesLastStateWhenDeviceGoes();
    void readyWaitResults_data();
    void readyWaitResults();
    void idleWaitExitSets_data();
    void idleWaitExitSets();
    void neverReadyDeviceEndsAtLimit();
    void shortWaitsEndAtTheShortLimit();
    void pollsFollowPollTimeout();
    void longPollTimeoutClippedToLimit();

private:
    void attach(vstick::Options options = {});
    void setAddress(uint32_t address);
    void bringToState(uint8_t state);

    // Has to outlive the open handle: cleanup closes the handle first and destroys the stick after
    // it.
    std::unique_ptr<vstick::VirtualStick> stick;
    // Null while no device is open, which is how cleanup knows that there is nothing to release,
    // as after a test that never calls attach.
    libusb_device_handle* handle = nullptr;
};

void TestDfu::init() {
    dfu_set_wait_limit_ms(DFU_WAIT_LIMIT_MS);
    transferTimeouts.clear();
}

// Every request of the layer gives the device 5000 ms; checked once the
// test's stick and handle are gone, so that a failure leaves nothing behind.
void TestDfu::cleanup() {
    if (handle) {
        // libusb wants this order: release the interface, close the handle, then exit the default
        // context that attach opened with a null pointer.
        libusb_release_interface(handle, kInterface);
        libusb_close(handle);
        handle = nullptr;
        libusb_exit(nullptr);
    }
    stick.reset();
    dfu_set_wait_limit_ms(DFU_WAIT_LIMIT_MS);
    // The limits and the short-wait switch belong to the request layer, not to this object, so a
    // value left by one test would carry over into the next.
    dfu_set_short_wait_limit_ms(DFU_SHORT_WAIT_LIMIT_MS);
    dfu_use_short_waits(false);
    // QCOMPARE returns from the function at the first mismatch, so the shared vector is copied and
    // emptied before the loop starts.
    const std::vector<unsigned int> timeouts = transferTimeouts;
    transferTimeouts.clear();
    for (unsigned int timeout : timeouts)
        QCOMPARE(timeout, 5000u);
}

// The stick comes first: libusb must find its testbed when it starts.
void TestDfu::attach(vstick::Options options) {
    stick = std::make_unique<vstick::VirtualStick>(std::move(options));
    QCOMPARE(libusb_init(nullptr), 0);
    handle = libusb_open_device_with_vid_pid(nullptr, vstick::kVendorId, vstick::kProductId);
    QVERIFY(handle);
    QCOMPARE(libusb_claim_interface(handle, kInterface), 0);
    // Drops anything recorded while the device was opened and claimed, since tests compare exact
    // trace sizes from here on.
    stick->clearTrace();
}

// Sending the command does not carry it out; the wait behind it does, and leaves the stick in
// dfuDNLOAD-IDLE with the address pointer set.
void TestDfu::setAddress(uint32_t address) {
    QCOMPARE(FLASH_set_address(handle, kInterface, address), 0);
    QCOMPARE(wait_ready_dn(handle, kInterface), 0);
}

// Leads the stick from dfuIDLE into one of the states where a wait can start.
void TestDfu::bringToState(uint8_t state) {
    // There is no branch for dfuIDLE because the stick is already there after attach. Any state
    // other than the three handled fails at the check below.
    if (state == STATE_DFU_DNLOAD_IDLE) {
        setAddress(kApplication);
    } else if (state == STATE_DFU_UPLOAD_IDLE) {
        setAddress(kInfoBlock);
        // Setting the address ends in dfuDNLOAD-IDLE, where DFU allows no upload. The abort goes
        // back to dfuIDLE and the address pointer stays in force.
        DFU_abort(handle, kInterface);
        unsigned char block[vstick::kInfoBlockSize];
        QCOMPARE(upload_cmd(handle, kInterface, block, 2, sizeof block), 0);
    }
    QCOMPARE(stick->state(), int(state));
    // Takes the setup requests out of the trace, so that what follows is the work of the wait
    // under test alone.
    stick->clearTrace();
}

void TestDfu::sleepTakesTheTimeAsked_data() {
    QTest::addColumn<int>("ms");
    QTest::newRow("5 ms") << 5;
    QTest::newRow("50 ms") << 50;
    // More than a second and not a whole number of seconds, so both the second and the remaining 5
    // ms have to be slept.
    QTest::newRow("1005 ms") << 1005;
}

// Never shorter; longer only by what a loaded machine adds, far less than a
// sleep ten times too long, or one whose milliseconds count ten times.
void TestDfu::sleepTakesTheTimeAsked() {
    QFETCH(int, ms);
    const auto start = std::chrono::steady_clock::now();
    sleep_ms(ms);
    const qint64 elapsed = msSince(start);
    // For 50 ms this accepts 50 to 299, so a sleep of 500 fails. The 5 ms row accepts up to 209
    // and would let a tenfold sleep through, which is why the longer rows are needed.
    QVERIFY2(elapsed >= ms && elapsed < 2 * ms + kSleepSlackMs,
             qPrintable(QString::number(elapsed)));
}

// The expected bytes are the command, 21 to set an address or 41 to erase, and then the address
// with its low byte first: 0x0801FE80 becomes 80 FE 01 08.
void TestDfu::commandBlockOnTheWire_data() {
    QTest::addColumn<bool>("erase");
    QTest::addColumn<uint32_t>("address");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("set address, info block")
        << false << kInfoBlock << QByteArray::fromHex("2180FE0108");
    QTest::newRow("set address, application")
        << false << kApplication << QByteArray::fromHex("2100000208");
    QTest::newRow("erase second sector")
        << true << 0x08040000u << QByteArray::fromHex("4100000408");
}

// The command goes out after one status poll, and the call returns as soon as
// it has been taken, without waiting for the device to carry it out.
void TestDfu::commandBlockOnTheWire() {
    QFETCH(bool, erase);
    QFETCH(uint32_t, address);
    QFETCH(QByteArray, bytes);
    attach();

    const int result = erase ? FLASH_erase_address(handle, kInterface, address)
                             : FLASH_set_address(handle, kInterface, address);
    QCOMPARE(result, 0);

    const std::vector<TraceEntry> trace = stick->trace();
    // Exactly the status poll and the command. The check also guards the two index accesses below,
    // since a mismatch returns here.
    QCOMPARE(trace.size(), size_t(2));
    QVERIFY(isStatusRequest(trace[0]));
    const TraceEntry& command = trace[1];
    QCOMPARE(command.bmRequestType, DFU_REQUEST_TYPE_OUT);
    QCOMPARE(command.bRequest, DFU_DNLOAD);
    // Block 0 marks a DfuSe command; data blocks start at 2.
    QCOMPARE(command.wValue, uint16_t(0));
    QCOMPARE(command.wIndex, uint16_t(kInterface));
    QCOMPARE(command.wLength, uint16_t(DFUSE_COMMAND_LENGTH));
    QCOMPARE(bytesOf(command.data), bytes);
}

// The address is kApplication + (wValue - 2) * 1024, whatever the length of the block: block 3
// with a single byte still lands at +1024. 0x10004 is cut to 16 bits on the wire, giving wValue 4
// and an offset of 2 * 1024 = 2048.
void TestDfu::downloadCarriesBlockAndLength_data() {
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("length");
    QTest::addColumn<uint16_t>("wValue");
    QTest::addColumn<uint32_t>("address");
    QTest::newRow("block 2, full") << 2 << 1024 << uint16_t(2) << kApplication;
    QTest::newRow("block 3, one byte") << 3 << 1 << uint16_t(3) << kApplication + 1024;
    QTest::newRow("block number above 16 bits")
        << 0x10004 << 16 << uint16_t(4) << kApplication + 2048;
}

void TestDfu::downloadCarriesBlockAndLength() {
    QFETCH(int, block);
    QFETCH(int, length);
    QFETCH(uint16_t, wValue);
    QFETCH(uint32_t, address);
    vstick::Options options;
    options.eraseApplication = true;
    attach(options);
    setAddress(kApplication);
    stick->clearTrace();
    QByteArray data(length, '\0');
    for (int i = 0; i < length; ++i) {
        // Neighbouring bytes differ (1, 8, 15, ...), so a shifted copy shows up. The first byte is
        // 1, neither the zero of the buffer's fill nor the 0xFF of erased flash.
        data[i] = char(i * 7 + 1);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());

    QCOMPARE(download_cmd(handle, kInterface, bytes, block, length), 0);
    // A DfuSe device starts to program when it is asked for its status, so the flash can be
    // compared only after this wait.
    QCOMPARE(wait_ready_dn(handle, kInterface), 0);

    // The trace also holds the status polls of download_cmd and of the wait, hence the filter.
    const std::vector<TraceEntry> downloads = requests(stick->trace(), DFU_DNLOAD);
    QCOMPARE(downloads.size(), size_t(1));
    QCOMPARE(downloads[0].bmRequestType, DFU_REQUEST_TYPE_OUT);
    QCOMPARE(downloads[0].wValue, wValue);
    QCOMPARE(downloads[0].wIndex, uint16_t(kInterface));
    QCOMPARE(downloads[0].wLength, uint16_t(length));
    QCOMPARE(bytesOf(downloads[0].data), data);
    QCOMPARE(bytesOf(stick->readFlash(address, length)), data);
}

void TestDfu::uploadCarriesBlockAndLength() {
    attach();
    setAddress(kInfoBlock);
    stick->clearTrace();
    // Comes right after clearTrace, so the abort is the first entry of the trace, where the checks
    // below look for it.
    DFU_abort(handle, kInterface);
    unsigned char block[vstick::kInfoBlockSize];

    QCOMPARE(upload_cmd(handle, kInterface, block, 2, sizeof block), 0);

    const TraceEntry abort = stick->trace().front();
    // The abort is compared with plain numbers, so a wrong constant in the layer's header cannot
    // agree with itself here.
    QCOMPARE(abort.bmRequestType, uint8_t(0x21));
    QCOMPARE(abort.bRequest, uint8_t(6));
    QCOMPARE(abort.wValue, uint16_t(0));
    QCOMPARE(abort.wIndex, uint16_t(kInterface));
    QCOMPARE(abort.wLength, uint16_t(0));
    QVERIFY(abort.data.empty());
    const std::vector<TraceEntry> uploads = requests(stick->trace(), DFU_UPLOAD);
    QCOMPARE(uploads.size(), size_t(1));
    QCOMPARE(uploads[0].bmRequestType, DFU_REQUEST_TYPE_IN);
    QCOMPARE(uploads[0].wValue, uint16_t(2));
    QCOMPARE(uploads[0].wIndex, uint16_t(kInterface));
    QCOMPARE(uploads[0].wLength, uint16_t(sizeof block));
    // The stick's own flash is the reference, read without going over USB.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(block), sizeof block),
             bytesOf(stick->readFlash(kInfoBlock, sizeof block)));
    QCOMPARE(wait_ready_up(handle, kInterface), 0);
}

// Back-to-back uploads from dfuIDLE and then dfuUPLOAD-IDLE: the data stage
// alone, each block where the pointer puts it.
void TestDfu::uploadInIdleSendsNoStatusRequest() {
    attach();
    std::vector<uint8_t> pattern(2048);
    // The i / 1024 term tells the two blocks apart. Without it byte 1024 would be 7168, which is 0
    // modulo 256 and equal to byte 0, and a second upload of the wrong block would pass; with it
    // the two bytes are 0 and 1.
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(i * 7 + i / 1024);
    stick->writeFlash(kApplication, pattern);
    setAddress(kApplication);
    // upload_in_idle does no polling of its own, so the caller has to bring the device to dfuIDLE
    // first.
    DFU_abort(handle, kInterface);
    stick->clearTrace();
    unsigned char blocks[2][1024];

    QCOMPARE(upload_in_idle(handle, kInterface, blocks[0], 2, sizeof blocks[0]), 0);
    QCOMPARE(upload_in_idle(handle, kInterface, blocks[1], 3, sizeof blocks[1]), 0);

    // Two requests in total and two uploads among them leave no room for a status request.
    QCOMPARE(stick->trace().size(), size_t(2));
    QCOMPARE(requests(stick->trace(), DFU_UPLOAD).size(), size_t(2));
    // The rows of the array lie next to each other, so both blocks are compared with the 2048-byte
    // pattern in one go.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(blocks), sizeof blocks), bytesOf(pattern));
}

// The leave-DFU request: the stick manifests, leaves the bus, and the wait
// after it ends on the failed status request.
void TestDfu::zeroLengthDownloadWithoutData() {
    attach();

    QCOMPARE(download_cmd(handle, kInterface, nullptr, 0, 0), 0);

    const std::vector<TraceEntry> downloads = requests(stick->trace(), DFU_DNLOAD);
    QCOMPARE(downloads.size(), size_t(1));
    QCOMPARE(downloads[0].wValue, uint16_t(0));
    QCOMPARE(downloads[0].wLength, uint16_t(0));
    QVERIFY(downloads[0].data.empty());
    // In DFU a zero-length download is followed by a status request that starts the manifestation,
    // so this wait has to come before the check that the stick has left the bus.
    QVERIFY(wait_ready_dn(handle, kInterface) != 0);
    QVERIFY(stick->waitUnplugged(kHangBoundMs));
    QVERIFY(stick->manifested());
}

void TestDfu::clearStatusOnTheWire_data() {
    QTest::addColumn<bool>("fromError");
    QTest::addColumn<int>("result");
    QTest::newRow("from dfuERROR") << true << 0;
    // DFU 1.1 has the request only in dfuERROR; the stick stalls it elsewhere.
    QTest::newRow("from dfuIDLE") << false << int(LIBUSB_ERROR_PIPE);
}

// One request, with no status poll before it: in dfuERROR there is nothing
// to wait for.
void TestDfu::clearStatusOnTheWire() {
    QFETCH(bool, fromError);
    QFETCH(int, result);
    attach();
    if (fromError) {
        // DfuSe gives block 1 no meaning: the stick stalls the upload.
        unsigned char block[16];
        // Any non-zero result will do; the state check on the next line proves that the stall led
        // to dfuERROR.
        QVERIFY(upload_cmd(handle, kInterface, block, 1, sizeof block) != 0);
        QCOMPARE(stick->state(), int(STATE_DFU_ERROR));
        stick->clearTrace();
    }

    QCOMPARE(clear_status(handle, kInterface), result);

    const std::vector<TraceEntry> trace = stick->trace();
    QCOMPARE(trace.size(), size_t(1));
    QCOMPARE(trace[0].bmRequestType, DFU_REQUEST_TYPE_OUT);
    QCOMPARE(trace[0].bRequest, DFU_CLRSTATUS);
    QCOMPARE(trace[0].wValue, uint16_t(0));
    QCOMPARE(trace[0].wIndex, uint16_t(kInterface));
    QCOMPARE(trace[0].wLength, uint16_t(0));
    if (fromError) {
        QCOMPARE(stick->state(), int(STATE_DFU_IDLE));
        // Shows that the error code went away together with the error state, as get_status returns
        // the bStatus of a complete reply.
        QCOMPARE(get_status(handle, kInterface), 0);
    }
}

// A full transfer gives 0, a short one the number of bytes moved, here half of 6, and a failed one
// the negative libusb code.
void TestDfu::transferResult_data() {
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("expected");
    QTest::newRow("short block") << Fault{Fault::ShortBlock, 0} << 3;
    QTest::newRow("stalled block") << Fault{Fault::StallBlock, 0} << int(LIBUSB_ERROR_PIPE);
}

// A 6-byte data block of which the stick takes half, or which it stalls.
void TestDfu::transferResult() {
    QFETCH(Fault, fault);
    QFETCH(int, expected);
    vstick::Options options;
    options.eraseApplication = true;
    options.faults = {fault};
    attach(options);
    // Ends in a finished wait, so the data block that follows is the first one to meet the fault.
    setAddress(kApplication);
    const unsigned char data[6] = {1, 2, 3, 4, 5, 6};

    QCOMPARE(download_cmd(handle, kInterface, data, 2, sizeof data), expected);
}

// Cut to 16 bits, 0x10200 would become 0x200 = 512, 0x10000 would become 0 and -1 would become
// 65535.
void TestDfu::lengthBeyondWLengthSendsNothing_data() {
    QTest::addColumn<bool>("upload");
    QTest::addColumn<int>("length");
    QTest::newRow("download, negative") << false << -1;
    QTest::newRow("download, 64 KiB") << false << 0x10000;
    QTest::newRow("upload, negative") << true << -512;
    QTest::newRow("upload, 64 KiB + 512") << true << 0x10200;
}

// Cut to 16 bits these would move 64 KiB, or a length the caller did not give.
void TestDfu::lengthBeyondWLengthSendsNothing() {
    QFETCH(bool, upload);
    QFETCH(int, length);
    attach();
    unsigned char buffer[16] = {};

    const int result = upload ? upload_cmd(handle, kInterface, buffer, 2, length)
                              : download_cmd(handle, kInterface, buffer, 2, length);

    QCOMPARE(result, int(LIBUSB_ERROR_INVALID_PARAM));
    // An empty trace means that the length is refused ahead of the status poll, not just ahead of
    // the data stage.
    QVERIFY(stick->trace().empty());
}

// An erase with real flash timing asks for a pause that takes two bytes.
void TestDfu::statusReplyDecoded() {
    vstick::Options options;
    options.profile = vstick::Profile::Realistic;
    options.faults = {Fault{Fault::EraseError, 0x08040000}};
    attach(options);
    QCOMPARE(FLASH_erase_address(handle, kInterface, 0x08040000), 0);

    QCOMPARE(get_status(handle, kInterface), 0);
    TraceEntry reply = stick->trace().back();
    QVERIFY(isStatusRequest(reply));
    QCOMPARE(reply.data.size(), size_t(DFU_STATUS_LENGTH));
    // A non-zero second byte means a pause of at least 256 ms, so a decoder that reads just the
    // low byte fails the next comparison.
    QVERIFY(reply.data[2] != 0);
    QCOMPARE(dfuStatus.bwPollTimeout, pollTimeoutOf(reply));
    QCOMPARE(dfuStatus.bState, STATE_DFU_DNBUSY);

    // The erase has to run its time first; the reply after the pause is the one that carries the
    // error.
    sleep_ms(dfuStatus.bwPollTimeout);
    // For a complete reply get_status returns its bStatus, so a device error comes back as a
    // positive code, while a reply cut short gives -1.
    QCOMPARE(get_status(handle, kInterface), int(vstick::kErrErase));
    reply = stick->trace().back();
    QCOMPARE(dfuStatus.bStatus, reply.data[0]);
    QCOMPARE(dfuStatus.bwPollTimeout, 0);
    QCOMPARE(dfuStatus.bState, STATE_DFU_ERROR);
    QCOMPARE(dfuStatus.iString, reply.data[5]);
}

// Each row loads other bytes: 10000 needs the lower two, 65536 the third alone, and 0xFFFFFF =
// 16777215 all three, which still fits a positive int32_t. The length of 3 is given because the
// literals contain zero bytes.
void TestDfu::pollTimeoutDecoded_data() {
    QTest::addColumn<uint32_t>("reported");
    QTest::addColumn<QByteArray>("wireBytes");
    QTest::newRow("10 27 00") << 10000u << QByteArray("\x10\x27\x00", 3);
    QTest::newRow("00 00 01") << 65536u << QByteArray("\x00\x00\x01", 3);
    QTest::newRow("largest") << 0xFFFFFFu << QByteArray("\xFF\xFF\xFF", 3);
}

// All three bytes of bwPollTimeout count, the third one included.
void TestDfu::pollTimeoutDecoded() {
    QFETCH(uint32_t, reported);
    QFETCH(QByteArray, wireBytes);
    vstick::Options options;
    options.faults = {Fault{Fault::PollTimeout, reported}};
    attach(options);

    QCOMPARE(get_status(handle, kInterface), 0);
    const TraceEntry reply = stick->trace().back();
    // The + 1 skips bStatus, which stands before the three time-out bytes.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(reply.data.data()) + 1, 3), wireBytes);
    QCOMPARE(dfuStatus.bwPollTimeout, int32_t(reported));
    QCOMPARE(dfuStatus.bState, STATE_DFU_IDLE);
}

void TestDfu::shortStatusReplyLeavesRecordAndEndsWait() {
    vstick::Options options;
    options.faults = {Fault{Fault::ShortStatus}};
    attach(options);
    // Recognisable values in every field, so that even a partly written record shows.
    const DfuStatus before = {0x11, 1234, 0x22, 0x33};
    dfuStatus = before;

    QCOMPARE(get_status(handle, kInterface), -1);
    QCOMPARE(dfuStatus.bStatus, before.bStatus);
    QCOMPARE(dfuStatus.bwPollTimeout, before.bwPollTimeout);
    QCOMPARE(dfuStatus.bState, before.bState);
    QCOMPARE(dfuStatus.iString, before.iString);

    stick->clearTrace();
    wait_idle(handle, kInterface);
    // One request and no more: the bad reply ends the wait at once, and that does not count as
    // running out of time.
    QCOMPARE(requests(stick->trace(), DFU_GETSTATUS).size(), size_t(1));
    QVERIFY(!dfu_wait_ran_out());
}

void TestDfu::readyWaitWithoutReplyGives255_data() {
    QTest::addColumn<bool>("unplugged");
    QTest::newRow("short status reply") << false;
    QTest::newRow("device gone") << true;
}

void TestDfu::readyWaitWithoutReplyGives255() {
    QFETCH(bool, unplugged);
    vstick::Options options;
    if (!unplugged) {
        options.faults = {Fault{Fault::ShortStatus}};
    }
    attach(options);
    if (unplugged) {
        stick->unplug();
    }
    // Plants a plausible state in the shared record. A wait that took its result from there, and
    // not from a reply of its own, would not give STATE_NONE_SEEN.
    dfuStatus.bState = STATE_DFU_IDLE;

    QCOMPARE(wait_ready_dn(handle, kInterface), int(STATE_NONE_SEEN));
    QCOMPARE(wait_ready_up(handle, kInterface), int(STATE_NONE_SEEN));
}

// The stick stays busy with the command; it is pulled out once the wait has
// seen dfuDNBUSY.
void TestDfu::readyWaitGivesLastStateWhenDeviceGoes() {
    vstick::Options options;
    options.faults = {Fault{Fault::NeverReady}};
    attach(options);
    QCOMPARE(FLASH_set_address(handle, kInterface, kApplication), 0);
    // FLASH_set_address polls the status once itself. With that entry gone, the first
    // DFU_GETSTATUS the puller sees comes from the wait.
    stick->clearTrace();
    std::thread puller([this] {
        const auto start = std::chrono::steady_clock::now();
        // The time bound lets the thread finish even if no status request turns up, so that the
        // join below cannot block for good.
        while (requests(stick->trace(), DFU_GETSTATUS).empty() && msSince(start) < kHangBoundMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stick->unplug();
    });

    const auto start = std::chrono::steady_clock::now();
    const int result = wait_ready_dn(handle, kInterface);
    const qint64 elapsed = msSince(start);
    // Joined before the checks: a failing QCOMPARE returns, and destroying a std::thread that is
    // still joinable terminates the program.
    puller.join();

    QCOMPARE(result, int(STATE_DFU_DNBUSY));
    QVERIFY2(elapsed < kHangBoundMs, "the wait ended at its limit, not on the failed request");
}

// A ready wait gives 0 for success and otherwise the state it ended in. dfuIDLE is such a case for
// the up wait: it ends there but reports the state, unlike dfuUPLOAD-IDLE and dfuDNLOAD-IDLE.
void TestDfu::readyWaitResults_data() {
    QTest::addColumn<bool>("upWait");
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("expected");
    QTest::newRow("dn: command carried out") << false << "set-address" << 0;
    QTest::newRow("dn: erase fails") << false << "erase-error" << int(STATE_DFU_ERROR);
    QTest::newRow("up: after upload") << true << "upload" << 0;
    QTest::newRow("up: in dfuDNLOAD-IDLE") << true << "set-address" << 0;
    QTest::newRow("up: in dfuIDLE") << true << "abort" << int(STATE_DFU_IDLE);
    QTest::newRow("up: erase fails") << true << "erase-error" << int(STATE_DFU_ERROR);
}

void TestDfu::readyWaitResults() {
    QFETCH(bool, upWait);
    QFETCH(QString, before);
    QFETCH(int, expected);
    vstick::Options options;
    // Set for all rows, though it matters just to those that erase; the others send no erase
    // command.
    options.faults = {Fault{Fault::EraseError, kApplication}};
    attach(options);
    if (before == "erase-error") {
        QCOMPARE(FLASH_erase_address(handle, kInterface, kApplication), 0);
    } else if (before == "upload") {
        bringToState(STATE_DFU_UPLOAD_IDLE);
    } else {
        // Not waited for in the "set-address" rows: carrying the command out is left to the wait
        // under test.
        QCOMPARE(FLASH_set_address(handle, kInterface, kApplication), 0);
        if (before == "abort") {
            QCOMPARE(wait_ready_dn(handle, kInterface), 0);
            DFU_abort(handle, kInterface);
        }
    }

    QCOMPARE(upWait ? wait_ready_up(handle, kInterface) : wait_ready_dn(handle, kInterface),
             expected);
    if (before == "erase-error") {
        // The error stays until it is cleared, so it can still be read after the wait has already
        // seen dfuERROR.
        QCOMPARE(get_status(handle, kInterface), int(vstick::kErrErase));
    }
}

// Both waits end in dfuIDLE. Beyond that wait_idle ends in dfuDNLOAD-IDLE and wait_idle_up in
// dfuUPLOAD-IDLE, and each keeps polling in the state of the other.
void TestDfu::idleWaitExitSets_data() {
    QTest::addColumn<bool>("upWait");
    QTest::addColumn<uint8_t>("state");
    QTest::addColumn<bool>("keepsPolling");
    QTest::newRow("idle: dfuIDLE") << false << STATE_DFU_IDLE << false;
    QTest::newRow("idle: dfuDNLOAD-IDLE") << false << STATE_DFU_DNLOAD_IDLE << false;
    QTest::newRow("idle: dfuUPLOAD-IDLE") << false << STATE_DFU_UPLOAD_IDLE << true;
    QTest::newRow("idle_up: dfuIDLE") << true << STATE_DFU_IDLE << false;
    QTest::newRow("idle_up: dfuUPLOAD-IDLE") << true << STATE_DFU_UPLOAD_IDLE << false;
    QTest::newRow("idle_up: dfuDNLOAD-IDLE") << true << STATE_DFU_DNLOAD_IDLE << true;
}

// A state outside the exit set keeps the wait polling until its limit.
void TestDfu::idleWaitExitSets() {
    QFETCH(bool, upWait);
    QFETCH(uint8_t, state);
    QFETCH(bool, keepsPolling);
    attach();
    bringToState(state);
    // Set after bringToState, so the setup still has the normal limit and just the wait under test
    // is cut to 300 ms.
    dfu_set_wait_limit_ms(kShortLimitMs);

    const auto start = std::chrono::steady_clock::now();
    upWait ? wait_idle_up(handle, kInterface) : wait_idle(handle, kInterface);
    const qint64 elapsed = msSince(start);

    const std::vector<TraceEntry> trace = stick->trace();
    QVERIFY(!trace.empty());
    for (const TraceEntry& e : trace) {
        QVERIFY(isStatusRequest(e));
        // Polling must not move the stick to another state, or the wait could end for a reason the
        // row does not mean.
        QCOMPARE(e.state, state);
    }
    if (keepsPolling) {
        QVERIFY(trace.size() > 1);
        QVERIFY(elapsed >= kShortLimitMs);
    } else {
        QCOMPARE(trace.size(), size_t(1));
    }
    QCOMPARE(dfu_wait_ran_out(), keepsPolling);
}

void TestDfu::neverReadyDeviceEndsAtLimit() {
    vstick::Options options;
    options.faults = {Fault{Fault::NeverReady}};
    attach(options);
    QCOMPARE(FLASH_erase_address(handle, kInterface, kApplication), 0);
    // Set after the erase command, whose own status poll is thus still under the normal limit.
    dfu_set_wait_limit_ms(kShortLimitMs);

    const auto start = std::chrono::steady_clock::now();
    const int result = wait_ready_dn(handle, kInterface);
    const qint64 elapsed = msSince(start);

    QCOMPARE(result, int(STATE_DFU_DNBUSY));
    QVERIFY(elapsed >= kShortLimitMs);
    QVERIFY(elapsed < kHangBoundMs);
    QVERIFY(dfu_wait_ran_out());
    // Busy with a poll timeout of 0 on the instant profile: the wait still
    // pauses between its status requests.
    const std::vector<TraceEntry> polls = requests(stick->trace(), DFU_GETSTATUS);
    QVERIFY(polls.size() > 1);
    // One poll at the start and at most one more per full interval: with an interval of 10 ms,
    // say, 300 / 10 + 1 = 31.
    QVERIFY(polls.size() <= size_t(kShortLimitMs / DFU_MIN_POLL_INTERVAL_MS + 1));
    // The stick stamps a request when it handles it, which a loaded machine
    // can delay for one request and not the next: the typical gap shows the
    // pause, a single one need not.
    std::vector<double> gaps;
    for (size_t i = 0; i + 1 < polls.size(); ++i) {
        QCOMPARE(pollTimeoutOf(polls[i]), 0);
        gaps.push_back(polls[i + 1].timeMs - polls[i].timeMs);
    }
    // Puts the median in place without sorting the rest; for an even count it is the upper of the
    // two middle gaps. More than one poll was checked above, so there is at least one gap.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    QVERIFY2(gaps[gaps.size() / 2] >= DFU_MIN_POLL_INTERVAL_MS,
             qPrintable(QStringLiteral("median gap %1 ms").arg(gaps[gaps.size() / 2])));
}

// With short waits on, a wait gives up at the short limit, far below the full
// one.
void TestDfu::shortWaitsEndAtTheShortLimit() {
    vstick::Options options;
    options.faults = {Fault{Fault::NeverReady}};
    attach(options);
    QCOMPARE(FLASH_erase_address(handle, kInterface, kApplication), 0);
    // Sets the length of the short limit; the switch on the next line is what makes the waits use
    // it. The full limit stays at the value from init.
    dfu_set_short_wait_limit_ms(kShortLimitMs);
    dfu_use_short_waits(true);

    const auto start = std::chrono::steady_clock::now();
    const int result = wait_ready_dn(handle, kInterface);
    const qint64 elapsed = msSince(start);

    QCOMPARE(result, int(STATE_DFU_DNBUSY));
    QVERIFY(dfu_wait_ran_out());
    QVERIFY(elapsed >= kShortLimitMs);
    QVERIFY2(elapsed < kHangBoundMs, "the wait ran to the full limit");
}

// An erase and a few blocks with real flash timing: no status request comes
// before the pause that the previous reply asked for.
void TestDfu::pollsFollowPollTimeout() {
    vstick::Options options;
    options.profile = vstick::Profile::Realistic;
    attach(options);
    setAddress(kApplication);
    QCOMPARE(FLASH_erase_address(handle, kInterface, kApplication), 0);
    QCOMPARE(wait_ready_dn(handle, kInterface), 0);
    const std::vector<unsigned char> data(1024, 0x5A);
    // Blocks 2, 3 and 4 go to offsets 0, 1024 and 2048, inside the flash erased just before.
    for (int block = 2; block < 5; ++block) {
        QCOMPARE(download_cmd(handle, kInterface, data.data(), block, int(data.size())), 0);
        QCOMPARE(wait_ready_dn(handle, kInterface), 0);
    }

    const std::vector<TraceEntry> trace = stick->trace();
    int paused = 0;
    for (size_t i = 0; i + 1 < trace.size(); ++i) {
        // The rule covers a busy reply followed by another poll. After a settled state, or when
        // the next request is a download, no pause is owed.
        if (!isBusyReply(trace[i]) || !isStatusRequest(trace[i + 1])) {
            continue;
        }
        const int asked = pollTimeoutOf(trace[i]);
        QVERIFY2(trace[i + 1].timeMs - trace[i].timeMs >= asked,
                 qPrintable(QStringLiteral("poll %1 came early").arg(i + 1)));
        // Counts the pairs where a pause above 0 was asked for; without one the loop would have
        // proved nothing, which the check after it rules out.
        paused += asked > 0;
    }
    QVERIFY(paused > 0);
}

// A poll interval far beyond the limit: the wait sleeps only up to the limit,
// polls once more and gives up with the last state it saw.
void TestDfu::longPollTimeoutClippedToLimit() {
    vstick::Options options;
    options.profile = vstick::Profile::Realistic;
    attach(options);
    setAddress(kApplication);
    QCOMPARE(FLASH_erase_address(handle, kInterface, kApplication), 0);
    // Starts the erase and fetches the pause it asks for, from which the limit below is worked
    // out.
    QCOMPARE(get_status(handle, kInterface), 0);
    stick->clearTrace();
    const int asked = dfuStatus.bwPollTimeout;
    QVERIFY2(asked >= 100, "an erase asks for a pause");
    // A twentieth of the pause: 1000 ms asked would give a limit of 50 ms. As at least 100 was
    // asked, the limit is never below 5 ms.
    dfu_set_wait_limit_ms(asked / 20);

    const auto start = std::chrono::steady_clock::now();
    const int result = wait_ready_dn(handle, kInterface);
    const qint64 elapsed = msSince(start);

    const std::vector<TraceEntry> polls = requests(stick->trace(), DFU_GETSTATUS);
    QVERIFY(isBusyReply(polls.back()));
    // Byte 4 of the last reply is its bState, so the result has to match the last poll on the
    // wire.
    QCOMPARE(result, int(polls.back().data[4]));
    QVERIFY(elapsed >= asked / 20);
    // A wait that slept the whole pause before looking at its limit would fail here.
    QVERIFY(elapsed < asked);
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestDfu)
#include "tst_dfu.moc"
