// Presents simulated boot loaders through a umockdev testbed: the sysfs records
// and device nodes that enumeration finds, the uevents of plugging, and the
// usbfs ioctls (claims, control URBs) that libusb makes on an open node.
#ifndef VSTICK_USBFSADAPTER_H
#define VSTICK_USBFSADAPTER_H

#include "bootloader.h"

#include <linux/usbdevice_fs.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace vstick {

constexpr int kBusNumber = 1;
constexpr int kMainDevnum = 2;
constexpr int kSecondDevnum = 3;
// libusb lists the device it found last first, and it scans the sysfs paths in
// order: on the higher port the main stick is found last, so listed first.
constexpr int kMainPort = 2;
constexpr int kSecondPort = 1;
constexpr int kUsbDeviceMajor = 189;
constexpr uint32_t kUsbfsCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr int kUsbSpeedFull = 2; // enum usb_device_speed
constexpr const char* kSysDevicesPrefix = "/devices/pci0000:00/0000:00:14.0/usb1/1-";
// A read-only sysctl: the kernel refuses to open it for writing even to root,
// with the EACCES that a device node without write permission gives a user.
constexpr const char* kUnwritableFile = "/proc/sys/kernel/ostype";
constexpr const char* kSecondSerial = "VS-0002";

class UsbfsAdapter {
public:
    explicit UsbfsAdapter(Options options);
    ~UsbfsAdapter();
    UsbfsAdapter(const UsbfsAdapter&) = delete;
    UsbfsAdapter& operator=(const UsbfsAdapter&) = delete;

    void plug();
    void plugAfter(int ms);
    void unplug();
    bool plugged() const;
    bool waitUnplugged(int timeoutMs) const;
    void setReturn(int afterMs, ReturnMode mode);
    std::string devicePath() const;

    // Runs f on the main stick's model with the model lock held.
    template <typename F> auto withStick(F f) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(*nodes_.front()->model);
    }
    std::vector<TraceEntry> trace() const;
    void clearTrace();
    void setRequestHook(std::function<void(const TraceEntry&)> hook);

private:
    struct Node {
        std::unique_ptr<Bootloader> model;
        int devnum = 0;
        int port = 0;
        std::string syspath; // below /sys
        std::string devnode; // /dev/bus/usb/BBB/DDD
        bool present = false;
        UMockdevIoctlBase* handler = nullptr;
        UMockdevIoctlClient* claimedBy = nullptr;
        std::map<UMockdevIoctlClient*, std::deque<UMockdevIoctlData*>> reapable;
        // Referenced until seen closed, with the process that opened the
        // node (-1: not known).
        std::map<UMockdevIoctlClient*, pid_t> clients;
    };
    struct BusEvent {
        std::chrono::steady_clock::time_point at;
        Node* node; // none: plug the sticks in
        bool add;
        ReturnMode mode; // of an add
    };

    void addNode(Options options, int devnum, int port);
    void plugNodes();
    void attachHandler(Node& node);
    void insertIntoTestbed(Node& node, ReturnMode mode);
    void removeFromTestbed(Node& node);
    void blockNodeOpening(const Node& node, Fault::Kind kind);
    bool onBusInBootloader(const Node& node) const;
    std::string deviceRecord(const Node& node) const;
    std::string sysfsStrings(const Node& node) const;
    std::string rootPath(const std::string& path) const;

    static int onIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* gate);
    void handleIoctl(Node& node, UMockdevIoctlClient* client);
    void trackClient(Node& node, UMockdevIoctlClient* client);
    void pruneClosedClients(Node& node);
    bool clientGone(const Node& node, UMockdevIoctlClient* client, pid_t process) const;
    void dropUrbs(Node& node, UMockdevIoctlClient* client);
    void releaseClients(Node& node);
    void submitUrb(Node& node, UMockdevIoctlClient* client);
    void reapUrb(Node& node, UMockdevIoctlClient* client);
    void claimInterface(Node& node, UMockdevIoctlClient* client, size_t argSize);
    void releaseInterface(Node& node, UMockdevIoctlClient* client);
    void setInterface(UMockdevIoctlClient* client);
    void answerU32(UMockdevIoctlClient* client, uint32_t value);
    void connectInfo(Node& node, UMockdevIoctlClient* client);
    void afterRequest(Node& node);

    void schedule(BusEvent event);
    void cancelEvents();
    void busLoop();
    void runEvent(const BusEvent& event);

    Options options_;
    UMockdevTestbed* testbed_ = nullptr;
    std::string rootDir_;
    std::vector<std::unique_ptr<Node>> nodes_; // the main stick, then the second one

    mutable std::mutex mutex_; // models, presence, claims, URBs, the request hook
    std::function<void(const TraceEntry&)> requestHook_;
    mutable std::condition_variable presenceChanged_;
    std::mutex testbedMutex_; // serialises plugs and unplugs, check and change together

    std::mutex eventMutex_;
    std::condition_variable eventsChanged_;
    std::vector<BusEvent> events_;
    bool runningEvent_ = false; // the bus thread has taken an event and not finished it
    bool stopping_ = false;
    std::thread busThread_;
};

} // namespace vstick

#endif
