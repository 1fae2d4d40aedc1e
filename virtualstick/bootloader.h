// The simulated boot loader of the arcade stick: descriptors, the DFU 1.1 state
// machine with the DfuSe commands, 1 MiB of flash with real flash rules, timing
// profiles, faults and a trace of every control request. Plain C++: it is fed
// setup packets and knows nothing of how they reach it.
#ifndef VSTICK_BOOTLOADER_H
#define VSTICK_BOOTLOADER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vstick {

constexpr uint16_t kVendorId = 0x0413;
constexpr uint16_t kProductId = 0x5030;
// Product id of the stick once it has restarted into its application.
constexpr uint16_t kApplicationProductId = 0x5031;

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kFlashSize = 0x100000;
constexpr uint32_t kApplicationAddress = 0x08020000;
constexpr uint32_t kInfoBlockAddress = 0x0801FE80;
constexpr size_t kInfoBlockSize = 512;
// Offset of the version stamp (patch, minor, major, 0) in an application image.
constexpr uint32_t kImageVersionOffset = 0x1C;
constexpr uint16_t kTransferSize = 1024;
constexpr const char* kFlashLayout = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";
// The sector sizes of that layout.
constexpr uint32_t kSmallSectorSize = 16 * 1024;
constexpr uint32_t kMediumSectorSize = 64 * 1024;
constexpr uint32_t kLargeSectorSize = 128 * 1024;

// Default flash contents: boot loader code, the information block's header
// (magic, layout version, hardware revision, boot loader version, serial), and
// a small application image.
constexpr size_t kBootloaderCodeSize = 0xC000;
constexpr const char* kInfoMagic = "ASTK";
constexpr uint8_t kInfoLayoutVersion = 1;
constexpr uint8_t kBootloaderMajor = 1;
constexpr uint8_t kBootloaderMinor = 0;
constexpr size_t kSerialLength = 16;
constexpr size_t kApplicationImageSize = 1024;

// Fields of bmRequestType.
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeClass = 0x20;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientInterface = 0x01;
// The bmRequestType of DFU requests to the interface: host to device, device to host.
constexpr uint8_t kDfuRequestOut = 0x21;
constexpr uint8_t kDfuRequestIn = 0xA1;
constexpr size_t kSetupLength = 8;

// Standard requests (bRequest) and descriptor types.
constexpr uint8_t kStdGetStatus = 0;
constexpr uint8_t kStdGetDescriptor = 6;
constexpr uint8_t kStdGetConfiguration = 8;
constexpr uint8_t kStdSetConfiguration = 9;
constexpr uint8_t kStdGetInterface = 10;
constexpr uint8_t kStdSetInterface = 11;
constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kDescriptorDfuFunctional = 0x21;

// Descriptor values.
constexpr uint16_t kDeviceRelease = 0x0200;
constexpr uint8_t kMaxPacketSize0 = 64;
// Can download, can upload, detaches by itself after manifestation.
constexpr uint8_t kDfuAttributes = 0x0B;
constexpr uint16_t kDetachTimeoutMs = 255;
// DfuSe marks its extension of DFU 1.1 with this version number.
constexpr uint16_t kDfuSeVersion = 0x011A;
// What is left of the descriptors under the UnreadableDescriptor fault.
constexpr size_t kTruncatedDescriptorLength = 8;
constexpr const char* kManufacturer = "Arcade Stick";
constexpr const char* kBootloaderProduct = "Arcade Stick Boot Loader";
constexpr const char* kApplicationProduct = "Arcade Stick";
constexpr const char* kDefaultSerial = "VS-0001";

// DfuSe commands, the first byte of a DNLOAD of block 0, and the length of one.
constexpr uint8_t kCommandGetCommands = 0x00;
constexpr uint8_t kCommandSetAddress = 0x21;
constexpr uint8_t kCommandErase = 0x41;
constexpr size_t kCommandLength = 5;
constexpr size_t kStatusLength = 6;

// Step times of the realistic profile, within the figures of an STM32F4's
// datasheet; bwPollTimeout reports them.
constexpr double kSetAddressMs = 1;
constexpr double kEraseSmallSectorMs = 400;
constexpr double kEraseMediumSectorMs = 900;
constexpr double kEraseLargeSectorMs = 1500;
constexpr double kWritePerKiBMs = 20;
constexpr double kManifestMs = 50;

// DFU 1.1 state numbers.
enum DfuState : uint8_t {
    kAppIdle = 0,
    kAppDetach = 1,
    kDfuIdle = 2,
    kDfuDnloadSync = 3,
    kDfuDnBusy = 4,
    kDfuDnloadIdle = 5,
    kDfuManifestSync = 6,
    kDfuManifest = 7,
    kDfuManifestWaitReset = 8,
    kDfuUploadIdle = 9,
    kDfuError = 10,
};

// DFU 1.1 status codes.
enum DfuStatus : uint8_t {
    kStatusOk = 0x00,
    kErrTarget = 0x01,
    kErrFile = 0x02,
    kErrWrite = 0x03,
    kErrErase = 0x04,
    kErrCheckErased = 0x05,
    kErrProg = 0x06,
    kErrVerify = 0x07,
    kErrAddress = 0x08,
    kErrNotDone = 0x09,
    kErrFirmware = 0x0A,
    kErrVendor = 0x0B,
    kErrUsbReset = 0x0C,
    kErrPowerOnReset = 0x0D,
    kErrUnknown = 0x0E,
    kErrStalledPacket = 0x0F,
};

// DFU 1.1 class requests (bRequest).
enum DfuRequest : uint8_t {
    kDfuDetach = 0,
    kDfuDnload = 1,
    kDfuUpload = 2,
    kDfuGetStatus = 3,
    kDfuClrStatus = 4,
    kDfuGetState = 5,
    kDfuAbort = 6,
};

// instant: every poll timeout is 0. realistic: erases and writes take the time a
// real STM32 flash takes and report it through bwPollTimeout.
enum class Profile { Instant, Realistic };

// How the stick comes back when it restarts (after manifestation, or a replug
// without HOME and OPTION held). Auto decides as the boot loader does: it starts
// the application only when the application area's first word is programmed.
enum class ReturnMode { Auto, Application, Bootloader };

// The value of a word of erased flash.
constexpr uint32_t kErasedWord = 0xFFFFFFFF;
// What the CorruptBlock fault does to one byte of the block it strikes.
constexpr uint8_t kCorruptionMask = 0x10;

struct Fault {
    enum Kind {
        RefuseSetAddress,   // arg: address; that set-address DNLOAD stalls
        RefuseErase,        // arg: address; that erase DNLOAD stalls
        EraseError,         // arg: sector address; the erase ends in dfuERROR (errERASE)
        StallBlock,         // arg: index among the data DNLOADs (block >= 2); that one stalls
        ShortBlock,         // arg: as StallBlock; only half of that block's bytes are taken
        CorruptBlock,       // arg: as StallBlock; that block is stored with one byte changed
        ShortUpload,        // arg: index among the data UPLOADs; half the bytes come back
        ShortStatus,        // every GETSTATUS reply is 5 bytes long
        NeverReady,         // download steps never end: GETSTATUS keeps answering dfuDNBUSY
        PollTimeout,        // arg: milliseconds (24 bits); every GETSTATUS reports that
        UnplugAfterBlock,   // arg: as StallBlock; the stick leaves the bus after that DNLOAD
        PowerCutBlock,      // arg: as StallBlock; its first `bytes` are stored, then it goes
        UnplugAfterRequest, // arg: index among the DFU requests; the stick goes once it is answered
        DenyAccess,         // opening the device node fails with EACCES (LIBUSB_ERROR_ACCESS)
        Busy,               // interface 0 is held elsewhere: claiming gives LIBUSB_ERROR_BUSY
        OpenError,          // opening the device node fails with EISDIR (LIBUSB_ERROR_IO)
        UnreadableDescriptor, // the descriptors cannot be read; GET_DESCRIPTOR stalls
        SecondDevice,         // a second matching stick is on the bus
        FailErase,            // arg: index among the erases taken; that one ends in dfuERROR
        HangFromBlock,        // arg: as StallBlock; from that DNLOAD on, no download step ends
    };
    Kind kind;
    uint32_t arg = 0;   // indexes count from 0 from the stick's creation
    uint32_t bytes = 0; // the second argument, of PowerCutBlock
};

// "NAME", "NAME=ARG" or "NAME=ARG:BYTES" (numbers decimal or 0x hex), e.g.
// "erase-error=0x08040000", "power-cut-block=3:100". Names: refuse-set-address,
// refuse-erase, erase-error, stall-block, short-block, corrupt-block, short-upload,
// short-status, never-ready, poll-timeout, unplug-after-block, power-cut-block,
// unplug-after-request, deny-access, busy, open-error, unreadable-descriptor, second-device,
// fail-erase, hang-from-block. Empty when the text names no fault
// or an argument is missing, superfluous or malformed.
std::optional<Fault> parseFault(const std::string& text);
std::string faultName(Fault::Kind kind);
// 0, 1 or 2: the numbers that the fault's text carries.
int faultArguments(Fault::Kind kind);

struct Options {
    Profile profile = Profile::Instant;
    std::vector<Fault> faults;
    int hardwareRevision = 2;
    uint32_t appVersion = 0x010000; // major << 16 | minor << 8 | patch
    bool eraseApplication = false;  // start with no application (erased area)
    std::string serial = kDefaultSerial;
    // After leaving the bus by itself (manifestation, unplug fault) the stick comes
    // back this many milliseconds later; negative: it stays away.
    int returnAfterMs = -1;
    ReturnMode returnAs = ReturnMode::Auto;
};

struct Setup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

// The kSetupLength bytes of a setup packet as a bus carries them, little-endian.
Setup setupOf(const uint8_t* bytes);

// result: bytes moved in the data stage, or a negative errno as usbfs reports it
// (-EPIPE for a stall, -ENODEV once the stick has left the bus).
struct Reply {
    int result = 0;
    std::vector<uint8_t> data; // IN data; empty for OUT requests
};

struct TraceEntry {
    double timeMs = 0; // since the stick was created
    uint8_t bmRequestType = 0, bRequest = 0;
    uint16_t wValue = 0, wIndex = 0, wLength = 0;
    std::vector<uint8_t> data; // the OUT data stage as sent, or the IN data returned
    int result = 0;            // as Reply::result
    uint8_t state = 0;         // DFU state after the request
    int device = 0;            // 0: the stick; 1: the second stick of SecondDevice
    std::string toJson() const;
};

class Bootloader {
public:
    using Clock = std::function<double()>; // milliseconds, monotonic
    static double steadyClockMs();

    explicit Bootloader(Options options = {}, Clock clock = steadyClockMs, int device = 0);

    // One control transfer; out holds the wLength bytes of an OUT request's data stage.
    Reply control(const Setup& setup, const std::vector<uint8_t>& out = {});

    // Device descriptor followed by the whole configuration, as sysfs shows them.
    std::vector<uint8_t> usbDescriptors() const;
    uint16_t productId() const;
    // The text of string descriptor index (1 manufacturer, 2 product, 3 serial).
    std::string usbString(uint8_t index) const;
    bool inBootloader() const { return !application_; }

    // False once the stick has left the bus (by itself or pulled out); then every
    // request fails with -ENODEV.
    bool onBus() const { return onBus_; }
    // Powered up, flash kept: with HOME and OPTION held (Bootloader: boot loader
    // mode, dfuIDLE), as the boot loader decides (Auto), or forced into its
    // application (Application).
    void powerUp(ReturnMode mode = ReturnMode::Bootloader);
    // The application area's first word is programmed: the boot loader would
    // start the application.
    bool holdsApplication() const;
    void powerDown() { onBus_ = false; }

    uint8_t state() const { return state_; }
    uint8_t status() const { return status_; }
    bool manifested() const { return manifested_; }
    uint32_t addressPointer() const { return pointer_; }

    std::vector<uint8_t> readFlash(uint32_t address, size_t length) const;
    void writeFlash(uint32_t address, const std::vector<uint8_t>& bytes);

    const std::vector<TraceEntry>& trace() const { return trace_; }
    void clearTrace() { trace_.clear(); }

    void setFaults(std::vector<Fault> faults);
    bool hasFault(Fault::Kind kind) const;
    const Fault* faultOfKind(Fault::Kind kind) const;

private:
    Reply dispatch(const Setup& setup, const std::vector<uint8_t>& out);
    Reply standardRequest(const Setup& setup);
    Reply getDescriptor(const Setup& setup) const;
    std::optional<std::vector<uint8_t>> descriptor(uint8_t type, uint8_t index) const;
    Reply dfuRequest(const Setup& setup, const std::vector<uint8_t>& out);
    Reply dnload(const Setup& setup, const std::vector<uint8_t>& out);
    Reply acceptCommand(const std::vector<uint8_t>& out);
    Reply acceptData(uint16_t block, std::vector<uint8_t> out);
    Reply take(uint16_t block, std::vector<uint8_t> data);
    Reply upload(const Setup& setup);
    Reply getStatus(const Setup& setup);
    Reply clearStatus();
    Reply abort();
    Reply stall();
    Reply stallWithoutStateChange() const;
    uint32_t startStep();
    uint32_t pollBusy();
    uint32_t manifest();
    double stepDurationMs() const;
    uint8_t carryOut();
    uint8_t carryOutCommand();
    uint8_t carryOutData();
    void cutPower(uint32_t stored);
    void leaveBus();
    void record(const Setup& setup, const std::vector<uint8_t>& out, const Reply& reply);
    const Fault* findFault(Fault::Kind kind, uint32_t arg) const;
    void resetFlash();

    Options options_;
    Clock clock_;
    double startMs_;
    int device_;
    std::vector<uint8_t> flash_;
    std::vector<TraceEntry> trace_;

    bool onBus_ = true;
    bool leaving_ = false; // leaves the bus once the current request is answered
    bool application_ = false;
    bool manifested_ = false;
    uint8_t state_ = kDfuIdle;
    uint8_t status_ = kStatusOk;
    uint32_t pointer_ = kFlashBase;
    uint16_t block_ = 0;                // wValue of the DNLOAD being carried out
    std::vector<uint8_t> dnloadBuffer_; // its data
    double busyUntilMs_ = 0;            // end of the download step under way
    // Counted from the stick's creation, so that a fault aimed at one of them strikes once.
    uint32_t dataBlocks_ = 0;  // data DNLOADs taken
    uint32_t uploads_ = 0;     // data UPLOADs answered
    uint32_t erases_ = 0;      // erase commands taken
    uint32_t dfuRequests_ = 0; // DFU class requests to the interface
    bool eraseFails_ = false;  // the erase under way meets the FailErase fault
    bool hung_ = false;        // the HangFromBlock fault has struck
};

} // namespace vstick

#endif
