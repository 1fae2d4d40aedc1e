/*
 * Reduces a run's signals to flags, a step count and its log lines. stage() and progress() are
 * worked out from these at each call. start() discards whatever an earlier run left.
 */
#include "runtracker.h"

namespace {

const QString DETECTED_LINE = "Detected Arcade Stick\n";
const QString PROGRAMMING_LINE = "Programming...\n";

} // namespace

void RunTracker::start() {
    *this = RunTracker();
    started = true;
}

void RunTracker::addStep() {
    steps = qMin(steps + 1, RUN_STEPS);
}

void RunTracker::addFlashed(qint64 done, qint64 total) {
    // The lower bound is the share so far: after 50 of 200, a report of 20 of 200 leaves 0.25.
    if (total > 0)
        flashedShare = qBound(flashedShare, double(done) / double(total), 1.0);
}

void RunTracker::addLine(const QString& line) {
    lines << line;
    if (line == DETECTED_LINE)
        detected = true;
    else if (line == PROGRAMMING_LINE)
        writing = true;
}

void RunTracker::finish() {
    ended = true;
}

double RunTracker::progress() const {
    // All steps done and half the bytes written give 0.1 + 0.45 = 0.55.
    return (1.0 - WRITE_SHARE) * steps / RUN_STEPS + WRITE_SHARE * flashedShare;
}

RunTracker::Stage RunTracker::stage() const {
    if (!started)
        return Stage::Idle;
    if (ended)
        return outcome().kind() == RunOutcome::Failed ? Stage::Failed : Stage::Done;
    if (writing)
        return Stage::Writing;
    if (!detected)
        return Stage::Searching;
    return steps >= EXCHANGE_STEP ? Stage::Downloading : Stage::Checking;
}
