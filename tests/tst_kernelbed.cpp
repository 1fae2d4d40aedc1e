// Whole update runs through a real Linux kernel's USB stack: the virtual
// stick is attached to the kernel's vhci-hcd over USB/IP, so enumeration,
// the device node and udevd's rules, usbfs, the claim and its release at a
// process's death, URBs and a disconnect are the kernel's own. The built
// program runs as a user runs it (the preloaded startupdate library clicks
// through it) against the reference update server on 127.0.0.1:80.
//
// It needs root and vhci-hcd: tests/run-in-kernel runs it inside a guest.
// Every case has a stick of its own, so that the block and request indexes
// of its faults count from its own plug.
#include "fixtures/driverlines.h"
#include "fixtures/packages.h"
#include "fixtures/sticktrace.h"
#include "fixtures/updateserverprocess.h"
#include "usbipadapter.h"
#include "virtualstick.h"

#include <QProcess>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <libusb.h>
#include <memory>

using sticktrace::toBytes;
using testpackages::randomBytes;

namespace {

// The preloaded driver that starts each run and says how it ended.
constexpr char DRIVER[] = "startupdate";

constexpr int FULL_IMAGE = 393204;
// A short run that still has every kind of request: two sectors' erases,
// blocks, read-backs, the first block's rest and its first word.
constexpr int SHORT_IMAGE = 8 * 1024 + 100;
constexpr int FULL_HARDWARE = 2;
constexpr int SHORT_HARDWARE = 3;
constexpr int FIRST_WORD = 4;
constexpr quint32 IMAGE_SEED = 29;
constexpr quint32 FLASH_SEED = 31;
constexpr int DISCONNECT_POINTS = 10;
constexpr int SPREAD_POINTS = DISCONNECT_POINTS - 3;
constexpr int KILL_POINTS = 5;
// The stick comes back this long after it has left the bus.
constexpr int RETURN_AFTER_MS = 300;
// Bounds for hangs only, under an emulated CPU.
constexpr int START_TIMEOUT_MS = 30000;
constexpr int RUN_TIMEOUT_MS = 180000;
constexpr int RETURN_TIMEOUT_MS = 60000;
constexpr int ID_POLL_MS = 1;
constexpr int RETURN_POLL_MS = 20;
constexpr int SERVER_LIFETIME_S = 1800;
constexpr unsigned CONTROL_TIMEOUT_MS = 5000;
const QString PROGRAMMED = "Successfully programmed";
const QString CLAIM_FAILED = "error occurred";
const QString ACCESS_BOX = "box: You don't have enough security privileges.";
const QString OPEN_ERROR_BOX = "box: Arcade Stick could not be opened. Error message: "
                               "Input/Output Error";
const QString NOT_FOUND_BOX = "box: Arcade Stick was not found.";
const QString NET_ERROR = "Net error: ";
const char* const UNPRIVILEGED_USER = "nobody";
const char* const UNPRIVILEGED_GROUP = "nogroup";

const QByteArray ERASED_WORD(FIRST_WORD, '\xFF');

bool isDfuRequest(const vstick::TraceEntry& entry) {
    return (entry.bmRequestType & vstick::kTypeMask) == vstick::kTypeClass &&
           (entry.bmRequestType & vstick::kRecipientMask) == vstick::kRecipientInterface;
}

bool isDataDownload(const vstick::TraceEntry& entry) {
    return entry.bRequest == vstick::kDfuDnload && !(entry.bmRequestType & vstick::kDirectionIn) &&
           entry.wValue >= 2 && entry.wLength > 0;
}

QString describe(const vstick::TraceEntry& entry) {
    switch (entry.bRequest) {
    case vstick::kDfuDnload:
        if (entry.wLength == 0)
            return "the leave command";
        if (entry.wValue == 0)
            return entry.data.at(0) == vstick::kCommandErase ? "an erase" : "a set-address";
        return QString("download of %1 bytes").arg(entry.wLength);
    case vstick::kDfuUpload:
        return QString("upload of block %1").arg(entry.wValue);
    case vstick::kDfuGetStatus:
        return QString("status request, state %1").arg(entry.state);
    case vstick::kDfuAbort:
        return "abort";
    default:
        return QString("request %1").arg(entry.bRequest);
    }
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(RETURN_POLL_MS);
    }
    return true;
}

} // namespace

class TestKernelBed : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void wholeUpdate();
    void answers_data();
    void answers();
    void disconnected_data();
    void disconnected();
    void killedAndRunAgain_data();
    void killedAndRunAgain();
    void deviceFaults_data();
    void deviceFaults();
    void withoutAccess();
    void statusAfterLeave_data();
    void statusAfterLeave();

private:
    std::unique_ptr<vstick::VirtualStick> plugStick(vstick::Options options);
    void startProgram(QProcess& program, const QStringList& asUser = {});
    QStringList runProgram(const QStringList& asUser = {});
    void killProgram();
    void referenceRun();

    QByteArray full, shortImage;
    QTemporaryDir folder;
    QString catalog;
    UpdateServerProcess server;
    // The short run's DFU requests, and the indexes of its last two data
    // downloads (the first block's rest, its first word) among them.
    std::vector<vstick::TraceEntry> reference;
    int restDownload = -1, wordDownload = -1, dataDownloads = 0;
    std::atomic<int> killAfter{-1};
    std::atomic<int> requestsSeen{0};
    std::atomic<qint64> programId{0};
    std::atomic<bool> killed{false};
};

void TestKernelBed::initTestCase() {
    if (!vstick::UsbipAdapter::available())
        QFAIL("no vhci-hcd to attach to, or not root: run this suite through tests/run-in-kernel");
    full = stampVersion(randomBytes(FULL_IMAGE, IMAGE_SEED), 1, 1, 0);
    shortImage = stampVersion(randomBytes(SHORT_IMAGE, IMAGE_SEED + 1), 1, 1, 0);
    catalog = folder.path() + "/catalog";
    QVERIFY(writeCatalog(catalog,
                         {{FULL_HARDWARE, "1.1.0", full}, {SHORT_HARDWARE, "1.1.0", shortImage}}));
    QVERIFY2(server.start(catalog, UpdateServerProcess::DEFAULT_PORT, SERVER_LIFETIME_S),
             qPrintable(server.output()));
    referenceRun();
}

void TestKernelBed::cleanupTestCase() {
    server.stop();
}

// A stick of its own for a case: an old application of version 1.0.0 that no
// run writes, so that only a run that programs the image leaves it there.
std::unique_ptr<vstick::VirtualStick> TestKernelBed::plugStick(vstick::Options options) {
    auto stick = std::make_unique<vstick::VirtualStick>(options, false, vstick::Bus::Usbip);
    const QByteArray old = stampVersion(randomBytes(SHORT_IMAGE, FLASH_SEED), 1, 0, 0);
    stick->writeFlash(vstick::kApplicationAddress, {old.begin(), old.end()});
    stick->setRequestHook([this](const vstick::TraceEntry& entry) {
        if (isDfuRequest(entry) && requestsSeen++ == killAfter)
            killProgram();
    });
    stick->plug();
    return stick;
}

// On the stick's thread, before the kernel hears the answer of the request.
void TestKernelBed::killProgram() {
    QDeadlineTimer deadline(START_TIMEOUT_MS);
    while (programId == 0 && !deadline.hasExpired())
        QThread::msleep(ID_POLL_MS);
    if (programId == 0)
        return;
    killed = true;
    ::kill(pid_t(programId.load()), SIGKILL);
}

// asUser: a command that runs the rest as another user.
void TestKernelBed::startProgram(QProcess& program, const QStringList& asUser) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QStringList command = asUser;
    command << "env" << QString("LD_PRELOAD=%1").arg(START_UPDATE_LIBRARY) << STICK_TOOL_PROGRAM;
    program.setProcessEnvironment(environment);
    program.start(command.takeFirst(), command);
    QVERIFY2(program.waitForStarted(START_TIMEOUT_MS), qPrintable(program.errorString()));
    programId = program.processId();
}

// What startupdate said of the run, or "did not end" after the bound.
QStringList TestKernelBed::runProgram(const QStringList& asUser) {
    requestsSeen = 0;
    QProcess program;
    startProgram(program, asUser);
    const bool ended = program.waitForFinished(RUN_TIMEOUT_MS);
    if (!ended) {
        program.kill();
        program.waitForFinished(START_TIMEOUT_MS);
    }
    programId = 0;
    return ended ? driverlines::said(DRIVER, program) : QStringList{"did not end"};
}

// The short run from a fresh plug, whose requests the disconnect and kill
// points are chosen from.
void TestKernelBed::referenceRun() {
    vstick::Options options;
    options.hardwareRevision = SHORT_HARDWARE;
    auto stick = plugStick(options);
    const QStringList lines = runProgram();
    QVERIFY2(lines.size() == 1 && lines[0].endsWith(PROGRAMMED), qPrintable(lines.join(" / ")));
    for (const vstick::TraceEntry& entry : stick->trace())
        if (isDfuRequest(entry))
            reference.push_back(entry);
    for (int i = 0; i < int(reference.size()); ++i) {
        if (!isDataDownload(reference[size_t(i)]))
            continue;
        restDownload = wordDownload;
        wordDownload = i;
        ++dataDownloads;
    }
    QVERIFY(restDownload > 0);
    QCOMPARE(reference[size_t(wordDownload)].wLength, uint16_t(FIRST_WORD));
}

// The full image with realistic flash timing: written, read back and left.
void TestKernelBed::wholeUpdate() {
    vstick::Options options;
    options.profile = vstick::Profile::Realistic;
    options.hardwareRevision = FULL_HARDWARE;
    auto stick = plugStick(options);
    const QStringList lines = runProgram();
    QCOMPARE(lines, QStringList{"ended at step 29: " + PROGRAMMED});
    QVERIFY(toBytes(stick->readFlash(vstick::kApplicationAddress, size_t(full.size()))) == full);
    const auto trace = stick->trace();
    const int readBack = int(std::count_if(trace.begin(), trace.end(), [](const auto& entry) {
        return entry.bRequest == vstick::kDfuUpload && isDfuRequest(entry) && entry.wValue >= 2 &&
               entry.result > 0;
    }));
    QVERIFY2(readBack > FULL_IMAGE / vstick::kTransferSize, qPrintable(QString::number(readBack)));
    QVERIFY(stick->manifested());
    QVERIFY(stick->waitUnplugged(RETURN_TIMEOUT_MS));
}

// The server judges a stick current when it holds the newest image's first
// bytes under its stamp: the no-update stick holds the image itself.
void TestKernelBed::answers_data() {
    QTest::addColumn<bool>("holdsNewest");
    QTest::addColumn<bool>("serverThere");
    QTest::addColumn<QString>("shown");
    QTest::newRow("no update") << true << true << "Already version 1.1.0";
    QTest::newRow("server not there") << false << false << NET_ERROR;
}

void TestKernelBed::answers() {
    QFETCH(bool, holdsNewest);
    QFETCH(bool, serverThere);
    QFETCH(QString, shown);
    if (!serverThere)
        server.stop();
    vstick::Options options;
    options.hardwareRevision = SHORT_HARDWARE;
    auto stick = plugStick(options);
    const QByteArray stamped =
        holdsNewest ? shortImage
                    : toBytes(stick->readFlash(vstick::kApplicationAddress, SHORT_IMAGE));
    stick->writeFlash(vstick::kApplicationAddress, {stamped.begin(), stamped.end()});
    const QStringList lines = runProgram();
    if (!serverThere)
        QVERIFY(server.start(catalog, UpdateServerProcess::DEFAULT_PORT, SERVER_LIFETIME_S));
    QVERIFY2(lines.size() == 1 && lines[0].contains(shown), qPrintable(lines.join(" / ")));
    QVERIFY(toBytes(stick->readFlash(vstick::kApplicationAddress, SHORT_IMAGE)) == stamped);
}

// Spread over the run, and the three points around the first word: inside
// the first block's rest (the power goes while it is written), between the
// rest and the word (after the last request before the word's download),
// and at the word (taken, and gone before it is written).
void TestKernelBed::disconnected_data() {
    QTest::addColumn<QString>("fault");
    const int last = wordDownload - 1;
    for (int point = 0; point < SPREAD_POINTS; ++point) {
        const int request = point * last / SPREAD_POINTS;
        QTest::addRow("after DFU request %d: %s", request,
                      qPrintable(describe(reference[size_t(request)])))
            << QString("unplug-after-request=%1").arg(request);
    }
    const int restBytes = reference[size_t(restDownload)].wLength / 2;
    QTest::newRow("inside the first block's rest")
        << QString("power-cut-block=%1:%2").arg(dataDownloads - 2).arg(restBytes);
    QTest::addRow("between the rest and the first word: after %s",
                  qPrintable(describe(reference[size_t(wordDownload - 1)])))
        << QString("unplug-after-request=%1").arg(wordDownload - 1);
    QTest::newRow("at the first word") << QString("unplug-after-block=%1").arg(dataDownloads - 1);
}

void TestKernelBed::disconnected() {
    QFETCH(QString, fault);
    vstick::Options options;
    options.hardwareRevision = SHORT_HARDWARE;
    options.faults = {*vstick::parseFault(fault.toStdString())};
    options.returnAfterMs = RETURN_AFTER_MS;
    auto stick = plugStick(options);
    // A stick whose last update stopped before its end: a disconnect before the
    // first sector's erase would otherwise leave the old application's word.
    stick->writeFlash(vstick::kApplicationAddress, std::vector<uint8_t>(SHORT_IMAGE, 0xFF));

    const QStringList first = runProgram();
    QVERIFY2(first.size() == 1 && !first[0].endsWith(PROGRAMMED), qPrintable(first.join(" / ")));
    QCOMPARE(toBytes(stick->readFlash(vstick::kApplicationAddress, FIRST_WORD)), ERASED_WORD);

    // Back by the boot loader's rule: no application without its first word.
    QVERIFY2(waitUntil([&] { return stick->plugged() && stick->onBus(); }, RETURN_TIMEOUT_MS),
             "the stick did not come back");
    QVERIFY(!stick->inApplication());
    QCOMPARE(runProgram(), QStringList{"ended at step 29: " + PROGRAMMED});
    QVERIFY(toBytes(stick->readFlash(vstick::kApplicationAddress, SHORT_IMAGE)) == shortImage);
}

void TestKernelBed::killedAndRunAgain_data() {
    QTest::addColumn<int>("request");
    const int last = int(reference.size()) - 1;
    for (int point = 0; point < KILL_POINTS; ++point) {
        const int request = (2 * point + 1) * last / (2 * KILL_POINTS);
        QTest::addRow("killed at DFU request %d: %s", request,
                      qPrintable(describe(reference[size_t(request)])))
            << request;
    }
}

// The kernel releases the dead program's claim when its files close; the
// second run, in the same plug, claims and programs.
void TestKernelBed::killedAndRunAgain() {
    QFETCH(int, request);
    vstick::Options options;
    options.hardwareRevision = SHORT_HARDWARE;
    auto stick = plugStick(options);
    killed = false;
    killAfter = request;
    const QStringList first = runProgram();
    killAfter = -1;
    QVERIFY2(killed, qPrintable("the program was not killed; it said: " + first.join(" / ")));
    QVERIFY(stick->plugged());
    QCOMPARE(runProgram(), QStringList{"ended at step 29: " + PROGRAMMED});
    QVERIFY(toBytes(stick->readFlash(vstick::kApplicationAddress, SHORT_IMAGE)) == shortImage);
}

// The bus-level faults as the kernel makes them: interface 0 claimed by
// another process through usbfs (the kernel's EBUSY), a node that cannot be
// opened for writing (EACCES) or at all as a device (EISDIR), descriptors the
// kernel's enumeration cannot read (no node), and a second stick attached
// before the main one, which libusb lists after it.
void TestKernelBed::deviceFaults_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("programmed");
    QTest::newRow("claimed by another process") << "busy"
                                                << "ended at step 8: " + CLAIM_FAILED << false;
    QTest::newRow("not openable") << "deny-access" << ACCESS_BOX << false;
    QTest::newRow("open error") << "open-error" << OPEN_ERROR_BOX << false;
    QTest::newRow("unreadable descriptor") << "unreadable-descriptor" << NOT_FOUND_BOX << false;
    QTest::newRow("a second stick on the bus") << "second-device"
                                               << "ended at step 29: " + PROGRAMMED << true;
}

void TestKernelBed::deviceFaults() {
    QFETCH(QString, fault);
    QFETCH(QString, shown);
    QFETCH(bool, programmed);
    vstick::Options options;
    options.hardwareRevision = SHORT_HARDWARE;
    options.faults = {*vstick::parseFault(fault.toStdString())};
    auto stick = plugStick(options);
    const QByteArray before = toBytes(stick->readFlash(vstick::kApplicationAddress, SHORT_IMAGE));
    QCOMPARE(runProgram(), QStringList{shown});
    const QByteArray after = toBytes(stick->readFlash(vstick::kApplicationAddress, SHORT_IMAGE));
    QVERIFY(after == (programmed ? shortImage : before));
}

// The node as udevd leaves it for a user who is not logged in at the seat:
// no write access, so no open.
void TestKernelBed::withoutAccess() {
    vstick::Options options;
    options.hardwareRevision = SHORT_HARDWARE;
    auto stick = plugStick(options);
    QVERIFY(!stick->devicePath().empty());
    const QStringList asUser = {"setpriv", QString("--reuid=%1").arg(UNPRIVILEGED_USER),
                                QString("--regid=%1").arg(UNPRIVILEGED_GROUP), "--clear-groups",
                                "--"};
    QCOMPARE(runProgram(asUser), QStringList{ACCESS_BOX});
}

// The leave, made as the tool makes it: the zero-length download, the status
// request that reports manifestation, then one more status request, which
// goes to a stick that has really left the bus.
void TestKernelBed::statusAfterLeave_data() {
    QTest::addColumn<int>("profile");
    // The tool asks again at once (instant), or after the reported 50 ms.
    QTest::newRow("instant") << int(vstick::Profile::Instant);
    QTest::newRow("realistic") << int(vstick::Profile::Realistic);
}

void TestKernelBed::statusAfterLeave() {
    QFETCH(int, profile);
    vstick::Options options;
    options.profile = vstick::Profile(profile);
    auto stick = plugStick(options);
    libusb_context* context = nullptr;
    QCOMPARE(libusb_init(&context), 0);
    libusb_device_handle* handle =
        libusb_open_device_with_vid_pid(context, vstick::kVendorId, vstick::kProductId);
    QVERIFY(handle);
    QCOMPARE(libusb_claim_interface(handle, 0), 0);
    unsigned char status[vstick::kStatusLength] = {};
    QCOMPARE(libusb_control_transfer(handle, vstick::kDfuRequestOut, vstick::kDfuDnload, 0, 0,
                                     nullptr, 0, CONTROL_TIMEOUT_MS),
             0);
    QCOMPARE(libusb_control_transfer(handle, vstick::kDfuRequestIn, vstick::kDfuGetStatus, 0, 0,
                                     status, sizeof status, CONTROL_TIMEOUT_MS),
             int(sizeof status));
    QCOMPARE(status[4], uint8_t(vstick::kDfuManifest));
    QThread::msleep(status[1] | status[2] << 8 | status[3] << 16);
    const int after = libusb_control_transfer(handle, vstick::kDfuRequestIn, vstick::kDfuGetStatus,
                                              0, 0, status, sizeof status, CONTROL_TIMEOUT_MS);
    libusb_close(handle);
    libusb_exit(context);
    QCOMPARE(after, int(LIBUSB_ERROR_NO_DEVICE));
    QVERIFY(stick->waitUnplugged(RETURN_TIMEOUT_MS));
}

QTEST_GUILESS_MAIN(TestKernelBed)
#include "tst_kernelbed.moc"
