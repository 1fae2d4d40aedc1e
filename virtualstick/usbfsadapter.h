// Presents simulated boot loaders through a umockdev testbed: the sysfs records,
// the device nodes and the usbfs ioctls that libusb makes on them.
#ifndef VSTICK_USBFSADAPTER_H
#define VSTICK_USBFSADAPTER_H

#include "bootloader.h"

#include <mutex>

namespace vstick {

class UsbfsAdapter {
public:
    explicit UsbfsAdapter(Options options);
    ~UsbfsAdapter();

    std::mutex& mutex() const { return mutex_; }
    Bootloader& stick() { return stick_; }
    void plug();
    void unplug();
    bool plugged() const;
    std::string devicePath() const;

private:
    mutable std::mutex mutex_;
    Bootloader stick_;
    bool plugged_ = false;
};

} // namespace vstick

#endif
