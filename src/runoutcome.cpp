#include "runoutcome.h"

#include <QRegularExpression>

namespace {

const QString PROGRAMMED_LINE = "Successfully programmed";
const QString DOWNLOADED_PREFIX = "Downloaded new version ";
const QString CURRENT_PREFIX = "Already version ";
// Stands for any number at the end of a line of the advice table.
const QString ANY_NUMBER = "%d";

struct FailureAdvice {
    const char* line;
    const char* advice;
};

// Each failure's last log line and the first thing that docs/troubleshooting.md
// tells the user to do about it, word for word (tests/troubleshooting-check.py
// holds the guide to these sentences). The first line that matches counts, so
// a line ending in %d comes after the numbers it does not stand for.
const FailureAdvice FAILURE_ADVICE[] = {
    {"Memory allocation failed", "Close other programs and run the update again."},
    {"lib usb init failed", "Run the tool where it can reach USB devices."},
    {"error occurred",
     "Close the other program that uses the stick, then click \"Search for device\" again."},
    {"Error occured: -11",
     "Unplug the stick, plug it in again with HOME + OPTION held and run the update again."},
    {"Error occured: -8",
     "Unplug the stick, plug it in again with HOME + OPTION held and run the update again."},
    {"Error occured: -9",
     "Plug the stick in (with HOME + OPTION if it was unplugged) and run the update again."},
    {"Error occured: -10",
     "Plug the stick in (with HOME + OPTION if it was unplugged) and run the update again."},
    {"Error occured: %d", "Run the update again."},
    {"Net error: -1", "Check your internet connection, then run the update again later."},
    {"Net error: -2", "Log in to the network's portal if there is one, then run the update again."},
    {"Net error: 0", "Run the update again later."},
};

bool lineMatches(const QString& line, const QString& pattern) {
    if (!pattern.endsWith(ANY_NUMBER))
        return line == pattern;
    const QString prefix = pattern.chopped(ANY_NUMBER.size());
    static const QRegularExpression number("^-?\\d+$");
    return line.startsWith(prefix) && number.match(line.mid(prefix.size())).hasMatch();
}

QString adviceFor(const QString& line) {
    for (const FailureAdvice& entry : FAILURE_ADVICE)
        if (lineMatches(line, QString::fromUtf8(entry.line)))
            return QString::fromUtf8(entry.advice);
    return QString();
}

} // namespace

RunOutcome RunOutcome::ofLog(const QStringList& lines) {
    RunOutcome outcome;
    QString downloaded;
    for (const QString& line : lines)
        if (line.startsWith(DOWNLOADED_PREFIX))
            downloaded = line.mid(DOWNLOADED_PREFIX.size()).trimmed();
    outcome.lastLine = lines.isEmpty() ? QString() : lines.last().trimmed();

    if (outcome.lastLine == PROGRAMMED_LINE) {
        outcome.outcomeKind = Updated;
        outcome.firmwareVersion = downloaded;
    } else if (outcome.lastLine.startsWith(CURRENT_PREFIX)) {
        outcome.outcomeKind = UpToDate;
        outcome.firmwareVersion = outcome.lastLine.mid(CURRENT_PREFIX.size());
    } else {
        outcome.failureAdvice = adviceFor(outcome.lastLine);
    }
    return outcome;
}

QString RunOutcome::summary() const {
    switch (outcomeKind) {
    case Updated:
        return QString("Arcade Stick updated to %1").arg(firmwareVersion);
    case UpToDate:
        return QString("Arcade Stick is up to date (%1)").arg(firmwareVersion);
    case Failed:
        break;
    }
    return lastLine;
}
