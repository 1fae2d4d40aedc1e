// The programming step's result and its hold on the device handle, on each
// way out: the update run against the virtual stick through the real libusb,
// with a scripted update server on port 80 of a private loopback. libusb and
// the allocator are traced through link-time wraps (libusbtrace.h).
#include "fixtures/packages.h"
#include "fixtures/scriptedserver.h"
#include "libusbtrace.h"
#include "outpututility.h"
#include "programfirmwareworker.h"
#include "virtualstick.h"

#include <QtTest>
#include <libusb.h>
#include <memory>

using LibusbTrace::Kind;
using testpackages::packageOf;

class TestProgramming : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void exits_data();
    void exits();

private:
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

void TestProgramming::exits_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("serverUp");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("steps");
    QTest::addColumn<QString>("lastLine");

    QTest::newRow("information block address refused")
        << "refuse-set-address=0x0801FE80" << true
        << ProgramFirmwareWorker::RESULT_INFO_ADDRESS_REFUSED << 10 << "Detected Arcade Stick\n";
    QTest::newRow("network error") << QString() << false << 0 << 23 << "Net error: -1\n";
    QTest::newRow("application address refused")
        << "refuse-set-address=0x08020000" << true << 0 << 26 << "Error occured: -8\n";
    QTest::newRow("programmed") << QString() << true << 0 << 29 << "Successfully programmed\n";
}

// The handle that the run opened is closed once, before the run releases its
// buffer.
void TestProgramming::exits() {
    QFETCH(QString, fault);
    QFETCH(bool, serverUp);
    QFETCH(int, result);
    QFETCH(int, steps);
    QFETCH(QString, lastLine);

    if (stick->plugged())
        stick->unplug();
    stick->setFaults(fault.isEmpty() ? std::vector<vstick::Fault>{}
                                     : std::vector{*vstick::parseFault(fault.toStdString())});
    stick->plug();
    std::unique_ptr<ScriptedServer> server;
    if (serverUp)
        server = std::make_unique<ScriptedServer>(
            ScriptedServer::payloadReply(packageOf(QByteArray(1025, '\x5A'))));
    LibusbTrace::reset();

    ProgramFirmwareWorker worker(vstick::kVendorId, vstick::kProductId, 1, nullptr);
    QSignalSpy progress(&worker, &ProgramFirmwareWorker::incrementProgress);
    QStringList lines;
    const QMetaObject::Connection logged =
        connect(OutputUtility::Instance(), &OutputUtility::writeToOutput,
                [&lines](const QString& line) { lines << line; });
    const int returned = worker.executeMain();
    disconnect(logged);

    QCOMPARE(returned, result);
    QCOMPARE(progress.count(), steps);
    QCOMPARE(lines.value(lines.size() - 1), lastLine);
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

QTEST_GUILESS_MAIN(TestProgramming)
#include "tst_programming.moc"
