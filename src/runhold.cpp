// Whether a close waits for an update run; see runhold.h.
#include "runhold.h"

// A close refused here in the first attempt is remembered, so that the next deviceMissing()
// returns false and ends the run.
bool RunHold::releaseForClose() {
    const std::lock_guard<std::mutex> lock(mutex);
    switch (state) {
    case FirstAttempt:
        state = FirstAttemptCloseWaiting;
        return false;
    case DeviceMissing:
        state = ReleasedForClose;
        return true;
    case ReleasedForClose:
        return true;
    case FirstAttemptCloseWaiting:
    case DeviceTaken:
        return false;
    }
    return false;
}

bool RunHold::deviceMissing() {
    const std::lock_guard<std::mutex> lock(mutex);
    if (state == FirstAttemptCloseWaiting)
        return false;
    if (state == FirstAttempt)
        state = DeviceMissing;
    // Also true after ReleasedForClose; it is takeDevice() that then refuses.
    return true;
}

bool RunHold::takeDevice() {
    const std::lock_guard<std::mutex> lock(mutex);
    if (state == ReleasedForClose)
        return false;
    // This also replaces FirstAttemptCloseWaiting: a device found in the first attempt is still
    // used, and the close keeps waiting.
    state = DeviceTaken;
    return true;
}
