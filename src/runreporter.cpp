/*
 * Feeds the signals of a run into the tracker and passes on what the tracker makes of them. Each
 * slot updates the tracker first and then calls report(), which refreshes the launcher entry and,
 * at a change of stage, the bar's description. The end of the thread closes the run and brings the
 * notification.
 */
#include "runreporter.h"

#include "outpututility.h"
#include "programfirmwareworker.h"

#include <QEvent>
#include <QProgressBar>
#include <QThread>
#include <QWidget>

RunReporter::RunReporter(QWidget* window, QProgressBar* bar)
    : QObject(window), window(window), bar(bar), notifier(window) {
    // report() skips a stage equal to describedStage, which starts as Idle, so the first
    // description has to be set here.
    bar->setAccessibleDescription(describe(RunTracker::Stage::Idle, RunOutcome()));
    window->installEventFilter(this);
    connect(OutputUtility::Instance(), &OutputUtility::writeToOutput, this, &RunReporter::addLine);
}

// The run's signals come from its thread, and reach this object queued, in
// the order in which the run emitted them; the thread's finished() comes
// after all of them.
void RunReporter::follow(QThread* thread, ProgramFirmwareWorker* worker) {
    // Clears the previous run's lines and steps before the first report() of this one.
    tracker.start();
    connect(worker, &ProgramFirmwareWorker::incrementProgress, this, &RunReporter::addStep);
    connect(worker, &ProgramFirmwareWorker::flashProgress, this, &RunReporter::addFlashed);
    connect(thread, &QThread::finished, this, &RunReporter::runFinished);
    report();
}

QString RunReporter::describe(RunTracker::Stage stage, const RunOutcome& outcome) {
    switch (stage) {
    case RunTracker::Stage::Idle:
        return "No update under way";
    case RunTracker::Stage::Searching:
        return "Searching for the Arcade Stick";
    case RunTracker::Stage::Checking:
        return "Checking for an update";
    case RunTracker::Stage::Downloading:
        return "Downloading the update";
    case RunTracker::Stage::Writing:
        return "Writing the update to the Arcade Stick";
    case RunTracker::Stage::Done:
        return "Done: " + outcome.summary();
    case RunTracker::Stage::Failed:
        break;
    }
    const QString advice = outcome.advice().isEmpty() ? QString() : " " + outcome.advice();
    return "Failed: " + outcome.summary() + advice;
}

// Once the user has looked at the window, a failed run no longer asks for
// their attention.
bool RunReporter::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window && event->type() == QEvent::WindowActivate)
        launcher.clearUrgent();
    return QObject::eventFilter(watched, event);
}

void RunReporter::addStep() {
    tracker.addStep();
    report();
}

void RunReporter::addFlashed(qint64 done, qint64 total) {
    tracker.addFlashed(done, total);
    report();
}

void RunReporter::addLine(const QString& line) {
    // The outcome is read from the last line, so a line added after the end would change it.
    if (!tracker.underWay())
        return;
    tracker.addLine(line);
    report();
}

void RunReporter::runFinished() {
    // Ending the run first makes report() leave the progress alone and describe Done or Failed;
    // only then is the progress hidden.
    tracker.finish();
    report();
    const RunOutcome outcome = tracker.outcome();
    launcher.hideProgress(outcome.kind() == RunOutcome::Failed);
    notifier.runEnded(outcome);
}

void RunReporter::report() {
    if (tracker.underWay())
        launcher.showProgress(tracker.progress());
    const RunTracker::Stage stage = tracker.stage();
    // Progress goes out at every call, but the description only when the stage changes, not for
    // each flashed block.
    if (stage == describedStage)
        return;
    describedStage = stage;
    bar->setAccessibleDescription(describe(stage, tracker.outcome()));
}
