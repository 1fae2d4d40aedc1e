#pragma once

#include "programfirmwareworker.h"
#include "runoutcome.h"

#include <QStringList>
#include <QtGlobal>

// How far an update run has got, from the signals the window gets from it:
// its progress steps, the bytes of the write and its log lines. Plain data,
// fed on the GUI thread in the order in which the run emitted them.
class RunTracker {
public:
    enum class Stage { Idle, Searching, Checking, Downloading, Writing, Done, Failed };

    // The steps of a run that programs the stick (the window's bar).
    static constexpr int RUN_STEPS = ProgramFirmwareWorker::STEPS_IF_PROGRAMMED;
    // The exchange's first step, after which the server exchange is under
    // way: the connection is made, the request goes out and the package comes
    // back.
    static constexpr int EXCHANGE_STEP = ProgramFirmwareWorker::STEPS_IF_INFO_ADDRESS_REFUSED +
                                         ProgramFirmwareWorker::STEPS_INFO_BLOCK + 1;
    // The write's share of a programming run in progress(): the write takes
    // one step of the bar but most of the run's time (6.5 of about 7 seconds
    // on a real stick), so the other steps share the rest.
    static constexpr double WRITE_SHARE = 0.9;

    void start();
    void addStep();
    void addFlashed(qint64 done, qint64 total);
    void addLine(const QString& line);
    void finish();

    bool underWay() const { return stage() != Stage::Idle && !ended; }
    // 0 to 1, never falling during a run; 1 once a programming run is done.
    double progress() const;
    Stage stage() const;
    RunOutcome outcome() const { return RunOutcome::ofLog(lines); }

private:
    bool started = false;
    bool ended = false;
    bool detected = false;
    bool writing = false;
    int steps = 0;
    double flashedShare = 0.0;
    QStringList lines;
};
