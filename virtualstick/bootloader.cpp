#include "bootloader.h"

#include <chrono>
#include <utility>

namespace vstick {

std::optional<Fault> parseFault(const std::string&) {
    return std::nullopt;
}
std::string faultName(Fault::Kind) {
    return {};
}
bool faultTakesArgument(Fault::Kind) {
    return false;
}
std::string TraceEntry::toJson() const {
    return "{}";
}

double Bootloader::steadyClockMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

Bootloader::Bootloader(Options options, Clock clock, int device)
    : options_(std::move(options)), clock_(std::move(clock)), startMs_(clock_()), device_(device),
      flash_(kFlashSize, 0xFF) {}

Reply Bootloader::control(const Setup&, const std::vector<uint8_t>&) {
    return {-32, {}};
}
std::vector<uint8_t> Bootloader::usbDescriptors() const {
    return {};
}
uint16_t Bootloader::productId() const {
    return kProductId;
}
void Bootloader::powerUp(bool intoBootloader) {
    onBus_ = true;
    application_ = !intoBootloader;
}
std::vector<uint8_t> Bootloader::readFlash(uint32_t address, size_t length) const {
    return std::vector<uint8_t>(flash_.begin() + (address - kFlashBase),
                                flash_.begin() + (address - kFlashBase) + length);
}
void Bootloader::writeFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), flash_.begin() + (address - kFlashBase));
}
void Bootloader::setFaults(std::vector<Fault> faults) {
    options_.faults = std::move(faults);
}
bool Bootloader::hasFault(Fault::Kind) const {
    return false;
}

} // namespace vstick
