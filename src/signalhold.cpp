// Termination signals as a held close of the window; see signalhold.h.
#include "signalhold.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::array<int, 3> HELD_SIGNALS{SIGTERM, SIGHUP, SIGINT};

// The self-pipe: the handler writes one byte, the signal's number, per
// signal; the GUI thread reads them. Both ends are non-blocking.
int pipeRead = -1;
int pipeWrite = -1;

struct HeldSignal {
    bool handled = false;
    struct sigaction previous {};
};
std::array<HeldSignal, HELD_SIGNALS.size()> heldSignals;

// The first signal taken; read and written on the GUI thread only.
int takenSignal = 0;

// Runs on whichever thread the signal lands on: only async-signal-safe calls.
void forwardSignal(int number) {
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds signals that the GUI thread has yet to read.
    [[maybe_unused]] const ssize_t written = write(pipeWrite, &byte, 1);
    errno = savedErrno;
}

bool ignoredAtStart(int number) {
    struct sigaction current {};
    return sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void installHandlers() {
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    // The worker's blocking calls carry on where the signal lands on its thread.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < HELD_SIGNALS.size(); ++i) {
        if (ignoredAtStart(HELD_SIGNALS[i]))
            continue;
        heldSignals[i].handled = sigaction(HELD_SIGNALS[i], &action, &heldSignals[i].previous) == 0;
    }
}

void restoreHandlers() {
    for (size_t i = 0; i < HELD_SIGNALS.size(); ++i) {
        if (heldSignals[i].handled)
            sigaction(HELD_SIGNALS[i], &heldSignals[i].previous, nullptr);
        heldSignals[i].handled = false;
    }
}

// Empties the pipe; true when it held a signal.
bool drainPipe() {
    bool any = false;
    unsigned char byte = 0;
    while (read(pipeRead, &byte, 1) == 1) {
        any = true;
        if (takenSignal == 0)
            takenSignal = byte;
    }
    return any;
}

} // namespace

SignalHold::SignalHold(QWidget* window, QObject* parent) : QObject(parent), window(window) {
    int ends[2];
    // Without the pipe the signals keep their actions: they end the program
    // at once, as they would without this object.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    pipeRead = ends[0];
    pipeWrite = ends[1];
    notifier = new QSocketNotifier(pipeRead, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalHold::readSignals);
    installHandlers();
}

// The pipe stays open: a handler that began before the actions were given
// back may still be writing to it on another thread, and a write to a closed
// pipe would end the program with SIGPIPE, or land in a descriptor that took
// its number.
SignalHold::~SignalHold() {
    if (notifier == nullptr)
        return;
    restoreHandlers();
    // A signal that came after the event loop had ended still decides how
    // the program ends.
    drainPipe();
    delete notifier;
    notifier = nullptr;
}

// A close that goes through ends the event loop at once, also a message box's
// loop; a held close is made by the window itself when the run has ended.
void SignalHold::readSignals() {
    if (!drainPipe())
        return;
    if (window->close())
        QCoreApplication::exit(0);
}

void SignalHold::endByTakenSignal() {
    if (takenSignal == 0)
        return;
    std::signal(takenSignal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, takenSignal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(takenSignal);
}
