// Runs the built program against the virtual stick (held by this process, so
// the program runs under its testbed) and an update server on port 80 of a
// private loopback; the preloaded closewhileprogramming library starts an
// update and closes the window at a chosen point of the run: in its first
// attempt to find the device (step 4), once it has opened it (step 6), once
// programming has begun. The close must be held until the run has ended: the
// window stays, the run programs the whole image, and the program then ends
// by itself with exit code 0. SIGTERM, SIGHUP and SIGINT close as the window
// does: held during a run, at once outside one; the program then ends by the
// signal.
#include "fixtures/driverlines.h"
#include "fixtures/packages.h"
#include "fixtures/scriptedserver.h"
#include "virtualstick.h"

#include <QProcess>
#include <QtTest>
#include <csignal>
#include <cstring>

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
constexpr char DRIVER[] = "closewhileprogramming";
const QString CLICK = "clicking pb_startStopSearch";
const QString STILL_VISIBLE = "window visible after the close: yes";
const QString PROGRAMMED = "window hidden at step 29 after: Successfully programmed";
const QString UNPLUGGED = "unplugged\n";

struct Ending {
    QStringList said;
    QProcess::ExitStatus status = QProcess::NormalExit;
    int code = -1;
};

QString sending(int signal) {
    return QString("sending SIG") + sigabbrev_np(signal);
}

QString closing(int signal) {
    return signal == 0 ? QString("closing the window") : sending(signal);
}

// What the program said and how it ended; `settings` go to the preloaded
// library. With `unplugWhenAsked` the stick is pulled out while the question
// is up, before it is answered.
Ending runProgram(vstick::VirtualStick& stick, const QProcessEnvironment& settings,
                  bool unplugWhenAsked) {
    // Taken after the stick exists: its testbed is named in the environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString preload = environment.value("LD_PRELOAD");
    environment.insert("LD_PRELOAD", preload.isEmpty()
                                         ? QString(CLOSE_WHILE_PROGRAMMING_LIBRARY)
                                         : preload + ":" + CLOSE_WHILE_PROGRAMMING_LIBRARY);
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert(settings);
    if (unplugWhenAsked)
        environment.insert("CLOSE_ANSWER_ON_INPUT", "1");
    QProcess program;
    program.setProcessEnvironment(environment);
    QByteArray errors;
    QObject::connect(&program, &QProcess::readyReadStandardError, [&] {
        errors += program.readAllStandardError();
        if (unplugWhenAsked && driverlines::linesOf(DRIVER, errors).contains("asked") &&
            stick.plugged()) {
            stick.unplug();
            stick.clearTrace();
            program.write(UNPLUGGED.toUtf8());
        }
    });
    program.start(STICK_TOOL_PROGRAM, QStringList());
    Ending ending;
    if (!program.waitForStarted(START_TIMEOUT_MS)) {
        ending.said << "not started: " + program.errorString();
        return ending;
    }
    if (!program.waitForFinished(RUN_TIMEOUT_MS)) {
        program.kill();
        program.waitForFinished(START_TIMEOUT_MS);
        ending.said << "the program did not end: " + QString::fromUtf8(errors);
        return ending;
    }
    errors += program.readAllStandardError();
    ending.said << driverlines::linesOf(DRIVER, errors);
    ending.status = program.exitStatus();
    ending.code = program.exitCode();
    return ending;
}

void verifyEndedBy(const Ending& ending, int signal) {
    if (signal == 0) {
        QCOMPARE(ending.status, QProcess::NormalExit);
        QCOMPARE(ending.code, 0);
        return;
    }
    // The program ends by the signal, as it would without a handler.
    QCOMPARE(ending.status, QProcess::CrashExit);
    QCOMPARE(ending.code, signal);
}

QByteArray flashOf(const vstick::VirtualStick& stick, int length) {
    const std::vector<uint8_t> flash = stick.readFlash(vstick::kApplicationAddress, size_t(length));
    return QByteArray(reinterpret_cast<const char*>(flash.data()), int(flash.size()));
}

} // namespace

class TestCloseWhileProgramming : public QObject {
    Q_OBJECT

private slots:
    void closeIsHeldUntilTheRunEnds_data();
    void closeIsHeldUntilTheRunEnds();
    void closeInTheFirstAttemptWithoutAStick();
    void signalOutsideARunEndsAtOnce_data();
    void signalOutsideARunEndsAtOnce();
};

void TestCloseWhileProgramming::closeIsHeldUntilTheRunEnds_data() {
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("signal"); // 0: the window's close

    QTest::newRow("at step 4, the first attempt to find the device") << 4 << 0;
    QTest::newRow("at step 6, the device opened") << 6 << 0;
    QTest::newRow("once programming has begun") << 0 << 0;
    QTest::newRow("SIGTERM once programming has begun") << 0 << int(SIGTERM);
    QTest::newRow("SIGHUP once programming has begun") << 0 << int(SIGHUP);
    QTest::newRow("SIGINT once programming has begun") << 0 << int(SIGINT);
    QTest::newRow("SIGTERM at step 6, the device opened") << 6 << int(SIGTERM);
}

void TestCloseWhileProgramming::closeIsHeldUntilTheRunEnds() {
    QFETCH(int, step);
    QFETCH(int, signal);
    const QByteArray image = randomBytes(IMAGE_LENGTH, IMAGE_SEED);
    ScriptedServer server(ScriptedServer::payloadReply(packageOf(image)));
    QVERIFY(server.listening());
    vstick::Options options;
    options.profile = vstick::Profile::Realistic;
    vstick::VirtualStick stick(options);

    QProcessEnvironment settings;
    if (step != 0)
        settings.insert("CLOSE_AT_STEP", QString::number(step));
    if (signal != 0)
        settings.insert("CLOSE_BY", QString("SIG") + sigabbrev_np(signal));
    const Ending ending = runProgram(stick, settings, false);

    QCOMPARE(ending.said, QStringList({CLICK, closing(signal), STILL_VISIBLE, PROGRAMMED}));
    verifyEndedBy(ending, signal);
    QVERIFY(flashOf(stick, image.size()) == image);
}

// The first attempt finds no stick: the close waits only for that attempt,
// then the run ends without having touched the bus, and so does the program.
// A close that comes once the attempt has ended goes through at once.
void TestCloseWhileProgramming::closeInTheFirstAttemptWithoutAStick() {
    const QByteArray image = randomBytes(IMAGE_LENGTH, IMAGE_SEED);
    ScriptedServer server(ScriptedServer::payloadReply(packageOf(image)));
    QVERIFY(server.listening());
    vstick::Options options;
    options.profile = vstick::Profile::Realistic;
    vstick::VirtualStick stick(options);
    const QByteArray flashBefore = flashOf(stick, image.size());

    QProcessEnvironment settings;
    settings.insert("CLOSE_AT_STEP", "4");
    const Ending ending = runProgram(stick, settings, true);

    const QString hidden = "window hidden at step 4 after: ";
    const QStringList held{CLICK, "asked", closing(0), STILL_VISIBLE, hidden};
    const QStringList atOnce{CLICK, "asked", closing(0), hidden,
                             "window visible after the close: no"};
    QVERIFY2(ending.said == held || ending.said == atOnce, qPrintable(ending.said.join(" | ")));
    verifyEndedBy(ending, 0);
    QVERIFY(!stick.plugged());
    QVERIFY(stick.trace().empty());
    QVERIFY(flashOf(stick, image.size()) == flashBefore);
    QVERIFY(server.requests().isEmpty());
}

void TestCloseWhileProgramming::signalOutsideARunEndsAtOnce_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("when");

    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        QTest::newRow(qPrintable(sending(signal).mid(8) + ", no run")) << signal << "idle";
    QTest::newRow("SIGTERM, the question up") << int(SIGTERM) << "question";
}

// Without a run the signal ends the program at once, with the question box up
// too, and no run is started.
void TestCloseWhileProgramming::signalOutsideARunEndsAtOnce() {
    QFETCH(int, signal);
    QFETCH(QString, when);
    ScriptedServer server(ScriptedServer::payloadReply(packageOf(randomBytes(IMAGE_LENGTH, 1))));
    QVERIFY(server.listening());
    vstick::VirtualStick stick;

    QProcessEnvironment settings;
    settings.insert("CLOSE_BY", QString("SIG") + sigabbrev_np(signal));
    settings.insert("CLOSE_WHEN", when);
    const Ending ending = runProgram(stick, settings, false);

    QStringList expected{sending(signal), STILL_VISIBLE, "window hidden at step 0 after: "};
    if (when == "question")
        expected.prepend(CLICK);
    QCOMPARE(ending.said, expected);
    verifyEndedBy(ending, signal);
    QVERIFY(stick.trace().empty());
    QVERIFY(server.requests().isEmpty());
}

QTEST_GUILESS_MAIN(TestCloseWhileProgramming)
#include "tst_closewhileprogramming.moc"
