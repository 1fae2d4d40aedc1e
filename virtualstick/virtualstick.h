// The virtual arcade stick for in-process tests: the simulated boot loader
// presented through a umockdev testbed, so that the unmodified libusb in this
// process enumerates, opens, claims and talks to it as to a real device.
//
// The process must run under umockdev's preload (umockdev-wrapper, or the
// UMOCKDEV flag of stick_add_test). Keep one VirtualStick per process at a
// time: its testbed sets UMOCKDEV_DIR. A libusb context keeps watching the
// testbed it started with, so call libusb_init after creating the stick and
// libusb_exit before destroying it.
// All members are thread-safe; requests are answered on umockdev's own thread.
#ifndef VSTICK_VIRTUALSTICK_H
#define VSTICK_VIRTUALSTICK_H

#include "busadapter.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vstick {

class VirtualStick {
public:
    // Plugs the stick in (boot loader mode) unless plugNow is false. On the
    // Usbip bus the stick goes to the running kernel's vhci-hcd (root only).
    explicit VirtualStick(Options options = {}, bool plugNow = true, Bus bus = Bus::Umockdev);
    ~VirtualStick();
    VirtualStick(const VirtualStick&) = delete;
    VirtualStick& operator=(const VirtualStick&) = delete;

    // Plugged in with HOME and OPTION held: boot loader mode, state dfuIDLE,
    // flash kept. Sends the "add" uevent. A stick that is on the bus in its
    // application, or that has left it by itself, is pulled out first; one
    // already on the bus in its boot loader stays as it is.
    void plug();
    // Pulled out: the device node goes away ("remove" uevent); requests on an
    // open handle fail with LIBUSB_ERROR_NO_DEVICE.
    // Both cancel what the stick was due to do by itself (plugAfter, a return
    // after leaving the bus), and wait for it if it is under way.
    void unplug();
    bool plugged() const;
    // Plugs the stick in (boot loader mode) after ms milliseconds, from a thread
    // of its own; plug() or unplug() in between cancel it.
    void plugAfter(int ms);
    // Waits until the stick has left the bus (by unplug() or by itself); false
    // when it is still there after timeoutMs.
    bool waitUnplugged(int timeoutMs) const;
    // From now on, the stick comes back afterMs milliseconds after it leaves the
    // bus by itself (negative: it stays away), as mode says (Options::returnAfterMs
    // and Options::returnAs).
    void setReturn(int afterMs, ReturnMode mode = ReturnMode::Auto);

    // Flash contents; addresses from 0x08000000, 1 MiB.
    std::vector<uint8_t> readFlash(uint32_t address, size_t length) const;
    // Presets flash contents, bypassing the flash rules.
    void writeFlash(uint32_t address, const std::vector<uint8_t>& bytes);

    // Every control request the stick has seen since creation (or clearTrace).
    std::vector<TraceEntry> trace() const;
    void clearTrace();
    // The trace as JSON lines, one request a line.
    std::string traceJson() const;
    // Called with each control request once the stick has carried it out and
    // before the program that made it gets the answer; an empty function ends
    // the calls. It runs on umockdev's thread with the stick's lock held, so it
    // must not call this stick.
    void setRequestHook(std::function<void(const TraceEntry&)> hook);

    int state() const;  // current DFU state number
    int status() const; // current DFU status code
    // A zero-length DNLOAD was taken, manifestation reported, and the stick left
    // the bus to restart into its application.
    bool manifested() const;
    // True while the stick is on the bus in its application (after returning).
    bool inApplication() const;
    // Powered up on the bus, in either mode: false from the moment it leaves,
    // by itself or pulled out, until it is plugged in or comes back.
    bool onBus() const;

    void setFaults(std::vector<Fault> faults);

    // The device node, e.g. "/dev/bus/usb/001/002".
    std::string devicePath() const;

private:
    std::unique_ptr<BusAdapter> adapter_;
};

} // namespace vstick

#endif
