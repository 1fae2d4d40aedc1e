#include "usbfsadapter.h"

namespace vstick {

UsbfsAdapter::UsbfsAdapter(Options options) : stick_(std::move(options)) {}
UsbfsAdapter::~UsbfsAdapter() = default;
void UsbfsAdapter::plug() {
    plugged_ = true;
}
void UsbfsAdapter::unplug() {
    plugged_ = false;
}
bool UsbfsAdapter::plugged() const {
    return plugged_;
}
std::string UsbfsAdapter::devicePath() const {
    return "/dev/bus/usb/001/002";
}

} // namespace vstick
