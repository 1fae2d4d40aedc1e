// Whole update runs as a user makes them: the real window (offscreen), the
// real worker thread and libusb, the virtual stick under umockdev, and the
// reference update server under PHP's built-in server on port 80 of a
// private loopback, or a scripted server where an answer must be one that
// the reference server never gives.
//
// One window and one stick serve the whole suite: the log stays bound to the
// box of the first window, and libusb, started by the window, keeps watching
// the stick's testbed.
#include "buildconfig.h"
#include "dfu.h"
#include "fixtures/packages.h"
#include "fixtures/runstick.h"
#include "fixtures/scriptedserver.h"
#include "fixtures/sticktrace.h"
#include "fixtures/updateserverprocess.h"
#include "fixtures/windowdriver.h"
#include "mainwindow.h"
#include "programfirmwareworker.h"
#include "virtualstick.h"

#include <QProgressBar>
#include <QTextEdit>
#include <QtTest>
#include <algorithm>
#include <libusb.h>
#include <memory>

using namespace sticktrace;
using namespace testpackages;

namespace {

constexpr uint32_t FLASH_END = vstick::kFlashBase + vstick::kFlashSize;
constexpr uint32_t APPLICATION = vstick::kApplicationAddress;
constexpr uint32_t SECTOR_SIZE = 0x20000;
constexpr int BLOCK_SIZE = vstick::kTransferSize;
// The word the boot loader checks before it starts the application.
constexpr int FIRST_WORD = 4;
constexpr int LARGEST_IMAGE = 393204;
// Large enough to reach the second sector.
constexpr int TWO_SECTOR_IMAGE = 150 * 1024;
constexpr int LISTED_TIMEOUT_MS = 10000;
constexpr int UNPLUG_TIMEOUT_MS = 10000;

const QString READY_BOX = "Arcade Stick is ready.\nDo you want to start the update process?";
const QString DETECTED = "Detected Arcade Stick\n";
const QString CHECKING = "Checking for update...\n";
const QString PROGRAMMING = "Programming...\n";
const QString PROGRAMMED = "Successfully programmed\n";

enum Server { NoServer, ReferenceServer, ScriptedReply };

bool isDownload(const vstick::TraceEntry& entry) {
    return entry.bmRequestType == DFU_REQUEST_TYPE_OUT && entry.bRequest == vstick::kDfuDnload;
}

bool isUpload(const vstick::TraceEntry& entry) {
    return entry.bmRequestType == DFU_REQUEST_TYPE_IN && entry.bRequest == vstick::kDfuUpload;
}

QString hex(uint32_t address) {
    return QString("0x%1").arg(address, 8, 16, QChar('0'));
}

QString blockStep(const char* what, int block, int length) {
    return QString("%1 %2: %3 bytes").arg(what).arg(block).arg(length);
}

// The DfuSe commands, data blocks and uploads that the stick took, in order.
QStringList programmingSteps(const std::vector<vstick::TraceEntry>& trace) {
    QStringList steps;
    for (const auto& entry : trace) {
        if (entry.result < 0)
            continue;
        if (isDownload(entry) && entry.wValue == 0 && entry.data.size() == 5)
            steps << QString(entry.data[0] == vstick::kCommandErase ? "erase " : "set-address ") +
                         hex(qFromLittleEndian<quint32>(entry.data.data() + 1));
        else if (isDownload(entry) && entry.wValue >= 2)
            steps << blockStep("block", entry.wValue, entry.wLength);
        else if (isUpload(entry))
            steps << blockStep("upload", entry.wValue, entry.wLength);
    }
    return steps;
}

// What programmingSteps must show for an image of `length` bytes: the
// information block read, then each sector erased just before its first
// block, block numbers from 2 again after each erase, a last block with only
// the bytes that are left; the first block held back until all the others
// are written and read back from the application's start, then its bytes
// after the first word written and read back from their own address, and the
// first word last, on its own, with the whole first block read back.
QStringList expectedSteps(int length) {
    QStringList writes;
    QStringList readBack;
    for (int offset = BLOCK_SIZE; offset < length; offset += BLOCK_SIZE) {
        const int blockLength = qMin(BLOCK_SIZE, length - offset);
        if (offset % SECTOR_SIZE == 0)
            writes << "erase " + hex(APPLICATION + offset);
        writes << blockStep("block", 2 + offset % SECTOR_SIZE / BLOCK_SIZE, blockLength);
        readBack << blockStep("upload", 2 + offset / BLOCK_SIZE, blockLength);
    }
    QStringList steps{"set-address " + hex(vstick::kInfoBlockAddress),
                      blockStep("upload", 2, vstick::kInfoBlockSize),
                      "set-address " + hex(APPLICATION), "erase " + hex(APPLICATION)};
    steps << writes;
    if (!readBack.isEmpty())
        steps << "set-address " + hex(APPLICATION) << readBack;
    const int firstLength = qMin(BLOCK_SIZE, length);
    const int wordLength = qMin(FIRST_WORD, firstLength);
    if (wordLength < firstLength)
        steps << "set-address " + hex(APPLICATION + FIRST_WORD)
              << blockStep("block", 2, firstLength - wordLength)
              << blockStep("upload", 2, firstLength - wordLength)
              << "set-address " + hex(APPLICATION);
    return steps << blockStep("block", 2, wordLength) << blockStep("upload", 2, firstLength);
}

// The abort and the empty download that ask the device to leave DFU mode
// were the run's last requests but for the status polls.
bool leaveRequestsSent(const std::vector<vstick::TraceEntry>& trace) {
    QStringList tail;
    for (const auto& entry : trace) {
        if (entry.bRequest == vstick::kDfuAbort)
            tail = QStringList{"abort"};
        else if (isDownload(entry))
            tail << (entry.wLength == 0 ? "leave" : "download");
    }
    return tail == QStringList({"abort", "leave"});
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void runOutcomes_data();
    void runOutcomes();
    void imageSizes_data();
    void imageSizes();
    void secondRunFindsNewVersion();

private:
    void prepareStick(const QStringList& faults);
    void startServer(int server, const QString& offered, const QByteArray& answer);
    void offerCatalog(const QString& version, const QByteArray& image);
    void verifyRun(const QStringList& lines, int steps);
    void verifyRequestCarriesInfoBlock();
    QByteArray flashBefore(uint32_t from, uint32_t to) const;
    void verifyLeftDfu(bool expected);

    QTemporaryDir work;
    std::unique_ptr<vstick::VirtualStick> stick;
    std::unique_ptr<RunStick> runStick;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<WindowDriver> driver;
    UpdateServerProcess reference;
    std::unique_ptr<ScriptedServer> scripted;
};

void TestEndToEnd::initTestCase() {
    QVERIFY(work.isValid());
    stick = std::make_unique<vstick::VirtualStick>(vstick::Options{}, false);
    runStick = std::make_unique<RunStick>(*stick);
    window = std::make_unique<MainWindow>();
    window->show();
    driver = std::make_unique<WindowDriver>(*window);
    QVERIFY(driver->logBox()->toPlainText().isEmpty()); // libusb came up
}

void TestEndToEnd::cleanup() {
    reference.stop();
    scripted.reset();
}

void TestEndToEnd::cleanupTestCase() {
    driver.reset();
    window.reset();
    runStick.reset();
    stick.reset();
}

// Plugs the stick in with an application area full of known bytes that say
// version 1.0.0, so that whatever the run leaves of them shows.
void TestEndToEnd::prepareStick(const QStringList& faults) {
    runStick->setFaults(faults);
    runStick->plugWithApplication(quint32(runStick->downloadsSoFar()) + 1);
}

QByteArray TestEndToEnd::flashBefore(uint32_t from, uint32_t to) const {
    return runStick->flashBefore().mid(int(from - vstick::kFlashBase), int(to - from));
}

// The stick manifested and then left the bus. Its manifested() stays set from
// its first manifestation on, so this run's trace tells; it leaves the bus a
// little after its last answer.
void TestEndToEnd::verifyLeftDfu(bool expected) {
    const auto trace = stick->trace();
    const bool manifested = std::any_of(trace.begin(), trace.end(), [](const auto& entry) {
        return entry.bRequest == vstick::kDfuGetStatus && entry.state == vstick::kDfuManifest;
    });
    QCOMPARE(manifested, expected);
    if (expected)
        QVERIFY(stick->waitUnplugged(UNPLUG_TIMEOUT_MS));
}

void TestEndToEnd::offerCatalog(const QString& version, const QByteArray& image) {
    const QStringList parts = version.split('.');
    const QByteArray stamped =
        stampVersion(image, parts[0].toInt(), parts[1].toInt(), parts[2].toInt());
    QVERIFY(writeCatalog(work.filePath("catalog"), {{2, version, stamped}}));
}

void TestEndToEnd::startServer(int server, const QString& offered, const QByteArray& answer) {
    if (server == ReferenceServer) {
        offerCatalog(offered, answer);
        QVERIFY2(reference.start(work.filePath("catalog")), qPrintable(reference.output()));
    } else if (server == ScriptedReply) {
        scripted = std::make_unique<ScriptedServer>(ScriptedServer::payloadReply(answer));
        QVERIFY(scripted->listening());
    }
}

// What the user sees once the run has ended.
void TestEndToEnd::verifyRun(const QStringList& lines, int steps) {
    QVERIFY(driver->runUpdate());
    QCOMPARE(driver->boxes(), QStringList{READY_BOX});
    QCOMPARE(driver->logLines(), lines);
    // The box shows each line as a paragraph of its own.
    QCOMPARE(driver->logBox()->toPlainText(), lines.join('\n'));
    QCOMPARE(driver->progressBar()->value(), steps);
}

// A block whose upload came back short goes out all the same, with zeros for
// the bytes that did not come.
void TestEndToEnd::verifyRequestCarriesInfoBlock() {
    const QList<QByteArray> requests = scripted->requests();
    QCOMPARE(requests.size(), 1);
    QVERIFY(requests[0].startsWith(QByteArray("POST /upfile.php HTTP/1.0\r\nHost: ") +
                                   UPDATE_SERVER_HOST + "\r\n"));
    QVERIFY(requests[0].contains("name=\"upfile\"; filename=\"1\""));
    const uint32_t address = ProgramFirmwareWorker::INFO_BLOCK_ADDRESS;
    const QByteArray block = flashBefore(address, address + vstick::kInfoBlockSize);
    QVERIFY(requests[0].contains("\r\n\r\n" + block + "\r\n--"));
}

void TestEndToEnd::runOutcomes_data() {
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("server");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("steps");
    QTest::addColumn<bool>("leavesDfu");
    QTest::addColumn<QString>("serverLog");
    QTest::addColumn<bool>("flashKept");

    const QStringList none;
    const QByteArray image = randomBytes(TWO_SECTOR_IMAGE, 7);
    const QStringList programming{DETECTED, CHECKING, "Downloaded new version 1.1.0\n",
                                  PROGRAMMING};
    const QString update = "hw=2 device=1.0.0 offered=1.1.0 answer=update";

    QTest::newRow("8: interface busy")
        << QStringList{"busy"} << int(NoServer) << QString() << QByteArray()
        << QStringList{"error occurred\n"} << 8 << false << QString() << true;
    QTest::newRow("10: information block address refused")
        << QStringList{"refuse-set-address=0x0801FE80"} << int(ReferenceServer) << "1.1.0" << image
        << QStringList{DETECTED, "Error occured: -11\n"} << 10 << false << QString() << true;
    QTest::newRow("23: server down")
        << none << int(NoServer) << QString() << QByteArray()
        << QStringList{DETECTED, CHECKING, "Net error: -1\n"} << 23 << true << QString() << true;
    // At the catalog's version a stick is current only when it holds the
    // image, as after the first of two runs (secondRunFindsNewVersion).
    QTest::newRow("23: newer than the catalog")
        << none << int(ReferenceServer) << "0.9.0" << image
        << QStringList{DETECTED, CHECKING, "Already version 1.0.0"} << 23 << true
        << "hw=2 device=1.0.0 offered=- answer=no-update (up to date)" << true;
    QTest::newRow("23: package shorter than its header says")
        << none << int(ScriptedReply) << QString() << packageOf(image).chopped(1)
        << QStringList{DETECTED, CHECKING, "Error occured: 65792\n"} << 23 << true << QString()
        << true;
    QTest::newRow("23: CRC differs")
        << none << int(ScriptedReply) << QString()
        << package(TWO_SECTOR_IMAGE, VERSION_1_1_0, packageCrc(image) ^ 1, image)
        << QStringList{DETECTED, CHECKING, "Error occured: 65792\n"} << 23 << true << QString()
        << true;
    QTest::newRow("23: no-update reply")
        << none << int(ScriptedReply) << QString() << package(0, VERSION_1_2_3, 0)
        << QStringList{DETECTED, CHECKING, "Already version 1.2.3"} << 23 << true << QString()
        << true;
    // A block the tool could not read whole is not sent.
    QTest::newRow("14: information block upload cut short")
        << QStringList{"short-upload=+0"} << int(ScriptedReply) << QString()
        << package(0, VERSION_1_2_3, 0) << QStringList{DETECTED, "Error occured: -11\n"} << 14
        << false << QString() << true;
    QTest::newRow("23: 12 bytes that declare an image")
        << none << int(ScriptedReply) << QString() << package(5, VERSION_1_2_3, 0)
        << QStringList{DETECTED, CHECKING, "Error occured: 66051\n"} << 23 << true << QString()
        << true;
    QTest::newRow("29: longer reply with an empty image")
        << none << int(ScriptedReply) << QString()
        << package(0, VERSION_1_2_3, 0xFFFFFFFF, "beyond")
        << QStringList{DETECTED, CHECKING, "Downloaded new version 1.2.3\n", PROGRAMMING,
                       PROGRAMMED}
        << 29 << true << QString() << true;

    // A stick in dfuERROR takes neither the abort nor the empty download
    // (DFU 1.1 allows only CLRSTATUS there): after a failed programming step
    // it stays in its boot loader, although the requests were sent.
    QTest::newRow("26: application address refused")
        << QStringList{"refuse-set-address=0x08020000"} << int(ReferenceServer) << "1.1.0" << image
        << (programming + QStringList{"Error occured: -8\n"}) << 26 << false << update << true;
    QTest::newRow("28: erase refused")
        << QStringList{"refuse-erase=0x08040000"} << int(ReferenceServer) << "1.1.0" << image
        << (programming + QStringList{"Error occured: -9\n"}) << 28 << false << update << false;
    QTest::newRow("28: block refused")
        << QStringList{"stall-block=+5"} << int(ReferenceServer) << "1.1.0" << image
        << (programming + QStringList{"Error occured: -10\n"}) << 28 << false << update << false;
    QTest::newRow("28: erase fails on the device")
        << QStringList{"erase-error=0x08040000"} << int(ReferenceServer) << "1.1.0" << image
        << (programming + QStringList{"Error occured: -9\n"}) << 28 << false << update << false;
    // The stick leaves the bus at the last download, the application's first
    // word, which stays unwritten; the erase of the first sector that follows
    // a failed first block fails too.
    QTest::newRow("28: last block lost")
        << QStringList{QString("unplug-after-block=+%1").arg(TWO_SECTOR_IMAGE / BLOCK_SIZE)}
        << int(ReferenceServer) << "1.1.0" << image
        << (programming + QStringList{"Error occured: -9\n"}) << 28 << false << update << false;
}

void TestEndToEnd::runOutcomes() {
    QFETCH(QStringList, faults);
    QFETCH(int, server);
    QFETCH(QString, offered);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, lines);
    QFETCH(int, steps);
    QFETCH(bool, leavesDfu);
    QFETCH(QString, serverLog);
    QFETCH(bool, flashKept);

    prepareStick(faults);
    startServer(server, offered, answer);
    verifyRun(lines, steps);

    const bool exchanged = lines.contains(CHECKING);
    QCOMPARE(leaveRequestsSent(stick->trace()), exchanged);
    verifyLeftDfu(leavesDfu);
    if (server == ReferenceServer) {
        const QStringList requests = reference.requestLines();
        QCOMPARE(requests.size(), exchanged ? 1 : 0);
        if (exchanged)
            QVERIFY2(requests[0].contains(serverLog), qPrintable(requests[0]));
    } else if (server == ScriptedReply) {
        if (exchanged)
            verifyRequestCarriesInfoBlock();
        else
            QVERIFY(scripted->requests().isEmpty());
    }
    if (flashKept)
        QVERIFY(toBytes(stick->readFlash(vstick::kFlashBase, vstick::kFlashSize)) ==
                runStick->flashBefore());
}

void TestEndToEnd::imageSizes_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("server");

    // The catalog takes no image too short to carry its version.
    QTest::newRow("1 byte") << 1 << int(ScriptedReply);
    QTest::newRow("1 block") << BLOCK_SIZE << int(ReferenceServer);
    QTest::newRow("1 block and 1 byte") << BLOCK_SIZE + 1 << int(ReferenceServer);
    QTest::newRow("1 sector and 1 byte") << int(SECTOR_SIZE) + 1 << int(ReferenceServer);
    QTest::newRow("largest") << LARGEST_IMAGE << int(ReferenceServer);
}

void TestEndToEnd::imageSizes() {
    QFETCH(int, length);
    QFETCH(int, server);

    prepareStick({});
    QByteArray image = randomBytes(length, quint32(length));
    if (server == ReferenceServer)
        image = stampVersion(image, 1, 1, 0);
    startServer(server, "1.1.0", server == ReferenceServer ? image : packageOf(image));
    verifyRun({DETECTED, CHECKING, "Downloaded new version 1.1.0\n", PROGRAMMING, PROGRAMMED}, 29);
    verifyLeftDfu(true);
    if (server == ReferenceServer)
        QCOMPARE(reference.requestLines().size(), 1);
    else
        verifyRequestCarriesInfoBlock();

    QCOMPARE(programmingSteps(stick->trace()), expectedSteps(length));
    const uint32_t imageEnd = APPLICATION + uint32_t(length);
    const uint32_t sectorsEnd =
        APPLICATION + (uint32_t(length) + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
    QVERIFY(toBytes(stick->readFlash(APPLICATION, size_t(length))) == image);
    QVERIFY(toBytes(stick->readFlash(imageEnd, sectorsEnd - imageEnd)) ==
            QByteArray(int(sectorsEnd - imageEnd), '\xFF'));
    QVERIFY(toBytes(stick->readFlash(sectorsEnd, FLASH_END - sectorsEnd)) ==
            flashBefore(sectorsEnd, FLASH_END));
    QVERIFY(toBytes(stick->readFlash(vstick::kFlashBase, APPLICATION - vstick::kFlashBase)) ==
            flashBefore(vstick::kFlashBase, APPLICATION));
}

// The device, the server and the tool agree on the version just written.
void TestEndToEnd::secondRunFindsNewVersion() {
    prepareStick({});
    QVERIFY2(reference.start(QStringLiteral(STICK_DEMO_CATALOG)), qPrintable(reference.output()));
    verifyRun({DETECTED, CHECKING, "Downloaded new version 1.1.0\n", PROGRAMMING, PROGRAMMED}, 29);
    verifyLeftDfu(true);

    stick->plug();
    QTRY_VERIFY_WITH_TIMEOUT(listedByLibusb(), LISTED_TIMEOUT_MS);
    verifyRun({DETECTED, CHECKING, "Already version 1.1.0"}, 23);

    const QStringList requests = reference.requestLines();
    QCOMPARE(requests.size(), 2);
    QVERIFY2(requests[0].contains("hw=2 device=1.0.0 offered=1.1.0 answer=update"),
             qPrintable(requests[0]));
    QVERIFY2(requests[1].contains("hw=2 device=1.1.0 offered=- answer=no-update (up to date)"),
             qPrintable(requests[1]));
}

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
