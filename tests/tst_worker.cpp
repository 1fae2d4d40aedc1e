// The update worker's run frame against the virtual stick through the real
// libusb: step counts, results, log lines, the wait for the device and what
// each path leaves behind. libusb and the allocator are traced through
// link-time wraps (libusbtrace.h).
#include "libusbtrace.h"
#include "outpututility.h"
#include "programfirmwareworker.h"
#include "virtualstick.h"

#include <QThread>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <libusb.h>
#include <memory>

using LibusbTrace::Kind;

namespace {

const int VENDOR_ID = 0x0413;
const int PRODUCT_ID = 0x5030;
// Bounds a hang only: a wait for the device polls about every 405 ms.
const int RUN_TIMEOUT_MS = 20000;
// A run that reaches the update check and finds no server.
const int STEPS_NET_ERROR = 23;
// Bounds of each of the scan's 200 ms pauses: a pause never ends early, and
// one ten times too long stays outside even on a loaded machine.
const qint64 PAUSE_AT_LEAST_MS = 200;
const qint64 PAUSE_BELOW_MS = 1500;
// What may pass on a loaded machine between the list call and the return of
// a scan that has no pause after it.
const qint64 NO_PAUSE_BELOW_MS = 150;

qint64 msBetween(std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// What one worker did, collected on the test's thread in emission order.
struct RunRecord : QObject {
    int steps = 0;
    QStringList log;
    int result = 1;
    bool finished = false;

    void watch(ProgramFirmwareWorker& worker) {
        connect(&worker, &ProgramFirmwareWorker::incrementProgress, this, [this] { ++steps; });
        connect(&worker, &ProgramFirmwareWorker::resultReady, this, [this](int code) {
            result = code;
            finished = true;
        });
        connect(OutputUtility::Instance(), &OutputUtility::writeToOutput, this,
                [this](const QString& line) { log << line; });
    }
};

// A worker on a thread of its own, wired as the window wires it.
struct ThreadedRun {
    QThread thread;
    ProgramFirmwareWorker* worker;
    RunRecord record;

    explicit ThreadedRun(int usbReady = 1)
        : worker(new ProgramFirmwareWorker(VENDOR_ID, PRODUCT_ID, usbReady, nullptr)) {
        worker->moveToThread(&thread);
        record.watch(*worker);
        QObject::connect(&thread, &QThread::started, worker, &ProgramFirmwareWorker::work,
                         Qt::QueuedConnection);
        QObject::connect(worker, &ProgramFirmwareWorker::resultReady, &thread, &QThread::quit);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        thread.start();
    }
    ~ThreadedRun() {
        thread.requestInterruption();
        thread.quit();
        thread.wait();
    }
};

bool bufferReleased() {
    const auto allocated = LibusbTrace::callsOf(Kind::AllocBuffer);
    const auto released = LibusbTrace::callsOf(Kind::FreeBuffer);
    return allocated.size() == 1 && released.size() == 1 &&
           released[0].object == allocated[0].object;
}

// Every handle the run opened was closed, and it opened at least one.
bool handlesClosed() {
    const auto opened = LibusbTrace::callsOf(Kind::OpenVidPid);
    const auto closed = LibusbTrace::callsOf(Kind::Close);
    int handles = 0;
    for (const auto& open : opened) {
        if (open.object == nullptr)
            continue;
        ++handles;
        if (std::none_of(closed.begin(), closed.end(),
                         [&](const auto& close) { return close.object == open.object; }))
            return false;
    }
    return handles > 0;
}

} // namespace

class TestWorker : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void runPaths_data();
    void runPaths();
    void scan_data();
    void scan();
    void waitsForDeviceWithoutReport_data();
    void waitsForDeviceWithoutReport();
    void stopWhileWaitingLeavesDeviceAlone();

private:
    std::unique_ptr<vstick::VirtualStick> stick;
};

void TestWorker::initTestCase() {
    stick = std::make_unique<vstick::VirtualStick>(vstick::Options{}, false);
    OutputUtility::Instance();
    QCOMPARE(libusb_init(nullptr), 0);
}

void TestWorker::init() {
    if (stick->plugged())
        stick->unplug();
    stick->setFaults({});
    stick->clearTrace();
    LibusbTrace::reset();
}

void TestWorker::cleanupTestCase() {
    libusb_exit(nullptr);
    stick.reset();
}

void TestWorker::runPaths_data() {
    QTest::addColumn<int>("usbReady");
    QTest::addColumn<bool>("allocationFails");
    QTest::addColumn<bool>("claimFails");
    QTest::addColumn<int>("steps");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("firstLine");
    QTest::addColumn<bool>("handedOver");

    QTest::newRow("buffer cannot be allocated")
        << 1 << true << false << 1 << ProgramFirmwareWorker::RESULT_NO_MEMORY
        << "Memory allocation failed\n"
        << false;
    QTest::newRow("libusb not ready")
        << 0 << false << false << 2 << ProgramFirmwareWorker::RESULT_USB_NOT_READY
        << "lib usb init failed\n"
        << false;
    QTest::newRow("interface cannot be claimed")
        << 1 << false << true << 8 << ProgramFirmwareWorker::RESULT_CLAIM_FAILED
        << "error occurred\n"
        << false;
    // No update server listens: the programming step ends in its network error.
    QTest::newRow("device claimed")
        << 1 << false << false << STEPS_NET_ERROR << 0 << "Detected Arcade Stick\n"
        << true;
}

// The device is present from the start, so a run gets past its wait at once.
void TestWorker::runPaths() {
    QFETCH(int, usbReady);
    QFETCH(bool, allocationFails);
    QFETCH(bool, claimFails);
    QFETCH(int, steps);
    QFETCH(int, result);
    QFETCH(QString, firstLine);
    QFETCH(bool, handedOver);

    if (claimFails)
        stick->setFaults({{vstick::Fault::Busy}});
    stick->plug();
    LibusbTrace::bufferAllocationFails = allocationFails;

    ThreadedRun run(usbReady);
    const RunRecord& record = run.record;
    QTRY_VERIFY_WITH_TIMEOUT(record.finished, RUN_TIMEOUT_MS);
    QCOMPARE(record.result, result);
    QCOMPARE(record.steps, steps);
    if (handedOver) {
        // The programming step carries the run on with lines of its own.
        QCOMPARE(record.log.value(0), firstLine);
    } else {
        QCOMPARE(record.log, QStringList{firstLine});
    }
    if (usbReady == 1 && !allocationFails) {
        QVERIFY(handlesClosed());
    } else {
        QVERIFY(LibusbTrace::callsOf(Kind::GetList).empty());
        QVERIFY(LibusbTrace::callsOf(Kind::OpenVidPid).empty());
        QVERIFY(stick->trace().empty());
    }
    if (allocationFails)
        QVERIFY(LibusbTrace::callsOf(Kind::FreeBuffer).empty());
    else
        QVERIFY(bufferReleased());
}

void TestWorker::scan_data() {
    QTest::addColumn<bool>("plugged");
    QTest::addColumn<bool>("secondDevice");
    QTest::addColumn<int>("listFailure");
    QTest::addColumn<int>("descriptorFailure");
    QTest::addColumn<int>("result");

    QTest::newRow("device present") << true << false << 0 << 0 << 0;
    QTest::newRow("no device") << false << false << 0 << 0 << -1;
    QTest::newRow("list unavailable")
        << true << false << int(LIBUSB_ERROR_NO_MEM) << 0 << int(LIBUSB_ERROR_NO_MEM);
    // Unlike the window's check, the scan does not go on past such a device.
    QTest::newRow("first descriptor unreadable, second device matches")
        << true << true << 0 << int(LIBUSB_ERROR_IO) << -1;
}

void TestWorker::scan() {
    QFETCH(bool, plugged);
    QFETCH(bool, secondDevice);
    QFETCH(int, listFailure);
    QFETCH(int, descriptorFailure);
    QFETCH(int, result);

    if (secondDevice)
        stick->setFaults({{vstick::Fault::SecondDevice}});
    if (plugged)
        stick->plug();
    LibusbTrace::listFailure = listFailure;
    LibusbTrace::firstDescriptorFailure = descriptorFailure;

    ProgramFirmwareWorker worker(VENDOR_ID, PRODUCT_ID, 1, nullptr);
    const auto start = std::chrono::steady_clock::now();
    QCOMPARE(worker.scanUSB(VENDOR_ID, PRODUCT_ID), result);
    const auto end = std::chrono::steady_clock::now();

    const auto listed = LibusbTrace::callsOf(Kind::GetList);
    const auto freed = LibusbTrace::callsOf(Kind::FreeList);
    QCOMPARE(listed.size(), size_t(1));
    const qint64 firstPause = msBetween(start, listed[0].at);
    QVERIFY2(firstPause >= PAUSE_AT_LEAST_MS && firstPause < PAUSE_BELOW_MS,
             qPrintable(QString::number(firstPause)));
    if (listFailure != 0) {
        QVERIFY(freed.empty());
        QVERIFY(msBetween(listed[0].at, end) < NO_PAUSE_BELOW_MS);
        return;
    }
    QCOMPARE(freed.size(), size_t(1));
    const qint64 secondPause = msBetween(freed[0].at, end);
    QVERIFY2(secondPause >= PAUSE_AT_LEAST_MS && secondPause < PAUSE_BELOW_MS,
             qPrintable(QString::number(secondPause)));
    QCOMPARE(freed[0].object, listed[0].object);
    QCOMPARE(freed[0].value, 1L);
    QVERIFY(LibusbTrace::callsOf(Kind::OpenVidPid).empty());
}

void TestWorker::waitsForDeviceWithoutReport_data() {
    QTest::addColumn<bool>("listed");
    QTest::newRow("device absent") << false;
    QTest::newRow("device listed but not opening") << true;
}

// The run keeps trying, silently, until the device is there and opens.
void TestWorker::waitsForDeviceWithoutReport() {
    QFETCH(bool, listed);
    if (listed) {
        stick->setFaults({{vstick::Fault::OpenError}});
        stick->plug();
    }
    ThreadedRun run;
    const Kind attempt = listed ? Kind::OpenVidPid : Kind::GetList;
    QTRY_VERIFY_WITH_TIMEOUT(LibusbTrace::callsOf(attempt).size() >= 2, RUN_TIMEOUT_MS);
    QCoreApplication::processEvents();
    QCOMPARE(run.record.steps, 4);
    QVERIFY(run.record.log.isEmpty());
    QVERIFY(!run.record.finished);
    for (const auto& open : LibusbTrace::callsOf(Kind::OpenVidPid))
        QCOMPARE(open.object, nullptr);

    if (listed)
        stick->unplug();
    stick->setFaults({});
    stick->plug();
    QTRY_VERIFY_WITH_TIMEOUT(run.record.finished, RUN_TIMEOUT_MS);
    QCOMPARE(run.record.result, 0);
    QCOMPARE(run.record.steps, STEPS_NET_ERROR);
    QCOMPARE(run.record.log.value(0), QString("Detected Arcade Stick\n"));
    QVERIFY(handlesClosed());
    QVERIFY(bufferReleased());
}

// The stop is asked for, and the stick plugged in, right after the run's
// first enumeration: the device is present, but the stop is seen before the
// next attempt could find it.
void TestWorker::stopWhileWaitingLeavesDeviceAlone() {
    std::atomic<bool> stopped{false};
    LibusbTrace::afterGetList = [&] {
        if (stopped.exchange(true))
            return;
        QThread::currentThread()->requestInterruption();
        stick->plug();
    };
    ThreadedRun run;

    QTRY_VERIFY_WITH_TIMEOUT(run.record.finished, RUN_TIMEOUT_MS);
    QVERIFY(stick->plugged());
    QCOMPARE(run.record.result, ProgramFirmwareWorker::RESULT_CANCELLED);
    QCOMPARE(run.record.steps, 4);
    QVERIFY(run.record.log.isEmpty());
    QCOMPARE(LibusbTrace::callsOf(Kind::GetList).size(), size_t(1));
    QVERIFY(LibusbTrace::callsOf(Kind::OpenVidPid).empty());
    QVERIFY(stick->trace().empty());
    QVERIFY(bufferReleased());
}

QTEST_GUILESS_MAIN(TestWorker)
#include "tst_worker.moc"
