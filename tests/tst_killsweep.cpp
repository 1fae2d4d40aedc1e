// The built program killed (SIGKILL) in the middle of an update run, at
// points spread over the whole run, and then started again with the stick in
// the same plug, as a user does after a crash: the second run must leave the
// stick holding the image, in about as many requests as a run from a fresh
// plug makes, so that none of them waits out one of the tool's limits. Both
// runs ask the reference update server, which judges the stick by its
// information block: a killed run that left the stick looking current without
// the whole image in its flash fails here.
//
// The virtual stick lives in this process (the program runs under its
// testbed, with the instant timing profile) and kills the program from its
// request hook: after it has carried out the chosen request and before the
// program hears the answer, where a killed tool most often is. The preloaded
// startupdate library starts each run and reports its end.
#include "fixtures/driverlines.h"
#include "fixtures/packages.h"
#include "fixtures/requestname.h"
#include "fixtures/sticktrace.h"
#include "fixtures/updateserverprocess.h"
#include "virtualstick.h"

#include <QProcess>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <memory>

using sticktrace::describe;
using sticktrace::toBytes;
using testpackages::randomBytes;

namespace {

// The preloaded driver that starts each run and says how it ended.
constexpr char DRIVER[] = "startupdate";

// Three sectors' worth of blocks would add nothing: what matters is each kind
// of request, and the first block's, which come in every run.
constexpr int IMAGE_LENGTH = 8 * 1024 + 100;
constexpr quint32 IMAGE_SEED = 9;
constexpr quint32 FLASH_SEED = 21;
constexpr int KILL_POINTS = 30;
// Besides the requests of a run from a fresh plug, what a run may need to
// bring a stick out of the state a killed run left: a status request or two
// to see a step done, and an abort or a CLRSTATUS.
constexpr int CLEAN_START_REQUESTS = 8;
constexpr int START_TIMEOUT_MS = 10000;
constexpr int ID_POLL_MS = 1;
// Bound a hang only; a whole run takes about a second.
constexpr int KILLED_RUN_TIMEOUT_MS = 60000;
constexpr int RUN_TIMEOUT_MS = 120000;
constexpr int UNPLUG_TIMEOUT_MS = 10000;
constexpr int SERVER_LIFETIME_S = 900;
const QString PROGRAMMED = "ended at step 29: Successfully programmed";
// What the second run says when the killed one had already written the whole
// image (or left its last step for the stick to carry out).
const QString ALREADY_CURRENT = "ended at step 23: Already version 1.1.0";

} // namespace

class TestKillSweep : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void killedAndRunAgain_data();
    void killedAndRunAgain();

private:
    void prepareStick();
    void killProgram();
    void startProgram(QProcess& program);
    bool runToItsEnd(QProcess& program, int timeoutMs);

    const QByteArray image = stampVersion(randomBytes(IMAGE_LENGTH, IMAGE_SEED), 1, 1, 0);
    QTemporaryDir work;
    UpdateServerProcess server;
    std::unique_ptr<vstick::VirtualStick> stick;
    QStringList runRequests; // a whole run's requests, up to the leave command
    int runTotal = 0;        // and with those of the leave
    std::atomic<int> requestsSeen{0};
    std::atomic<int> killAfter{0};
    std::atomic<qint64> programId{0};
    std::atomic<bool> killed{false};
};

void TestKillSweep::initTestCase() {
    QVERIFY(writeCatalog(work.filePath("catalog"),
                         {{vstick::Options{}.hardwareRevision, "1.1.0", image}}));
    QVERIFY2(server.start(work.filePath("catalog"), UpdateServerProcess::DEFAULT_PORT,
                          SERVER_LIFETIME_S),
             qPrintable(server.output()));
    stick = std::make_unique<vstick::VirtualStick>(vstick::Options{}, false);
    stick->setRequestHook([this](const vstick::TraceEntry&) {
        if (++requestsSeen == killAfter)
            killProgram();
    });

    // A run from a fresh plug, whose requests the kill points are chosen from.
    prepareStick();
    QProcess program;
    startProgram(program);
    QVERIFY(runToItsEnd(program, RUN_TIMEOUT_MS));
    QCOMPARE(driverlines::said(DRIVER, program), QStringList{PROGRAMMED});
    runTotal = requestsSeen;
    for (const vstick::TraceEntry& entry : stick->trace()) {
        if (entry.bRequest == vstick::kDfuDnload && entry.wLength == 0)
            break;
        runRequests << describe(entry);
    }
    QVERIFY(runRequests.size() > KILL_POINTS);
}

// On the stick's thread, while the program waits for the request's answer.
// On a loaded machine the program can get this far before this test's thread
// has taken its process id from QProcess: the answer waits for it.
void TestKillSweep::killProgram() {
    QDeadlineTimer deadline(START_TIMEOUT_MS);
    while (programId == 0 && !deadline.hasExpired())
        QThread::msleep(ID_POLL_MS);
    if (programId == 0)
        return;
    // Marked first: the test's thread may see the program's end before this
    // thread runs again.
    killed = true;
    ::kill(pid_t(programId.load()), SIGKILL);
}

void TestKillSweep::cleanupTestCase() {
    stick.reset();
    server.stop();
}

// Plugged in again, with an application area that no run writes, so that
// only a run that programs the image leaves the image there; its stamp says
// 1.0.0, so that the server offers the image.
void TestKillSweep::prepareStick() {
    if (stick->plugged())
        stick->unplug();
    const QByteArray old = stampVersion(randomBytes(IMAGE_LENGTH, FLASH_SEED), 1, 0, 0);
    stick->writeFlash(vstick::kApplicationAddress, {old.begin(), old.end()});
    stick->clearTrace();
    requestsSeen = 0;
    stick->plug();
}

void TestKillSweep::startProgram(QProcess& program) {
    // Taken after the stick exists: its testbed is named in the environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString preload = environment.value("LD_PRELOAD");
    environment.insert("LD_PRELOAD", preload.isEmpty() ? QString(START_UPDATE_LIBRARY)
                                                       : preload + ":" + START_UPDATE_LIBRARY);
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    program.start(STICK_TOOL_PROGRAM, QStringList());
    QVERIFY2(program.waitForStarted(START_TIMEOUT_MS), qPrintable(program.errorString()));
    programId = program.processId();
}

bool TestKillSweep::runToItsEnd(QProcess& program, int timeoutMs) {
    const bool ended = program.waitForFinished(timeoutMs);
    if (!ended) {
        program.kill();
        program.waitForFinished(START_TIMEOUT_MS);
    }
    programId = 0;
    return ended;
}

void TestKillSweep::killedAndRunAgain_data() {
    QTest::addColumn<int>("request");
    const int last = int(runRequests.size()) - 1;
    for (int point = 0; point < KILL_POINTS; ++point) {
        const int request = point * last / (KILL_POINTS - 1);
        QTest::addRow("killed after request %d of %d: %s", request + 1, last + 1,
                      qPrintable(runRequests[request]))
            << request + 1;
    }
}

void TestKillSweep::killedAndRunAgain() {
    QFETCH(int, request);

    prepareStick();
    killed = false;
    killAfter = request;
    QProcess first;
    startProgram(first);
    const bool firstEnded = runToItsEnd(first, KILLED_RUN_TIMEOUT_MS);
    killAfter = 0;
    QVERIFY2(firstEnded && killed,
             qPrintable("the program was not killed at its request; it said: " +
                        driverlines::said(DRIVER, first).join(" / ")));
    QCOMPARE(first.exitStatus(), QProcess::CrashExit);
    QVERIFY2(stick->plugged(), "the stick left the bus");

    // The same plug: the stick as the killed program left it.
    requestsSeen = 0;
    QProcess second;
    startProgram(second);
    QVERIFY2(runToItsEnd(second, RUN_TIMEOUT_MS), "the second run did not end");
    const QStringList secondSaid = driverlines::said(DRIVER, second);
    QVERIFY2(secondSaid == QStringList{PROGRAMMED} || secondSaid == QStringList{ALREADY_CURRENT},
             qPrintable(secondSaid.join(" / ")));
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(toBytes(stick->readFlash(vstick::kApplicationAddress, size_t(image.size()))) == image,
             qPrintable("the flash does not hold the image; the second run said: " +
                        secondSaid.join(" / ")));
    QVERIFY2(requestsSeen <= runTotal + CLEAN_START_REQUESTS,
             qPrintable(QString("the second run made %1 requests").arg(requestsSeen.load())));
    QVERIFY(stick->waitUnplugged(UNPLUG_TIMEOUT_MS));
}

QTEST_GUILESS_MAIN(TestKillSweep)
#include "tst_killsweep.moc"
