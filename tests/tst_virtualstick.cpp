// The simulated boot loader alone, fed setup packets, on a clock of the test's own.
#include "bootloader.h"

#include <QtTest>

#include <cerrno>

using vstick::Bootloader;
using vstick::Fault;
using vstick::Reply;
using vstick::Setup;

namespace {

using vstick::kDfuRequestIn;
using vstick::kDfuRequestOut;

constexpr uint8_t kSetAddress = vstick::kCommandSetAddress;
constexpr uint8_t kErase = vstick::kCommandErase;
// Start of the next large sector after the first one of the application area, so tests can work on
// a sector whose erase leaves the application's first word in place.
constexpr uint32_t kSecondAppSector = vstick::kApplicationAddress + vstick::kLargeSectorSize;

// Packs the five bytes of a DfuSe command: the code, then the address with its lowest byte first.
// For 0x0801FE80 the address bytes are 80 FE 01 08.
std::vector<uint8_t> command(uint8_t code, uint32_t address) {
    return {code, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16),
            uint8_t(address >> 24)};
}

// Each byte is 13 above the one before, modulo 256. As 13 is odd, a run of 256 bytes holds every
// value once, so shifted or swapped data inside it shows up. The seed sets the first byte, which
// keeps two blocks of one test apart.
std::vector<uint8_t> pattern(size_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(seed + i * 13);
    return bytes;
}

// What flash reads after an erase: 0xFF in each byte.
std::vector<uint8_t> erased(size_t count) {
    return std::vector<uint8_t>(count, 0xFF);
}

// wLength is taken from the data, so an empty vector gives the zero-length download that starts
// manifestation. The result is the count of bytes taken or a negative errno.
Reply dnload(Bootloader& stick, uint16_t block, const std::vector<uint8_t>& data) {
    return stick.control({kDfuRequestOut, vstick::kDfuDnload, block, 0, uint16_t(data.size())},
                         data);
}

// Block numbers from 2 upwards address the flash relative to the address pointer. The stick must
// not be in a download state, or the request stalls.
Reply upload(Bootloader& stick, uint16_t block, uint16_t length) {
    return stick.control({kDfuRequestIn, vstick::kDfuUpload, block, 0, length});
}

Reply abort(Bootloader& stick) {
    return stick.control({kDfuRequestOut, vstick::kDfuAbort, 0, 0, 0});
}

// The six bytes asked for are the status, three bytes of poll time, the state at index 4 and a
// string index. The request also drives the stick: the step that a download has queued begins with
// it.
Reply getStatus(Bootloader& stick) {
    return stick.control({kDfuRequestIn, vstick::kDfuGetStatus, 0, 0, 6});
}

// Joins bytes 1 to 3, lowest first, into the poll time in milliseconds: 14 00 00 gives 20. The
// reply must hold at least four bytes, as there is no check here.
uint32_t pollOf(const Reply& status) {
    return uint32_t(status.data[1] | status.data[2] << 8 | status.data[3] << 16);
}

// Polls through dfuDNBUSY on the instant profile; the state it ends in.
uint8_t settle(Bootloader& stick) {
    // On the instant profile the first request reports busy and the second one the outcome. The
    // limit of three more polls keeps a stick that hangs from looping for good; such a stick makes
    // the result kDfuDnBusy.
    Reply status = getStatus(stick);
    for (int i = 0; i < 3 && status.data.size() == 6 && status.data[4] == vstick::kDfuDnBusy; ++i)
        status = getStatus(stick);
    // 0xFF is no DFU state; it stands for a reply that did not have six bytes, as when the stick
    // has left the bus.
    return status.data.size() == 6 ? status.data[4] : 0xFF;
}

// Sends a command as block 0 and polls until it is done. 0xFF means that the command itself was
// not taken in full or that the status requests had no full answer; a command that fails while it
// runs gives kDfuError instead.
uint8_t run(Bootloader& stick, uint8_t code, uint32_t address) {
    if (dnload(stick, 0, command(code, address)).result != 5)
        return 0xFF;
    return settle(stick);
}

// Builds a whole USB string descriptor: total length, type 3, then two bytes for each character.
// "VS-0001" has 7 characters, so the length byte is 16. It suits ASCII text of up to 126
// characters, beyond which the length no longer fits its byte.
std::vector<uint8_t> utf16(const std::string& text) {
    std::vector<uint8_t> d = {uint8_t(2 + 2 * text.size()), 3};
    for (char c : text)
        d.insert(d.end(), {uint8_t(c), 0});
    return d;
}

// A standard GET_DESCRIPTOR request, with the type in the high byte of wValue and the index in the
// low one: string 3 is 0x0303. The default length exceeds the descriptors read here, so they come
// back whole.
Reply getDescriptor(Bootloader& stick, uint8_t type, uint8_t index, uint16_t length = 255) {
    return stick.control({0x80, 6, uint16_t(type << 8 | index), 0x0409, length});
}

// The states a test can start from, reached the way a host reaches them.
enum Start { FromIdle, FromDnloadIdle, FromDnloadSync, FromUploadIdle, FromError };

// Expects a stick fresh from its constructor, in dfuIDLE. It returns whether the wanted state was
// really reached, so a broken set-up fails the test before the request under test is sent.
bool reach(Bootloader& stick, Start start) {
    switch (start) {
    case FromIdle:
        break;
    case FromDnloadIdle:
        // The command is polled to its end, which leaves the stick in dfuDNLOAD-IDLE.
        run(stick, kSetAddress, vstick::kInfoBlockAddress);
        break;
    case FromDnloadSync:
        // No status request follows here, so the command stays queued and the stick waits in
        // dfuDNLOAD-SYNC.
        dnload(stick, 0, command(kSetAddress, vstick::kInfoBlockAddress));
        break;
    case FromUploadIdle:
        // The full 512 bytes come back, which keeps the upload open; a short frame would return
        // the stick to dfuIDLE.
        upload(stick, 2, 512);
        break;
    case FromError:
        // CLRSTATUS is wrong outside dfuERROR, so in dfuIDLE it stalls and leads into the error
        // state.
        stick.control({kDfuRequestOut, vstick::kDfuClrStatus, 0, 0, 0});
        break;
    }
    // Indexed by the value of Start, so the order here has to follow the enumerators.
    const uint8_t expected[] = {vstick::kDfuIdle, vstick::kDfuDnloadIdle, vstick::kDfuDnloadSync,
                                vstick::kDfuUploadIdle, vstick::kDfuError};
    return stick.state() == expected[start];
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table of rows for
// the slot it is named after. Each test builds its own stick, so flash and DFU state do not carry
// over; the clock is the one thing the tests share.
class TestVirtualStick : public QObject {
    Q_OBJECT

private slots:
    void descriptors();
    void unreadableDescriptor();
    void infoBlock_data();
    void infoBlock();
    void dfuseAddressing();
    void stateMachine_data();
    void stateMachine();
    void flashRules_data();
    void flashRules();
    void manifestation();
    void restart_data();
    void restart();
    void realisticTiming();
    void refusedCommands_data();
    void refusedCommands();
    void eraseError();
    void failedEraseByIndex();
    void blockFaults_data();
    void blockFaults();
    void shortReplies();
    void neverReady();
    void hangFromBlock();
    void parseFault_data();
    void parseFault();
    void faultNamesRoundTrip();
    void traceLine();

private:
    // Time in milliseconds, moved by hand, so that no test really waits. It is not reset between
    // tests: they advance it by steps or set it outright, and what they check is the time passed
    // since a point of their own.
    double now = 0;
    // Captures this, not the value, so a stick built earlier sees each later change of now.
    Bootloader::Clock clock = [this] { return now; };
};

// Compares the descriptors byte by byte, multi-byte fields lowest byte first. The device
// descriptor names strings 1 to 3 and the interface names string 4, the flash layout, which the
// test then reads by that index.
void TestVirtualStick::descriptors() {
    Bootloader stick({}, clock);
    const std::vector<uint8_t> device = getDescriptor(stick, 1, 0).data;
    QCOMPARE(device, (std::vector<uint8_t>{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x13, 0x04, 0x30, 0x50,
                                           0x00, 0x02, 1, 2, 3, 1}));
    const std::vector<uint8_t> config = getDescriptor(stick, 2, 0).data;
    // The total length of 27 is the sum of three 9-byte descriptors: configuration, interface and
    // DFU functional. A change to one of them must keep this sum right.
    const std::vector<uint8_t> expected = {9, 2, 27, 0, 1, 1, 0, 0x80, 50,
                                           // interface 0: DFU mode
                                           9, 4, 0, 0, 0, 0xFE, 1, 2, 4,
                                           // functional: attributes, detach time-out,
                                           // transfer size 1024, DfuSe's DFU version
                                           9, 0x21, 0x0B, 0xFF, 0, 0x00, 0x04, 0x1A, 0x01};
    QCOMPARE(config, expected);
    // The raw descriptors are the device descriptor followed directly by the configuration,
    // without the strings, as Linux offers them in sysfs.
    std::vector<uint8_t> sysfs = device;
    sysfs.insert(sysfs.end(), config.begin(), config.end());
    QCOMPARE(stick.usbDescriptors(), sysfs);

    // A smaller wLength cuts the descriptor short without an error; hosts commonly read the first
    // 8 bytes alone to learn the packet size of endpoint 0.
    QCOMPARE(getDescriptor(stick, 1, 0, 8).data,
             std::vector<uint8_t>(device.begin(), device.begin() + 8));
    // String 0 is the list of languages, here the single entry 0x0409 that getDescriptor() asks
    // for.
    QCOMPARE(getDescriptor(stick, 3, 0).data, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    QCOMPARE(getDescriptor(stick, 3, 3).data, utf16("VS-0001"));
    QCOMPARE(getDescriptor(stick, 3, 4).data, utf16(vstick::kFlashLayout));
    // Index 4 is the last string. A stalled request is reported as -EPIPE, the errno Linux gives
    // for a stall.
    QCOMPARE(getDescriptor(stick, 3, 5).result, -EPIPE);
    // A standard request that stalls leaves the DFU state alone.
    QCOMPARE(stick.state(), uint8_t(vstick::kDfuIdle));
}

// The fault hits both ways to the descriptor: the control request stalls, and the raw descriptors
// hold less than the 18 bytes of a device descriptor.
void TestVirtualStick::unreadableDescriptor() {
    vstick::Options options;
    options.faults = {{Fault::UnreadableDescriptor}};
    Bootloader stick(options, clock);
    QCOMPARE(getDescriptor(stick, 1, 0).result, -EPIPE);
    QVERIFY(stick.usbDescriptors().size() < 18);
}

void TestVirtualStick::infoBlock_data() {
    QTest::addColumn<int>("revision");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<uint32_t>("version");
    QTest::addColumn<bool>("erasedApp");
    QTest::newRow("defaults") << 2 << QByteArray("VS-0001") << 0x010000u << false;
    // This serial has exactly 16 characters and so fills its field with no zero after it. The
    // version 0x020304 has three different bytes, which would reveal a wrong byte order.
    QTest::newRow("options") << 7 << QByteArray("SERIAL-NUMBER-16") << 0x020304u << false;
    QTest::newRow("no application") << 2 << QByteArray("VS-0001") << 0x010000u << true;
}

// Reads 512 bytes from the start of the info block. They run on into the application area, so one
// read covers both the identity fields and the version stamp of the application.
void TestVirtualStick::infoBlock() {
    QFETCH(int, revision);
    QFETCH(QByteArray, serial);
    QFETCH(uint32_t, version);
    QFETCH(bool, erasedApp);
    vstick::Options options;
    options.hardwareRevision = revision;
    options.serial = serial.toStdString();
    options.appVersion = version;
    options.eraseApplication = erasedApp;
    Bootloader stick(options, clock);
    const std::vector<uint8_t> block = stick.readFlash(vstick::kInfoBlockAddress, 512);

    QCOMPARE(std::string(block.begin(), block.begin() + 4), std::string("ASTK"));
    QCOMPARE(int(block[4]), 1);
    QCOMPARE(int(block[5]), revision);
    QCOMPARE(int(block[6]), 1);
    QCOMPARE(int(block[7]), 0);
    std::vector<uint8_t> serialField(serial.begin(), serial.end());
    // Shorter serials are padded with zeros, not with the 0xFF of erased flash: "VS-0001" is
    // followed by nine zero bytes.
    serialField.resize(16, 0);
    QCOMPARE(std::vector<uint8_t>(block.begin() + 8, block.begin() + 24), serialField);
    // From the end of the serial at 24 up to offset 384 the flash is unprogrammed, which is 360
    // bytes.
    QCOMPARE(std::vector<uint8_t>(block.begin() + 24, block.begin() + 384), erased(360));
    // The stamp lies 412 bytes in, within the part that eraseApplication wipes. Version 0x020304
    // is stored as 04 03 02 00; without an application the four bytes read 0xFF, while the fields
    // before them stay.
    const std::vector<uint8_t> stamp(block.begin() + 412, block.begin() + 416);
    const std::vector<uint8_t> programmed = {uint8_t(version), uint8_t(version >> 8),
                                             uint8_t(version >> 16), 0};
    QCOMPARE(stamp, erasedApp ? erased(4) : programmed);
}

// Block n lands at the address pointer + (n - 2) * 1024, and reads back from there.
void TestVirtualStick::dfuseAddressing() {
    Bootloader stick({}, clock);
    QCOMPARE(run(stick, kErase, kSecondAppSector), uint8_t(vstick::kDfuDnloadIdle));
    // An erase also moves the address pointer to its sector, so the download below needs no
    // set-address command first.
    QCOMPARE(stick.addressPointer(), kSecondAppSector);
    const std::vector<uint8_t> data = pattern(1024, 7);
    // Block 5 skips three blocks: it lands at the pointer plus (5 - 2) * 1024 = 3072 bytes.
    QCOMPARE(dnload(stick, 5, data).result, 1024);
    QCOMPARE(settle(stick), uint8_t(vstick::kDfuDnloadIdle));
    QCOMPARE(stick.readFlash(kSecondAppSector + 3 * 1024, 1024), data);
    // The 3072 bytes skipped are still erased, so the block did not go to the pointer itself.
    QCOMPARE(stick.readFlash(kSecondAppSector, 3 * 1024), erased(3 * 1024));

    // An upload straight from dfuDNLOAD-IDLE would stall, so the stick has to go back to dfuIDLE
    // first. The pointer survives the abort, as the same block number then reads the same data.
    abort(stick);
    QCOMPARE(upload(stick, 5, 1024).data, data);
    // The way back needs an abort too: a download from dfuUPLOAD-IDLE stalls.
    abort(stick);
    QCOMPARE(run(stick, kSetAddress, vstick::kInfoBlockAddress), uint8_t(vstick::kDfuDnloadIdle));
    abort(stick);
    Reply info = upload(stick, 2, 512);
    QCOMPARE(info.result, 512);
    QCOMPARE(info.data, stick.readFlash(vstick::kInfoBlockAddress, 512));
    QCOMPARE(stick.state(), uint8_t(vstick::kDfuUploadIdle));
}

// Each row is a start state, the five fields of a setup packet, and the result and state expected
// after it. Request type 0x21 is a class request to the interface and 0xA1 one that reads from it.
void TestVirtualStick::stateMachine_data() {
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("requestType");
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("state");
    using namespace vstick;
    const int stall = -EPIPE;
    // clang-format off
    QTest::newRow("upload in idle")        << int(FromIdle) << 0xA1 << 2 << 2 << 0 << 512 << 512 << int(kDfuUploadIdle);
    QTest::newRow("abort in idle")         << int(FromIdle) << 0x21 << 6 << 0 << 0 << 0 << 0 << int(kDfuIdle);
    QTest::newRow("clrstatus in idle")     << int(FromIdle) << 0x21 << 4 << 0 << 0 << 0 << stall << int(kDfuError);
    QTest::newRow("detach in DFU mode")    << int(FromIdle) << 0x21 << 0 << 0 << 0 << 0 << stall << int(kDfuError);
    QTest::newRow("getstate")              << int(FromIdle) << 0xA1 << 5 << 0 << 0 << 1 << 1 << int(kDfuIdle);
    QTest::newRow("unknown class request") << int(FromIdle) << 0x21 << 9 << 0 << 0 << 0 << stall << int(kDfuError);
    // Block 0 carries commands and data starts at block 2; block 1 has no use in DfuSe and is
    // refused.
    QTest::newRow("block 1")               << int(FromIdle) << 0x21 << 1 << 1 << 0 << 16 << stall << int(kDfuError);
    // One byte more than the transfer size of 1024 that the functional descriptor announces.
    QTest::newRow("block over 1024 bytes") << int(FromIdle) << 0x21 << 1 << 2 << 0 << 1025 << stall << int(kDfuError);
    // The payload is pattern(3, 1), so the command code the stick sees is 1.
    QTest::newRow("unknown command")       << int(FromIdle) << 0x21 << 1 << 0 << 0 << 3 << stall << int(kDfuError);
    QTest::newRow("status in wrong direction") << int(FromIdle) << 0x21 << 3 << 0 << 0 << 0 << stall << int(kDfuError);
    // This request and the next one stall without touching the DFU state: one names interface 1,
    // the other is a standard request, not a DFU one.
    QTest::newRow("no such interface")     << int(FromIdle) << 0xA1 << 3 << 0 << 1 << 6 << stall << int(kDfuIdle);
    QTest::newRow("unknown std request")   << int(FromIdle) << 0x00 << 3 << 1 << 0 << 0 << stall << int(kDfuIdle);
    QTest::newRow("upload after dnload")   << int(FromDnloadIdle) << 0xA1 << 2 << 2 << 0 << 512 << stall << int(kDfuError);
    QTest::newRow("abort after dnload")    << int(FromDnloadIdle) << 0x21 << 6 << 0 << 0 << 0 << 0 << int(kDfuIdle);
    // The block is taken at once, but the stick stays in dfuDNLOAD-SYNC, since the write waits for
    // the status request.
    QTest::newRow("block after command")   << int(FromDnloadIdle) << 0x21 << 1 << 2 << 0 << 16 << 16 << int(kDfuDnloadSync);
    QTest::newRow("abort before status")   << int(FromDnloadSync) << 0x21 << 6 << 0 << 0 << 0 << stall << int(kDfuError);
    QTest::newRow("getstate before status") << int(FromDnloadSync) << 0xA1 << 5 << 0 << 0 << 1 << 1 << int(kDfuDnloadSync);
    QTest::newRow("dnload after upload")   << int(FromUploadIdle) << 0x21 << 1 << 2 << 0 << 16 << stall << int(kDfuError);
    QTest::newRow("abort after upload")    << int(FromUploadIdle) << 0x21 << 6 << 0 << 0 << 0 << 0 << int(kDfuIdle);
    QTest::newRow("clrstatus in error")    << int(FromError) << 0x21 << 4 << 0 << 0 << 0 << 0 << int(kDfuIdle);
    QTest::newRow("dnload in error")       << int(FromError) << 0x21 << 1 << 2 << 0 << 16 << stall << int(kDfuError);
    QTest::newRow("abort in error")        << int(FromError) << 0x21 << 6 << 0 << 0 << 0 << stall << int(kDfuError);
    // clang-format on
}

// A request that is wrong in the state stalls and enters dfuERROR.
void TestVirtualStick::stateMachine() {
    QFETCH(int, start);
    QFETCH(int, requestType);
    QFETCH(int, request);
    QFETCH(int, value);
    QFETCH(int, index);
    QFETCH(int, length);
    QFETCH(int, result);
    QFETCH(int, state);
    Bootloader stick({}, clock);
    QVERIFY(reach(stick, Start(start)));
    const Setup setup{uint8_t(requestType), uint8_t(request), uint16_t(value), uint16_t(index),
                      uint16_t(length)};
    // The pattern is passed with each request, also with those that read, where the result counts
    // the bytes returned.
    QCOMPARE(stick.control(setup, pattern(length, 1)).result, result);
    QCOMPARE(int(stick.state()), state);
    // The DFU status is checked only where the stall entered or kept dfuERROR; the rows that stall
    // and remain in dfuIDLE record no error.
    if (result == -EPIPE && state == vstick::kDfuError)
        QCOMPARE(stick.status(), uint8_t(vstick::kErrStalledPacket));
}

// A row runs up to three steps: erase, set the pointer, write one block. A zero in eraseAt,
// pointer or block leaves that step out. State and status are those after the last step that ran.
void TestVirtualStick::flashRules_data() {
    QTest::addColumn<uint32_t>("eraseAt"); // 0: no erase
    QTest::addColumn<bool>("sectorErased");
    QTest::addColumn<uint32_t>("pointer");
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("status");
    using namespace vstick;
    // clang-format off
    QTest::newRow("write after erase")          << kApplicationAddress << true << kApplicationAddress << 2 << int(kDfuDnloadIdle) << int(kStatusOk);
    // Without an erase the bytes are still programmed, so the write fails with errPROG and the old
    // content stays.
    QTest::newRow("write over the application") << 0u << false << kApplicationAddress << 2 << int(kDfuError) << int(kErrProg);
    // The address lies in a sector but is not its start, so nothing is erased.
    QTest::newRow("erase inside a sector")      << kApplicationAddress + 0x400 << false << 0u << 0 << int(kDfuError) << int(kErrTarget);
    QTest::newRow("erase a 16 KiB sector")      << 0x08004000u << true << 0u << 0 << int(kDfuDnloadIdle) << int(kStatusOk);
    QTest::newRow("pointer outside flash")      << 0u << false << 0x08100000u << 0 << int(kDfuError) << int(kErrTarget);
    // Block 130 is 128 * 1024 bytes past the pointer: 0x080E0000 + 0x20000 = 0x08100000, the
    // address the row above shows to be outside the flash.
    QTest::newRow("block beyond the flash")     << 0x080E0000u << true << 0x080E0000u << 130 << int(kDfuError) << int(kErrAddress);
    // clang-format on
}

// Erase sets a whole sector of the layout to 0xFF; data goes only to erased bytes.
void TestVirtualStick::flashRules() {
    QFETCH(uint32_t, eraseAt);
    QFETCH(bool, sectorErased);
    QFETCH(uint32_t, pointer);
    QFETCH(int, block);
    QFETCH(int, state);
    QFETCH(int, status);
    Bootloader stick({}, clock);
    // A copy of the whole flash, so that the comparison at the end also catches a change anywhere
    // outside the sector or block in question.
    const std::vector<uint8_t> before = stick.readFlash(vstick::kFlashBase, vstick::kFlashSize);
    // Starts as if a step had succeeded, so a row without an erase goes on to the pointer. Once a
    // step fails, the later ones are left out and its state is kept.
    uint8_t reached = vstick::kDfuDnloadIdle;
    if (eraseAt)
        reached = run(stick, kErase, eraseAt);
    if (pointer && reached == vstick::kDfuDnloadIdle)
        reached = run(stick, kSetAddress, pointer);
    const std::vector<uint8_t> data = pattern(1024, 3);
    if (block && reached == vstick::kDfuDnloadIdle) {
        // The block is accepted in full even in the rows that fail; the error comes out with the
        // status requests.
        QCOMPARE(dnload(stick, uint16_t(block), data).result, 1024);
        reached = settle(stick);
    }
    QCOMPARE(int(reached), state);
    QCOMPARE(int(stick.status()), status);

    std::vector<uint8_t> expected = before;
    if (sectorErased) {
        // Sector sizes for the addresses in the table: 16 KiB for the one below the application,
        // 128 KiB from the application on. A new row in a sector of another size needs its own
        // figure here.
        size_t size = eraseAt < vstick::kApplicationAddress ? 16 * 1024 : 128 * 1024;
        std::fill_n(expected.begin() + (eraseAt - vstick::kFlashBase), size, 0xFF);
    }
    // A write that failed must leave no byte behind, so the data is expected only when the status
    // is good.
    if (status == vstick::kStatusOk && block)
        std::copy(data.begin(), data.end(),
                  expected.begin() + (pointer - vstick::kFlashBase) + (block - 2) * 1024);
    QVERIFY(stick.readFlash(vstick::kFlashBase, vstick::kFlashSize) == expected);
}

// An empty download ends the session. The stick stays on the bus until the next status request,
// answers that one with dfuMANIFEST and is then gone, so a host gets exactly one reply after the
// empty block.
void TestVirtualStick::manifestation() {
    Bootloader stick({}, clock);
    QCOMPARE(dnload(stick, 0, {}).result, 0);
    QCOMPARE(stick.state(), uint8_t(vstick::kDfuManifestSync));
    QVERIFY(stick.onBus());
    Reply status = getStatus(stick);
    QCOMPARE(status.result, 6);
    QCOMPARE(status.data[4], uint8_t(vstick::kDfuManifest));
    QVERIFY(stick.manifested());
    QVERIFY(!stick.onBus());
    QCOMPARE(getStatus(stick).result, -ENODEV);
    // A request that finds no device is recorded in the trace as well.
    QCOMPARE(stick.trace().back().result, -ENODEV);

    // The default options include an application, so the automatic start runs it and the product
    // ID changes with it.
    stick.powerUp(vstick::ReturnMode::Auto);
    QCOMPARE(stick.productId(), vstick::kApplicationProductId);
    QCOMPARE(getStatus(stick).result, -EPIPE); // no DFU in the application
}

void TestVirtualStick::restart_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("erasedApp");
    QTest::addColumn<QByteArray>("firstWord"); // written over the area's start; empty: none
    QTest::addColumn<bool>("inApplication");
    using vstick::ReturnMode;
    const QByteArray erasedWord(4, char(0xFF));
    // The length is given because the first byte is zero; without it the literal would be read as
    // an empty string and the row would write nothing.
    const QByteArray vector("\x00\x00\x02\x20", 4);
    // clang-format off
    QTest::newRow("auto: application")          << int(ReturnMode::Auto) << false << QByteArray() << true;
    QTest::newRow("auto: erased area")          << int(ReturnMode::Auto) << true << QByteArray() << false;
    QTest::newRow("auto: first word erased")    << int(ReturnMode::Auto) << false << erasedWord << false;
    // The counterpart of the row before: there a whole application lacks its first word, here the
    // first word is all there is. Together they show that this word alone decides.
    QTest::newRow("auto: only the first word")  << int(ReturnMode::Auto) << true << vector << true;
    QTest::newRow("forced application")         << int(ReturnMode::Application) << true << QByteArray() << true;
    QTest::newRow("forced boot loader")         << int(ReturnMode::Bootloader) << false << QByteArray() << false;
    // clang-format on
}

// The boot loader starts the application only when its first word is programmed.
void TestVirtualStick::restart() {
    QFETCH(int, mode);
    QFETCH(bool, erasedApp);
    QFETCH(QByteArray, firstWord);
    QFETCH(bool, inApplication);
    vstick::Options options;
    options.eraseApplication = erasedApp;
    Bootloader stick(options, clock);
    // writeFlash() does not follow the rule that data goes only to erased bytes, which lets a row
    // put 0xFF over a programmed word. An empty firstWord changes nothing.
    stick.writeFlash(vstick::kApplicationAddress, {firstWord.begin(), firstWord.end()});
    stick.powerDown();
    stick.powerUp(vstick::ReturnMode(mode));
    QCOMPARE(stick.inBootloader(), !inApplication);
    QCOMPARE(stick.productId(), inApplication ? vstick::kApplicationProductId : vstick::kProductId);
}

// A status request before the step's time has passed still finds it busy.
void TestVirtualStick::realisticTiming() {
    // The time of a step runs from the first status request after the download, and the flash
    // changes only once that time is over. The erase is checked 10 ms before its end and at its
    // end, the write half a millisecond before and at its end.
    vstick::Options options;
    options.profile = vstick::Profile::Realistic;
    Bootloader stick(options, clock);
    const std::vector<uint8_t> application = stick.readFlash(vstick::kApplicationAddress, 64);
    QCOMPARE(dnload(stick, 0, command(kErase, vstick::kApplicationAddress)).result, 5);
    Reply status = getStatus(stick);
    QCOMPARE(status.data[4], uint8_t(vstick::kDfuDnBusy));
    const uint32_t eraseMs = pollOf(status);
    // The exact erase time is left open within this range; the steps below use the value reported.
    QVERIFY(eraseMs >= 1000 && eraseMs <= 2000);

    now += eraseMs - 10;
    status = getStatus(stick);
    QCOMPARE(status.data[4], uint8_t(vstick::kDfuDnBusy));
    // The poll time is what remains of the step, not its full length: 10 ms after all but 10 have
    // passed.
    QCOMPARE(pollOf(status), 10u);
    // The sector still holds the application while the erase is running.
    QCOMPARE(stick.readFlash(vstick::kApplicationAddress, 64), application);
    // Reaching the end exactly is enough for the step to count as done.
    now += 10;
    QCOMPARE(getStatus(stick).data[4], uint8_t(vstick::kDfuDnloadIdle));
    QCOMPARE(stick.readFlash(vstick::kApplicationAddress, 64), erased(64));

    QCOMPARE(dnload(stick, 2, pattern(1024, 9)).result, 1024);
    status = getStatus(stick);
    QCOMPARE(pollOf(status), 20u);
    // 19.5 of the 20 ms: a clock rounded up to whole milliseconds would end the step too early.
    now += 19.5;
    QCOMPARE(getStatus(stick).data[4], uint8_t(vstick::kDfuDnBusy));
    now += 0.5;
    QCOMPARE(getStatus(stick).data[4], uint8_t(vstick::kDfuDnloadIdle));

    // The instant profile still reports dfuDNBUSY once, with a poll time of 0, and is done at the
    // next request though the clock has not moved. Hosts thus go through the same states on both
    // profiles.
    Bootloader instant({}, clock);
    QCOMPARE(dnload(instant, 0, command(kErase, vstick::kApplicationAddress)).result, 5);
    status = getStatus(instant);
    QCOMPARE(status.data[4], uint8_t(vstick::kDfuDnBusy));
    QCOMPARE(pollOf(status), 0u);
    QCOMPARE(getStatus(instant).data[4], uint8_t(vstick::kDfuDnloadIdle));
}

void TestVirtualStick::refusedCommands_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("code");
    // The address in the fault is that of the info block, to which the test sends its first
    // command.
    QTest::newRow("set-address") << "refuse-set-address=0x0801FE80" << int(kSetAddress);
    QTest::newRow("erase") << "refuse-erase=0x0801FE80" << int(kErase);
}

// The refused command stalls at once; the same command elsewhere is taken.
void TestVirtualStick::refusedCommands() {
    QFETCH(QString, fault);
    QFETCH(int, code);
    vstick::Options options;
    // The text has to parse, since the optional is dereferenced without a check.
    options.faults = {*vstick::parseFault(fault.toStdString())};
    Bootloader stick(options, clock);
    // The stall comes with the download itself, unlike an address outside the flash, which is
    // accepted and fails at the status request.
    QCOMPARE(dnload(stick, 0, command(uint8_t(code), vstick::kInfoBlockAddress)).result, -EPIPE);
    QCOMPARE(stick.state(), uint8_t(vstick::kDfuError));
    // In dfuERROR a further download would stall whatever its address, so the error is cleared
    // before the second command.
    stick.control({kDfuRequestOut, vstick::kDfuClrStatus, 0, 0, 0});
    QCOMPARE(run(stick, uint8_t(code), kSecondAppSector), uint8_t(vstick::kDfuDnloadIdle));
}

// The fault is bound to a sector address: the erase of another sector works, that of the named one
// ends in dfuERROR with errERASE.
void TestVirtualStick::eraseError() {
    vstick::Options options;
    options.faults = {{Fault::EraseError, kSecondAppSector}};
    Bootloader stick(options, clock);
    // Known data in the sector, so that the check at the end can tell a failed erase from one that
    // wiped it all the same.
    stick.writeFlash(kSecondAppSector, pattern(16, 5));
    QCOMPARE(run(stick, kErase, vstick::kApplicationAddress), uint8_t(vstick::kDfuDnloadIdle));
    QCOMPARE(run(stick, kErase, kSecondAppSector), uint8_t(vstick::kDfuError));
    QCOMPARE(stick.status(), uint8_t(vstick::kErrErase));
    QCOMPARE(stick.readFlash(kSecondAppSector, 16), pattern(16, 5));
}

// Only the erase that the fault names fails; those before and after it go
// through, at the same sector.
void TestVirtualStick::failedEraseByIndex() {
    vstick::Options options;
    // Erases are counted from 0, so the value 1 names the second one.
    options.faults = {*vstick::parseFault("fail-erase=1")};
    Bootloader stick(options, clock);
    QCOMPARE(run(stick, kErase, vstick::kApplicationAddress), uint8_t(vstick::kDfuDnloadIdle));
    // The first erase left 0xFF here; without new data a failed second erase would look just like
    // a good one.
    stick.writeFlash(vstick::kApplicationAddress, pattern(16, 5));
    QCOMPARE(run(stick, kErase, vstick::kApplicationAddress), uint8_t(vstick::kDfuError));
    QCOMPARE(stick.status(), uint8_t(vstick::kErrErase));
    QCOMPARE(stick.readFlash(vstick::kApplicationAddress, 16), pattern(16, 5));
    stick.control({kDfuRequestOut, vstick::kDfuClrStatus, 0, 0, 0});
    QCOMPARE(run(stick, kErase, vstick::kApplicationAddress), uint8_t(vstick::kDfuDnloadIdle));
    QCOMPARE(stick.readFlash(vstick::kApplicationAddress, 16), erased(16));
}

// The faults count data blocks from 0, commands left out, so 1 is the block sent as number 3. The
// columns keep apart what the host is told and what reaches the flash.
void TestVirtualStick::blockFaults_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("settled"); // the state the status requests end in; 0xFF: none answered
    QTest::addColumn<int>("written"); // bytes of the block that reach the flash
    QTest::addColumn<int>("changed"); // offset of the byte stored wrong; -1: none
    using namespace vstick;
    QTest::newRow("stall") << "stall-block=1" << -EPIPE << int(kDfuError) << 0 << -1;
    // The download reports 512 bytes and the status afterwards is good, so a host notices the loss
    // only by comparing the count.
    QTest::newRow("short") << "short-block=1" << 512 << int(kDfuDnloadIdle) << 512 << -1;
    // The block is acknowledged in full, but the stick is gone before a status request could start
    // the write, so nothing is stored.
    QTest::newRow("unplug") << "unplug-after-block=1" << 1024 << 0xFF << 0 << -1;
    // The erase, its two status requests, block 2 and its two: the seventh DFU request.
    QTest::newRow("unplug after a request") << "unplug-after-request=6" << 1024 << 0xFF << 0 << -1;
    // Count and status both look right here; only reading the flash back reveals the changed byte.
    QTest::newRow("corrupt") << "corrupt-block=1" << 1024 << int(kDfuDnloadIdle) << 1024 << 512;
    // The second number is how many bytes are programmed before the power fails.
    QTest::newRow("power cut after 2 bytes") << "power-cut-block=1:2" << 1024 << 0xFF << 2 << -1;
    QTest::newRow("power cut after 1020 bytes")
        << "power-cut-block=1:1020" << 1024 << 0xFF << 1020 << -1;
    QTest::newRow("power cut before any byte") << "power-cut-block=1:0" << 1024 << 0xFF << 0 << -1;
    // A count beyond the block is limited to its 1024 bytes.
    QTest::newRow("power cut past the block's end")
        << "power-cut-block=1:4096" << 1024 << 0xFF << 1024 << -1;
}

// The fault strikes the second data block; the first goes through.
void TestVirtualStick::blockFaults() {
    QFETCH(QString, fault);
    QFETCH(int, result);
    QFETCH(int, settled);
    QFETCH(int, written);
    QFETCH(int, changed);
    vstick::Options options;
    options.faults = {*vstick::parseFault(fault.toStdString())};
    Bootloader stick(options, clock);
    QCOMPARE(run(stick, kErase, vstick::kApplicationAddress), uint8_t(vstick::kDfuDnloadIdle));
    QCOMPARE(dnload(stick, 2, pattern(1024, 1)).result, 1024);
    QCOMPARE(settle(stick), uint8_t(vstick::kDfuDnloadIdle));
    // Another seed than the first block's, so data of the wrong block would not pass.
    const std::vector<uint8_t> data = pattern(1024, 2);
    QCOMPARE(dnload(stick, 3, data).result, result);
    QCOMPARE(int(settle(stick)), settled);
    // The first bytes as sent, the rest as the erase left it. With 1020 bytes written, the last
    // four read 0xFF where the data would have 206, 219, 232 and 245.
    std::vector<uint8_t> expected(data.begin(), data.begin() + written);
    expected.resize(1024, 0xFF);
    if (changed >= 0)
        expected[size_t(changed)] ^= vstick::kCorruptionMask;
    QCOMPARE(stick.readFlash(vstick::kApplicationAddress + 1024, 1024), expected);
    // No status request is answered once the stick has left the bus.
    QCOMPARE(stick.onBus(), settled != 0xFF);
}

void TestVirtualStick::shortReplies() {
    vstick::Options options;
    // Two faults at once; the 0 picks the first upload.
    options.faults = {{Fault::ShortStatus}, {Fault::ShortUpload, 0}};
    Bootloader stick(options, clock);
    // Five bytes still include the state at index 4, yet settle() would treat such a reply as
    // none.
    QCOMPARE(getStatus(stick).result, 5);
    Reply first = upload(stick, 2, 512);
    QCOMPARE(first.result, 256);
    // A short frame ends the upload.
    QCOMPARE(stick.state(), uint8_t(vstick::kDfuIdle));
    // The second upload comes back whole, so the fault struck once, and the transfer can start
    // again from dfuIDLE.
    QCOMPARE(upload(stick, 2, 512).result, 512);
}

void TestVirtualStick::neverReady() {
    vstick::Options options;
    options.faults = {{Fault::NeverReady}};
    Bootloader stick(options, clock);
    QCOMPARE(dnload(stick, 0, command(kSetAddress, vstick::kApplicationAddress)).result, 5);
    // A hundred polls over 100 seconds of the test's clock, far more than the 2 seconds at most
    // that a realistic erase takes.
    for (int poll = 0; poll < 100; ++poll, now += 1000)
        QCOMPARE(getStatus(stick).data[4], uint8_t(vstick::kDfuDnBusy));
}

// The block before the one named goes through; from that one on no step
// ends, not even an erase after a CLRSTATUS, until the stick is powered up.
void TestVirtualStick::hangFromBlock() {
    vstick::Options options;
    options.faults = {*vstick::parseFault("hang-from-block=1")};
    Bootloader stick(options, clock);
    QCOMPARE(run(stick, kErase, vstick::kApplicationAddress), uint8_t(vstick::kDfuDnloadIdle));
    // Block number 2 is data block 0, the one before the fault.
    QCOMPARE(dnload(stick, 2, pattern(1024, 1)).result, 1024);
    QCOMPARE(settle(stick), uint8_t(vstick::kDfuDnloadIdle));
    QCOMPARE(dnload(stick, 3, pattern(1024, 2)).result, 1024);
    for (int poll = 0; poll < 100; ++poll, now += 1000)
        QCOMPARE(getStatus(stick).data[4], uint8_t(vstick::kDfuDnBusy));
    // Abort is refused while the stick is busy; the stall leads to dfuERROR, from which CLRSTATUS
    // is the way out.
    QCOMPARE(abort(stick).result, -EPIPE);
    stick.control({kDfuRequestOut, vstick::kDfuClrStatus, 0, 0, 0});
    // The command is taken, but settle() gives up after its four requests with the stick still
    // busy.
    QCOMPARE(run(stick, kErase, vstick::kApplicationAddress), uint8_t(vstick::kDfuDnBusy));
    // The erase that hangs has not touched the first block.
    QCOMPARE(stick.readFlash(vstick::kApplicationAddress, 1024), pattern(1024, 1));
    // Powering up ends the hang and brings the boot loader back, as the erase that follows now
    // completes.
    stick.powerUp();
    QCOMPARE(run(stick, kErase, vstick::kApplicationAddress), uint8_t(vstick::kDfuDnloadIdle));
}

// Rows marked invalid carry zeros in the last three columns, which the test does not look at.
void TestVirtualStick::parseFault_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("kind");
    QTest::addColumn<uint32_t>("arg");
    QTest::addColumn<uint32_t>("bytes");
    QTest::newRow("hex argument") << "erase-error=0x08040000" << true << int(Fault::EraseError)
                                  << 0x08040000u << 0u;
    QTest::newRow("decimal argument")
        << "stall-block=12" << true << int(Fault::StallBlock) << 12u << 0u;
    QTest::newRow("corrupt block")
        << "corrupt-block=0x1F" << true << int(Fault::CorruptBlock) << 31u << 0u;
    // The two numbers may differ in base: 129 is decimal and 0x3FC is 1020.
    QTest::newRow("two arguments")
        << "power-cut-block=129:0x3FC" << true << int(Fault::PowerCutBlock) << 129u << 1020u;
    QTest::newRow("no argument") << "short-status" << true << int(Fault::ShortStatus) << 0u << 0u;
    QTest::newRow("argument missing") << "erase-error" << false << 0 << 0u << 0u;
    QTest::newRow("second argument missing") << "power-cut-block=3" << false << 0 << 0u << 0u;
    QTest::newRow("second argument empty") << "power-cut-block=3:" << false << 0 << 0u << 0u;
    QTest::newRow("argument superfluous") << "busy=1" << false << 0 << 0u << 0u;
    QTest::newRow("second argument superfluous") << "stall-block=3:4" << false << 0 << 0u << 0u;
    QTest::newRow("not a number") << "stall-block=two" << false << 0 << 0u << 0u;
    // A sign is refused; the C conversion functions for unsigned numbers would accept it and wrap
    // the value.
    QTest::newRow("negative") << "stall-block=-1" << false << 0 << 0u << 0u;
    QTest::newRow("negative second argument") << "power-cut-block=3:-1" << false << 0 << 0u << 0u;
    // One more than 32 bits can hold. It must be refused, as cutting it down would leave address
    // 0.
    QTest::newRow("over 32 bits") << "erase-error=0x100000000" << false << 0 << 0u << 0u;
    QTest::newRow("unknown name") << "melt" << false << 0 << 0u << 0u;
    QTest::newRow("empty") << "" << false << 0 << 0u << 0u;
}

void TestVirtualStick::parseFault() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, kind);
    QFETCH(uint32_t, arg);
    QFETCH(uint32_t, bytes);
    std::optional<Fault> fault = vstick::parseFault(text.toStdString());
    QCOMPARE(fault.has_value(), valid);
    // The optional is empty here, so reading the fields below would be undefined.
    if (!valid)
        return;
    QCOMPARE(int(fault->kind), kind);
    QCOMPARE(fault->arg, arg);
    QCOMPARE(fault->bytes, bytes);
}

void TestVirtualStick::faultNamesRoundTrip() {
    // Relies on the kinds being numbered without gaps from the first to the last one named here. A
    // kind added after HangFromBlock is tested only if this limit moves with it.
    for (int kind = Fault::RefuseSetAddress; kind <= Fault::HangFromBlock; ++kind) {
        std::string text = vstick::faultName(Fault::Kind(kind));
        const int arguments = vstick::faultArguments(Fault::Kind(kind));
        // Gives each name as many arguments as faultArguments() reports, "=7" or "=7:7", because
        // parseFault() refuses both missing and superfluous ones.
        if (arguments > 0)
            text += arguments == 2 ? "=7:7" : "=7";
        std::optional<Fault> fault = vstick::parseFault(text);
        QVERIFY2(fault && fault->kind == kind, text.c_str());
    }
}

void TestVirtualStick::traceLine() {
    // The stick is built at 12.5 and asked at 15, so the trace must show 2.500: times count from
    // the stick's start, with three decimals.
    now = 12.5;
    Bootloader stick({}, clock);
    now = 15;
    getStatus(stick);
    // Request type 161 is 0xA1. In the data the fifth byte, 02, is the state dfuIDLE, the same as
    // the state field; the zeros before it are the status and the poll time.
    QCOMPARE(QString::fromStdString(stick.trace().front().toJson()),
             QString("{\"t\":2.500,\"device\":0,\"bmRequestType\":161,\"bRequest\":3,"
                     "\"wValue\":0,\"wIndex\":0,\"wLength\":6,\"result\":6,\"state\":2,"
                     "\"data\":\"000000000200\"}"));
}

// No application object is created, which suffices because the stick runs on the test's clock and
// needs no event loop. The moc file has to be included at the end because the Q_OBJECT class is
// declared in this source file and not in a header.
QTEST_APPLESS_MAIN(TestVirtualStick)
#include "tst_virtualstick.moc"
