// Preloaded into the built program by the benchmark: once the window is up it
// clicks "Search for device", answers the question box with Yes, waits for the
// update run to end (the buttons come back), and clicks close. Meanwhile a
// timer on the GUI thread measures how late the event loop serves it. At the
// end it writes what it saw as one JSON object to the file named by
// STICK_BENCH_REPORT: peak RSS, RSS before the run, worst lateness, the run's
// wall time, the bar's value and the log box's text.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int PROBE_INTERVAL_MS = 10;
constexpr int RETRY_INTERVAL_MS = 20;
// Bounds a hang only; a run on the slow profile takes about 15 s.
constexpr int RUN_LIMIT_MS = 180000;
constexpr int FAILURE_EXIT_CODE = 3;
const char* const REPORT_VARIABLE = "STICK_BENCH_REPORT";

// A field of /proc/self/status in KiB, e.g. VmHWM (peak RSS) or VmRSS.
qint64 statusKiB(const QByteArray& field) {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QMainWindow* visibleMainWindow() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* main = qobject_cast<QMainWindow*>(window);
        if (main && main->isVisible())
            return main;
    }
    return nullptr;
}

QMessageBox* visibleMessageBox() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(window);
        if (box && box->isVisible())
            return box;
    }
    return nullptr;
}

class RunDriver : public QObject {
public:
    explicit RunDriver(QObject* parent) : QObject(parent) {
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(PROBE_INTERVAL_MS);
        connect(&probe, &QTimer::timeout, this, &RunDriver::onProbe);
        sinceStart.start();
        QTimer::singleShot(0, this, &RunDriver::findWindow);
    }

private:
    void findWindow() {
        window = visibleMainWindow();
        search = window ? window->findChild<QPushButton*>("pb_startStopSearch") : nullptr;
        close = window ? window->findChild<QPushButton*>("pb_close") : nullptr;
        if (!search || !close || !search->isEnabled())
            return retry(&RunDriver::findWindow, "no main window with its buttons");
        report["rssBeforeKiB"] = statusKiB("VmRSS");
        QTimer::singleShot(0, this, &RunDriver::answerQuestion);
        search->click();
    }

    // Runs inside the question box's own event loop.
    void answerQuestion() {
        QMessageBox* box = visibleMessageBox();
        QAbstractButton* yes = box ? box->button(QMessageBox::Yes) : nullptr;
        if (box && !yes)
            return fail("the device check said: " + box->text());
        if (!yes)
            return retry(&RunDriver::answerQuestion, "no question box");
        startProbe();
        yes->click();
    }

    void startProbe() {
        sinceTick.start();
        sinceRun.start();
        probe.start();
    }

    void onProbe() {
        const qint64 late = sinceTick.nsecsElapsed() - qint64(PROBE_INTERVAL_MS) * 1000000;
        sinceTick.start();
        maxLateNs = qMax(maxLateNs, late);
        ++ticks;
        if (sinceStart.elapsed() > RUN_LIMIT_MS)
            return fail(sawRunStart ? "the update run did not end"
                                    : "the update run did not start");
        if (!close->isEnabled())
            sawRunStart = true;
        else if (sawRunStart)
            finish();
    }

    void finish() {
        probe.stop();
        report["ok"] = true;
        report["runMs"] = double(sinceRun.nsecsElapsed()) / 1e6;
        report["maxLateMs"] = double(maxLateNs) / 1e6;
        report["probeTicks"] = ticks;
        report["peakRssKiB"] = statusKiB("VmHWM");
        report["progress"] = window->findChild<QProgressBar*>("pb_progress")->value();
        report["log"] = window->findChild<QTextEdit*>("te_outputWindow")->toPlainText();
        writeReport();
        close->click();
    }

    void retry(void (RunDriver::*step)(), const char* what) {
        if (sinceStart.elapsed() > RUN_LIMIT_MS)
            return fail(what);
        QTimer::singleShot(RETRY_INTERVAL_MS, this, step);
    }

    void fail(const QString& why) {
        report["ok"] = false;
        report["error"] = why;
        writeReport();
        std::fprintf(stderr, "rundriver: %s\n", qPrintable(why));
        std::fflush(stderr);
        std::_Exit(FAILURE_EXIT_CODE);
    }

    void writeReport() {
        QFile file(QString::fromLocal8Bit(qgetenv(REPORT_VARIABLE)));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(QJsonDocument(report).toJson(QJsonDocument::Compact)) < 0)
            std::fprintf(stderr, "rundriver: cannot write the report to %s\n",
                         qPrintable(file.fileName()));
    }

    QMainWindow* window = nullptr;
    QPushButton* search = nullptr;
    QPushButton* close = nullptr;
    QTimer probe;
    QElapsedTimer sinceStart;
    QElapsedTimer sinceRun;
    QElapsedTimer sinceTick;
    qint64 maxLateNs = 0;
    int ticks = 0;
    bool sawRunStart = false;
    QJsonObject report;
};

void startDriver() {
    new RunDriver(QCoreApplication::instance());
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startDriver)
