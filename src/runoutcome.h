#pragma once

#include <QString>
#include <QStringList>

// What an update run came to, read from its log lines: the one account of a
// run's outcome that the worker gives, since its result code is 0 for most of
// them.
class RunOutcome {
public:
    enum Kind { Updated, UpToDate, Failed };

    // The lines a run logged, in order, each as it was emitted.
    static RunOutcome ofLog(const QStringList& lines);

    Kind kind() const { return outcomeKind; }
    // The stick's firmware version after the run; empty for a failure.
    QString version() const { return firmwareVersion; }
    // One line for the user: "Arcade Stick updated to 1.1.0", "Arcade Stick
    // is up to date (1.1.0)", or the failure's log line.
    QString summary() const;
    // For a failure, the first thing the troubleshooting guide tells the user
    // to do about it; empty when the guide has nothing for that line.
    QString advice() const { return failureAdvice; }

private:
    Kind outcomeKind = Failed;
    QString firmwareVersion;
    QString lastLine;
    QString failureAdvice;
};
