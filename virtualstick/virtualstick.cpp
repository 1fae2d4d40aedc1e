#include "virtualstick.h"

#include "usbfsadapter.h"

namespace vstick {

VirtualStick::VirtualStick(Options options, bool plugNow)
    : adapter_(std::make_unique<UsbfsAdapter>(std::move(options))) {
    if (plugNow)
        plug();
}

VirtualStick::~VirtualStick() = default;

void VirtualStick::plug() {
    adapter_->plug();
}
void VirtualStick::unplug() {
    adapter_->unplug();
}
bool VirtualStick::plugged() const {
    return adapter_->plugged();
}
bool VirtualStick::waitUnplugged(int) const {
    return !plugged();
}

std::vector<uint8_t> VirtualStick::readFlash(uint32_t address, size_t length) const {
    std::lock_guard<std::mutex> lock(adapter_->mutex());
    return adapter_->stick().readFlash(address, length);
}

void VirtualStick::writeFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(adapter_->mutex());
    adapter_->stick().writeFlash(address, bytes);
}

std::vector<TraceEntry> VirtualStick::trace() const {
    std::lock_guard<std::mutex> lock(adapter_->mutex());
    return adapter_->stick().trace();
}

void VirtualStick::clearTrace() {
    std::lock_guard<std::mutex> lock(adapter_->mutex());
    adapter_->stick().clearTrace();
}

std::string VirtualStick::traceJson() const {
    std::string text;
    for (const TraceEntry& entry : trace())
        text += entry.toJson() + "\n";
    return text;
}

int VirtualStick::state() const {
    std::lock_guard<std::mutex> lock(adapter_->mutex());
    return adapter_->stick().state();
}

int VirtualStick::status() const {
    std::lock_guard<std::mutex> lock(adapter_->mutex());
    return adapter_->stick().status();
}

bool VirtualStick::manifested() const {
    std::lock_guard<std::mutex> lock(adapter_->mutex());
    return adapter_->stick().manifested();
}

bool VirtualStick::inApplication() const {
    std::lock_guard<std::mutex> lock(adapter_->mutex());
    return adapter_->stick().onBus() && !adapter_->stick().inBootloader();
}

void VirtualStick::setFaults(std::vector<Fault> faults) {
    std::lock_guard<std::mutex> lock(adapter_->mutex());
    adapter_->stick().setFaults(std::move(faults));
}

std::string VirtualStick::devicePath() const {
    return adapter_->devicePath();
}

} // namespace vstick
