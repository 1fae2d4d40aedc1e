#include "usbfsadapter.h"

#include "ueventsend.h"

#include <gio/gio.h>
#include <umockdev.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace vstick {
namespace {

struct Gate {
    std::mutex mutex;
    UsbfsAdapter* adapter = nullptr;
    void* node = nullptr;
};

void complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

UMockdevIoctlData* resolveArg(UMockdevIoctlClient* client, size_t size) {
    GError* error = nullptr;
    UMockdevIoctlData* data =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
    if (error)
        g_error_free(error);
    return data;
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// Loads the buffer of a control URB (setup packet, then data stage); 0, or the
// errno with which usbfs would refuse the URB.
int resolveUrbBuffer(UMockdevIoctlData* urbData, UMockdevIoctlData** buffer) {
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->endpoint == 0 &&
                   urb->buffer_length >= int(kSetupLength);
    if (!control)
        return EINVAL;
    GError* error = nullptr;
    *buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                          size_t(urb->buffer_length), &error);
    if (error)
        g_error_free(error);
    if (!*buffer)
        return EFAULT;
    if (setupOf((*buffer)->data).wLength <= urb->buffer_length - kSetupLength)
        return 0;
    g_object_unref(*buffer);
    return EINVAL;
}

// umockdev offers no accessor for the connection of a client; in its private
// data the connection follows the handler. Checked against both, so that
// another layout gives -1 rather than a wrong answer.
pid_t clientProcess(UMockdevIoctlBase* handler, UMockdevIoctlClient* client) {
    auto** fields = reinterpret_cast<gpointer*>(client->priv);
    if (!fields || fields[0] != handler || !G_IS_SOCKET_CONNECTION(fields[1]))
        return -1;
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(fields[1]));
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return -1;
    return peer.pid;
}

// Whether `process` has the file at `path` open, as /proc shows its files; a
// process whose files cannot be read counts as holding it.
bool holdsOpen(pid_t process, const std::string& path) {
    std::error_code error;
    std::filesystem::directory_iterator files("/proc/" + std::to_string(process) + "/fd", error);
    if (error == std::errc::permission_denied)
        return true;
    for (; !error && files != std::filesystem::directory_iterator(); files.increment(error))
        if (std::filesystem::read_symlink(files->path(), error) == path)
            return true;
    return false;
}

int resolveControlUrb(UMockdevIoctlClient* client, UMockdevIoctlData** urbData,
                      UMockdevIoctlData** buffer) {
    *urbData = resolveArg(client, sizeof(usbdevfs_urb));
    if (!*urbData)
        return EFAULT;
    int error = resolveUrbBuffer(*urbData, buffer);
    if (error)
        g_object_unref(*urbData);
    return error;
}

} // namespace

UsbfsAdapter::UsbfsAdapter(Options options) : StickBus(std::move(options)) {
    testbed_ = umockdev_testbed_new();
    char* root = umockdev_testbed_get_root_dir(testbed_);
    rootDir_ = root;
    g_free(root);
    addNode(options_, kMainDevnum, kMainPort);
    addNode(secondStickOptions(), kSecondDevnum, kSecondPort);
}

UsbfsAdapter::~UsbfsAdapter() {
    busEvents_.stop();
    for (auto& node : nodes_) {
        Gate* gate = static_cast<Gate*>(g_object_get_data(G_OBJECT(node->handler), "vstick-gate"));
        std::lock_guard<std::mutex> gateLock(gate->mutex);
        gate->adapter = nullptr;
    }
    for (auto& node : nodes_) {
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(testbed_, node->devnode.c_str(), &error);
        if (error)
            g_error_free(error);
        releaseClients(*node);
        g_object_unref(node->handler);
    }
    g_object_unref(testbed_);
}

void UsbfsAdapter::addNode(Options options, int devnum, int port) {
    Node& node = addStick(std::move(options));
    node.devnum = devnum;
    node.port = port;
    node.syspath = "/sys" + std::string(kSysDevicesPrefix) + std::to_string(port);
    char devnode[32];
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/%03d/%03d", kBusNumber, devnum);
    node.devnode = devnode;
    attachHandler(node);
}

void UsbfsAdapter::attachHandler(Node& node) {
    node.handler = umockdev_ioctl_base_new();
    // The gate outlives this adapter: umockdev may still be inside a callback
    // while the adapter goes away, and GLib frees the gate with the handler.
    auto* gate = new Gate;
    gate->adapter = this;
    gate->node = &node;
    g_object_set_data_full(G_OBJECT(node.handler), "vstick-gate", gate,
                           [](gpointer data) { delete static_cast<Gate*>(data); });
    g_signal_connect(node.handler, "handle-ioctl", G_CALLBACK(onIoctl), gate);
    GError* error = nullptr;
    umockdev_testbed_attach_ioctl(testbed_, node.devnode.c_str(), node.handler, &error);
    if (error) {
        g_warning("virtual stick: cannot attach to %s: %s", node.devnode.c_str(), error->message);
        g_error_free(error);
    }
}

std::string UsbfsAdapter::rootPath(const std::string& path) const {
    return rootDir_ + path;
}

// The sysfs record of a USB device, in umockdev's record format.
std::string UsbfsAdapter::deviceRecord(const Node& node) const {
    std::vector<uint8_t> descriptors;
    uint16_t productId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        descriptors = node.model->usbDescriptors();
        productId = node.model->productId();
    }
    const int minor = node.devnum - 1;
    char lines[768];
    std::snprintf(lines, sizeof lines,
                  "P: %s\nN: bus/usb/%03d/%03d\nE: DEVNAME=/dev/bus/usb/%03d/%03d\n"
                  "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\n"
                  "E: PRODUCT=%x/%x/200\nE: BUSNUM=%03d\nE: DEVNUM=%03d\n"
                  "E: MAJOR=%d\nE: MINOR=%d\n"
                  "A: busnum=%d\\n\nA: devnum=%d\\n\nA: dev=%d:%d\\n\nA: speed=12\\n\n"
                  "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=0200\\n\n"
                  "A: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n"
                  "A: bDeviceClass=00\\n\nA: bMaxPacketSize0=64\\n\nA: devpath=%d\\n\n",
                  node.syspath.substr(4).c_str(), kBusNumber, node.devnum, kBusNumber, node.devnum,
                  kVendorId, productId, kBusNumber, node.devnum, kUsbDeviceMajor, minor, kBusNumber,
                  node.devnum, kUsbDeviceMajor, minor, kVendorId, productId, node.port);
    return lines + sysfsStrings(node) + "H: descriptors=" + hexOf(descriptors) + "\n";
}

// lsusb shows the device's strings from sysfs, as the kernel caches them there.
std::string UsbfsAdapter::sysfsStrings(const Node& node) const {
    const char* const names[] = {"manufacturer", "product", "serial"};
    std::lock_guard<std::mutex> lock(mutex_);
    std::string lines;
    for (uint8_t index = 1; index <= 3; ++index)
        lines +=
            std::string("A: ") + names[index - 1] + "=" + node.model->usbString(index) + "\\n\n";
    return lines;
}

// A whole plug or unplug holds the testbed lock, so that the bus thread and a
// test's own plug or unplug cannot both act on one node between its check of
// `present` and the change of the testbed.
void UsbfsAdapter::insertIntoTestbed(Node& node, ReturnMode mode) {
    std::lock_guard<std::mutex> bus(testbedMutex_);
    bool denied, broken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (node.present)
            return;
        node.model->powerUp(mode);
        denied = node.model->hasFault(Fault::DenyAccess);
        broken = node.model->hasFault(Fault::OpenError);
    }
    std::string record = deviceRecord(node);
    {
        GError* error = nullptr;
        bool added = false;
        // The testbed sends the "add" uevent last, once the device is in.
        const bool sent = sendDespiteLeavingClients(
            [&] { added = umockdev_testbed_add_from_string(testbed_, record.c_str(), &error); },
            [&] {
                umockdev_testbed_uevent(testbed_, node.syspath.c_str(), "add");
                added = true;
            });
        if (!sent || !added) {
            g_warning("virtual stick: cannot add the device: %s",
                      error ? error->message : "its uevent was never sent");
            if (error)
                g_error_free(error);
            return;
        }
        if (denied || broken)
            blockNodeOpening(node, denied ? Fault::DenyAccess : Fault::OpenError);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    node.present = true;
    presenceChanged_.notify_all();
}

// The node stays listed, but opening it fails as the kernel would fail it.
void UsbfsAdapter::blockNodeOpening(const Node& node, Fault::Kind kind) {
    std::string path = rootPath(node.devnode);
    std::error_code error;
    std::filesystem::remove(path, error);
    if (kind == Fault::DenyAccess)
        std::filesystem::create_symlink(kUnwritableFile, path, error);
    else
        std::filesystem::create_directory(path, error);
    if (error)
        g_warning("virtual stick: cannot prepare %s: %s", path.c_str(), error.message().c_str());
}

void UsbfsAdapter::removeFromTestbed(Node& node) {
    std::lock_guard<std::mutex> bus(testbedMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!node.present)
            return;
        node.model->powerDown();
        node.claimedBy = nullptr;
        for (const auto& [client, process] : node.clients)
            node.orphans.insert(client);
    }
    {
        std::error_code error;
        std::filesystem::remove_all(rootPath(node.devnode), error);
        const auto announceRemoval = [&] {
            umockdev_testbed_uevent(testbed_, node.syspath.c_str(), "remove");
        };
        if (!sendDespiteLeavingClients(announceRemoval, announceRemoval))
            g_warning("virtual stick: the \"remove\" uevent was never sent");
        umockdev_testbed_remove_device(testbed_, node.syspath.c_str());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    node.present = false;
    presenceChanged_.notify_all();
}

// Pulled out first when it is not on the bus in its boot loader: a stick that
// came back in its application by itself, or one whose leaving was cancelled
// before its node went away, would otherwise stay as it is.
void UsbfsAdapter::plug() {
    busEvents_.cancel();
    for (auto& node : nodes_)
        if (!onBusInBootloader(*node))
            removeFromTestbed(*node);
    plugNodes();
}

bool UsbfsAdapter::onBusInBootloader(const Node& node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return node.model->onBus() && node.model->inBootloader();
}

// For the same reason as its port, the main stick is plugged in last.
void UsbfsAdapter::plugNodes() {
    Node& main = *nodes_.front();
    bool two = withStick([](Bootloader& stick) { return stick.hasFault(Fault::SecondDevice); });
    if (two)
        insertIntoTestbed(*nodes_.back(), ReturnMode::Bootloader);
    insertIntoTestbed(main, ReturnMode::Bootloader);
}

void UsbfsAdapter::plugAfter(int ms) {
    busEvents_.cancel();
    busEvents_.schedule(BusEvents::Clock::now() + std::chrono::milliseconds(ms),
                        [this] { plugNodes(); });
}

void UsbfsAdapter::unplug() {
    busEvents_.cancel();
    for (auto& node : nodes_)
        removeFromTestbed(*node);
}

std::string UsbfsAdapter::devicePath() const {
    return nodes_.front()->devnode;
}

int UsbfsAdapter::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* data) {
    Gate* gate = static_cast<Gate*>(data);
    std::lock_guard<std::mutex> gateLock(gate->mutex);
    if (!gate->adapter) {
        complete(client, -1, ENODEV);
        return TRUE;
    }
    Node& node = *static_cast<Node*>(gate->node);
    gate->adapter->trackClient(node, client);
    gate->adapter->handleIoctl(node, client);
    return TRUE;
}

// umockdev does not tell when a client closes the node, so each client is held
// and looked at again when another one arrives or claims: a closed one loses
// its claim and its unreaped URBs, as on close() of a usbfs node.
void UsbfsAdapter::trackClient(Node& node, UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (node.clients.count(client))
        return;
    pruneClosedClients(node);
    node.clients[client] = clientProcess(node.handler, client);
    g_object_ref(client);
}

void UsbfsAdapter::pruneClosedClients(Node& node) {
    for (auto it = node.clients.begin(); it != node.clients.end();) {
        auto [client, process] = *it;
        if (!clientGone(node, client, process)) {
            ++it;
            continue;
        }
        if (node.claimedBy == client)
            node.claimedBy = nullptr;
        dropUrbs(node, client);
        node.orphans.erase(client);
        g_object_unref(client);
        it = node.clients.erase(it);
    }
}

// A client that dies in the middle of an exchange with umockdev stays
// connected there for good; the kernel would release its claim all the same,
// since its file was closed when it died.
bool UsbfsAdapter::clientGone(const Node& node, UMockdevIoctlClient* client, pid_t process) const {
    if (!umockdev_ioctl_client_get_connected(client))
        return true;
    return process > 0 && !holdsOpen(process, rootPath(node.devnode));
}

void UsbfsAdapter::dropUrbs(Node& node, UMockdevIoctlClient* client) {
    auto queue = node.reapable.find(client);
    if (queue == node.reapable.end())
        return;
    for (UMockdevIoctlData* urb : queue->second)
        g_object_unref(urb);
    node.reapable.erase(queue);
}

// With the gates closed: drops what is still held for clients.
void UsbfsAdapter::releaseClients(Node& node) {
    for (auto [client, process] : node.clients) {
        dropUrbs(node, client);
        g_object_unref(client);
    }
    node.clients.clear();
    node.orphans.clear();
}

void UsbfsAdapter::handleIoctl(Node& node, UMockdevIoctlClient* client) {
    unsigned long request = umockdev_ioctl_client_get_request(client);
    bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    bool onBus, orphan;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        onBus = node.model->onBus();
        orphan = node.orphans.count(client) != 0;
    }
    // A request after the stick has gone still shows in its trace; one on a
    // file opened before it left never reaches the stick that came back.
    if (orphan && onBus && !reap)
        return complete(client, -1, ENODEV);
    if (!onBus && !reap && request != USBDEVFS_SUBMITURB)
        return complete(client, -1, ENODEV);
    switch (request) {
    case USBDEVFS_SUBMITURB:
        return submitUrb(node, client);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        return reapUrb(node, client);
    case USBDEVFS_DISCARDURB:
        // Every URB completes at once, so none is left to cancel.
        return complete(client, -1, EINVAL);
    case USBDEVFS_GET_CAPABILITIES:
        return answerU32(client, kUsbfsCapabilities);
    case USBDEVFS_DISCONNECT_CLAIM:
        return claimInterface(node, client, sizeof(usbdevfs_disconnect_claim));
    case USBDEVFS_CLAIMINTERFACE:
        return claimInterface(node, client, sizeof(unsigned int));
    case USBDEVFS_RELEASEINTERFACE:
        return releaseInterface(node, client);
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        // No kernel driver is bound to the interface.
        return complete(client, -1, ENODATA);
    case USBDEVFS_SETINTERFACE:
        return setInterface(client);
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESET:
        return complete(client, 0, 0);
    case USBDEVFS_CONNECTINFO:
        return connectInfo(node, client);
    case USBDEVFS_GET_SPEED:
        return complete(client, kUsbSpeedFull, 0);
    default:
        return complete(client, -1, ENOTTY);
    }
}

void UsbfsAdapter::submitUrb(Node& node, UMockdevIoctlClient* client) {
    UMockdevIoctlData* urbData = nullptr;
    UMockdevIoctlData* buffer = nullptr;
    if (int error = resolveControlUrb(client, &urbData, &buffer))
        return complete(client, -1, error);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    Setup setup = setupOf(buffer->data);
    uint8_t* payload = buffer->data + kSetupLength;
    std::vector<uint8_t> out;
    if (!(setup.bmRequestType & kDirectionIn))
        out.assign(payload, payload + setup.wLength);
    std::lock_guard<std::mutex> lock(mutex_);
    Reply reply = node.model->control(setup, out);
    // Before the client hears the answer, so that what the hook does comes
    // between this request and the next.
    if (requestHook_)
        requestHook_(node.model->trace().back());
    std::copy(reply.data.begin(), reply.data.end(), payload);
    g_object_unref(buffer);
    if (reply.result == -ENODEV) {
        g_object_unref(urbData);
        return complete(client, -1, ENODEV);
    }
    urb->actual_length = std::max(reply.result, 0);
    urb->status = std::min(reply.result, 0);
    node.reapable[client].push_back(urbData);
    afterRequest(node);
    complete(client, 0, 0);
}

void UsbfsAdapter::reapUrb(Node& node, UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& queue = node.reapable[client];
    if (queue.empty())
        return complete(client, -1,
                        node.model->onBus() && !node.orphans.count(client) ? EAGAIN : ENODEV);
    UMockdevIoctlData* holder = resolveArg(client, sizeof(void*));
    if (!holder)
        return complete(client, -1, EFAULT);
    umockdev_ioctl_data_set_ptr(holder, 0, queue.front());
    g_object_unref(queue.front());
    queue.pop_front();
    g_object_unref(holder);
    complete(client, 0, 0);
}

void UsbfsAdapter::claimInterface(Node& node, UMockdevIoctlClient* client, size_t argSize) {
    UMockdevIoctlData* arg = resolveArg(client, argSize);
    if (!arg)
        return complete(client, -1, EFAULT);
    unsigned int interface;
    std::memcpy(&interface, arg->data, sizeof interface);
    g_object_unref(arg);
    std::lock_guard<std::mutex> lock(mutex_);
    if (interface != 0)
        return complete(client, -1, ENOENT);
    pruneClosedClients(node);
    bool heldElsewhere = node.claimedBy && node.claimedBy != client;
    if (node.model->hasFault(Fault::Busy) || heldElsewhere)
        return complete(client, -1, EBUSY);
    node.claimedBy = client;
    complete(client, 0, 0);
}

void UsbfsAdapter::releaseInterface(Node& node, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = resolveArg(client, sizeof(unsigned int));
    if (!arg)
        return complete(client, -1, EFAULT);
    unsigned int interface;
    std::memcpy(&interface, arg->data, sizeof interface);
    g_object_unref(arg);
    std::lock_guard<std::mutex> lock(mutex_);
    if (interface != 0 || node.claimedBy != client)
        return complete(client, -1, EINVAL);
    node.claimedBy = nullptr;
    complete(client, 0, 0);
}

void UsbfsAdapter::setInterface(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = resolveArg(client, sizeof(usbdevfs_setinterface));
    if (!arg)
        return complete(client, -1, EFAULT);
    usbdevfs_setinterface request;
    std::memcpy(&request, arg->data, sizeof request);
    g_object_unref(arg);
    bool exists = request.interface == 0 && request.altsetting == 0;
    complete(client, exists ? 0 : -1, exists ? 0 : EINVAL);
}

void UsbfsAdapter::answerU32(UMockdevIoctlClient* client, uint32_t value) {
    UMockdevIoctlData* arg = resolveArg(client, sizeof value);
    if (!arg)
        return complete(client, -1, EFAULT);
    std::memcpy(arg->data, &value, sizeof value);
    g_object_unref(arg);
    complete(client, 0, 0);
}

void UsbfsAdapter::connectInfo(Node& node, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = resolveArg(client, sizeof(usbdevfs_connectinfo));
    if (!arg)
        return complete(client, -1, EFAULT);
    usbdevfs_connectinfo info{};
    info.devnum = unsigned(node.devnum);
    info.slow = 0;
    std::memcpy(arg->data, &info, sizeof info);
    g_object_unref(arg);
    complete(client, 0, 0);
}

// Called with the model lock held, after each control request.
void UsbfsAdapter::afterRequest(Node& node) {
    if (node.model->onBus() || !node.present)
        return;
    auto now = BusEvents::Clock::now();
    busEvents_.schedule(now, [this, &node] { removeFromTestbed(node); });
    if (options_.returnAfterMs >= 0)
        busEvents_.schedule(
            now + std::chrono::milliseconds(options_.returnAfterMs),
            [this, &node, mode = options_.returnAs] { insertIntoTestbed(node, mode); });
}

} // namespace vstick
