// The programming step's result, what it leaves in the flash and its hold on
// the device handle, on each way out: the update run against the virtual
// stick through the real libusb, with a scripted update server on port 80 of
// a private loopback. libusb and the allocator are traced through link-time
// wraps (libusbtrace.h), and an upload reply can be falsified
// (uploadcorruption.h).
#include "dfu.h"
#include "fixtures/packages.h"
#include "fixtures/scriptedserver.h"
#include "fixtures/sticktrace.h"
#include "libusbtrace.h"
#include "outpututility.h"
#include "programfirmwareworker.h"
#include "uploadcorruption.h"
#include "virtualstick.h"

#include <QtTest>
#include <algorithm>
#include <libusb.h>
#include <memory>

using LibusbTrace::Kind;
using sticktrace::toBytes;
using testpackages::packageOf;
using testpackages::randomBytes;

namespace {

// Three blocks: two written and read back before the first.
const QByteArray IMAGE = randomBytes(3000, 3);
const int FIRST_BLOCK = 2;
const int SECOND_BLOCK = 3;

// What the run leaves in the application area.
enum Flash { FlashKept, FlashImage, FirstBlockErased };

struct Run {
    int result = 1;
    int steps = 0;
    QStringList lines;
};

} // namespace

class TestProgramming : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void exits_data();
    void exits();
    void secondRunAfterDeviceFailure();

private:
    void plugWith(const QString& fault);
    Run runOnce();
    QByteArray application() const;

    std::unique_ptr<vstick::VirtualStick> stick;
};

void TestProgramming::initTestCase() {
    stick = std::make_unique<vstick::VirtualStick>(vstick::Options{}, false);
    QCOMPARE(libusb_init(nullptr), 0);
}

void TestProgramming::cleanupTestCase() {
    libusb_exit(nullptr);
    stick.reset();
}

void TestProgramming::init() {
    UploadCorruption::block = -1;
}

void TestProgramming::plugWith(const QString& fault) {
    if (stick->plugged())
        stick->unplug();
    stick->setFaults(fault.isEmpty() ? std::vector<vstick::Fault>{}
                                     : std::vector{*vstick::parseFault(fault.toStdString())});
    stick->plug();
    stick->clearTrace();
}

Run TestProgramming::runOnce() {
    ProgramFirmwareWorker worker(vstick::kVendorId, vstick::kProductId, 1, nullptr);
    QSignalSpy progress(&worker, &ProgramFirmwareWorker::incrementProgress);
    Run run;
    const QMetaObject::Connection logged =
        connect(OutputUtility::Instance(), &OutputUtility::writeToOutput,
                [&run](const QString& line) { run.lines << line; });
    run.result = worker.executeMain();
    disconnect(logged);
    run.steps = progress.count();
    return run;
}

QByteArray TestProgramming::application() const {
    return toBytes(stick->readFlash(vstick::kApplicationAddress, size_t(IMAGE.size())));
}

void TestProgramming::exits_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("corruptBlock");
    QTest::addColumn<bool>("serverUp");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("steps");
    QTest::addColumn<QString>("lastLine");
    QTest::addColumn<int>("flash");

    QTest::newRow("information block address refused")
        << "refuse-set-address=0x0801FE80" << -1 << true
        << ProgramFirmwareWorker::RESULT_INFO_ADDRESS_REFUSED << 10 << "Error occured: -11\n"
        << int(FlashKept);
    QTest::newRow("network error") << QString() << -1 << false << 0 << 23 << "Net error: -1\n"
                                   << int(FlashKept);
    QTest::newRow("application address refused")
        << "refuse-set-address=0x08020000" << -1 << true << 0 << 26 << "Error occured: -8\n"
        << int(FlashKept);
    QTest::newRow("programmed") << QString() << -1 << true << 0 << 29 << "Successfully programmed\n"
                                << int(FlashImage);
    // The stick stays in its boot loader: its application's first block is erased.
    QTest::newRow("later block reads back different")
        << QString() << SECOND_BLOCK << true << 0 << 28 << "Error occured: -10\n"
        << int(FirstBlockErased);
    QTest::newRow("first block reads back different")
        << QString() << FIRST_BLOCK << true << 0 << 28 << "Error occured: -10\n"
        << int(FlashImage);
}

// The handle that the run opened is closed once, before the run releases its
// buffer.
void TestProgramming::exits() {
    QFETCH(QString, fault);
    QFETCH(int, corruptBlock);
    QFETCH(bool, serverUp);
    QFETCH(int, result);
    QFETCH(int, steps);
    QFETCH(QString, lastLine);
    QFETCH(int, flash);

    plugWith(fault);
    const QByteArray before = application();
    std::unique_ptr<ScriptedServer> server;
    if (serverUp)
        server = std::make_unique<ScriptedServer>(ScriptedServer::payloadReply(packageOf(IMAGE)));
    UploadCorruption::block = corruptBlock;
    LibusbTrace::reset();

    const Run run = runOnce();

    QCOMPARE(run.result, result);
    QCOMPARE(run.steps, steps);
    QCOMPARE(run.lines.value(run.lines.size() - 1), lastLine);
    if (flash == FlashKept)
        QVERIFY(application() == before);
    else if (flash == FlashImage)
        QVERIFY(application() == IMAGE);
    else
        QVERIFY(application() ==
                QByteArray(vstick::kTransferSize, '\xFF') + IMAGE.mid(vstick::kTransferSize));
    const auto opened = LibusbTrace::callsOf(Kind::OpenVidPid);
    const auto closed = LibusbTrace::callsOf(Kind::Close);
    QCOMPARE(opened.size(), size_t(1));
    QCOMPARE(closed.size(), size_t(1));
    QCOMPARE(closed[0].object, opened[0].object);
    const auto calls = LibusbTrace::calls();
    QVERIFY(calls.size() >= 2);
    QCOMPARE(int(calls[calls.size() - 2].kind), int(Kind::Close));
    QCOMPARE(int(calls.back().kind), int(Kind::FreeBuffer));
}

// A failed erase leaves the stick in dfuERROR, where it takes nothing but
// CLRSTATUS; the next run in the same plug clears it first and programs.
void TestProgramming::secondRunAfterDeviceFailure() {
    plugWith("erase-error=0x08020000");
    ScriptedServer server(ScriptedServer::payloadReply(packageOf(IMAGE)));
    QCOMPARE(runOnce().lines.value(4), QString("Error occured: -9\n"));
    QCOMPARE(stick->state(), int(STATE_DFU_ERROR));
    stick->setFaults({});
    stick->clearTrace();

    const Run run = runOnce();

    QCOMPARE(run.lines.value(run.lines.size() - 1), QString("Successfully programmed\n"));
    QCOMPARE(run.steps, 29);
    QVERIFY(application() == IMAGE);
    const auto trace = stick->trace();
    const auto cleared = std::find_if(trace.begin(), trace.end(), [](const auto& entry) {
        return entry.bRequest == DFU_CLRSTATUS;
    });
    QVERIFY(cleared != trace.end());
    QCOMPARE(int(cleared->result), 0);
    QCOMPARE(int(cleared->state), int(STATE_DFU_IDLE));
    const auto firstDownload = std::find_if(
        trace.begin(), trace.end(), [](const auto& entry) { return entry.bRequest == DFU_DNLOAD; });
    QVERIFY(cleared < firstDownload);
}

QTEST_GUILESS_MAIN(TestProgramming)
#include "tst_programming.moc"
