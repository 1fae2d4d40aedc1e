// The virtual stick through the real libusb, under umockdev's preload: what a
// host sees of enumeration, open, claim, control transfers and the bus.
#include "virtualstick.h"

#include <libusb.h>

#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

// Passed to posix_spawnp so that dfu-util inherits this process's environment.
extern char** environ;

using vstick::Fault;

// Lets a vector of results be a column of test data, as openFaults_data needs.
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// The limit of one control transfer; to libusb a zero would mean waiting without limit.
constexpr unsigned kTimeoutMs = 5000;
constexpr int kBusWaitMs = 5000;
using vstick::kDfuRequestIn;
using vstick::kDfuRequestOut;

// A DfuSe command is its code followed by the address, low byte first: 0x08020000 goes out as 00
// 00 02 08. With the code that makes five bytes, the result the tests expect from dnload for a
// command.
std::vector<uint8_t> command(uint8_t code, uint32_t address) {
    return {code, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16),
            uint8_t(address >> 24)};
}

// Seeded afresh on every call, so two calls with the same count return the same bytes.
std::vector<uint8_t> randomBytes(size_t count) {
    std::mt19937 random(0x5030);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& byte : bytes)
        byte = uint8_t(random());
    return bytes;
}

// One stick and one libusb context watching its testbed; the context must
// start after the stick and end before it.
class Bus {
public:
    // The initialiser list makes the stick before the body starts libusb, which gives the order
    // the class needs. A context that failed to start stays null and the destructor then leaves it
    // alone.
    explicit Bus(vstick::Options options = {}, bool plugNow = true)
        : stick(std::make_unique<vstick::VirtualStick>(std::move(options), plugNow)) {
        if (libusb_init(&context) != 0)
            context = nullptr;
    }
    // Handles have to be closed before the context they belong to ends. The stick, being a member,
    // is destroyed after this body and so outlives both.
    ~Bus() {
        for (libusb_device_handle* handle : handles)
            libusb_close(handle);
        if (context)
            libusb_exit(context);
    }

    // The matching devices, in libusb's order, with the result of opening each.
    std::vector<int> openAll(uint16_t productId = vstick::kProductId) {
        libusb_device** list = nullptr;
        std::vector<int> results;
        if (libusb_get_device_list(context, &list) < 0)
            return results;
        // The list ends with a null pointer.
        for (libusb_device** device = list; *device; ++device) {
            libusb_device_descriptor descriptor;
            libusb_get_device_descriptor(*device, &descriptor);
            if (descriptor.idVendor != vstick::kVendorId || descriptor.idProduct != productId)
                continue;
            libusb_device_handle* handle = nullptr;
            results.push_back(libusb_open(*device, &handle));
            // A failed open adds a result but no handle, so the two vectors need not line up:
            // results of {LIBUSB_ERROR_ACCESS, 0} leave one handle, that of the second device.
            if (handle)
                handles.push_back(handle);
        }
        // The 1 drops the list's references to its devices; an open handle keeps its own device
        // alive.
        libusb_free_device_list(list, 1);
        return results;
    }

    // Polls the device list until a device with productId is there (or is not).
    bool waitListed(uint16_t productId, bool listed) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusWaitMs);
        while (std::chrono::steady_clock::now() < end) {
            // One comparison serves both directions: with listed false it waits until no such
            // device is left, and with listed true one or more will do.
            if ((countListed(productId) > 0) == listed)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // If libusb cannot give a list, the count is negative, the loop does not run and the result is
    // 0, as if no device were there.
    int countListed(uint16_t productId) {
        libusb_device** list = nullptr;
        ssize_t count = libusb_get_device_list(context, &list);
        int found = 0;
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor;
            libusb_get_device_descriptor(list[i], &descriptor);
            found += descriptor.idVendor == vstick::kVendorId && descriptor.idProduct == productId;
        }
        if (count >= 0)
            libusb_free_device_list(list, 1);
        return found;
    }

    // Opens the first matching device and claims interface 0.
    libusb_device_handle* claimed() {
        libusb_device_handle* handle =
            libusb_open_device_with_vid_pid(context, vstick::kVendorId, vstick::kProductId);
        if (!handle)
            return nullptr;
        // Stored before the claim is tried, so that the destructor closes the handle even when the
        // claim fails and the caller gets null.
        handles.push_back(handle);
        return libusb_claim_interface(handle, 0) == 0 ? handle : nullptr;
    }

    std::unique_ptr<vstick::VirtualStick> stick;
    libusb_context* context = nullptr;
    std::vector<libusb_device_handle*> handles;
};

// Sends one DNLOAD with the block number in wValue and returns the number of bytes sent or a
// negative libusb error. The data is taken by value because libusb wants a pointer it may write
// through. An empty vector makes the zero-length DNLOAD that ends a download.
int dnload(libusb_device_handle* handle, uint16_t block, std::vector<uint8_t> data) {
    return libusb_control_transfer(handle, kDfuRequestOut, vstick::kDfuDnload, block, 0,
                                   data.data(), uint16_t(data.size()), kTimeoutMs);
}

// The size of the vector is the length asked for. It is not shrunk after a short answer, so the
// returned count tells how much of it is filled.
int upload(libusb_device_handle* handle, uint16_t block, std::vector<uint8_t>& into) {
    return libusb_control_transfer(handle, kDfuRequestIn, vstick::kDfuUpload, block, 0, into.data(),
                                   uint16_t(into.size()), kTimeoutMs);
}

// For requests without a data stage, where libusb returns 0 on success.
int request(libusb_device_handle* handle, uint8_t bRequest) {
    return libusb_control_transfer(handle, kDfuRequestOut, bRequest, 0, 0, nullptr, 0, kTimeoutMs);
}

// The other fields hold a full answer only when result is 6, the length of a GETSTATUS reply; a
// failed transfer leaves them zero.
struct Status {
    int result;
    uint8_t status;
    uint32_t pollMs;
    uint8_t state;
};

Status getStatus(libusb_device_handle* handle) {
    uint8_t reply[6] = {};
    int result = libusb_control_transfer(handle, kDfuRequestIn, vstick::kDfuGetStatus, 0, 0, reply,
                                         sizeof reply, kTimeoutMs);
    // The poll time-out is three bytes, low byte first: E8 03 00 is 1000 ms. The sixth byte, a
    // string index, is not used.
    return {result, reply[0], uint32_t(reply[1] | reply[2] << 8 | reply[3] << 16), reply[4]};
}

// dfu-util claims the stick and uploads from it; the stick's request hook
// kills it at its first upload and waits for its death. True once it died so.
bool holderKilledInATransfer(Bus& bus) {
    // Zero until the child has been spawned. The hook tests for that because kill with a pid of 0
    // would signal this process's whole group.
    std::atomic<pid_t> holder{0};
    bus.stick->setRequestHook([&](const vstick::TraceEntry& entry) {
        // Waiting for the death here holds back the stick's answer until the process is gone and
        // the kernel has closed its files. For later uploads the kill fails, as the child has been
        // reaped.
        if (entry.bRequest == vstick::kDfuUpload && holder > 0 && kill(holder, SIGKILL) == 0)
            waitpid(holder, nullptr, 0);
    });
    QTemporaryDir work;
    std::vector<std::string> args = {"dfu-util",
                                     "-a",
                                     "0",
                                     "-s",
                                     "0x08020000:4096",
                                     "-U",
                                     work.filePath("upload.bin").toStdString()};
    // The pointers lead into the strings of args, which must therefore stay unchanged until the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    holder = child;
    // Reaped by the hook, or here if it ends by itself.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusWaitMs);
    // With WNOHANG, waitpid gives 0 while the child runs, its pid if it is reaped here, and -1 if
    // the hook has reaped it already. Both of the latter end the loop.
    while (waitpid(child, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The hook refers to a local variable of this function, so it has to be taken off before the
    // return.
    bus.stick->setRequestHook({});
    const std::vector<vstick::TraceEntry> trace = bus.stick->trace();
    // Signal 0 is not delivered and merely asks whether the process exists, so a failure means
    // that it has ended and been reaped. The trace must also show an upload, or dfu-util ended
    // before it got that far.
    return kill(child, 0) != 0 && std::any_of(trace.begin(), trace.end(), [](const auto& entry) {
               return entry.bRequest == vstick::kDfuUpload;
           });
}

// Polls until the download step is carried out, as the boot loader asks.
uint8_t settle(libusb_device_handle* handle) {
    // In DfuSe a DNLOAD is just stored; the GETSTATUS after it starts the work and says how long
    // to wait before asking again. Callers therefore settle after a command or a block before they
    // send the next one.
    Status status = getStatus(handle);
    while (status.result == 6 && status.state == vstick::kDfuDnBusy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(status.pollMs));
        status = getStatus(handle);
    }
    // 0xFF is not a DFU state, so a failed or short status makes the caller's comparison fail.
    return status.result == 6 ? status.state : 0xFF;
}

} // namespace

// Each test makes its own Bus, so no state passes from one to the next. A failed check returns
// from the test function, and the destructor of Bus then closes what was opened.
class TestVirtualStickUsb : public QObject {
    Q_OBJECT

private slots:
    void enumeratesAsDfuBootLoader();
    void dfuseRoundTrip();
    void stallShowsAsPipe();
    void transferFaults_data();
    void transferFaults();
    void unplugAndReplug();
    void manifestationLeavesTheBus_data();
    void manifestationLeavesTheBus();
    void plugAfterReturnGivesTheBootLoader();
    void unplugAfterBlock();
    void openFaults_data();
    void openFaults();
    void secondDeviceComesSecond();
    void claimIsExclusive();
    void claimEndsWithItsFile_data();
    void claimEndsWithItsFile();
    void plugAfterDelay();
    void realisticEraseKeepsItBusy();
};

void TestVirtualStickUsb::enumeratesAsDfuBootLoader() {
    Bus bus;
    QVERIFY(bus.context);
    // One result of 0 means that exactly one stick was listed and that it opened, so the handle
    // used next exists.
    QCOMPARE(bus.openAll(), std::vector<int>{0});
    libusb_device* device = libusb_get_device(bus.handles.front());
    libusb_device_descriptor descriptor;
    QCOMPARE(libusb_get_device_descriptor(device, &descriptor), 0);
    QCOMPARE(descriptor.bNumConfigurations, uint8_t(1));
    QCOMPARE(libusb_get_device_speed(device), int(LIBUSB_SPEED_FULL));

    libusb_config_descriptor* config = nullptr;
    QCOMPARE(libusb_get_active_config_descriptor(device, &config), 0);
    const libusb_interface_descriptor& dfu = config->interface[0].altsetting[0];
    // Class 0xFE with subclass 1 is DFU, and protocol 2 is its DFU mode; a device still running
    // its application would show protocol 1.
    QCOMPARE(int(dfu.bInterfaceClass), 0xFE);
    QCOMPARE(int(dfu.bInterfaceSubClass), 1);
    QCOMPARE(int(dfu.bInterfaceProtocol), 2);
    QCOMPARE(dfu.extra_length, 9);
    QCOMPARE(int(dfu.extra[1]), int(vstick::kDescriptorDfuFunctional));
    // The transfer size sits at offset 5 of the functional descriptor, low byte first, so 1024 is
    // stored as 00 04.
    QCOMPARE(dfu.extra[5] | dfu.extra[6] << 8, int(vstick::kTransferSize));
    // Copied out because dfu refers into the configuration that is freed on the next line.
    uint8_t iInterface = dfu.iInterface;
    libusb_free_config_descriptor(config);

    unsigned char text[256];
    libusb_device_handle* handle = bus.handles.front();
    QVERIFY(libusb_get_string_descriptor_ascii(handle, iInterface, text, sizeof text) > 0);
    QCOMPARE(reinterpret_cast<char*>(text), vstick::kFlashLayout);
    QVERIFY(libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                               sizeof text) > 0);
    QCOMPARE(reinterpret_cast<char*>(text), "VS-0001");
}

// Both directions of the URB path: data out in DNLOADs, data in in UPLOADs.
void TestVirtualStickUsb::dfuseRoundTrip() {
    Bus bus;
    libusb_device_handle* handle = bus.claimed();
    QVERIFY(handle);
    // 2148 bytes make two full blocks and a last one of 100, so a short block is written too.
    const std::vector<uint8_t> image = randomBytes(2 * 1024 + 100);
    QCOMPARE(dnload(handle, 0, command(vstick::kCommandErase, vstick::kApplicationAddress)), 5);
    QCOMPARE(settle(handle), uint8_t(vstick::kDfuDnloadIdle));
    // DfuSe counts data blocks from 2, as block 0 carries commands. The offsets 0, 1024 and 2048
    // thus go out as blocks 2, 3 and 4.
    for (size_t offset = 0, block = 2; offset < image.size(); offset += 1024, ++block) {
        size_t length = std::min<size_t>(1024, image.size() - offset);
        std::vector<uint8_t> chunk(image.begin() + offset, image.begin() + offset + length);
        QCOMPARE(dnload(handle, uint16_t(block), chunk), int(length));
        QCOMPARE(settle(handle), uint8_t(vstick::kDfuDnloadIdle));
    }
    // After a download the boot loader is in its download-idle state, where an upload is not
    // accepted; the abort takes it back to idle.
    QCOMPARE(request(handle, vstick::kDfuAbort), 0);

    std::vector<uint8_t> readBack;
    for (uint16_t block = 2; readBack.size() < image.size(); ++block) {
        std::vector<uint8_t> chunk(1024);
        // Uploads ask for whole blocks, so three of them bring 3072 bytes, which are cut to the
        // 2148 of the image before comparing. None comes back short, so the stick is still in its
        // upload state afterwards.
        QCOMPARE(upload(handle, block, chunk), 1024);
        readBack.insert(readBack.end(), chunk.begin(), chunk.end());
    }
    readBack.resize(image.size());
    QCOMPARE(readBack, image);
    QCOMPARE(bus.stick->readFlash(vstick::kApplicationAddress, image.size()), image);
    QCOMPARE(bus.stick->state(), int(vstick::kDfuUploadIdle));

    const std::vector<vstick::TraceEntry> trace = bus.stick->trace();
    // The request type is compared as well, because a standard request of the enumeration may have
    // the same number as a DFU one.
    auto first = std::find_if(trace.begin(), trace.end(), [](const vstick::TraceEntry& e) {
        return e.bRequest == vstick::kDfuDnload && e.bmRequestType == kDfuRequestOut;
    });
    QVERIFY(first != trace.end());
    QCOMPARE(first->data, command(vstick::kCommandErase, vstick::kApplicationAddress));
    QCOMPARE(first->result, 5);
}

void TestVirtualStickUsb::stallShowsAsPipe() {
    Bus bus;
    libusb_device_handle* handle = bus.claimed();
    QVERIFY(handle);
    // Setting the address succeeds even for the information block; it is the upload from there
    // that stalls.
    QCOMPARE(dnload(handle, 0, command(vstick::kCommandSetAddress, vstick::kInfoBlockAddress)), 5);
    QCOMPARE(settle(handle), uint8_t(vstick::kDfuDnloadIdle));
    std::vector<uint8_t> block(512);
    QCOMPARE(upload(handle, 2, block), int(LIBUSB_ERROR_PIPE));
    QCOMPARE(bus.stick->state(), int(vstick::kDfuError));
    Status status = getStatus(handle);
    QCOMPARE(status.state, uint8_t(vstick::kDfuError));
    QCOMPARE(status.status, uint8_t(vstick::kErrStalledPacket));
    // The error state lasts until it is cleared: GETSTATUS reports it without ending it, and
    // CLRSTATUS brings the stick back to idle.
    QCOMPARE(request(handle, vstick::kDfuClrStatus), 0);
    QCOMPARE(getStatus(handle).state, uint8_t(vstick::kDfuIdle));
}

// Faults count data blocks from 0, so block 0 here is the one sent with wValue 2. A short status
// is 5 bytes of 6, and a short block 512 of 1024.
void TestVirtualStickUsb::transferFaults_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("dataBlock"); // else the GETSTATUS after the erase
    QTest::addColumn<int>("result");
    QTest::newRow("short status") << "short-status" << false << 5;
    QTest::newRow("stalled block") << "stall-block=0" << true << int(LIBUSB_ERROR_PIPE);
    QTest::newRow("short block") << "short-block=0" << true << 512;
}

// Stalls and short transfers reach the host as libusb reports them on a real bus.
void TestVirtualStickUsb::transferFaults() {
    QFETCH(QString, fault);
    QFETCH(bool, dataBlock);
    QFETCH(int, result);
    vstick::Options options;
    // The parsed fault is dereferenced without a check, so each row has to name one that
    // parseFault knows.
    options.faults = {*vstick::parseFault(fault.toStdString())};
    Bus bus(options);
    libusb_device_handle* handle = bus.claimed();
    QVERIFY(handle);
    QCOMPARE(dnload(handle, 0, command(vstick::kCommandErase, vstick::kApplicationAddress)), 5);
    if (!dataBlock) {
        QCOMPARE(getStatus(handle).result, result);
        return;
    }
    QCOMPARE(settle(handle), uint8_t(vstick::kDfuDnloadIdle));
    QCOMPARE(dnload(handle, 2, randomBytes(1024)), result);
}

void TestVirtualStickUsb::unplugAndReplug() {
    Bus bus;
    const std::vector<uint8_t> marker = {1, 2, 3, 4};
    bus.stick->writeFlash(vstick::kApplicationAddress + 0x100, marker);
    libusb_device_handle* handle = bus.claimed();
    QVERIFY(handle);
    // Left without a GETSTATUS on purpose of the later check: the stick is in the middle of a
    // download when it is unplugged, so finding it idle afterwards shows a fresh start.
    QCOMPARE(dnload(handle, 0, command(vstick::kCommandSetAddress, vstick::kApplicationAddress)),
             5);

    bus.stick->unplug();
    QVERIFY(!bus.stick->plugged());
    QCOMPARE(getStatus(handle).result, int(LIBUSB_ERROR_NO_DEVICE));
    QCOMPARE(bus.stick->trace().back().result, -ENODEV);
    // libusb has to notice the removal first; otherwise the wait after plugging in again could be
    // met by the old entry.
    QVERIFY(bus.waitListed(vstick::kProductId, false));

    bus.stick->plug();
    QVERIFY(bus.stick->plugged());
    QVERIFY(bus.waitListed(vstick::kProductId, true));
    libusb_device_handle* again = bus.claimed();
    QVERIFY(again);
    // Powered up afresh: idle, flash kept.
    QCOMPARE(getStatus(again).state, uint8_t(vstick::kDfuIdle));
    QCOMPARE(bus.stick->readFlash(vstick::kApplicationAddress + 0x100, marker.size()), marker);
}

// A negative returnAfterMs means that the stick does not come back. In Auto mode the flash
// decides: with the application erased it returns in the boot loader. The mode travels as an int
// and is cast back in the test.
void TestVirtualStickUsb::manifestationLeavesTheBus_data() {
    QTest::addColumn<int>("returnAfterMs");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("erasedApp");
    QTest::addColumn<bool>("asBootloader");
    using vstick::ReturnMode;
    QTest::newRow("stays away") << -1 << int(ReturnMode::Auto) << false << false;
    QTest::newRow("back in its application") << 50 << int(ReturnMode::Auto) << false << false;
    QTest::newRow("no application: back in the boot loader")
        << 50 << int(ReturnMode::Auto) << true << true;
    QTest::newRow("forced into the boot loader")
        << 50 << int(ReturnMode::Bootloader) << false << true;
}

void TestVirtualStickUsb::manifestationLeavesTheBus() {
    QFETCH(int, returnAfterMs);
    QFETCH(int, mode);
    QFETCH(bool, erasedApp);
    QFETCH(bool, asBootloader);
    vstick::Options options;
    options.returnAfterMs = returnAfterMs;
    options.returnAs = vstick::ReturnMode(mode);
    options.eraseApplication = erasedApp;
    Bus bus(options);
    libusb_device_handle* handle = bus.claimed();
    QVERIFY(handle);
    // The empty DNLOAD asks for manifestation and the GETSTATUS after it sets it off. That status
    // is still answered in full; the request after it finds the device gone.
    QCOMPARE(dnload(handle, 0, {}), 0);
    Status manifest = getStatus(handle);
    QCOMPARE(manifest.result, 6);
    QCOMPARE(manifest.state, uint8_t(vstick::kDfuManifest));
    QCOMPARE(getStatus(handle).result, int(LIBUSB_ERROR_NO_DEVICE));
    QVERIFY(bus.stick->manifested());
    if (returnAfterMs < 0) {
        QVERIFY(bus.stick->waitUnplugged(kBusWaitMs));
        QVERIFY(bus.waitListed(vstick::kProductId, false));
        return;
    }
    // The product id tells the two apart on the bus: the boot loader and the application each have
    // their own.
    uint16_t product = asBootloader ? vstick::kProductId : vstick::kApplicationProductId;
    QVERIFY(bus.waitListed(product, true));
    QCOMPARE(bus.stick->inApplication(), !asBootloader);
    // As a kernel's usbfs file of a device that has gone, the handle opened
    // before the leave stays dead though the stick is back under its node:
    // no stick answers it. (libusb may list the stick again before it has
    // seen it go; a request then still meets the stick off the bus.)
    const size_t traced = bus.stick->trace().size();
    QCOMPARE(getStatus(handle).result, int(LIBUSB_ERROR_NO_DEVICE));
    // Entries from index traced on were added by the last request. There may be none, if it did
    // not reach a stick; any there are must have failed with -ENODEV.
    const std::vector<vstick::TraceEntry> after = bus.stick->trace();
    for (size_t i = traced; i < after.size(); ++i)
        QCOMPARE(after[i].result, -ENODEV);
}

// A stick that came back in its application by itself is plugged in again
// with HOME and OPTION held, as a user does to update it.
void TestVirtualStickUsb::plugAfterReturnGivesTheBootLoader() {
    vstick::Options options;
    options.returnAfterMs = 0;
    Bus bus(options);
    libusb_device_handle* handle = bus.claimed();
    QVERIFY(handle);
    QCOMPARE(dnload(handle, 0, {}), 0);
    QCOMPARE(getStatus(handle).state, uint8_t(vstick::kDfuManifest));
    // The stick must be seen in its application first, or the later wait for that product to
    // vanish would prove nothing.
    QVERIFY(bus.waitListed(vstick::kApplicationProductId, true));
    bus.stick->plug();
    QVERIFY(!bus.stick->inApplication());
    QVERIFY(bus.waitListed(vstick::kApplicationProductId, false));
    QVERIFY(bus.waitListed(vstick::kProductId, true));
}

void TestVirtualStickUsb::unplugAfterBlock() {
    vstick::Options options;
    // Counted from 0, so 1 is the second data block, sent as block 3. That DNLOAD still reports
    // its 1024 bytes, and the loss shows at the next request.
    options.faults = {{Fault::UnplugAfterBlock, 1}};
    Bus bus(options);
    libusb_device_handle* handle = bus.claimed();
    QVERIFY(handle);
    QCOMPARE(dnload(handle, 0, command(vstick::kCommandErase, vstick::kApplicationAddress)), 5);
    QCOMPARE(settle(handle), uint8_t(vstick::kDfuDnloadIdle));
    QCOMPARE(dnload(handle, 2, randomBytes(1024)), 1024);
    QCOMPARE(settle(handle), uint8_t(vstick::kDfuDnloadIdle));
    QCOMPARE(dnload(handle, 3, randomBytes(1024)), 1024);
    QCOMPARE(getStatus(handle).result, int(LIBUSB_ERROR_NO_DEVICE));
    QVERIFY(bus.stick->waitUnplugged(kBusWaitMs));
    // Tells this loss from a regular leave, which also takes the stick off the bus.
    QVERIFY(!bus.stick->manifested());
}

// The claim result matters just where a device opened, so the 0 in the other rows is a filler. A
// busy stick opens normally and refuses the claim; one with an unreadable descriptor is not listed
// at all, though it is plugged in.
void TestVirtualStickUsb::openFaults_data() {
    QTest::addColumn<int>("fault");
    QTest::addColumn<std::vector<int>>("openResults");
    QTest::addColumn<int>("claimResult");
    QTest::newRow("access denied")
        << int(Fault::DenyAccess) << std::vector<int>{LIBUSB_ERROR_ACCESS} << 0;
    QTest::newRow("node cannot be opened")
        << int(Fault::OpenError) << std::vector<int>{LIBUSB_ERROR_IO} << 0;
    QTest::newRow("busy") << int(Fault::Busy) << std::vector<int>{0} << int(LIBUSB_ERROR_BUSY);
    QTest::newRow("unreadable descriptor")
        << int(Fault::UnreadableDescriptor) << std::vector<int>{} << 0;
}

void TestVirtualStickUsb::openFaults() {
    QFETCH(int, fault);
    QFETCH(std::vector<int>, openResults);
    QFETCH(int, claimResult);
    vstick::Options options;
    options.faults = {{Fault::Kind(fault)}};
    Bus bus(options);
    QVERIFY(bus.stick->plugged());
    QCOMPARE(bus.openAll(), openResults);
    if (!bus.handles.empty())
        QCOMPARE(libusb_claim_interface(bus.handles.front(), 0), claimResult);
}

// The main stick, with its faults, is the first matching device in libusb's list.
void TestVirtualStickUsb::secondDeviceComesSecond() {
    vstick::Options options;
    options.faults = {{Fault::SecondDevice}, {Fault::DenyAccess}};
    Bus bus(options);
    // Access is denied to the main stick alone. The parentheses keep the macro from splitting its
    // arguments at the comma within the braces.
    QCOMPARE(bus.openAll(), (std::vector<int>{LIBUSB_ERROR_ACCESS, 0}));
    unsigned char serial[64];
    // The main stick gave no handle, so the first one stored belongs to the second device.
    libusb_device* device = libusb_get_device(bus.handles.front());
    libusb_device_descriptor descriptor;
    libusb_get_device_descriptor(device, &descriptor);
    QVERIFY(libusb_get_string_descriptor_ascii(bus.handles.front(), descriptor.iSerialNumber,
                                               serial, sizeof serial) > 0);
    QCOMPARE(reinterpret_cast<char*>(serial), "VS-0002");

    // The same order when libusb learns of both from uevents.
    bus.stick->unplug();
    QVERIFY(bus.waitListed(vstick::kProductId, false));
    bus.stick->plug();
    QVERIFY(bus.waitListed(vstick::kProductId, true));
    QCOMPARE(bus.openAll(), (std::vector<int>{LIBUSB_ERROR_ACCESS, 0}));

    // Faults set later take effect at the next plug.
    bus.stick->unplug();
    bus.stick->setFaults({});
    bus.stick->plug();
    QVERIFY(bus.waitListed(vstick::kProductId, true));
    // Clearing the faults also removes the second device, leaving one stick.
    QCOMPARE(bus.countListed(vstick::kProductId), 1);
}

// A claim belongs to the open handle, not to the process: two handles of this one process exclude
// each other until the first releases.
void TestVirtualStickUsb::claimIsExclusive() {
    Bus bus;
    QCOMPARE(bus.openAll(), std::vector<int>{0});
    // The second call opens the same stick again and appends its handle, giving handles[0] and
    // handles[1].
    QCOMPARE(bus.openAll(), std::vector<int>{0});
    QCOMPARE(libusb_claim_interface(bus.handles[0], 0), 0);
    QCOMPARE(libusb_claim_interface(bus.handles[1], 0), int(LIBUSB_ERROR_BUSY));
    QCOMPARE(libusb_release_interface(bus.handles[0], 0), 0);
    QCOMPARE(libusb_claim_interface(bus.handles[1], 0), 0);
}

void TestVirtualStickUsb::claimEndsWithItsFile_data() {
    QTest::addColumn<bool>("killed");
    QTest::newRow("handle closed without a release") << false;
    // Killed from the stick's side while it waits for an answer, so that the
    // answer finds it gone.
    QTest::newRow("holder killed in the middle of a transfer") << true;
}

// The kernel releases a claim when the file that holds it is closed, be it by
// close() or by the death of the process.
void TestVirtualStickUsb::claimEndsWithItsFile() {
    QFETCH(bool, killed);
    Bus bus;
    if (killed) {
        QVERIFY(holderKilledInATransfer(bus));
    } else {
        QVERIFY(bus.claimed());
        libusb_close(bus.handles.back());
        // Taken out of the list so that the destructor of Bus does not close it a second time.
        bus.handles.pop_back();
    }
    QVERIFY2(bus.claimed(), "the claim outlived its file");
}

void TestVirtualStickUsb::plugAfterDelay() {
    // The stick exists but starts off the bus, so libusb starts with none listed and has to learn
    // of it later.
    Bus bus({}, false);
    QCOMPARE(bus.countListed(vstick::kProductId), 0);
    bus.stick->plugAfter(100);
    QVERIFY(bus.waitListed(vstick::kProductId, true));
    QVERIFY(bus.stick->plugged());
}

// The host has to wait for an erase: asking early finds the stick still busy.
void TestVirtualStickUsb::realisticEraseKeepsItBusy() {
    vstick::Options options;
    options.profile = vstick::Profile::Realistic;
    Bus bus(options);
    libusb_device_handle* handle = bus.claimed();
    QVERIFY(handle);
    QCOMPARE(dnload(handle, 0, command(vstick::kCommandErase, vstick::kApplicationAddress)), 5);
    Status first = getStatus(handle);
    QCOMPARE(first.state, uint8_t(vstick::kDfuDnBusy));
    // The first status starts the erase and announces its length. The second follows without
    // waiting, so it must still find the stick busy, with no more time left than was announced at
    // first.
    QVERIFY(first.pollMs >= 1000 && first.pollMs <= 2000);
    Status early = getStatus(handle);
    QCOMPARE(early.state, uint8_t(vstick::kDfuDnBusy));
    QVERIFY(early.pollMs > 0 && early.pollMs <= first.pollMs);
    // Sleeps for the time each reply asks for, so the test takes about as long as the erase.
    QCOMPARE(settle(handle), uint8_t(vstick::kDfuDnloadIdle));
}

// No QCoreApplication is made; the tests wait by sleeping and polling and need no event loop.
QTEST_APPLESS_MAIN(TestVirtualStickUsb)
#include "tst_virtualstick_usb.moc"
