// The window's update runs; see runlauncher.h.
#include "runlauncher.h"

#include <QThread>

void RunLauncher::trackRun(QThread* thread) {
    threads.removeAll(QPointer<QThread>());
    threads.append(thread);
}

// The event loop that would deliver resultReady's quit() and the deferred
// deletion of the thread object no longer runs, so both are done here.
void RunLauncher::stopRunsAndWait() {
    for (const QPointer<QThread>& thread : threads) {
        if (thread.isNull())
            continue;
        thread->requestInterruption();
        thread->quit();
        thread->wait();
        delete thread.data();
    }
    threads.clear();
}
