// Sending uevents through umockdev's testbed without the sender's abort.
//
// umockdev's uevent sender connects to each client's event socket and then
// sends to it; when the socket closes in between (a program that watches the
// bus ends just as the stick comes or goes, which a busy machine makes more
// likely), the send fails with ECONNREFUSED and the sender aborts the process:
// the stick's own, whose program or test then fails. A socket that has closed
// refuses the next connect, which the sender takes for a client that has gone,
// so a second send reaches every client that is still there.
#ifndef VSTICK_UEVENTSEND_H
#define VSTICK_UEVENTSEND_H

#include <functional>

namespace vstick {

// Runs `send`, a testbed call that ends with a uevent; when a client's leaving
// aborts it, runs `again`, which sends that uevent alone, until a run is not
// aborted. Clients that the aborted run had reached get the uevent twice, which
// a monitor takes as it takes an event it knows. False when every run was
// aborted.
bool sendDespiteLeavingClients(const std::function<void()>& send,
                               const std::function<void()>& again);

} // namespace vstick

#endif
