/*
 * Forwards a caller's stick operations to one bus adapter, picked at construction and kept for the
 * object's lifetime. Plugging, timing, tracing and the request hook go straight to that adapter.
 * Flash, state and fault calls instead pass a lambda to withStick, which runs it on the simulated
 * boot loader.
 */
#include "virtualstick.h"

#include "usbfsadapter.h"
#include "usbipadapter.h"

namespace vstick {

namespace {

std::unique_ptr<BusAdapter> adapterFor(Bus bus, Options options) {
    // Only Usbip is tested for; another value, such as the default Umockdev, gets the usbfs
    // adapter.
    if (bus == Bus::Usbip)
        return std::make_unique<UsbipAdapter>(std::move(options));
    return std::make_unique<UsbfsAdapter>(std::move(options));
}

} // namespace

// The adapter exists before the body runs, so plug() can use it; if plug() throws, the adapter is
// still destroyed.
VirtualStick::VirtualStick(Options options, bool plugNow, Bus bus)
    : adapter_(adapterFor(bus, std::move(options))) {
    if (plugNow)
        plug();
}

VirtualStick::~VirtualStick() = default;

void VirtualStick::plug() {
    adapter_->plug();
}

void VirtualStick::plugAfter(int ms) {
    adapter_->plugAfter(ms);
}

void VirtualStick::unplug() {
    adapter_->unplug();
}

bool VirtualStick::plugged() const {
    return adapter_->plugged();
}

bool VirtualStick::waitUnplugged(int timeoutMs) const {
    return adapter_->waitUnplugged(timeoutMs);
}

void VirtualStick::setReturn(int afterMs, ReturnMode mode) {
    adapter_->setReturn(afterMs, mode);
}

std::vector<uint8_t> VirtualStick::readFlash(uint32_t address, size_t length) const {
    return adapter_->withStick([&](Bootloader& stick) { return stick.readFlash(address, length); });
}

void VirtualStick::writeFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    adapter_->withStick([&](Bootloader& stick) { stick.writeFlash(address, bytes); });
}

std::vector<TraceEntry> VirtualStick::trace() const {
    return adapter_->trace();
}

void VirtualStick::clearTrace() {
    adapter_->clearTrace();
}

// Works on one snapshot from trace(), so requests arriving meanwhile are left out. Two entries
// give two newline-terminated lines, an empty trace an empty string.
std::string VirtualStick::traceJson() const {
    std::string text;
    for (const TraceEntry& entry : trace())
        text += entry.toJson() + "\n";
    return text;
}

void VirtualStick::setRequestHook(std::function<void(const TraceEntry&)> hook) {
    adapter_->setRequestHook(std::move(hook));
}

int VirtualStick::state() const {
    return adapter_->withStick([](Bootloader& stick) { return int(stick.state()); });
}

int VirtualStick::status() const {
    return adapter_->withStick([](Bootloader& stick) { return int(stick.status()); });
}

bool VirtualStick::manifested() const {
    return adapter_->withStick([](Bootloader& stick) { return stick.manifested(); });
}

// Both conditions are read in one withStick call; separate calls could straddle a restart and
// combine two different moments.
bool VirtualStick::inApplication() const {
    return adapter_->withStick(
        [](Bootloader& stick) { return stick.onBus() && !stick.inBootloader(); });
}

bool VirtualStick::onBus() const {
    return adapter_->withStick([](Bootloader& stick) { return stick.onBus(); });
}

// The lambda moves from the parameter it captures by reference, so it must run only once, before
// this method returns.
void VirtualStick::setFaults(std::vector<Fault> faults) {
    adapter_->withStick([&](Bootloader& stick) { stick.setFaults(std::move(faults)); });
}

std::string VirtualStick::devicePath() const {
    return adapter_->devicePath();
}

} // namespace vstick
