// The fault matrix: whole update runs as a user makes them (the real window
// offscreen, the real worker thread and libusb, the virtual stick under
// umockdev, an update server on port 80 of a private loopback) under each
// fault that the stick offers and each that a server can produce. Every row
// checks that the run ends within its bound, that the log shows the line the
// tool gives for the fault, that the buttons come back, that the boot loader's
// part of the flash is kept, and that "Successfully programmed" appears
// exactly when the stick's flash holds the image.
//
// The recovery rows make two runs in a row: one that a fault stops, and then
// the run a user makes next, which must program the image, with the stick
// back in its boot loader by itself or still in the same plug. In the
// stranded rows a run that died has left the stick in the middle of a
// transfer instead; the run after it must program the image all the same.
//
// When STICK_MATRIX_RESULTS names a file, each row appends what it saw to it,
// one tab-separated line a row, for scripts/fault-matrix.
#include "dfu.h"
#include "fixtures/faultserver.h"
#include "fixtures/packages.h"
#include "fixtures/runstick.h"
#include "fixtures/scriptedserver.h"
#include "fixtures/sticktrace.h"
#include "fixtures/updateserverprocess.h"
#include "fixtures/windowdriver.h"
#include "flashwriter.h"
#include "mainwindow.h"
#include "net.h"
#include "programfirmwareworker.h"
#include "virtualstick.h"
#include "writeplan.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cerrno>
#include <libusb.h>
#include <memory>

using sticktrace::listedByLibusb;
using sticktrace::toBytes;
using testpackages::le32;
using testpackages::package;
using testpackages::packageCrc;
using testpackages::packageOf;
using testpackages::randomBytes;
using testpackages::VERSION_1_1_0;

namespace {

constexpr uint32_t APPLICATION = vstick::kApplicationAddress;
constexpr int BLOCK_SIZE = vstick::kTransferSize;
// Two blocks into the second sector, so that a fault there strikes after a
// whole sector has been written.
constexpr int IMAGE_LENGTH = 130 * 1024;
constexpr int LAST_BLOCK = (IMAGE_LENGTH + BLOCK_SIZE - 1) / BLOCK_SIZE - 1;
// The steps of a run that ends at the update check; programming comes after.
constexpr int PROGRAMMING_STARTS_AFTER_STEPS = 23;
// A run's data downloads: the blocks after the first (0 to LAST_BLOCK - 1),
// then the first block's bytes after its first word, then the word alone.
constexpr int FIRST_BLOCK_REST = LAST_BLOCK;
constexpr int FIRST_WORD = LAST_BLOCK + 1;
// Its data uploads: the information block, the read-back of the blocks after
// the first, of the first block's rest, and last of the whole first block.
constexpr int FIRST_BLOCK_READ_BACK = LAST_BLOCK + 2;
constexpr int DFU_INTERFACE = ProgramFirmwareWorker::DFU_INTERFACE;
constexpr quint32 IMAGE_SEED = 7;
constexpr quint32 GARBAGE_SEED = 11;
// Seeds of the application areas the rows start from, one a row.
constexpr quint32 FLASH_SEED_BASE = 100;
constexpr int GARBAGE_LENGTH = 4096;
constexpr int LISTED_TIMEOUT_MS = 10000;
// How soon a stick that has left the bus by itself restarts, in the rows
// where it does.
constexpr int RESTART_AFTER_MS = 300;
// Joins what the two runs of a recovery row showed.
const char* const THEN = " → ";
// Added to the time limit a row runs into, to bound the wait for its end.
constexpr int MARGIN_MS = 30000;
// The DFU wait limit for the never-ready row: the documented test hook keeps
// that row from spending the full limit.
constexpr int LOWERED_WAIT_LIMIT_MS = 2000;
// The short limit that the waits of the erase again get after a wait has run
// out, lowered with the full one.
constexpr int LOWERED_SHORT_WAIT_LIMIT_MS = 200;
// The pause that the hanging stick asks for before each status request, so
// that a wait's requests are counted by its limit, however loaded the machine.
constexpr int HANG_POLL_MS = 20;
// Status requests of the dead-stick rows besides those that the waits which
// run out their limits make: those of the waits that end at once, and one
// more at each end of a wait.
constexpr int OTHER_STATUS_REQUESTS = 10;
const char* const RESULTS_VARIABLE = "STICK_MATRIX_RESULTS";

const QString READY_BOX = "Arcade Stick is ready.\nDo you want to start the update process?";
const QString ACCESS_BOX = "You don't have enough security privileges.\nPlease start the "
                           "application with sudo or add a rule for Arcade Stick in "
                           "/etc/udev/rules.d/.";
const QString OPEN_ERROR_BOX =
    "Arcade Stick could not be opened. Error message: Input/Output Error\nError code: -1";
const QString NOT_FOUND_BOX = "Arcade Stick was not found.\nPlease check that the device is "
                              "connected and make sure that you hold HOME + OPTION on the "
                              "controller when plugging in.";
const QString DETECTED = "Detected Arcade Stick\n";
const QString CHECKING = "Checking for update...\n";
const QString PROGRAMMING = "Programming...\n";
const QString PROGRAMMED = "Successfully programmed\n";
// The rejection line shows the version field of the package, 1.1.0.
const QString REJECTED = "Error occured: 65792\n";
const QByteArray OK_HEAD = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
const QByteArray MARKER("\xB0\x0B\xB0\x0B", 4);

enum Server { NoServer, Reply, NeverAnswer, Drip, HeldUntilUnplugged, Reference };

QString withoutLineBreak(QString text) {
    return text.endsWith('\n') ? text.chopped(1) : text;
}

// What a row saw, kept even when it fails so that the results show it.
struct Outcome {
    QString shown;
    QString steps;
    QString flash;
    qint64 durationMs = -1;
};

} // namespace

class TestFaultMatrix : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void faults_data();
    void faults();
    void recovery_data();
    void recovery();
    void stranded_data();
    void stranded();
    void deadStick_data();
    void deadStick();
    void firstWordCut_data();
    void firstWordCut();

private:
    void prepareStick(const QStringList& faults);
    void startServer(int server, const QByteArray& reply);
    void strandStick(int state);
    void secondRunPrograms(const Outcome& first, const QElapsedTimer& clock);
    bool runUpdate(int server, bool expectRun, int boundMs);
    bool unplugDuringExchange(int boundMs);
    bool flashHoldsImage() const;
    bool firstWordErased() const;
    bool leftTheBus() const;
    int statusRequestsAfterTheLastBlock() const;
    bool pausedAfterBusyReplies() const;
    QString flashState() const;
    void recordOutcome(bool runStarted);
    void verifyBootloaderKept() const;
    void writeResult() const;

    std::unique_ptr<vstick::VirtualStick> stick;
    std::unique_ptr<RunStick> runStick;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<WindowDriver> driver;
    std::unique_ptr<ScriptedServer> scripted;
    std::unique_ptr<FaultServer> faulty;
    std::unique_ptr<UpdateServerProcess> reference;
    QTemporaryDir work;
    // Stamped, for the reference server's catalog.
    const QByteArray image = stampVersion(randomBytes(IMAGE_LENGTH, IMAGE_SEED), 1, 1, 0);
    QByteArray flashBefore;
    int rowsSoFar = 0;
    int boundMs = 0;
    QStringList rowFaults;
    Outcome outcome;
};

void TestFaultMatrix::initTestCase() {
    stick = std::make_unique<vstick::VirtualStick>(vstick::Options{}, false);
    runStick = std::make_unique<RunStick>(*stick);
    window = std::make_unique<MainWindow>();
    window->show();
    driver = std::make_unique<WindowDriver>(*window);
    QVERIFY(writeCatalog(work.filePath("catalog"), {{2, "1.1.0", image}}));
    // The shares of a sharded run append to the same file: whoever runs them
    // empties it first.
    const QString results = qEnvironmentVariable(RESULTS_VARIABLE);
    if (!results.isEmpty()) {
        QFile file(results);
        QVERIFY(file.open(QIODevice::Append));
    }
}

void TestFaultMatrix::init() {
    outcome = Outcome{};
    rowFaults.clear();
}

void TestFaultMatrix::cleanup() {
    dfu_set_wait_limit_ms(DFU_WAIT_LIMIT_MS);
    dfu_set_short_wait_limit_ms(DFU_SHORT_WAIT_LIMIT_MS);
    stick->setReturn(-1);
    scripted.reset();
    faulty.reset();
    reference.reset();
    writeResult();
}

void TestFaultMatrix::cleanupTestCase() {
    driver.reset();
    window.reset();
    runStick.reset();
    stick.reset();
}

// Plugs the stick in with an application area of bytes that no run writes,
// so that whatever a run leaves of them shows; its version stamp says 1.0.0,
// so that the reference server offers the image.
void TestFaultMatrix::prepareStick(const QStringList& faults) {
    runStick->setFaults(faults);
    runStick->plugWithApplication(FLASH_SEED_BASE + quint32(rowsSoFar++),
                                  !faults.contains("unreadable-descriptor"));
    flashBefore = runStick->flashBefore();
    QVERIFY(!flashHoldsImage());
}

void TestFaultMatrix::startServer(int server, const QByteArray& reply) {
    if (server == Reference) {
        reference = std::make_unique<UpdateServerProcess>();
        QVERIFY2(reference->start(work.filePath("catalog")), qPrintable(reference->output()));
    } else if (server == Reply) {
        scripted = std::make_unique<ScriptedServer>(reply);
        QVERIFY(scripted->listening());
    } else if (server != NoServer) {
        const auto behaviour = server == NeverAnswer ? FaultServer::NeverAnswer
                               : server == Drip      ? FaultServer::Drip
                                                     : FaultServer::AnswerWhenReleased;
        faulty = std::make_unique<FaultServer>(behaviour, reply);
        QVERIFY(faulty->listening());
    }
}

// Clicks, answers the boxes and waits for the run's end, timing it; with no
// run expected, true when none started, timed up to the answered box.
bool TestFaultMatrix::runUpdate(int server, bool expectRun, int boundMs) {
    QElapsedTimer clock;
    clock.start();
    driver->clickSearch(QMessageBox::Yes);
    if (!expectRun) {
        outcome.durationMs = clock.elapsed();
        return !driver->waitForRunEnd(boundMs) && driver->enabledChanges().isEmpty();
    }
    const bool unplugged = server != HeldUntilUnplugged || unplugDuringExchange(boundMs);
    const bool ended = driver->waitForRunEnd(boundMs);
    outcome.durationMs = clock.elapsed();
    return ended && unplugged;
}

// The stick goes while the tool waits for the server's reply; the reply, a
// valid update, comes only then. False when the request never came.
bool TestFaultMatrix::unplugDuringExchange(int boundMs) {
    const bool asked = QTest::qWaitFor([this] { return faulty->requestReceived(); }, boundMs);
    stick->unplug();
    faulty->release();
    return asked;
}

bool TestFaultMatrix::flashHoldsImage() const {
    return toBytes(stick->readFlash(APPLICATION, size_t(image.size()))) == image;
}

// The boot loader starts no application whose first word is erased flash.
bool TestFaultMatrix::firstWordErased() const {
    return toBytes(stick->readFlash(APPLICATION, FIRST_WORD_SIZE)) ==
           QByteArray(FIRST_WORD_SIZE, '\xFF');
}

// Since the row's plug: a request failed because the stick had gone.
bool TestFaultMatrix::leftTheBus() const {
    const auto trace = stick->trace();
    return std::any_of(trace.begin(), trace.end(),
                       [](const vstick::TraceEntry& entry) { return entry.result == -ENODEV; });
}

// Since the row's plug: the status requests after the last data download,
// or all of them when there was none.
int TestFaultMatrix::statusRequestsAfterTheLastBlock() const {
    const auto trace = stick->trace();
    const auto lastBlock =
        std::find_if(trace.rbegin(), trace.rend(), [](const vstick::TraceEntry& entry) {
            return entry.bRequest == vstick::kDfuDnload && entry.wValue >= FIRST_DATA_BLOCK &&
                   entry.wLength > 0;
        });
    return int(std::count_if(trace.rbegin(), lastBlock, [](const vstick::TraceEntry& entry) {
        return entry.bRequest == vstick::kDfuGetStatus;
    }));
}

// Since the row's plug: every status request that follows a reply of a
// stick busy with a poll timeout of 0 came at least the layer's least pause
// later.
bool TestFaultMatrix::pausedAfterBusyReplies() const {
    const auto trace = stick->trace();
    for (size_t at = 0; at + 1 < trace.size(); ++at) {
        const vstick::TraceEntry& reply = trace[at];
        const bool busyWithoutPause = reply.bRequest == vstick::kDfuGetStatus &&
                                      reply.data.size() == vstick::kStatusLength &&
                                      reply.data[4] == vstick::kDfuDnBusy && reply.data[1] == 0 &&
                                      reply.data[2] == 0 && reply.data[3] == 0;
        if (busyWithoutPause && trace[at + 1].bRequest == vstick::kDfuGetStatus &&
            trace[at + 1].timeMs - reply.timeMs < DFU_MIN_POLL_INTERVAL_MS)
            return false;
    }
    return true;
}

QString TestFaultMatrix::flashState() const {
    if (flashHoldsImage())
        return "image";
    if (toBytes(stick->readFlash(vstick::kFlashBase, vstick::kFlashSize)) == flashBefore)
        return "unchanged";
    return firstWordErased() ? "partly written, first word erased" : "partly written";
}

void TestFaultMatrix::writeResult() const {
    const QString results = qEnvironmentVariable(RESULTS_VARIABLE);
    if (results.isEmpty())
        return;
    QFile file(results);
    if (!file.open(QIODevice::Append | QIODevice::Text))
        return;
    const QStringList fields{QTest::currentDataTag(),
                             rowFaults.join(' '),
                             outcome.shown,
                             outcome.steps,
                             outcome.flash,
                             QString::number(outcome.durationMs),
                             QString::number(boundMs),
                             QTest::currentTestFailed() ? "FAIL" : "pass"};
    file.write((fields.join('\t') + '\n').toUtf8());
}

void TestFaultMatrix::faults_data() {
    QTest::addColumn<QStringList>("stickFaults");
    QTest::addColumn<int>("server");
    QTest::addColumn<QByteArray>("reply");
    // The time limit of the tool that the run runs into, if any.
    QTest::addColumn<int>("limitMs");
    // For the DFU waits; 0 keeps the tool's own limit.
    QTest::addColumn<int>("waitLimitMs");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("steps");

    const QStringList none;
    const QByteArray update = packageOf(image);
    const QByteArray updateReply = ScriptedServer::payloadReply(update);
    const QStringList programming{DETECTED, CHECKING, "Downloaded new version 1.1.0\n",
                                  PROGRAMMING};
    const QStringList checked{DETECTED, CHECKING};
    const auto failed = [&](int code) {
        return programming + QStringList{QString::asprintf("Error occured: %d\n", code)};
    };

    QTest::newRow("no fault") << none << int(Reply) << updateReply << 0 << 0 << READY_BOX
                              << (programming + QStringList{PROGRAMMED}) << 29;

    // A stick in dfuERROR takes no request but status requests and CLRSTATUS,
    // so a request the tool makes after a step failed stalls there too.
    QTest::newRow("device: refused set-address, information block")
        << QStringList{"refuse-set-address=0x0801FE80"} << int(Reply) << updateReply << 0 << 0
        << READY_BOX << QStringList{DETECTED, "Error occured: -11\n"} << 10;
    QTest::newRow("device: refused set-address, application area")
        << QStringList{"refuse-set-address=0x08020000"} << int(Reply) << updateReply << 0 << 0
        << READY_BOX << failed(ProgramFirmwareWorker::RESULT_APPLICATION_ADDRESS_REFUSED) << 26;
    QTest::newRow("device: erase error")
        << QStringList{"erase-error=0x08040000"} << int(Reply) << updateReply << 0 << 0 << READY_BOX
        << failed(FlashWriter::RESULT_ERASE_FAILED) << 28;
    QTest::newRow("device: stalled block")
        << QStringList{"stall-block=+5"} << int(Reply) << updateReply << 0 << 0 << READY_BOX
        << failed(FlashWriter::RESULT_BLOCK_FAILED) << 28;
    QTest::newRow("device: short block")
        << QStringList{"short-block=+5"} << int(Reply) << updateReply << 0 << 0 << READY_BOX
        << failed(FlashWriter::RESULT_BLOCK_FAILED) << 28;
    // No status reply is whole, so the information block's set-address is
    // never seen done: the block is not read, and nothing is sent.
    QTest::newRow("device: 5-byte status")
        << QStringList{"short-status"} << int(Reply) << updateReply << 0 << 0 << READY_BOX
        << QStringList{DETECTED, "Error occured: -11\n"} << 11;
    // The stick goes with the first block's rest taken but not yet written;
    // the erase of the first sector that follows a failed first block fails.
    QTest::newRow("device: unplugged during programming")
        << QStringList{QString("unplug-after-block=+%1").arg(LAST_BLOCK)} << int(Reply)
        << updateReply << 0 << 0 << READY_BOX << failed(FlashWriter::RESULT_ERASE_FAILED) << 28;
    // The reply comes once the stick has gone: the first request after it fails.
    QTest::newRow("device: unplugged during the exchange")
        << none << int(HeldUntilUnplugged) << updateReply << 0 << 0 << READY_BOX
        << failed(ProgramFirmwareWorker::RESULT_APPLICATION_ADDRESS_REFUSED) << 26;
    QTest::newRow("device: not openable") << QStringList{"deny-access"} << int(Reply) << updateReply
                                          << 0 << 0 << ACCESS_BOX << none << 0;
    QTest::newRow("device: busy") << QStringList{"busy"} << int(Reply) << updateReply << 0 << 0
                                  << READY_BOX << QStringList{"error occurred\n"} << 8;
    QTest::newRow("device: open error") << QStringList{"open-error"} << int(Reply) << updateReply
                                        << 0 << 0 << OPEN_ERROR_BOX << none << 0;
    QTest::newRow("device: unreadable descriptor")
        << QStringList{"unreadable-descriptor"} << int(Reply) << updateReply << 0 << 0
        << NOT_FOUND_BOX << none << 0;
    // The check and the run both take the stick that libusb lists first, the
    // main one; the second stays as it was.
    QTest::newRow("device: a second stick on the bus")
        << QStringList{"second-device"} << int(Reply) << updateReply << 0 << 0 << READY_BOX
        << (programming + QStringList{PROGRAMMED}) << 29;
    QTest::newRow("device: refused erase of the first sector")
        << QStringList{"refuse-erase=0x08020000"} << int(Reply) << updateReply << 0 << 0
        << READY_BOX << failed(FlashWriter::RESULT_ERASE_FAILED) << 28;
    // The information block comes back half read: the tool does not send it.
    QTest::newRow("device: short information block")
        << QStringList{"short-upload=+0"} << int(Reply) << updateReply << 0 << 0 << READY_BOX
        << QStringList{DETECTED, "Error occured: -11\n"} << 14;
    // The first upload of the read-back comes back half: the block counts as
    // not written.
    QTest::newRow("device: short read-back")
        << QStringList{"short-upload=+1"} << int(Reply) << updateReply << 0 << 0 << READY_BOX
        << failed(FlashWriter::RESULT_BLOCK_FAILED) << 28;
    // The tool keeps the pause the stick asks for before each status request.
    QTest::newRow("device: asks for 10 ms between status requests")
        << QStringList{"poll-timeout=10"} << int(Reply) << updateReply << 0 << 0 << READY_BOX
        << (programming + QStringList{PROGRAMMED}) << 29;

    const auto netError = [&](int code) {
        return checked + QStringList{QString::asprintf("Net error: %d\n", code)};
    };
    const QStringList rejected = checked + QStringList{REJECTED};
    QTest::newRow("server: down") << none << int(NoServer) << QByteArray() << 0 << 0 << READY_BOX
                                  << netError(-1) << 23;
    QTest::newRow("server: 404") << none << int(Reply)
                                 << QByteArray(
                                        "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n"
                                        "<h1>Not Found</h1>")
                                 << 0 << 0 << READY_BOX << netError(-1) << 23;
    QTest::newRow("server: no Content-Type")
        << none << int(Reply)
        << ("HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(update.size() + 8) +
            "\r\n\r\n" + MARKER + le32(quint32(update.size())) + update)
        << 0 << 0 << READY_BOX << netError(-2) << 23;
    QTest::newRow("server: no marker")
        << none << int(Reply) << (OK_HEAD + le32(quint32(update.size())) + update) << 0 << 0
        << READY_BOX << netError(-2) << 23;
    QTest::newRow("server: bad CRC")
        << none << int(Reply)
        << ScriptedServer::payloadReply(
               package(IMAGE_LENGTH, VERSION_1_1_0, packageCrc(image) ^ 1, image))
        << 0 << 0 << READY_BOX << rejected << 23;
    // The boot loader would never start it: refused before anything is erased.
    const QByteArray erasedStart = QByteArray(FIRST_WORD_SIZE, '\xFF') + image.mid(FIRST_WORD_SIZE);
    QTest::newRow("server: image begins with erased flash")
        << none << int(Reply) << ScriptedServer::payloadReply(packageOf(erasedStart)) << 0 << 0
        << READY_BOX << rejected << 23;
    QTest::newRow("server: truncated package")
        << none << int(Reply) << ScriptedServer::payloadReply(update.left(update.size() / 2)) << 0
        << 0 << READY_BOX << rejected << 23;
    QTest::newRow("server: oversized length")
        << none << int(Reply)
        << (OK_HEAD + MARKER + le32(ProgramFirmwareWorker::FIRMWARE_BUFFER_SIZE + 1) + update) << 0
        << 0 << READY_BOX << netError(-2) << 23;
    QTest::newRow("server: negative length")
        << none << int(Reply) << (OK_HEAD + MARKER + le32(0xFFFFFFFFu) + update) << 0 << 0
        << READY_BOX << netError(-2) << 23;
    QTest::newRow("server: closes mid-payload")
        << none << int(Reply) << updateReply.left(updateReply.size() / 2) << 0 << 0 << READY_BOX
        << rejected << 23;
    QTest::newRow("server: accepts and never answers")
        << none << int(NeverAnswer) << QByteArray() << STALL_TIMEOUT_MS << 0 << READY_BOX
        << netError(-1) << 23;
    // Each byte comes well within the stall limit, so only the limit on the
    // whole exchange ends it, with part of the payload in.
    QTest::newRow("server: drips one byte a second")
        << none << int(Drip) << updateReply << EXCHANGE_TIMEOUT_MS << 0 << READY_BOX << rejected
        << 23;
    QTest::newRow("server: sends garbage")
        << none << int(Reply) << randomBytes(GARBAGE_LENGTH, GARBAGE_SEED) << 0 << 0 << READY_BOX
        << netError(-1) << 23;
}

void TestFaultMatrix::faults() {
    QFETCH(QStringList, stickFaults);
    QFETCH(int, server);
    QFETCH(QByteArray, reply);
    QFETCH(int, limitMs);
    QFETCH(int, waitLimitMs);
    QFETCH(QString, box);
    QFETCH(QStringList, lines);
    QFETCH(int, steps);

    rowFaults = stickFaults;
    boundMs = limitMs + MARGIN_MS;
    prepareStick(stickFaults);
    startServer(server, reply);
    if (waitLimitMs > 0)
        dfu_set_wait_limit_ms(waitLimitMs);
    const int barBefore = driver->progressBar()->value();

    const bool expectRun = box == READY_BOX;
    const bool ended = runUpdate(server, expectRun, boundMs);
    recordOutcome(expectRun);

    // First, as the one outcome that would mislead the user.
    QVERIFY2(driver->logLines().contains(PROGRAMMED) == flashHoldsImage(),
             "success reported unless the flash holds the image, or not reported when it does");
    QVERIFY2(ended, expectRun ? "the run did not end in time" : "a run started");
    QCOMPARE(driver->boxes(), QStringList{box});
    QCOMPARE(driver->logLines(), lines);
    QCOMPARE(outcome.steps, QString::number(steps));
    if (!expectRun)
        QCOMPARE(driver->progressBar()->value(), barBefore);
    // A run that stops before it programs has erased nothing.
    if (steps <= PROGRAMMING_STARTS_AFTER_STEPS)
        QCOMPARE(outcome.flash, QString("unchanged"));
    QVERIFY(driver->searchButton()->isEnabled() && driver->closeButton()->isEnabled());
    verifyBootloaderKept();
}

void TestFaultMatrix::verifyBootloaderKept() const {
    QVERIFY(toBytes(stick->readFlash(vstick::kFlashBase, APPLICATION - vstick::kFlashBase)) ==
            flashBefore.left(int(APPLICATION - vstick::kFlashBase)));
}

void TestFaultMatrix::recovery_data() {
    QTest::addColumn<QStringList>("stickFaults");
    QTest::addColumn<QString>("firstLine"); // the last line of the first run
    // The first run leaves the stick off the bus, and it restarts by itself;
    // otherwise it stays in the same plug.
    QTest::addColumn<bool>("leavesBus");
    // The scripted server offers the image whatever the stick holds; the
    // reference server judges the information block.
    QTest::addColumn<int>("server");

    const auto failed = [](int code) { return QString::asprintf("Error occured: %d\n", code); };
    const int blockFailed = FlashWriter::RESULT_BLOCK_FAILED;
    const int eraseFailed = FlashWriter::RESULT_ERASE_FAILED;
    const auto ofRun = [](const char* fault, int block) {
        return QStringList{QString("%1=+%2").arg(fault).arg(block)};
    };
    const auto powerCut = [](int block, int bytes) {
        return QStringList{QString("power-cut-block=+%1:%2").arg(block).arg(bytes)};
    };
    // Blocks 3 to 129 of the first sector are the run's blocks 0 to 126, the
    // second sector's two follow, and the application's first block comes
    // last: its rest, then its first word. A failed first block has its
    // sector erased again, which fails once the stick has gone.
    QTest::newRow("recovery: unplugged in the first sector")
        << QStringList{"unplug-after-block=+5"} << failed(blockFailed) << true << int(Reply);
    QTest::newRow("recovery: unplugged in the second sector")
        << QStringList{"unplug-after-block=+127"} << failed(blockFailed) << true << int(Reply);
    QTest::newRow("recovery: unplugged at the first block, written last")
        << ofRun("unplug-after-block", FIRST_BLOCK_REST) << failed(eraseFailed) << true
        << int(Reply);
    QTest::newRow("recovery: stalled block, same plug")
        << QStringList{"stall-block=+5"} << failed(blockFailed) << false << int(Reply);
    QTest::newRow("recovery: erase error, same plug")
        << QStringList{"erase-error=0x08040000"} << failed(eraseFailed) << false << int(Reply);
    // Every status reply says done: only the read-back finds the changed byte.
    QTest::newRow("recovery: corrupted block found by the read-back")
        << QStringList{"corrupt-block=+5"} << failed(blockFailed) << true << int(Reply);
    // Found by the read-back of the rest, or of the whole block after the
    // word; the first sector is erased again either way.
    QTest::newRow("recovery: corrupted first block")
        << ofRun("corrupt-block", FIRST_BLOCK_REST) << failed(blockFailed) << true << int(Reply);
    QTest::newRow("recovery: corrupted first word")
        << ofRun("corrupt-block", FIRST_WORD) << failed(blockFailed) << true << int(Reply);
    // The flash holds the image, but the tool cannot know it.
    QTest::newRow("recovery: first block's read-back short")
        << ofRun("short-upload", FIRST_BLOCK_READ_BACK) << failed(blockFailed) << true
        << int(Reply);
    // The power goes part way into the first block's write; the stick comes
    // back when it is on again.
    QTest::newRow("recovery: power cut 2 bytes into the first block")
        << powerCut(FIRST_BLOCK_REST, 2) << failed(eraseFailed) << true << int(Reply);
    QTest::newRow("recovery: power cut 100 bytes into the first block")
        << powerCut(FIRST_BLOCK_REST, 100) << failed(eraseFailed) << true << int(Reply);
    QTest::newRow("recovery: power cut 1020 bytes into the first block")
        << powerCut(FIRST_BLOCK_REST, 1020) << failed(eraseFailed) << true << int(Reply);
    // The rest is written and read back, version stamp included; the word is
    // not: the reference server must see no application.
    QTest::newRow("recovery: cut between the first block's rest and its first word")
        << powerCut(FIRST_WORD, 0) << failed(eraseFailed) << true << int(Reference);
    QTest::newRow("recovery: power cut in a later block")
        << powerCut(5, 512) << failed(blockFailed) << true << int(Reply);
    // The erases of a run: the first sector (+0), the second (+1), the first
    // again after its block failed (+2). That one fails once; the second
    // attempt, after a CLRSTATUS, erases the sector.
    QTest::newRow("recovery: erase again fails once, then erases")
        << (ofRun("corrupt-block", FIRST_WORD) + QStringList{"fail-erase=+2"})
        << failed(blockFailed) << true << int(Reply);
}

// The first run fails with the application's first word still erased, so the
// stick stays in (or restarts into) its boot loader; the next run programs it.
void TestFaultMatrix::recovery() {
    QFETCH(QStringList, stickFaults);
    QFETCH(QString, firstLine);
    QFETCH(bool, leavesBus);
    QFETCH(int, server);

    rowFaults = stickFaults;
    boundMs = MARGIN_MS;
    prepareStick(stickFaults);
    stick->setReturn(RESTART_AFTER_MS);
    startServer(server, ScriptedServer::payloadReply(packageOf(image)));
    const QStringList programming{DETECTED, CHECKING, "Downloaded new version 1.1.0\n",
                                  PROGRAMMING};

    QElapsedTimer clock;
    clock.start();
    const bool firstEnded = driver->runUpdate(boundMs);
    outcome.durationMs = clock.elapsed();
    recordOutcome(true);
    const Outcome first = outcome;
    QVERIFY2(firstEnded, "the first run did not end in time");
    QCOMPARE(driver->logLines(), programming + QStringList{firstLine});
    QCOMPARE(first.steps, QString("28"));
    QVERIFY2(firstWordErased(), "the application's first word was written");
    QCOMPARE(leftTheBus(), leavesBus);
    QTRY_VERIFY_WITH_TIMEOUT(stick->plugged() && listedByLibusb(), LISTED_TIMEOUT_MS);
    QVERIFY(!stick->inApplication());

    // The next run meets no fault; an erase error would strike its sector again.
    stick->setFaults({});
    secondRunPrograms(first, clock);
}

void TestFaultMatrix::stranded_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("stateName");
    // Died while it waited for the server, which can take up to 120 s.
    QTest::newRow("recovery: found in dfuUPLOAD-IDLE")
        << int(vstick::kDfuUploadIdle) << "dfuUPLOAD-IDLE";
    // Died in the middle of programming, with the first sector erased.
    QTest::newRow("recovery: found in dfuDNLOAD-IDLE")
        << int(vstick::kDfuDnloadIdle) << "dfuDNLOAD-IDLE";
}

void TestFaultMatrix::deadStick_data() {
    QTest::addColumn<QStringList>("stickFaults");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("steps");
    // The most status requests that the run may make after its last data
    // download (or in all, when it makes none).
    QTest::addColumn<int>("statusBound");

    // The wait after the information block's set-address runs to the limit,
    // at least a millisecond between its status requests, and the run ends
    // there: the block was never read.
    QTest::newRow("device: never ready")
        << QStringList{"never-ready"} << QStringList{DETECTED, "Error occured: -11\n"} << 11
        << LOWERED_WAIT_LIMIT_MS / DFU_MIN_POLL_INTERVAL_MS + OTHER_STATUS_REQUESTS;
    // The stick hangs in the application's first block: its wait runs to the
    // limit, and the two attempts to erase the sector again get the short
    // limit, not another full one.
    QTest::newRow("device: hangs in the application's first block")
        << QStringList{QString("hang-from-block=+%1").arg(FIRST_BLOCK_REST),
                       QString("poll-timeout=%1").arg(HANG_POLL_MS)}
        << QStringList{DETECTED, CHECKING, "Downloaded new version 1.1.0\n", PROGRAMMING,
                       QString::asprintf("Error occured: %d\n", FlashWriter::RESULT_ERASE_FAILED)}
        << 28
        << (LOWERED_WAIT_LIMIT_MS +
            FlashWriter::ERASE_AGAIN_ATTEMPTS * LOWERED_SHORT_WAIT_LIMIT_MS) /
                   HANG_POLL_MS +
               OTHER_STATUS_REQUESTS;
}

// A stick that stops carrying steps out costs the run one wait limit, and the
// status requests of that wait are bounded by it. With the tool's 60 s the
// rows would take minutes, so the test lowers the limits through the layer's
// test hooks.
void TestFaultMatrix::deadStick() {
    QFETCH(QStringList, stickFaults);
    QFETCH(QStringList, lines);
    QFETCH(int, steps);
    QFETCH(int, statusBound);

    rowFaults = stickFaults;
    boundMs = LOWERED_WAIT_LIMIT_MS + MARGIN_MS;
    prepareStick(stickFaults);
    startServer(Reply, ScriptedServer::payloadReply(packageOf(image)));
    dfu_set_wait_limit_ms(LOWERED_WAIT_LIMIT_MS);
    dfu_set_short_wait_limit_ms(LOWERED_SHORT_WAIT_LIMIT_MS);

    const bool ended = runUpdate(Reply, true, boundMs);
    recordOutcome(true);

    QVERIFY2(ended, "the run did not end in time");
    QCOMPARE(driver->logLines(), lines);
    QCOMPARE(outcome.steps, QString::number(steps));
    const int statusRequests = statusRequestsAfterTheLastBlock();
    QVERIFY2(statusRequests <= statusBound,
             qPrintable(QString("%1 status requests").arg(statusRequests)));
    QVERIFY2(pausedAfterBusyReplies(), "a status request came at once after a busy reply");
    QVERIFY(firstWordErased() || outcome.flash == "unchanged");
    QVERIFY(driver->searchButton()->isEnabled() && driver->closeButton()->isEnabled());
    verifyBootloaderKept();
}

void TestFaultMatrix::firstWordCut_data() {
    QTest::addColumn<int>("bytes");
    for (int bytes = 1; bytes < FIRST_WORD_SIZE; ++bytes)
        QTest::addRow("recovery: power cut %d of 4 bytes into the first word", bytes) << bytes;
}

// The power goes while the application's first word is written: part of it
// reaches the flash, the rest stays erased, and the boot loader starts the
// corrupt application under the new version's stamp. The user brings the
// stick back into its boot loader; the reference server sees that its first
// bytes are not the image's, offers the image again, and the run repairs it.
void TestFaultMatrix::firstWordCut() {
    QFETCH(int, bytes);

    rowFaults = QStringList{QString("power-cut-block=+%1:%2").arg(FIRST_WORD).arg(bytes)};
    boundMs = MARGIN_MS;
    prepareStick(rowFaults);
    stick->setReturn(RESTART_AFTER_MS);
    startServer(Reference, QByteArray());
    const QStringList programming{DETECTED, CHECKING, "Downloaded new version 1.1.0\n",
                                  PROGRAMMING};

    QElapsedTimer clock;
    clock.start();
    const bool firstEnded = driver->runUpdate(boundMs);
    outcome.durationMs = clock.elapsed();
    recordOutcome(true);
    const Outcome first = outcome;
    QVERIFY2(firstEnded, "the first run did not end in time");
    QCOMPARE(driver->logLines(),
             programming + QStringList{QString::asprintf("Error occured: %d\n",
                                                         FlashWriter::RESULT_ERASE_FAILED)});
    QCOMPARE(toBytes(stick->readFlash(APPLICATION, FIRST_WORD_SIZE)),
             image.left(bytes) + QByteArray(FIRST_WORD_SIZE - bytes, '\xFF'));
    QTRY_VERIFY_WITH_TIMEOUT(stick->plugged() && stick->inApplication(), LISTED_TIMEOUT_MS);

    stick->setReturn(-1);
    stick->unplug();
    stick->plug();
    QTRY_VERIFY_WITH_TIMEOUT(listedByLibusb(), LISTED_TIMEOUT_MS);
    secondRunPrograms(first, clock);
    if (QTest::currentTestFailed())
        return;
    const QStringList requests = reference->requestLines();
    QCOMPARE(requests.size(), 2);
    QVERIFY2(requests[1].contains("hw=2 device=1.1.0 offered=1.1.0 answer=update"),
             qPrintable(requests[1]));
}

// A run that died (killed, crashed, its session ended) left the stick in the
// middle of a transfer, in the same plug; the next run starts from there.
void TestFaultMatrix::stranded() {
    QFETCH(int, state);
    QFETCH(QString, stateName);

    boundMs = MARGIN_MS;
    prepareStick({});
    strandStick(state);
    if (QTest::currentTestFailed())
        return;
    Outcome first;
    first.shown = "(left in " + stateName + " by a run that died)";
    first.steps = "-";
    first.flash = flashState();
    outcome = first;
    QCOMPARE(stick->state(), state);
    QVERIFY(stick->plugged() && !stick->inApplication());
    startServer(Reply, ScriptedServer::payloadReply(packageOf(image)));
    QElapsedTimer clock;
    clock.start();
    secondRunPrograms(first, clock);
}

// What the dead run did, as the tool does it, up to the state it leaves;
// then its file is closed without a release, as at a process's death.
void TestFaultMatrix::strandStick(int state) {
    libusb_device_handle* handle =
        libusb_open_device_with_vid_pid(nullptr, vstick::kVendorId, vstick::kProductId);
    QVERIFY(handle);
    unsigned char infoBlock[vstick::kInfoBlockSize];
    bool done = libusb_claim_interface(handle, DFU_INTERFACE) == 0 &&
                FLASH_set_address(handle, DFU_INTERFACE, vstick::kInfoBlockAddress) == 0 &&
                wait_ready_dn(handle, DFU_INTERFACE) == 0;
    if (done) {
        DFU_abort(handle, DFU_INTERFACE);
        done =
            upload_cmd(handle, DFU_INTERFACE, infoBlock, FIRST_DATA_BLOCK, sizeof infoBlock) == 0;
    }
    if (done && state == vstick::kDfuDnloadIdle) {
        const auto* second = reinterpret_cast<const unsigned char*>(image.constData()) + BLOCK_SIZE;
        DFU_abort(handle, DFU_INTERFACE);
        done = FLASH_erase_address(handle, DFU_INTERFACE, APPLICATION) == 0 &&
               wait_ready_dn(handle, DFU_INTERFACE) == 0 &&
               download_cmd(handle, DFU_INTERFACE, second, FIRST_DATA_BLOCK + 1, BLOCK_SIZE) == 0 &&
               wait_ready_dn(handle, DFU_INTERFACE) == 0;
    }
    libusb_close(handle);
    QVERIFY(done);
}

// The run a user makes next, with no fault: it programs the image.
void TestFaultMatrix::secondRunPrograms(const Outcome& first, const QElapsedTimer& clock) {
    const QStringList programming{DETECTED, CHECKING, "Downloaded new version 1.1.0\n",
                                  PROGRAMMING};
    const bool secondEnded = driver->runUpdate(boundMs);
    outcome.durationMs = clock.elapsed();
    recordOutcome(true);
    outcome.shown = first.shown + THEN + outcome.shown;
    outcome.steps = first.steps + THEN + outcome.steps;
    outcome.flash = first.flash + THEN + outcome.flash;
    QVERIFY2(secondEnded, "the second run did not end in time");
    QCOMPARE(driver->boxes(), QStringList{READY_BOX});
    QCOMPARE(driver->logLines(), programming + QStringList{PROGRAMMED});
    QCOMPARE(driver->progressBar()->value(), 29);
    QVERIFY(flashHoldsImage());
    verifyBootloaderKept();
}

// The last line the user was shown: the log's, or the box's when no run started.
void TestFaultMatrix::recordOutcome(bool runStarted) {
    const QStringList& seen = driver->logLines();
    outcome.shown = withoutLineBreak(seen.isEmpty() ? driver->boxes().value(0).section('\n', 0, 0)
                                                    : seen.last());
    outcome.steps = QString::number(runStarted ? driver->progressBar()->value() : 0);
    outcome.flash = flashState();
}

QTEST_MAIN(TestFaultMatrix)
#include "tst_faultmatrix.moc"
