#pragma once

// The window's update runs: the thread of each run under way, kept from its
// launch so that the end of the program can stop them and wait for them
// before libusb is shut down. GUI thread only.

#include <QPointer>
#include <QVector>

class QThread;

class RunLauncher {
public:
    // Registers a run's thread before it starts.
    void trackRun(QThread* thread);

    // Once the event loop has ended: asks every run still waiting for the
    // device to stop, lets a run that has the device finish, and deletes the
    // threads.
    void stopRunsAndWait();

private:
    // A QPointer turns null once its thread object has been deleted, which
    // happens on the GUI thread like every use of this list.
    QVector<QPointer<QThread>> threads;
};
