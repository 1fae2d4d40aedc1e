#pragma once

// Whether a close of the window has to wait for an update run: from the
// launch until the run has ended, except while the run waits for a device
// that is not there, since such a run can be stopped without touching the
// stick. Shared by the window (GUI thread) and the run's worker (its thread):
// the worker never takes a device that a close has given up, and a close is
// never let through once the worker has taken one.
#include <mutex>

class RunHold {
public:
    // A close of the window: true when it may go through now, because the
    // run's last attempt found no device; the run then takes none. Otherwise
    // the close waits for the run's end, and a run still in its first attempt
    // ends by itself if that attempt finds no device.
    bool releaseForClose();

    // The worker, after an attempt that found no device: false when a close
    // waits for the run to end now.
    bool deviceMissing();
    // The worker, once the device has opened: false when a close has given it
    // up and the run must leave it alone.
    bool takeDevice();

private:
    enum State {
        FirstAttempt,
        FirstAttemptCloseWaiting,
        DeviceMissing,
        ReleasedForClose,
        DeviceTaken,
    };

    std::mutex mutex;
    State state = FirstAttempt;
};
