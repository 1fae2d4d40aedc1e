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
const int FIRST_WORD = 4;
const int WAIT_LIMIT_MS = 5000;
// Every request of a run that programs IMAGE on the instant profile, where a
// step is done at its second status poll: 9 up to the information block's
// upload; an abort and a set-address to the application (4: a poll, the
// command, two polls); 4 each for the erase, blocks 3 and 4, the first
// block's rest, its first word and three set-addresses; 5 aborts between
// writing and reading back; 4 uploads with no poll before them; 5 to leave
// (an abort, a poll, the empty download, the poll that sees manifestation and
// the one that finds the stick gone).
const int WHOLE_RUN_REQUESTS = 60;

// What the run leaves in the application area. The whole image lies in the
// first sector.
enum Flash { FlashKept, FlashImage, FirstBlockErased, FirstWordErased, FirstSectorErased };

// How the stick was left before the run, and the request that must bring it
// back to dfuIDLE first.
enum Before { FailedErase, Upload, SetAddress };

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
    void startsFromAnyState_data();
    void startsFromAnyState();
    void requestsOfAWholeRun();

private:
    void plugWith(const QString& fault);
    void clearTrace();
    void leaveStick(int before);
    Run runOnce();
    QByteArray application() const;

    std::unique_ptr<vstick::VirtualStick> stick;
    sticktrace::RunFaults runFaults;
};

// On the instant profile every step is done at its second status poll, so a
// wait that runs to its limit is a fault; a short limit shows it at once.
void TestProgramming::initTestCase() {
    dfu_set_wait_limit_ms(WAIT_LIMIT_MS);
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
    clearTrace();
    std::vector<vstick::Fault> faults;
    if (!fault.isEmpty()) {
        const auto parsed = vstick::parseFault(runFaults.ofRun(fault).toStdString());
        QVERIFY2(parsed, qPrintable(fault));
        faults.push_back(*parsed);
    }
    stick->setFaults(faults);
    stick->plug();
}

void TestProgramming::clearTrace() {
    runFaults.count(stick->trace());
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
    // The block is not sent when it could not be read whole.
    QTest::newRow("information block read short")
        << "short-upload=+0" << -1 << true << ProgramFirmwareWorker::RESULT_INFO_ADDRESS_REFUSED
        << 14 << "Error occured: -11\n"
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
    // Whatever went wrong from the first block's rest on, its sector is erased
    // again before the stick is left. Data downloads: blocks 3 and 4 (+0, +1),
    // the first block's rest (+2), its first word (+3); data uploads: the
    // information block (+0), blocks 3 and 4, the rest (+3), the whole first
    // block.
    const auto firstBlockFailed = [](const char* name, const QString& fault, int corruptBlock) {
        QTest::newRow(name) << fault << corruptBlock << true << 0 << 28
                            << QString("Error occured: -10\n") << int(FirstSectorErased);
    };
    firstBlockFailed("first block reads back different", QString(), FIRST_BLOCK);
    firstBlockFailed("first block's rest stored wrong", "corrupt-block=+2", -1);
    firstBlockFailed("first block's rest refused", "stall-block=+2", -1);
    firstBlockFailed("first block's rest read back short", "short-upload=+3", -1);
    firstBlockFailed("first word stored wrong", "corrupt-block=+3", -1);
    // Gone before the word was carried out: the erase again fails as well.
    QTest::newRow("unplugged at the first word")
        << "unplug-after-block=+3" << -1 << true << 0 << 28 << "Error occured: -9\n"
        << int(FirstWordErased);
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
    else if (flash == FirstBlockErased)
        QVERIFY(application() ==
                QByteArray(vstick::kTransferSize, '\xFF') + IMAGE.mid(vstick::kTransferSize));
    else if (flash == FirstWordErased)
        QVERIFY(application() == QByteArray(FIRST_WORD, '\xFF') + IMAGE.mid(FIRST_WORD));
    else
        QVERIFY(application() == QByteArray(IMAGE.size(), '\xFF'));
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

// Leaves the stick as a run that failed or was cut off would: in dfuERROR
// after a failed erase, in dfuUPLOAD-IDLE after an upload, in dfuDNLOAD-IDLE
// after a set-address.
void TestProgramming::leaveStick(int before) {
    if (before == FailedErase) {
        plugWith("erase-error=0x08020000");
        ScriptedServer server(ScriptedServer::payloadReply(packageOf(IMAGE)));
        QCOMPARE(runOnce().lines.value(4), QString("Error occured: -9\n"));
        stick->setFaults({});
        return;
    }
    plugWith(QString());
    libusb_device_handle* handle =
        libusb_open_device_with_vid_pid(nullptr, vstick::kVendorId, vstick::kProductId);
    QVERIFY(handle != nullptr);
    QCOMPARE(libusb_claim_interface(handle, 0), 0);
    unsigned char block[vstick::kTransferSize];
    if (before == Upload) {
        QCOMPARE(upload_cmd(handle, 0, block, FIRST_BLOCK, vstick::kTransferSize), 0);
    } else {
        QCOMPARE(FLASH_set_address(handle, 0, vstick::kApplicationAddress), 0);
        QCOMPARE(wait_ready_dn(handle, 0), 0);
    }
    libusb_release_interface(handle, 0);
    libusb_close(handle);
}

void TestProgramming::startsFromAnyState_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("request");

    QTest::newRow("dfuERROR, after a failed erase")
        << int(FailedErase) << int(STATE_DFU_ERROR) << int(DFU_CLRSTATUS);
    QTest::newRow("dfuUPLOAD-IDLE, cut off after an upload")
        << int(Upload) << int(STATE_DFU_UPLOAD_IDLE) << int(DFU_ABORT);
    QTest::newRow("dfuDNLOAD-IDLE, cut off after a set-address")
        << int(SetAddress) << int(STATE_DFU_DNLOAD_IDLE) << int(DFU_ABORT);
}

// The next run in the same plug brings the stick back to dfuIDLE with its
// first request after the status, and programs.
void TestProgramming::startsFromAnyState() {
    QFETCH(int, before);
    QFETCH(int, state);
    QFETCH(int, request);

    leaveStick(before);
    QCOMPARE(stick->state(), state);
    clearTrace();
    ScriptedServer server(ScriptedServer::payloadReply(packageOf(IMAGE)));

    const Run run = runOnce();

    QCOMPARE(run.lines.value(run.lines.size() - 1), QString("Successfully programmed\n"));
    QCOMPARE(run.steps, 29);
    QVERIFY(application() == IMAGE);
    const auto trace = stick->trace();
    QVERIFY(trace.size() >= 2);
    QCOMPARE(int(trace[0].bRequest), int(DFU_GETSTATUS));
    QCOMPARE(int(trace[0].state), state);
    QCOMPARE(int(trace[1].bRequest), request);
    QCOMPARE(int(trace[1].result), 0);
    QCOMPARE(int(trace[1].state), int(STATE_DFU_IDLE));
}

// The read-back adds no request between the uploads of a run of blocks, and a
// whole run for this image and profile always takes the same number of
// requests: a status poll more per upload, or any other request more, shows.
void TestProgramming::requestsOfAWholeRun() {
    plugWith(QString());
    ScriptedServer server(ScriptedServer::payloadReply(packageOf(IMAGE)));

    QCOMPARE(runOnce().steps, 29);

    const auto trace = stick->trace();
    int uploads = 0;
    for (size_t at = 1; at < trace.size(); ++at) {
        if (trace[at].bRequest != DFU_UPLOAD)
            continue;
        ++uploads;
        if (trace[at].wValue > FIRST_BLOCK)
            QCOMPARE(int(trace[at - 1].bRequest),
                     trace[at].wValue == SECOND_BLOCK ? int(DFU_ABORT) : int(DFU_UPLOAD));
    }
    QCOMPARE(uploads, 5);
    QCOMPARE(int(trace.size()), WHOLE_RUN_REQUESTS);
}

QTEST_GUILESS_MAIN(TestProgramming)
#include "tst_programming.moc"
