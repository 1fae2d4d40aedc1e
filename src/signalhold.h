#pragma once

// SIGTERM, SIGHUP and SIGINT (a logout, a closed terminal, Ctrl-C) close the
// main window as its Close does: held while an update run has the stick, so
// that the run ends, bounded by its own limits, before the program does; at
// once otherwise. A signal that was ignored when the program started stays
// ignored (nohup).
//
// The handler only writes the signal's number into a pipe; the GUI thread
// reads it through a socket notifier and closes the window there.
#include <QObject>

class QSocketNotifier;
class QWidget;

class SignalHold : public QObject {
    Q_OBJECT

public:
    // Takes the signals over from now on; one object per process, made on
    // the GUI thread once the application object exists.
    explicit SignalHold(QWidget* window, QObject* parent = nullptr);
    // Gives the signals back to the actions they had before.
    ~SignalHold() override;

    // Once the application has ended: ends the process by the first signal
    // taken, with its default action, so that whoever started the program
    // sees how it ended. Returns when no signal was taken.
    static void endByTakenSignal();

private:
    void readSignals();

    QWidget* window;
    QSocketNotifier* notifier = nullptr;
};
