#pragma once

#include "launcherentry.h"
#include "runnotifier.h"
#include "runtracker.h"

#include <QObject>

class ProgramFirmwareWorker;
class QProgressBar;
class QThread;
class QWidget;

// Tells the desktop about each update run of the window: its progress on the
// taskbar entry, a notification at its end, and what it is doing as the
// accessible description of the window's progress bar. GUI thread only.
class RunReporter : public QObject {
    Q_OBJECT

public:
    RunReporter(QWidget* window, QProgressBar* bar);

    // Follows the run that `worker` carries out on `thread`, from its launch.
    void follow(QThread* thread, ProgramFirmwareWorker* worker);

    // The bar's description for each stage of a run.
    static QString describe(RunTracker::Stage stage, const RunOutcome& outcome);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addStep();
    void addFlashed(qint64 done, qint64 total);
    void addLine(const QString& line);
    void runFinished();
    void report();

    QWidget* window;
    QProgressBar* bar;
    RunTracker tracker;
    LauncherEntry launcher;
    RunNotifier notifier;
    RunTracker::Stage describedStage = RunTracker::Stage::Idle;
};
