// The DFU request layer; see dfu.h.
#include "dfu.h"

#include <ctime>

void sleep_ms(int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    // A sleep cut short by a signal is not resumed.
    nanosleep(&ts, nullptr);
}
