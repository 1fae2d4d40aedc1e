/*
 * Simulates a USB stick whose boot loader speaks DFU with the DfuSe commands, and which can come
 * back as a plain application device. Requests enter through control, go to the standard or the
 * DFU handlers and end up in the trace. A download is only buffered at first: one status request
 * starts its step, and a later one, once the time is over, carries it out on the flash array. The
 * handlers share the DFU state, the status, the address pointer and the buffer. Configured faults
 * are looked up along this path, some by address, others by running counters.
 */
#include "bootloader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vstick {
namespace {

struct Sector {
    uint32_t start;
    uint32_t size;
};

// The sectors that the DfuSe interface string announces.
const std::vector<Sector>& sectors() {
    // Built once, on first use. The address runs on through the three groups, so their order here
    // fixes where each sector starts.
    static const std::vector<Sector> layout = [] {
        std::vector<Sector> list;
        uint32_t address = kFlashBase;
        auto add = [&](int count, uint32_t size) {
            for (int i = 0; i < count; ++i, address += size)
                list.push_back({address, size});
        };
        add(4, kSmallSectorSize);
        add(1, kMediumSectorSize);
        add(7, kLargeSectorSize);
        return list;
    }();
    return layout;
}

// Only an exact start address matches; one inside a sector gives null, which carryOutCommand turns
// into a target error.
const Sector* sectorStartingAt(uint32_t address) {
    for (const Sector& sector : sectors())
        if (sector.start == address)
            return &sector;
    return nullptr;
}

// The sum is made in 64 bits so that it cannot wrap near the top of the address range. A range may
// end exactly at the end of flash.
bool inFlash(uint64_t address, uint64_t length = 1) {
    return address >= kFlashBase && address + length <= uint64_t(kFlashBase) + kFlashSize;
}

uint32_t readLe32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

void appendLe16(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(value & 0xFF);
    bytes.push_back(value >> 8);
}

// The fields must add up to the 18 bytes announced in the first one. In the last group, 1, 2 and 3
// are string indexes that usbString answers, and the final 1 is the number of configurations.
std::vector<uint8_t> deviceDescriptor(uint16_t productId) {
    std::vector<uint8_t> d = {18, kDescriptorDevice};
    appendLe16(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, kMaxPacketSize0});
    appendLe16(d, kVendorId);
    appendLe16(d, productId);
    appendLe16(d, kDeviceRelease);
    d.insert(d.end(), {1, 2, 3, 1});
    return d;
}

std::vector<uint8_t> functionalDescriptor() {
    std::vector<uint8_t> d = {9, kDescriptorDfuFunctional, kDfuAttributes};
    appendLe16(d, kDetachTimeoutMs);
    appendLe16(d, kTransferSize);
    appendLe16(d, kDfuSeVersion);
    return d;
}

// The boot loader offers DFU on interface 0; the application a vendor interface.
std::vector<uint8_t> configurationDescriptor(bool bootloader) {
    // The last byte of the boot loader's interface descriptor is string index 4, under which
    // usbString returns the flash layout. The application's is 0, meaning no string.
    std::vector<uint8_t> body = bootloader ? std::vector<uint8_t>{9, 4, 0, 0, 0, 0xFE, 1, 2, 4}
                                           : std::vector<uint8_t>{9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
    if (bootloader) {
        std::vector<uint8_t> functional = functionalDescriptor();
        body.insert(body.end(), functional.begin(), functional.end());
    }
    std::vector<uint8_t> d = {9, kDescriptorConfiguration};
    // The total length covers this 9-byte header too: 9 + 9 + 9 = 27 for the boot loader, 9 + 9 =
    // 18 for the application.
    appendLe16(d, uint16_t(9 + body.size()));
    d.insert(d.end(), {1, 1, 0, 0x80, 50});
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// Each character becomes one 16-bit unit, so only single-byte text comes out right. The length
// must fit one byte, which limits the text to 126 characters (2 + 2 * 126 = 254).
std::vector<uint8_t> stringDescriptor(const std::string& text) {
    std::vector<uint8_t> d = {uint8_t(2 + 2 * text.size()), kDescriptorString};
    for (char c : text)
        appendLe16(d, uint8_t(c));
    return d;
}

// Cuts the data to what the host asked for, as a device may send less than wLength but not more.
Reply inReply(const Setup& setup, std::vector<uint8_t> data) {
    if (data.size() > setup.wLength)
        data.resize(setup.wLength);
    // Braces evaluate from left to right, so the size is read before the data is moved away.
    return {int(data.size()), std::move(data)};
}

// A xorshift generator with a fixed start value: the bytes look arbitrary but are the same on each
// call, so a changed boot loader area can be told by comparison. The start value must not be zero,
// or all bytes would be zero.
std::vector<uint8_t> bootloaderCode() {
    std::vector<uint8_t> code(kBootloaderCodeSize);
    uint32_t x = 0x2545F491;
    for (uint8_t& byte : code) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = uint8_t(x);
    }
    return code;
}

// A repeating pattern, over which the first bytes and the version are laid. The first word matters
// most, because holdsApplication judges by it whether there is an application.
std::vector<uint8_t> applicationImage(uint32_t version) {
    std::vector<uint8_t> image(kApplicationImageSize);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + 3);
    const uint8_t vectors[] = {0x00, 0x00, 0x02, 0x20, 0xC1, 0x01, 0x02, 0x08};
    std::copy(std::begin(vectors), std::end(vectors), image.begin());
    // Only the low 24 bits of the version are kept, low byte first: 0x010203 is stored as 03 02 01
    // 00.
    const uint8_t stamp[] = {uint8_t(version), uint8_t(version >> 8), uint8_t(version >> 16), 0};
    std::copy(std::begin(stamp), std::end(stamp), image.begin() + kImageVersionOffset);
    return image;
}

std::vector<uint8_t> infoBlockHeader(const Options& options) {
    const std::string magic = kInfoMagic;
    std::vector<uint8_t> header(magic.begin(), magic.end());
    header.insert(header.end(), {kInfoLayoutVersion, uint8_t(options.hardwareRevision),
                                 kBootloaderMajor, kBootloaderMinor});
    // The serial field has a fixed width: a longer serial is cut here, a shorter one is filled
    // with zeros below.
    std::string serial = options.serial.substr(0, kSerialLength);
    header.insert(header.end(), serial.begin(), serial.end());
    header.resize(header.size() + kSerialLength - serial.size(), 0);
    return header;
}

// Ties a fault to its text name and to the number of arguments the text must carry: 0, 1 or 2.
struct FaultEntry {
    Fault::Kind kind;
    const char* name;
    int arguments;
};

// Serves both directions, name to kind in parseFault and kind to name in faultName. A kind without
// an entry can still be set in code but has an empty name and no arguments.
const FaultEntry kFaultEntries[] = {
    {Fault::RefuseSetAddress, "refuse-set-address", 1},
    {Fault::RefuseErase, "refuse-erase", 1},
    {Fault::EraseError, "erase-error", 1},
    {Fault::StallBlock, "stall-block", 1},
    {Fault::ShortBlock, "short-block", 1},
    {Fault::CorruptBlock, "corrupt-block", 1},
    {Fault::ShortUpload, "short-upload", 1},
    {Fault::ShortStatus, "short-status", 0},
    {Fault::NeverReady, "never-ready", 0},
    {Fault::PollTimeout, "poll-timeout", 1},
    {Fault::UnplugAfterBlock, "unplug-after-block", 1},
    {Fault::PowerCutBlock, "power-cut-block", 2},
    {Fault::UnplugAfterRequest, "unplug-after-request", 1},
    {Fault::DenyAccess, "deny-access", 0},
    {Fault::Busy, "busy", 0},
    {Fault::OpenError, "open-error", 0},
    {Fault::UnreadableDescriptor, "unreadable-descriptor", 0},
    {Fault::SecondDevice, "second-device", 0},
    {Fault::FailErase, "fail-erase", 1},
    {Fault::HangFromBlock, "hang-from-block", 1},
};

const FaultEntry* entryOf(Fault::Kind kind) {
    for (const FaultEntry& entry : kFaultEntries)
        if (entry.kind == kind)
            return &entry;
    return nullptr;
}

// Accepts decimal, 0x and leading-zero octal numbers up to 32 bits: "0x10" is 16, "010" is 8. A
// leading minus is refused beforehand because strtoull would accept it and wrap the value.
std::optional<uint32_t> parseNumber(const std::string& text) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return std::nullopt;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull)
        return std::nullopt;
    return uint32_t(value);
}

// The arguments after "NAME=": "ARG" or "ARG:BYTES", as many as the fault takes.
std::optional<Fault> parseArguments(Fault::Kind kind, int count, const std::string& text) {
    size_t colon = text.find(':');
    // The colon must be there exactly when two arguments are due. "3:100" gives arg 3 and bytes
    // 100; with one argument, bytes stays 0.
    if ((colon != std::string::npos) != (count == 2))
        return std::nullopt;
    std::optional<uint32_t> arg = parseNumber(text.substr(0, colon));
    std::optional<uint32_t> bytes =
        count == 2 ? parseNumber(text.substr(colon + 1)) : std::optional<uint32_t>(0);
    if (!arg || !bytes)
        return std::nullopt;
    return Fault{kind, *arg, *bytes};
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

} // namespace

// Reads the 8 bytes of a USB setup packet, which the caller must provide in full. The 16-bit
// fields come low byte first: 00 04 in the last two gives a wLength of 1024.
Setup setupOf(const uint8_t* bytes) {
    Setup setup;
    setup.bmRequestType = bytes[0];
    setup.bRequest = bytes[1];
    setup.wValue = uint16_t(bytes[2] | bytes[3] << 8);
    setup.wIndex = uint16_t(bytes[4] | bytes[5] << 8);
    setup.wLength = uint16_t(bytes[6] | bytes[7] << 8);
    return setup;
}

std::optional<Fault> parseFault(const std::string& text) {
    // Without "=" the search gives npos, and the substr below then takes the whole text as the
    // name.
    size_t equals = text.find('=');
    std::string name = text.substr(0, equals);
    for (const FaultEntry& entry : kFaultEntries) {
        if (name != entry.name)
            continue;
        // A fault without arguments must stand alone: "busy" is accepted, "busy=" is not.
        if (entry.arguments == 0)
            return equals == std::string::npos ? std::optional<Fault>(Fault{entry.kind})
                                               : std::nullopt;
        if (equals == std::string::npos)
            return std::nullopt;
        return parseArguments(entry.kind, entry.arguments, text.substr(equals + 1));
    }
    return std::nullopt;
}

std::string faultName(Fault::Kind kind) {
    const FaultEntry* entry = entryOf(kind);
    return entry ? entry->name : "";
}

int faultArguments(Fault::Kind kind) {
    const FaultEntry* entry = entryOf(kind);
    return entry ? entry->arguments : 0;
}

std::string TraceEntry::toJson() const {
    char head[256];
    std::snprintf(head, sizeof head,
                  "{\"t\":%.3f,\"device\":%d,\"bmRequestType\":%u,\"bRequest\":%u,\"wValue\":%u,"
                  "\"wIndex\":%u,\"wLength\":%u,\"result\":%d,\"state\":%u,\"data\":\"",
                  timeMs, device, bmRequestType, bRequest, wValue, wIndex, wLength, result, state);
    // The data is added outside the fixed buffer because it takes two digits a byte and would not
    // fit for a large block.
    return head + hex(data) + "\"}";
}

double Bootloader::steadyClockMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// startMs_ calls clock_, so the class must declare clock_ first: members are initialised in the
// order of declaration, not in the order written here.
Bootloader::Bootloader(Options options, Clock clock, int device)
    : options_(std::move(options)), clock_(std::move(clock)), startMs_(clock_()), device_(device) {
    resetFlash();
}

// Everything is set to erased before the parts are written over it. With eraseApplication the
// application area stays 0xFF, and a power-up in Auto mode then remains in the boot loader.
void Bootloader::resetFlash() {
    flash_.assign(kFlashSize, 0xFF);
    writeFlash(kFlashBase, bootloaderCode());
    writeFlash(kInfoBlockAddress, infoBlockHeader(options_));
    if (!options_.eraseApplication)
        writeFlash(kApplicationAddress, applicationImage(options_.appVersion));
}

// The single entry for requests. A device off the bus answers -ENODEV, and that attempt is traced
// as well.
Reply Bootloader::control(const Setup& setup, const std::vector<uint8_t>& out) {
    std::vector<uint8_t> data;
    if (!(setup.bmRequestType & kDirectionIn)) {
        data = out;
        // Pads with zeros or cuts, so the handlers can rely on outgoing data being exactly wLength
        // bytes long.
        data.resize(setup.wLength);
    }
    Reply reply = onBus_ ? dispatch(setup, data) : Reply{-ENODEV, {}};
    record(setup, data, reply);
    // Done after the reply is made, so the request that makes the device leave still gets its
    // answer and the next one fails.
    if (leaving_) {
        leaving_ = false;
        onBus_ = false;
    }
    return reply;
}

// Runs after the handler, so the entry shows the state the request led to. The data is the reply
// for an IN request and the sent bytes otherwise.
void Bootloader::record(const Setup& setup, const std::vector<uint8_t>& out, const Reply& reply) {
    TraceEntry entry;
    entry.timeMs = clock_() - startMs_;
    entry.bmRequestType = setup.bmRequestType;
    entry.bRequest = setup.bRequest;
    entry.wValue = setup.wValue;
    entry.wIndex = setup.wIndex;
    entry.wLength = setup.wLength;
    entry.data = (setup.bmRequestType & kDirectionIn) ? reply.data : out;
    entry.result = reply.result;
    entry.state = state_;
    entry.device = device_;
    trace_.push_back(std::move(entry));
}

Reply Bootloader::dispatch(const Setup& setup, const std::vector<uint8_t>& out) {
    uint8_t type = setup.bmRequestType & kTypeMask;
    if (type == kTypeStandard)
        return standardRequest(setup);
    bool toInterface = (setup.bmRequestType & kRecipientMask) == kRecipientInterface;
    // The application has no DFU interface, so class requests reach the DFU handlers only in boot
    // loader mode.
    if (type == kTypeClass && toInterface && !application_) {
        // Counts DFU requests from 0, whatever their outcome: with argument 0 the device answers
        // the first one and is then gone.
        if (findFault(Fault::UnplugAfterRequest, dfuRequests_++))
            leaveBus();
        return dfuRequest(setup, out);
    }
    return stallWithoutStateChange();
}

// Requests that do not fit are stalled without touching the DFU state, which only DFU requests may
// change.
Reply Bootloader::standardRequest(const Setup& setup) {
    bool in = setup.bmRequestType & kDirectionIn;
    switch (setup.bRequest) {
    case kStdGetDescriptor:
        return in ? getDescriptor(setup) : stallWithoutStateChange();
    case kStdGetStatus:
        return in ? inReply(setup, {0, 0}) : stallWithoutStateChange();
    case kStdGetConfiguration:
        return in ? inReply(setup, {1}) : stallWithoutStateChange();
    case kStdGetInterface:
        return in && setup.wIndex == 0 ? inReply(setup, {0}) : stallWithoutStateChange();
    case kStdSetConfiguration:
        return !in && setup.wValue <= 1 ? Reply{0, {}} : stallWithoutStateChange();
    case kStdSetInterface:
        return !in && setup.wValue == 0 && setup.wIndex == 0 ? Reply{0, {}}
                                                             : stallWithoutStateChange();
    default:
        return stallWithoutStateChange();
    }
}

Reply Bootloader::getDescriptor(const Setup& setup) const {
    if (hasFault(Fault::UnreadableDescriptor))
        return stallWithoutStateChange();
    // wValue holds the type in its high byte and the index in its low byte: 0x0303 asks for string
    // 3, the serial.
    std::optional<std::vector<uint8_t>> d = descriptor(setup.wValue >> 8, setup.wValue & 0xFF);
    return d ? inReply(setup, std::move(*d)) : stallWithoutStateChange();
}

std::optional<std::vector<uint8_t>> Bootloader::descriptor(uint8_t type, uint8_t index) const {
    if (type == kDescriptorDevice && index == 0)
        return deviceDescriptor(productId());
    if (type == kDescriptorConfiguration && index == 0)
        return configurationDescriptor(!application_);
    if (type == kDescriptorDfuFunctional && index == 0 && !application_)
        return functionalDescriptor();
    if (type != kDescriptorString)
        return std::nullopt;
    // String 0 is not text but the list of languages, here the single one 0x0409, low byte first.
    if (index == 0)
        return std::vector<uint8_t>{4, kDescriptorString, 0x09, 0x04};
    std::string text = usbString(index);
    // An empty string counts as missing and the request is stalled, as for index 4 while the
    // application runs.
    if (text.empty())
        return std::nullopt;
    return stringDescriptor(text);
}

std::string Bootloader::usbString(uint8_t index) const {
    switch (index) {
    case 1:
        return kManufacturer;
    case 2:
        return application_ ? kApplicationProduct : kBootloaderProduct;
    case 3:
        return options_.serial;
    case 4:
        return application_ ? "" : kFlashLayout;
    default:
        return "";
    }
}

std::vector<uint8_t> Bootloader::usbDescriptors() const {
    std::vector<uint8_t> all = deviceDescriptor(productId());
    std::vector<uint8_t> configuration = configurationDescriptor(!application_);
    all.insert(all.end(), configuration.begin(), configuration.end());
    if (hasFault(Fault::UnreadableDescriptor))
        all.resize(kTruncatedDescriptorLength);
    return all;
}

uint16_t Bootloader::productId() const {
    return application_ ? kApplicationProductId : kProductId;
}

// A wrong interface is stalled with the DFU state left alone, whereas a wrong direction or an
// unknown request puts the device into the error state.
Reply Bootloader::dfuRequest(const Setup& setup, const std::vector<uint8_t>& out) {
    if (setup.wIndex != 0)
        return stallWithoutStateChange();
    bool in = setup.bmRequestType & kDirectionIn;
    switch (setup.bRequest) {
    case kDfuDnload:
        return in ? stall() : dnload(setup, out);
    case kDfuUpload:
        return in ? upload(setup) : stall();
    case kDfuGetStatus:
        return in ? getStatus(setup) : stall();
    case kDfuClrStatus:
        return in ? stall() : clearStatus();
    case kDfuGetState:
        // Reports the state without moving it on; only GETSTATUS drives a download forward.
        return in ? inReply(setup, {state_}) : stall();
    case kDfuAbort:
        return in ? stall() : abort();
    default:
        // DFU_DETACH has no place in DFU mode.
        return stall();
    }
}

Reply Bootloader::dnload(const Setup& setup, const std::vector<uint8_t>& out) {
    if (state_ != kDfuIdle && state_ != kDfuDnloadIdle)
        return stall();
    // Checked before the block number, so an empty download starts manifestation whatever its
    // wValue.
    if (setup.wLength == 0) {
        state_ = kDfuManifestSync;
        return {0, {}};
    }
    // Block 1 has no meaning in DfuSe; blocks are at most one transfer size.
    if (setup.wLength > kTransferSize || setup.wValue == 1)
        return stall();
    return setup.wValue == 0 ? acceptCommand(out) : acceptData(setup.wValue, out);
}

// Checks only the command's form; whether its address is usable shows in carryOutCommand. A
// refusal fault stalls the download itself, while an erase error appears later in the status.
Reply Bootloader::acceptCommand(const std::vector<uint8_t>& out) {
    bool known =
        out.size() == kCommandLength && (out[0] == kCommandSetAddress || out[0] == kCommandErase);
    if (!known)
        return stall();
    Fault::Kind refusal =
        out[0] == kCommandSetAddress ? Fault::RefuseSetAddress : Fault::RefuseErase;
    if (findFault(refusal, readLe32(&out[1])))
        return stall();
    if (out[0] == kCommandErase)
        eraseFails_ = findFault(Fault::FailErase, erases_++) != nullptr;
    return take(0, out);
}

// Block faults go by a running count from 0, not by wValue. The count includes stalled blocks and
// goes on across a power-up.
Reply Bootloader::acceptData(uint16_t block, std::vector<uint8_t> out) {
    uint32_t index = dataBlocks_++;
    if (findFault(Fault::StallBlock, index))
        return stall();
    // Once set, the hang lasts for later commands and blocks too, until powerUp clears it.
    hung_ = hung_ || findFault(Fault::HangFromBlock, index);
    if (findFault(Fault::ShortBlock, index))
        out.resize(out.size() / 2);
    // Taken and reported done like any other block: only reading it back shows it.
    if (findFault(Fault::CorruptBlock, index) && !out.empty())
        out[out.size() / 2] ^= kCorruptionMask;
    Reply reply = take(block, std::move(out));
    // The block is taken but never reaches the flash, because the status requests that would write
    // it find no device.
    if (findFault(Fault::UnplugAfterBlock, index))
        leaveBus();
    if (const Fault* cut = findFault(Fault::PowerCutBlock, index))
        cutPower(cut->bytes);
    return reply;
}

// The power goes while the block taken is being written: the flash keeps the
// bytes that reached it, and the stick is gone before it can report anything.
void Bootloader::cutPower(uint32_t stored) {
    // Cutting the buffer lets the normal write path store just the first bytes; with 0 nothing is
    // written.
    if (dnloadBuffer_.size() > stored)
        dnloadBuffer_.resize(stored);
    carryOutData();
    leaveBus();
}

// Only stores the block or command. A later one replaces it, which is why dnload accepts none
// until this one is done.
Reply Bootloader::take(uint16_t block, std::vector<uint8_t> data) {
    block_ = block;
    dnloadBuffer_ = std::move(data);
    state_ = kDfuDnloadSync;
    return {int(dnloadBuffer_.size()), {}};
}

// After a download the state is dfuDNLOAD-IDLE, in which an upload stalls, so the host has to send
// an abort first.
Reply Bootloader::upload(const Setup& setup) {
    if (state_ != kDfuIdle && state_ != kDfuUploadIdle)
        return stall();
    if (setup.wLength == 0 || setup.wLength > kTransferSize || setup.wValue == 1)
        return stall();
    // The answer to block 0: the list of commands supported. Blocks from 2 on replace it with
    // flash contents.
    std::vector<uint8_t> data = {kCommandGetCommands, kCommandSetAddress, kCommandErase};
    if (setup.wValue >= 2) {
        // Block 2 lies at the pointer itself, block 3 one transfer size higher. The pointer does
        // not move, so any block can be read again.
        uint64_t address = pointer_ + uint64_t(setup.wValue - 2) * kTransferSize;
        if (!inFlash(address))
            return stall();
        // A read that reaches past the end of flash is shortened, not refused, as long as its
        // start lies inside.
        size_t length =
            std::min<uint64_t>(setup.wLength, uint64_t(kFlashBase) + kFlashSize - address);
        if (findFault(Fault::ShortUpload, uploads_++))
            length /= 2;
        data = readFlash(uint32_t(address), length);
    }
    Reply reply = inReply(setup, std::move(data));
    // A frame shorter than asked for ends the upload.
    state_ = reply.data.size() < setup.wLength ? kDfuIdle : kDfuUploadIdle;
    return reply;
}

// Moves a download along. The first request after it starts the step and reports dfuDNBUSY; one
// made after the wait carries it out and reports dfuDNLOAD-IDLE or dfuERROR. Even with no duration
// it takes both requests.
Reply Bootloader::getStatus(const Setup& setup) {
    uint32_t pollMs = 0;
    if (state_ == kDfuDnloadSync)
        pollMs = startStep();
    else if (state_ == kDfuDnBusy)
        pollMs = pollBusy();
    else if (state_ == kDfuManifestSync)
        pollMs = manifest();
    // Changes only the time reported, not how long the step lasts. The field has 24 bits, hence
    // the mask.
    if (const Fault* forced = faultOfKind(Fault::PollTimeout))
        pollMs = forced->arg & 0xFFFFFF;
    // Built after the step has moved on, so it holds the new status and state. A wait of 300 ms
    // goes out as 2C 01 00.
    std::vector<uint8_t> reply = {
        status_, uint8_t(pollMs), uint8_t(pollMs >> 8), uint8_t(pollMs >> 16), state_, 0};
    if (hasFault(Fault::ShortStatus))
        reply.resize(kStatusLength - 1);
    return inReply(setup, std::move(reply));
}

// The only way out of the error state short of a power-up. The address pointer keeps its value.
Reply Bootloader::clearStatus() {
    if (state_ != kDfuError)
        return stall();
    state_ = kDfuIdle;
    status_ = kStatusOk;
    return {0, {}};
}

// Ends a series of uploads or downloads between blocks. While a step is pending or running, or
// after an error, it stalls instead.
Reply Bootloader::abort() {
    if (state_ != kDfuIdle && state_ != kDfuDnloadIdle && state_ != kDfuUploadIdle)
        return stall();
    state_ = kDfuIdle;
    return {0, {}};
}

// Refuses a request as a protocol error: the device goes to dfuERROR, and the host must clear the
// status before it can go on.
Reply Bootloader::stall() {
    state_ = kDfuError;
    status_ = kErrStalledPacket;
    busyUntilMs_ = 0;
    return {-EPIPE, {}};
}

Reply Bootloader::stallWithoutStateChange() const {
    return {-EPIPE, {}};
}

uint32_t Bootloader::startStep() {
    double durationMs = stepDurationMs();
    busyUntilMs_ = clock_() + durationMs;
    state_ = kDfuDnBusy;
    // Rounded up, so a host that waits as long as told does not come back too early: 0.3 ms is
    // reported as 1.
    return uint32_t(std::ceil(durationMs));
}

// A status request before the step's time has passed still finds the device busy.
uint32_t Bootloader::pollBusy() {
    // Reports the full duration again and does not carry the step out, so the flash stays as it
    // was.
    if (hasFault(Fault::NeverReady) || hung_)
        return uint32_t(std::ceil(stepDurationMs()));
    double leftMs = busyUntilMs_ - clock_();
    if (leftMs > 0)
        return std::max<uint32_t>(1, uint32_t(std::ceil(leftMs)));
    // The flash changes here and not at the download. The state leaves dfuDNBUSY right after, so a
    // step is carried out once.
    status_ = carryOut();
    state_ = status_ == kStatusOk ? kDfuDnloadIdle : kDfuError;
    return 0;
}

// This reply still shows dfuMANIFEST; then control takes the device off the bus, and powerUp has
// to bring it back.
uint32_t Bootloader::manifest() {
    state_ = kDfuManifest;
    manifested_ = true;
    leaveBus();
    return options_.profile == Profile::Realistic ? uint32_t(kManifestMs) : 0;
}

double Bootloader::stepDurationMs() const {
    if (options_.profile == Profile::Instant)
        return 0;
    // Commands use block 0, so other blocks are data and their time grows with their size. This
    // must come first, since the lines below read the buffer as a command.
    if (block_ != 0)
        return kWritePerKiBMs * double(dnloadBuffer_.size()) / kTransferSize;
    if (dnloadBuffer_[0] == kCommandSetAddress)
        return kSetAddressMs;
    const Sector* sector = sectorStartingAt(readLe32(&dnloadBuffer_[1]));
    // An erase at an address that starts no sector takes only the short time, and then
    // carryOutCommand fails it.
    if (!sector)
        return kSetAddressMs;
    if (sector->size == kSmallSectorSize)
        return kEraseSmallSectorMs;
    return sector->size == kMediumSectorSize ? kEraseMediumSectorMs : kEraseLargeSectorMs;
}

uint8_t Bootloader::carryOut() {
    return block_ == 0 ? carryOutCommand() : carryOutData();
}

uint8_t Bootloader::carryOutCommand() {
    uint32_t address = readLe32(&dnloadBuffer_[1]);
    if (dnloadBuffer_[0] == kCommandSetAddress) {
        // The address needs no alignment, only a place in flash: 0x08020004 is as good as
        // 0x08020000.
        if (!inFlash(address))
            return kErrTarget;
        pointer_ = address;
        return kStatusOk;
    }
    const Sector* sector = sectorStartingAt(address);
    if (!sector)
        return kErrTarget;
    // Fails before the flash is touched: the sector keeps its contents and the pointer its value.
    if (findFault(Fault::EraseError, address) || eraseFails_)
        return kErrErase;
    std::fill_n(flash_.begin() + (address - kFlashBase), sector->size, 0xFF);
    // After an erase, block 2 goes to the start of that sector without a separate set-address.
    pointer_ = address;
    return kStatusOk;
}

// Flash programming only clears bits of erased bytes: a byte that is not erased
// cannot take new data, whatever it holds.
uint8_t Bootloader::carryOutData() {
    // The block number is at least 2 here, as dnload stalls block 1 and treats block 0 as a
    // command; a smaller one would give an address below the pointer.
    uint64_t address = pointer_ + uint64_t(block_ - 2) * kTransferSize;
    if (!inFlash(address, dnloadBuffer_.size()))
        return kErrAddress;
    auto target = flash_.begin() + (address - kFlashBase);
    bool erased = std::all_of(target, target + dnloadBuffer_.size(),
                              [](uint8_t byte) { return byte == 0xFF; });
    // One byte that is not erased fails the whole block, and none of it is written.
    if (!erased)
        return kErrProg;
    std::copy(dnloadBuffer_.begin(), dnloadBuffer_.end(), target);
    return kStatusOk;
}

// Only leaves a mark, so the current request can finish; control then takes the device off the
// bus.
void Bootloader::leaveBus() {
    leaving_ = true;
}

// Starts the boot loader or the application as the mode says; Auto picks the application if flash
// holds one. Flash, trace and fault counters survive, but the pointer returns to the start of
// flash, so the host must set it again.
void Bootloader::powerUp(ReturnMode mode) {
    onBus_ = true;
    leaving_ = false;
    application_ =
        mode == ReturnMode::Application || (mode == ReturnMode::Auto && holdsApplication());
    state_ = kDfuIdle;
    status_ = kStatusOk;
    pointer_ = kFlashBase;
    busyUntilMs_ = 0;
    // A power cycle ends a hang.
    hung_ = false;
}

// On a Cortex-M that word is the application's initial stack pointer, which
// erased flash cannot be.
bool Bootloader::holdsApplication() const {
    return readLe32(&flash_[kApplicationAddress - kFlashBase]) != kErasedWord;
}

// Returns only the part of the range that lies in flash, so the result may be shorter than asked
// for, or empty.
std::vector<uint8_t> Bootloader::readFlash(uint32_t address, size_t length) const {
    uint64_t begin = std::clamp<uint64_t>(address, kFlashBase, uint64_t(kFlashBase) + kFlashSize);
    uint64_t end =
        std::min<uint64_t>(uint64_t(address) + length, uint64_t(kFlashBase) + kFlashSize);
    if (end <= begin)
        return {};
    return std::vector<uint8_t>(flash_.begin() + (begin - kFlashBase),
                                flash_.begin() + (end - kFlashBase));
}

// Writes without the erased check that downloads go through, and drops bytes that fall outside
// flash.
void Bootloader::writeFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
        if (inFlash(uint64_t(address) + i))
            flash_[address + i - kFlashBase] = bytes[i];
}

// Replaces the whole list but leaves the counters running, so block numbers in new faults still
// count from the first block this device received.
void Bootloader::setFaults(std::vector<Fault> faults) {
    options_.faults = std::move(faults);
}

bool Bootloader::hasFault(Fault::Kind kind) const {
    return faultOfKind(kind) != nullptr;
}

// Ignores the argument, for faults that hold as long as they are set. The pointer refers into the
// fault list and is valid only until setFaults replaces it.
const Fault* Bootloader::faultOfKind(Fault::Kind kind) const {
    for (const Fault& fault : options_.faults)
        if (fault.kind == kind)
            return &fault;
    return nullptr;
}

// For faults bound to one address or one count: several of the same kind may be set, and each acts
// at its own argument.
const Fault* Bootloader::findFault(Fault::Kind kind, uint32_t arg) const {
    for (const Fault& fault : options_.faults)
        if (fault.kind == kind && fault.arg == arg)
            return &fault;
    return nullptr;
}

} // namespace vstick
