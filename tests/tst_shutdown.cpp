// Closing the window while an update run waits for a device that has gone
// away: the run must be stopped and its thread finished before the window
// shuts libusb down, and nothing of the run may be left behind; a stick that
// comes back after that close is left alone, and the window stays closed.
// libusb is traced through link-time wraps (libusbtrace.h).
#include "libusbtrace.h"
#include "mainwindow.h"
#include "virtualstick.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QtTest>
#include <atomic>

using LibusbTrace::Kind;

namespace {

const int POLL_MS = 10;
// Bounds a hang only: the event loop is ended by then whatever happened,
// with a code of its own, so that a close that does not end it fails.
const int LOOP_LIMIT_MS = 30000;
const int LOOP_LIMIT_EXIT_CODE = 3;
const long THREAD_FINISHED_MARK = 1;
const int RUN_END_TIMEOUT_MS = 20000;

// The run's thread, once it has begun a second attempt to find the device: the
// first found none, so the run is known to wait for a device that is not there.
QThread* runThread() {
    QThread* thread = nullptr;
    int attempts = 0;
    for (const auto& call : LibusbTrace::callsOf(Kind::GetList)) {
        if (call.thread == QThread::currentThread())
            continue;
        thread = call.thread;
        ++attempts;
    }
    return attempts >= 2 ? thread : nullptr;
}

} // namespace

// Notes the end of the run's thread, on that thread. Connected by signature,
// so that Qt keeps no handler object of its own: it would free one with the
// thread object once QThread::wait has returned, an ordering inside Qt that
// ThreadSanitizer cannot see.
class FinishRecorder : public QObject {
    Q_OBJECT

public:
    std::atomic<bool> finished{false};

public slots:
    void threadFinished() {
        finished = true;
        LibusbTrace::mark(THREAD_FINISHED_MARK);
    }
};

class TestShutdown : public QObject {
    Q_OBJECT

private slots:
    void closeWhileRunWaitsForDevice();
    void stickBackAfterTheCloseIsLeftAlone();

private:
    void closeOnceTheRunWaits(vstick::VirtualStick& stick, MainWindow* window,
                              QPointer<QThread>& thread, FinishRecorder& recorder);
};

// Launches a run with the stick pulled out while the question is up, and
// closes the window once the run has found no stick: the close goes through
// and ends the event loop while the run's thread still runs.
void TestShutdown::closeOnceTheRunWaits(vstick::VirtualStick& stick, MainWindow* window,
                                        QPointer<QThread>& thread, FinishRecorder& recorder) {
    window->show();

    // Pull the stick out while the question is up, so that the run waits.
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            stick.unplug();
            box->button(QMessageBox::Yes)->click();
            return;
        }
        if (!thread.isNull() || runThread() == nullptr)
            return;
        thread = runThread();
        connect(thread.data(), SIGNAL(finished()), &recorder, SLOT(threadFinished()),
                Qt::DirectConnection);
        window->close();
    });
    poll.start(POLL_MS);
    QTimer::singleShot(0, [&] {
        LibusbTrace::reset();
        window->findChild<QPushButton*>("pb_startStopSearch")->click();
    });
    QTimer::singleShot(LOOP_LIMIT_MS, qApp, [] { QCoreApplication::exit(LOOP_LIMIT_EXIT_CODE); });

    QCOMPARE(QApplication::exec(), 0);
    poll.stop();
    QVERIFY2(!thread.isNull(), "the run did not start waiting for the device");
    QVERIFY(thread->isRunning());
    QVERIFY(!window->isVisible());
}

void TestShutdown::closeWhileRunWaitsForDevice() {
    vstick::VirtualStick stick;
    auto* window = new MainWindow;
    QPointer<QThread> thread;
    FinishRecorder recorder;
    closeOnceTheRunWaits(stick, window, thread, recorder);
    if (QTest::currentTestFailed())
        return;
    delete window;

    QVERIFY(recorder.finished);
    QVERIFY(thread.isNull());
    const auto calls = LibusbTrace::calls();
    const auto finished = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.kind == Kind::Mark && call.value == THREAD_FINISHED_MARK;
    });
    const auto exit = std::find_if(calls.begin(), calls.end(),
                                   [](const auto& call) { return call.kind == Kind::Exit; });
    QVERIFY(exit != calls.end());
    QVERIFY(finished < exit);
    QCOMPARE(std::distance(exit, calls.end()), 1L);
    QVERIFY(LibusbTrace::callsOf(Kind::OpenVidPid).empty());
    QCOMPARE(LibusbTrace::callsOf(Kind::FreeBuffer).size(), size_t(1));
}

// The close gave the device up: the run opens the stick that comes back only
// to close it again untouched, and ends by itself; the window stays closed.
void TestShutdown::stickBackAfterTheCloseIsLeftAlone() {
    vstick::VirtualStick stick;
    auto* window = new MainWindow;
    QPointer<QThread> thread;
    FinishRecorder recorder;
    closeOnceTheRunWaits(stick, window, thread, recorder);
    if (QTest::currentTestFailed())
        return;

    stick.clearTrace();
    stick.plug();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.finished, RUN_END_TIMEOUT_MS);
    const auto opened = LibusbTrace::callsOf(Kind::OpenVidPid);
    QCOMPARE(opened.size(), size_t(1));
    QVERIFY(opened[0].object != nullptr);
    const auto closed = LibusbTrace::callsOf(Kind::Close);
    QVERIFY(std::any_of(closed.begin(), closed.end(),
                        [&](const auto& call) { return call.object == opened[0].object; }));
    QVERIFY(stick.trace().empty());
    // The thread's end is delivered to the window, which must not make a
    // close of its own or come back.
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), RUN_END_TIMEOUT_MS);
    QVERIFY(!window->isVisible());
    delete window;
    QCOMPARE(LibusbTrace::callsOf(Kind::FreeBuffer).size(), size_t(1));
}

QTEST_MAIN(TestShutdown)
#include "tst_shutdown.moc"
