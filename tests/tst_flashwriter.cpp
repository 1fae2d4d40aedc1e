// The flash writer over a fake device that keeps a model of the application
// area and of the one DFU rule the walk must respect (no upload straight
// after a download): what it leaves in flash, the requests it makes, and
// what a failure at each step of the plan gives, for a one-block image, a
// one-sector image and the largest image the package buffer holds.
#include "flashwriter.h"
#include "writeplan.h"

#include <QtTest>
#include <algorithm>
#include <vector>

namespace {

// Short enough to go out as one block, so no later blocks are involved: the walk writes 996 bytes
// from the fifth byte on, then the 4-byte first word.
const int ONE_BLOCK = 1000;
const int ONE_SECTOR = int(FLASH_SECTOR_SIZE);
const int FULL_IMAGE = 0x5FFF4;
// Three sectors hold the largest image.
const int FLASH_MODEL_SIZE = 3 * int(FLASH_SECTOR_SIZE);
const unsigned char ERASED = 0xFF;
// Must differ from ERASED, since the tests tell an untouched sector from an erased one by this
// value alone.
const unsigned char OLD_CONTENT = 0x5A;
const int REFUSED = -1;

// Requests expected after a failure in a guarded step, always for the first sector. When the
// repeated erase is itself refused there is no wait after it, hence the shorter list.
const QStringList ERASE_AGAIN{"return to idle", "erase 0x08020000", "wait"};
const QStringList ERASE_AGAIN_REFUSED{"return to idle", "erase 0x08020000"};

// Zero-padded to eight digits, so the application start prints as 0x08020000, the form the
// expected request lines use.
QString hex(uint32_t address) {
    return QString("0x%1").arg(address, 8, 16, QChar('0'));
}

std::vector<unsigned char> makeImage(int length) {
    std::vector<unsigned char> image(static_cast<size_t>(length));
    // The low byte of i * 7 repeats every 256 bytes, so alone it would make all 1024-byte
    // stretches identical. Adding i / 1024 shifts each stretch by one: byte 0 is 0 and byte 1024
    // is 1, so neighbouring stretches swapped in flash fail the comparison.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 7 + i / 1024);
    return image;
}

// Records each request as a line. A fault "KIND N" refuses the N-th request of
// that kind (erase, set-address, download, upload, wait); "flip N" lets the
// N-th upload succeed with one byte changed.
class FakeDevice : public FlashDevice {
public:
    explicit FakeDevice(const QStringList& faults)
        : flash(FLASH_MODEL_SIZE, OLD_CONTENT), faults(faults) {}

    // The request is recorded before the fault is looked up, here and in the other methods, so a
    // refused request still appears in the list. A refused erase leaves flash, pointer and state
    // as they were.
    int erase(uint32_t address) override {
        requests << "erase " + hex(address);
        if (refused("erase"))
            return REFUSED;
        std::fill_n(flash.begin() + offsetOf(address), FLASH_SECTOR_SIZE, ERASED);
        // Erasing also moves the pointer that later block numbers are counted from, so a download
        // after it lands relative to the sector just erased.
        pointer = address;
        // Erase and set-address count as downloads for the upload rule, just like data blocks.
        // Waiting does not lift it; only abort and returnToIdle do.
        downloading = true;
        return 0;
    }
    int setAddress(uint32_t address) override {
        requests << "set-address " + hex(address);
        if (refused("set-address"))
            return REFUSED;
        pointer = address;
        downloading = true;
        return 0;
    }
    int download(const unsigned char* data, int block, int length) override {
        requests << QString("download %1 %2").arg(block).arg(length);
        if (refused("download"))
            return REFUSED;
        std::copy_n(data, length, flash.begin() + blockOffset(block));
        downloading = true;
        return 0;
    }
    int upload(unsigned char* buffer, int block, int length) override {
        requests << QString("upload %1 %2").arg(block).arg(length);
        // The fault check comes first, so an upload refused for following a download is still
        // counted and fault numbers keep matching request numbers.
        if (refused("upload") || downloading)
            return REFUSED;
        std::copy_n(flash.begin() + blockOffset(block), length, buffer);
        // Changes only the last byte of the returned copy; flash stays right. The flip count
        // advances only for uploads that got this far, so it equals the upload number as long as
        // no earlier upload was refused.
        if (refused("flip"))
            buffer[length - 1] ^= 1;
        return 0;
    }
    int waitReady() override {
        requests << "wait";
        // A failed wait reports an error without undoing the request before it: after "wait 1" the
        // model's sector is already erased.
        return refused("wait") ? REFUSED : 0;
    }
    void returnToIdle() override {
        requests << "return to idle";
        downloading = false;
    }
    void abort() override {
        requests << "abort";
        downloading = false;
    }

    QStringList requests;
    std::vector<unsigned char> flash;

private:
    // Has a side effect: each call advances the counter of its kind, so it must be called exactly
    // once per request. A kind not seen before starts at 0, which makes its first request number
    // 1.
    bool refused(const QString& kind) {
        return faults.contains(QString("%1 %2").arg(kind).arg(++counts[kind]));
    }
    static int offsetOf(uint32_t address) { return int(address - APPLICATION_ADDRESS); }
    // With the pointer at 0x08020004, the first data block starts at offset 4; with the pointer at
    // 0x08020000, at offset 0. Each higher block number adds one FLASH_BLOCK_SIZE.
    int blockOffset(int block) const {
        return offsetOf(pointer) + (block - FIRST_DATA_BLOCK) * FLASH_BLOCK_SIZE;
    }

    QStringList faults;
    QHash<QString, int> counts;
    uint32_t pointer = APPLICATION_ADDRESS;
    // Starts as if a download had just happened, so the walk cannot upload before its first abort.
    bool downloading = true;
};

// Copies of what the device held, because the device itself is gone when the helper returns.
struct Run {
    int result;
    QStringList requests;
    std::vector<unsigned char> flash;
};

Run write(int imageLength, const QStringList& faults = QStringList()) {
    const std::vector<unsigned char> image = makeImage(imageLength);
    FakeDevice device(faults);
    const int result = FlashWriter(device, image.data()).write(imageLength);
    return {result, device.requests, device.flash};
}

// Index in `requests` of the N-th request of the kind that the fault names.
int indexOf(const QStringList& requests, const QString& fault) {
    const QStringList parts = fault.split(' ');
    // A flip leaves no request of its own; it shows up as the upload it spoils.
    const QString kind = parts[0] == "flip" ? QString("upload") : parts[0];
    int seen = 0;
    for (int i = 0; i < requests.size(); ++i)
        if (requests[i].startsWith(kind + ' ') || requests[i] == kind)
            if (++seen == parts[1].toInt())
                return i;
    return -1;
}

} // namespace

// QtTest runs each private slot as a test and calls the slot of the same name ending in _data
// first to fill its rows.
class TestFlashWriter : public QObject {
    Q_OBJECT

private slots:
    void writesTheImage_data();
    void writesTheImage();
    void requestsOfOneBlock();
    void failure_data();
    void failure();
    void reportsEachBlock();
};

void TestFlashWriter::writesTheImage_data() {
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<int>("sectorsErased");
    QTest::newRow("empty image") << 0 << 0;
    QTest::newRow("one block") << ONE_BLOCK << 1;
    QTest::newRow("one sector") << ONE_SECTOR << 1;
    QTest::newRow("full image") << FULL_IMAGE << 3;
}

// The flash past the image keeps what it held in sectors the image does not
// reach, and reads erased in the rest of its last sector.
void TestFlashWriter::writesTheImage() {
    QFETCH(int, imageLength);
    QFETCH(int, sectorsErased);
    const Run run = write(imageLength);
    QCOMPARE(run.result, 0);
    const std::vector<unsigned char> image = makeImage(imageLength);
    QVERIFY(std::equal(image.begin(), image.end(), run.flash.begin()));
    // For 1000 bytes with one sector erased, bytes 1000 up to the sector's end must be erased and
    // the other two sectors old. For the empty image this is 0, so the whole model must be old.
    const int erasedEnd = sectorsErased * int(FLASH_SECTOR_SIZE);
    QVERIFY(std::all_of(run.flash.begin() + imageLength, run.flash.begin() + erasedEnd,
                        [](unsigned char byte) { return byte == ERASED; }));
    QVERIFY(std::all_of(run.flash.begin() + erasedEnd, run.flash.end(),
                        [](unsigned char byte) { return byte == OLD_CONTENT; }));
    QCOMPARE(run.requests.filter("erase").size(), sectorsErased);
    // Returning to idle belongs to the recovery after a failure, so a successful walk must not
    // contain it.
    QVERIFY(!run.requests.contains("return to idle"));
}

void TestFlashWriter::requestsOfOneBlock() {
    // The first word goes in last, after the other 996 bytes have been read back. Each upload has
    // an abort before it, and the closing upload covers all 1000 bytes, so it checks both
    // downloads together.
    const QStringList expected{"erase 0x08020000",
                               "wait",
                               "set-address 0x08020004",
                               "wait",
                               "download 2 996",
                               "wait",
                               "abort",
                               "upload 2 996",
                               "abort",
                               "set-address 0x08020000",
                               "wait",
                               "download 2 4",
                               "wait",
                               "abort",
                               "upload 2 1000"};
    QCOMPARE(write(ONE_BLOCK).requests, expected);
}

void TestFlashWriter::failure_data() {
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("tail");
    const int erase = FlashWriter::RESULT_ERASE_FAILED;
    const int block = FlashWriter::RESULT_BLOCK_FAILED;
    const QStringList none;
    // The typed parameters turn the brace lists into string lists, and the streaming order has to
    // match the columns declared above.
    auto row = [](const char* name, int length, const QStringList& faults, int result,
                  const QStringList& tail) {
        QTest::newRow(name) << length << faults << result << tail;
    };

    row("one block: erase", ONE_BLOCK, {"erase 1"}, erase, none);
    row("one block: erase not carried out", ONE_BLOCK, {"wait 1"}, erase, none);
    row("one block: pointer past the first word", ONE_BLOCK, {"set-address 1"}, block, none);
    row("one block: that pointer not set", ONE_BLOCK, {"wait 2"}, block, none);
    // From this download on, the first block may hold data, so every later failure expects the
    // repeated erase. The rows above it fail with nothing yet written after the erase.
    row("one block: rest of the block", ONE_BLOCK, {"download 1"}, block, ERASE_AGAIN);
    row("one block: rest not written", ONE_BLOCK, {"wait 3"}, block, ERASE_AGAIN);
    row("one block: rest read back", ONE_BLOCK, {"upload 1"}, block, ERASE_AGAIN);
    row("one block: rest reads back wrong", ONE_BLOCK, {"flip 1"}, block, ERASE_AGAIN);
    row("one block: pointer back", ONE_BLOCK, {"set-address 2"}, block, ERASE_AGAIN);
    row("one block: first word", ONE_BLOCK, {"download 2"}, block, ERASE_AGAIN);
    row("one block: first word not written", ONE_BLOCK, {"wait 5"}, block, ERASE_AGAIN);
    row("one block: whole block reads back wrong", ONE_BLOCK, {"flip 2"}, block, ERASE_AGAIN);
    // The plan erases once for this image, so the second erase is the recovery's. Its failure
    // replaces the block result with the erase result.
    row("one block: erase again refused", ONE_BLOCK, {"download 1", "erase 2"}, erase,
        ERASE_AGAIN_REFUSED);
    // Four waits pass before the second download is refused, so the fifth is the one after the
    // repeated erase. In the row with "wait 5" alone, the same number falls on the wait after the
    // first word.
    row("one block: erase again not carried out", ONE_BLOCK, {"download 2", "wait 5"}, erase,
        ERASE_AGAIN);

    // Downloads 1 to 127 are the later blocks, 128 is the rest of the first block and 129 its
    // first word. The repeated erase is expected only from 128 on.
    row("one sector: first later block", ONE_SECTOR, {"download 1"}, block, none);
    row("one sector: last block", ONE_SECTOR, {"download 127"}, block, none);
    row("one sector: pointer back for the read-back", ONE_SECTOR, {"set-address 1"}, block, none);
    row("one sector: first later block read back", ONE_SECTOR, {"upload 1"}, block, none);
    row("one sector: last block reads back wrong", ONE_SECTOR, {"flip 127"}, block, none);
    row("one sector: rest of the first block", ONE_SECTOR, {"download 128"}, block, ERASE_AGAIN);
    row("one sector: first word", ONE_SECTOR, {"download 129"}, block, ERASE_AGAIN);
    row("one sector: first block reads back wrong", ONE_SECTOR, {"flip 129"}, block, ERASE_AGAIN);

    row("full image: second sector's erase", FULL_IMAGE, {"erase 2"}, erase, none);
    row("full image: third sector's erase", FULL_IMAGE, {"erase 3"}, erase, none);
    row("full image: last block", FULL_IMAGE, {"download 383"}, block, none);
    row("full image: last block reads back wrong", FULL_IMAGE, {"flip 383"}, block, none);
    row("full image: first word", FULL_IMAGE, {"download 385"}, block, ERASE_AGAIN);
    // Three erases belong to the plan, so the fourth is the repeated one.
    row("full image: erase again refused", FULL_IMAGE, {"download 384", "erase 4"}, erase,
        ERASE_AGAIN_REFUSED);
}

// The walk stops at the failing request; where the plan guards the step, the
// first sector is erased again after it, and nothing else follows.
void TestFlashWriter::failure() {
    QFETCH(int, imageLength);
    QFETCH(QStringList, faults);
    QFETCH(int, result);
    QFETCH(QStringList, tail);
    const QStringList clean = write(imageLength).requests;
    // Up to the first fault both runs make the same requests, so its position can be looked up in
    // the faultless run. That fault must therefore be the one that stops the walk; further faults
    // may only hit the recovery.
    const int failing = indexOf(clean, faults.first());
    QVERIFY(failing >= 0);

    const Run run = write(imageLength, faults);
    QCOMPARE(run.result, result);
    // Keeps the failing request itself: "wait 3" is at index 5, so six requests are kept and the
    // tail follows.
    QStringList expected = clean.mid(0, failing + 1);
    expected += tail;
    QCOMPARE(run.requests, expected);
}

void TestFlashWriter::reportsEachBlock() {
    const std::vector<unsigned char> image = makeImage(ONE_BLOCK);
    // Braces are needed here: with parentheses the line would declare a function.
    FakeDevice device{QStringList()};
    FlashWriter writer(device, image.data());
    QStringList reported;
    writer.setBlockObserver([&](const BlockProgress& block) {
        reported << QString("%1 %2 %3")
                        .arg(block.kind == BlockProgress::Written ? "written" : "read back")
                        .arg(hex(block.address))
                        .arg(block.length);
    });
    QCOMPARE(writer.write(ONE_BLOCK), 0);
    // Addresses are real flash addresses, not block numbers, and each write is reported before its
    // read-back. The last read-back spans the whole block, though only 4 bytes were written just
    // before.
    const QStringList expected{"written 0x08020004 996", "read back 0x08020004 996",
                               "written 0x08020000 4", "read back 0x08020000 1000"};
    QCOMPARE(reported, expected);
}

// Creates no application object; the fake device answers every call directly, so no event loop is
// needed.
QTEST_APPLESS_MAIN(TestFlashWriter)
#include "tst_flashwriter.moc"
