#include "ueventsend.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

namespace vstick {

namespace {

// A uevent reaches a few clients at most; a client that leaves costs one run.
constexpr int kSendAttempts = 4;

// Where an abort during a send on this thread returns to.
thread_local sigjmp_buf* sendInProgress = nullptr;
// The SIGABRT action outside the sends; one send at a time replaces it.
struct sigaction actionOutside;
std::mutex sending;

// glibc's abort() raises SIGABRT once more with the default action only if
// the handler returns, so leaving the handler ends the abort. The frames it
// skips (the sender's, and the call of `send`) own nothing that needs a
// destructor: at worst the sender's socket and its list of sockets are lost.
void onAbort(int signal) {
    if (sendInProgress)
        siglongjmp(*sendInProgress, 1);
    // Another thread's abort: as it would have gone without the send.
    sigaction(SIGABRT, &actionOutside, nullptr);
    raise(signal);
}

// Runs `send` with SIGABRT caught; false when it aborted.
bool runCatchingAbort(const std::function<void()>& send) {
    std::lock_guard<std::mutex> lock(sending);
    struct sigaction guard = {};
    guard.sa_handler = onAbort;
    sigemptyset(&guard.sa_mask);
    sigaction(SIGABRT, &guard, &actionOutside);
    sigjmp_buf returnPoint;
    const bool aborted = sigsetjmp(returnPoint, 1) != 0;
    if (!aborted) {
        sendInProgress = &returnPoint;
        send();
    }
    sendInProgress = nullptr;
    sigaction(SIGABRT, &actionOutside, nullptr);
    return !aborted;
}

} // namespace

bool sendDespiteLeavingClients(const std::function<void()>& send,
                               const std::function<void()>& again) {
    if (runCatchingAbort(send))
        return true;
    for (int attempt = 1; attempt < kSendAttempts; ++attempt)
        if (runCatchingAbort(again))
            return true;
    return false;
}

} // namespace vstick
