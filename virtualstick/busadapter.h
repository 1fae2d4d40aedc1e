// What a bus does with the simulated boot loader: plugs it in, pulls it out,
// brings it back after it has left by itself, and carries its requests. The
// umockdev adapter fakes the kernel's side in user space; the USB/IP adapter
// hands the stick to the running kernel's vhci-hcd.
#ifndef VSTICK_BUSADAPTER_H
#define VSTICK_BUSADAPTER_H

#include "bootloader.h"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vstick {

enum class Bus { Umockdev, Usbip };

constexpr int kUsbDeviceMajor = 189;
// A read-only sysctl: the kernel refuses to open it for writing even to root,
// with the EACCES that a device node without write permission gives a user.
constexpr const char* kUnwritableFile = "/proc/sys/kernel/ostype";
// The serial number of the second stick of the SecondDevice fault.
constexpr const char* kSecondSerial = "VS-0002";

class BusAdapter {
public:
    virtual ~BusAdapter() = default;

    virtual void plug() = 0;
    virtual void plugAfter(int ms) = 0;
    virtual void unplug() = 0;
    virtual bool plugged() const = 0;
    virtual bool waitUnplugged(int timeoutMs) const = 0;
    virtual void setReturn(int afterMs, ReturnMode mode) = 0;
    virtual std::string devicePath() const = 0;

    virtual std::vector<TraceEntry> trace() const = 0;
    virtual void clearTrace() = 0;
    virtual void setRequestHook(std::function<void(const TraceEntry&)> hook) = 0;

    // Runs f on the main stick's model with the model lock held.
    template <typename F> auto withStick(F f) const {
        using Result = decltype(f(std::declval<Bootloader&>()));
        if constexpr (std::is_void_v<Result>) {
            visitStick([&](Bootloader& stick) { f(stick); });
        } else {
            Result result{};
            visitStick([&](Bootloader& stick) { result = f(stick); });
            return result;
        }
    }

protected:
    virtual void visitStick(const std::function<void(Bootloader&)>& f) const = 0;
};

} // namespace vstick

#endif
