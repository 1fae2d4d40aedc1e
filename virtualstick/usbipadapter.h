// Presents simulated boot loaders to the running kernel as USB/IP devices: each
// is exported over a loopback TCP connection (the import handshake), handed
// to vhci-hcd through its sysfs attach file, and from then on answers the
// kernel's USBIP_CMD_SUBMIT and USBIP_CMD_UNLINK for the control endpoint. The
// kernel enumerates it, creates its node under /dev/bus/usb and sends the
// uevents; closing the connection is a disconnect. Needs root and vhci-hcd.
#ifndef VSTICK_USBIPADAPTER_H
#define VSTICK_USBIPADAPTER_H

#include "busevents.h"
#include "stickbus.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vstick {

constexpr const char* kVhciDirectory = "/sys/devices/platform/vhci_hcd.0";
// The protocol's version, and its codes (usbip_protocol.rst).
constexpr uint16_t kUsbipVersion = 0x0111;
constexpr uint16_t kOpRequestImport = 0x8003;
constexpr uint16_t kOpReplyImport = 0x0003;
constexpr uint32_t kUsbipCmdSubmit = 1;
constexpr uint32_t kUsbipCmdUnlink = 2;
constexpr uint32_t kUsbipRetSubmit = 3;
constexpr uint32_t kUsbipRetUnlink = 4;
constexpr uint32_t kUsbipDirectionIn = 1;
constexpr size_t kUsbipHeaderLength = 48;
// Offsets in a USBIP_CMD_* / USBIP_RET_* header: the basic header's fields,
// then those of a submit (its buffer length and, in the answer, the actual
// length share one place, as do the command's flags and the answer's status).
constexpr size_t kUsbipSeqnumAt = 4;
constexpr size_t kUsbipDirectionAt = 12;
constexpr size_t kUsbipEndpointAt = 16;
constexpr size_t kUsbipStatusAt = 20;
constexpr size_t kUsbipLengthAt = 24;
constexpr size_t kUsbipPacketsAt = 32;
constexpr size_t kUsbipSetupAt = 40;
constexpr size_t kUsbipBusIdLength = 32;
constexpr size_t kUsbipPathLength = 256;
// The exporting host's view of the sticks: bus 1, the main one on port 2.
constexpr int kExportBus = 1;
constexpr int kExportMainDevnum = 2;
constexpr int kExportSecondDevnum = 3;
constexpr uint32_t kUsbipSpeedFull = 2; // enum usb_device_speed
// vhci-hcd's port status for a free port (VDEV_ST_NULL).
constexpr int kVhciPortFree = 4;
// How long the kernel may take to enumerate a stick, or to let one go, under
// an emulated CPU that other guests share.
constexpr int kKernelSettleMs = 30000;
constexpr int kKernelPollMs = 10;
constexpr int kUsbDeviceMinorsPerBus = 128;
constexpr const char* kUdevControl = "/run/udev/control";
constexpr const char* kUdevDataDirectory = "/run/udev/data";

// A stick on the usbip bus: its model, its connection to the kernel and the
// node the kernel made for it.
struct UsbipNode {
    std::unique_ptr<Bootloader> model;
    std::string busId; // as exported, e.g. "1-2"
    int devnum = 0;    // as exported
    bool present = false;
    int socket = -1; // this side of the connection the kernel holds
    std::thread server;
    int port = -1;       // vhci-hcd's port
    std::string devnode; // the kernel's node, once enumerated
    bool nodeReplaced = false;
    int claimHolder = -1; // the node, opened to hold interface 0 (Busy)
};

class UsbipAdapter : public StickBus<UsbipNode> {
public:
    explicit UsbipAdapter(Options options);
    ~UsbipAdapter() override;
    UsbipAdapter(const UsbipAdapter&) = delete;
    UsbipAdapter& operator=(const UsbipAdapter&) = delete;

    // Whether this machine's kernel has vhci-hcd loaded.
    static bool available();

    void plug() override;
    void plugAfter(int ms) override;
    void unplug() override;
    std::string devicePath() const override;

private:
    using Node = UsbipNode;

    void addNode(Options options, int devnum);
    void plugNodes();
    void insert(Node& node, ReturnMode mode);
    void remove(Node& node);
    int exportTo(Node& node, int* kernelSide) const;
    bool handToKernel(Node& node, int kernelSide);
    std::string waitForNode(int port) const;
    void applyNodeFaults(Node& node);
    void restoreNode(Node& node);

    void serve(Node& node, int socket);
    bool serveSubmit(Node& node, int socket, const uint8_t* header);
    Reply carryOut(Node& node, const Setup& setup, const std::vector<uint8_t>& out, bool* leaving);
    void leave(Node& node, int socket);
    static bool answer(int socket, const uint8_t* header, const Reply& reply);
    void disconnect(Node& node);

    std::mutex busMutex_; // serialises plugs and unplugs

    BusEvents busEvents_; // last: its actions use the members above
};

} // namespace vstick

#endif
