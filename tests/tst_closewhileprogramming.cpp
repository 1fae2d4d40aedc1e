// Runs the built program against the virtual stick (held by this process, so
// the program runs under its testbed) and an update server on port 80 of a
// private loopback; the preloaded closewhileprogramming library starts an
// update and closes the window at a chosen point of the run: in its first
// attempt to find the device (step 4), once it has opened it (step 6), once
// programming has begun. The close must be held until the run has ended: the
// window stays, the run programs the whole image, and the program then ends
// by itself with exit code 0.
#include "fixtures/packages.h"
#include "fixtures/scriptedserver.h"
#include "virtualstick.h"

#include <QProcess>
#include <QtTest>

using testpackages::packageOf;
using testpackages::randomBytes;

namespace {

// Small, so that on the realistic profile the erase of its sector takes most
// of the programming time and the close lands inside it.
constexpr int IMAGE_LENGTH = 8 * 1024;
constexpr quint32 IMAGE_SEED = 5;
constexpr int START_TIMEOUT_MS = 10000;
// Bounds a hang only.
constexpr int RUN_TIMEOUT_MS = 60000;
const char* const PREFIX = "closewhileprogramming: ";

} // namespace

class TestCloseWhileProgramming : public QObject {
    Q_OBJECT

private slots:
    void closeIsHeldUntilTheRunEnds_data();
    void closeIsHeldUntilTheRunEnds();
};

void TestCloseWhileProgramming::closeIsHeldUntilTheRunEnds_data() {
    QTest::addColumn<int>("step");

    QTest::newRow("at step 4, the first attempt to find the device") << 4;
    QTest::newRow("at step 6, the device opened") << 6;
    QTest::newRow("once programming has begun") << 0;
}

void TestCloseWhileProgramming::closeIsHeldUntilTheRunEnds() {
    QFETCH(int, step);
    const QByteArray image = randomBytes(IMAGE_LENGTH, IMAGE_SEED);
    ScriptedServer server(ScriptedServer::payloadReply(packageOf(image)));
    QVERIFY(server.listening());
    vstick::Options options;
    options.profile = vstick::Profile::Realistic;
    vstick::VirtualStick stick(options);

    // Taken after the stick exists: its testbed is named in the environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString preload = environment.value("LD_PRELOAD");
    environment.insert("LD_PRELOAD", preload.isEmpty()
                                         ? QString(CLOSE_WHILE_PROGRAMMING_LIBRARY)
                                         : preload + ":" + CLOSE_WHILE_PROGRAMMING_LIBRARY);
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    if (step != 0)
        environment.insert("CLOSE_AT_STEP", QString::number(step));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(STICK_TOOL_PROGRAM, QStringList());
    QVERIFY2(program.waitForStarted(START_TIMEOUT_MS), qPrintable(program.errorString()));
    if (!program.waitForFinished(RUN_TIMEOUT_MS)) {
        program.kill();
        program.waitForFinished(START_TIMEOUT_MS);
        QFAIL(qPrintable("the program did not end: " + program.readAllStandardError()));
    }

    QStringList said;
    for (const QString& line : QString::fromUtf8(program.readAllStandardError()).split('\n'))
        if (line.startsWith(PREFIX))
            said << line.mid(int(strlen(PREFIX)));
    const QStringList expected{"clicking pb_startStopSearch", "closing the window",
                               "window visible after the close: yes",
                               "window hidden at step 29 after: Successfully programmed"};
    QCOMPARE(said, expected);
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    const std::vector<uint8_t> flash = stick.readFlash(vstick::kApplicationAddress, image.size());
    QVERIFY(QByteArray(reinterpret_cast<const char*>(flash.data()), int(flash.size())) == image);
}

QTEST_GUILESS_MAIN(TestCloseWhileProgramming)
#include "tst_closewhileprogramming.moc"
