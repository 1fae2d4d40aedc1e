// Presents simulated boot loaders through a umockdev testbed: the sysfs records
// and device nodes that enumeration finds, the uevents of plugging, and the
// usbfs ioctls (claims, control URBs) that libusb makes on an open node.
#ifndef VSTICK_USBFSADAPTER_H
#define VSTICK_USBFSADAPTER_H

#include "busevents.h"
#include "stickbus.h"

#include <linux/usbdevice_fs.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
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
constexpr uint32_t kUsbfsCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr int kUsbSpeedFull = 2; // enum usb_device_speed
constexpr const char* kSysDevicesPrefix = "/devices/pci0000:00/0000:00:14.0/usb1/1-";

// A stick on the umockdev bus: its model, its node in the testbed and the usbfs
// clients of that node.
struct UsbfsNode {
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
    // Clients that opened the node before the stick last left the bus: as
    // a usbfs file of a disconnected device, theirs stays dead when the
    // stick comes back under the same node.
    std::set<UMockdevIoctlClient*> orphans;
};

class UsbfsAdapter : public StickBus<UsbfsNode> {
public:
    explicit UsbfsAdapter(Options options);
    ~UsbfsAdapter() override;
    UsbfsAdapter(const UsbfsAdapter&) = delete;
    UsbfsAdapter& operator=(const UsbfsAdapter&) = delete;

    void plug() override;
    void plugAfter(int ms) override;
    void unplug() override;
    std::string devicePath() const override;

private:
    using Node = UsbfsNode;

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

    UMockdevTestbed* testbed_ = nullptr;
    std::string rootDir_;

    std::mutex testbedMutex_; // serialises plugs and unplugs, check and change together

    BusEvents busEvents_; // last: its actions use the members above
};

} // namespace vstick

#endif
