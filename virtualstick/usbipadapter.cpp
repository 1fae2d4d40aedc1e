#include "usbipadapter.h"

#include <linux/usbdevice_fs.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vstick {
namespace {

// The USB/IP messages carry their numbers big-endian; the setup packet inside
// a submit is USB's own, little-endian.
uint32_t readBe32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
           uint32_t(bytes[3]);
}

uint16_t readBe16(const uint8_t* bytes) {
    return uint16_t(bytes[0] << 8 | bytes[1]);
}

void putBe32(uint8_t* bytes, uint32_t value) {
    bytes[0] = uint8_t(value >> 24);
    bytes[1] = uint8_t(value >> 16);
    bytes[2] = uint8_t(value >> 8);
    bytes[3] = uint8_t(value);
}

void putBe16(uint8_t* bytes, uint16_t value) {
    bytes[0] = uint8_t(value >> 8);
    bytes[1] = uint8_t(value);
}

bool readAll(int socket, uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t got = recv(socket, bytes, length, MSG_WAITALL);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        length -= size_t(got);
    }
    return true;
}

bool writeAll(int socket, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t sent = send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        length -= size_t(sent);
    }
    return true;
}

std::string readText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void closeQuietly(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// A loopback connection: its two ends, as a USB/IP client and server have them.
bool connectedPair(int* client, int* server) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    *client = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = ok && *client >= 0 &&
         connect(*client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    *server = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    closeQuietly(listener);
    if (*server >= 0) {
        // Each reply is one message; the kernel waits for it whole.
        int on = 1;
        setsockopt(*server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return true;
    }
    closeQuietly(*client);
    return false;
}

std::vector<uint8_t> importRequest(const std::string& busId) {
    std::vector<uint8_t> request(8 + kUsbipBusIdLength, 0);
    putBe16(&request[0], kUsbipVersion);
    putBe16(&request[2], kOpRequestImport);
    std::copy(busId.begin(), busId.end(), request.begin() + 8);
    return request;
}

// The exported device as OP_REP_IMPORT describes it.
std::vector<uint8_t> importReply(const std::string& busId, int devnum, const Bootloader& model) {
    std::vector<uint8_t> reply(8 + kUsbipPathLength + kUsbipBusIdLength + 24, 0);
    putBe16(&reply[0], kUsbipVersion);
    putBe16(&reply[2], kOpReplyImport);
    const std::string path = "/sys/devices/virtual-stick/usb1/" + busId;
    std::copy(path.begin(), path.end(), reply.begin() + 8);
    uint8_t* device = &reply[8 + kUsbipPathLength];
    std::copy(busId.begin(), busId.end(), device);
    uint8_t* numbers = device + kUsbipBusIdLength;
    putBe32(numbers, kExportBus);
    putBe32(numbers + 4, uint32_t(devnum));
    putBe32(numbers + 8, kUsbipSpeedFull);
    putBe16(numbers + 12, kVendorId);
    putBe16(numbers + 14, model.productId());
    putBe16(numbers + 16, kDeviceRelease);
    // Class, subclass and protocol are the interface's; one configuration
    // (value 1) with one interface.
    numbers[21] = 1;
    numbers[22] = 1;
    numbers[23] = 1;
    return reply;
}

// The first port of vhci-hcd's high-speed hub (a full-speed device goes there)
// that is free, as its status file shows them: "hs  0003 004 ...".
int freePort() {
    std::istringstream lines(readText(std::string(kVhciDirectory) + "/status"));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        char hub[4] = {};
        int port, status;
        if (std::sscanf(line.c_str(), "%3s %d %d", hub, &port, &status) == 3 &&
            std::strcmp(hub, "hs") == 0 && status == kVhciPortFree)
            return port;
    }
    return -1;
}

// The status file's line for a port: hub port status speed devid socket busid.
bool portStatus(int port, int* status, std::string* busId) {
    std::istringstream lines(readText(std::string(kVhciDirectory) + "/status"));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string hub, speed, devid, socket;
        int number;
        if (fields >> hub >> number >> *status >> speed >> devid >> socket >> *busId &&
            number == port)
            return true;
    }
    return false;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kKernelPollMs));
    }
    return true;
}

int numberIn(const std::string& path) {
    return std::atoi(readText(path).c_str());
}

} // namespace

bool UsbipAdapter::available() {
    return access((std::string(kVhciDirectory) + "/attach").c_str(), W_OK) == 0;
}

UsbipAdapter::UsbipAdapter(Options options) : StickBus(std::move(options)) {
    addNode(options_, kExportMainDevnum);
    addNode(secondStickOptions(), kExportSecondDevnum);
}

UsbipAdapter::~UsbipAdapter() {
    busEvents_.stop();
    for (auto& node : nodes_)
        remove(*node);
}

void UsbipAdapter::addNode(Options options, int devnum) {
    Node& node = addStick(std::move(options));
    node.devnum = devnum;
    node.busId = std::to_string(kExportBus) + "-" + std::to_string(devnum);
}

// The import handshake, as a USB/IP client makes it with the exporting host:
// OP_REQ_IMPORT for the stick's bus id, answered by OP_REP_IMPORT. Gives this
// side of the connection, and the client's side for the kernel in kernelSide;
// -1 when it fails.
int UsbipAdapter::exportTo(Node& node, int* kernelSide) const {
    int server;
    if (!connectedPair(kernelSide, &server))
        return -1;
    std::vector<uint8_t> request = importRequest(node.busId);
    std::vector<uint8_t> received(request.size());
    std::vector<uint8_t> reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reply = importReply(node.busId, node.devnum, *node.model);
    }
    std::vector<uint8_t> answer(reply.size());
    bool ok = writeAll(*kernelSide, request.data(), request.size()) &&
              readAll(server, received.data(), received.size()) &&
              readBe16(&received[2]) == kOpRequestImport &&
              std::string(reinterpret_cast<char*>(&received[8])) == node.busId &&
              writeAll(server, reply.data(), reply.size()) &&
              readAll(*kernelSide, answer.data(), answer.size()) &&
              readBe16(&answer[2]) == kOpReplyImport && readBe32(&answer[4]) == 0;
    if (ok)
        return server;
    closeQuietly(server);
    closeQuietly(*kernelSide);
    return -1;
}

// As usbip attach does: "PORT SOCKFD DEVID SPEED" into vhci-hcd's attach file;
// the kernel takes its own reference to the socket.
bool UsbipAdapter::handToKernel(Node& node, int kernelSide) {
    node.port = freePort();
    char line[64];
    uint32_t devid = uint32_t(kExportBus) << 16 | uint32_t(node.devnum);
    std::snprintf(line, sizeof line, "%d %d %u %u\n", node.port, kernelSide, devid,
                  kUsbipSpeedFull);
    int attach = open((std::string(kVhciDirectory) + "/attach").c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = node.port >= 0 && attach >= 0 &&
              write(attach, line, std::strlen(line)) == ssize_t(std::strlen(line));
    if (!ok)
        std::fprintf(stderr, "virtual stick: vhci-hcd refused the stick on port %d: %s\n",
                     node.port, std::strerror(errno));
    closeQuietly(attach);
    closeQuietly(kernelSide);
    return ok;
}

// The stick's node once the kernel has enumerated it and, where udevd runs,
// once udevd has applied its rules to it; empty if that does not happen.
std::string UsbipAdapter::waitForNode(int port) const {
    std::string busId;
    int status = 0;
    bool enumerated = waitFor(
        [&] { return portStatus(port, &status, &busId) && busId != "0-0" && !busId.empty(); },
        kKernelSettleMs);
    const std::string device = "/sys/bus/usb/devices/" + busId;
    if (!enumerated ||
        !waitFor([&] { return access((device + "/devnum").c_str(), R_OK) == 0; }, kKernelSettleMs))
        return "";
    int busnum = numberIn(device + "/busnum");
    int devnum = numberIn(device + "/devnum");
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", busnum, devnum);
    const std::string udevData = std::string(kUdevDataDirectory) + "/c" +
                                 std::to_string(kUsbDeviceMajor) + ":" +
                                 std::to_string((busnum - 1) * kUsbDeviceMinorsPerBus + devnum - 1);
    bool udev = access(kUdevControl, F_OK) == 0;
    waitFor(
        [&] { return access(node, F_OK) == 0 && (!udev || access(udevData.c_str(), F_OK) == 0); },
        kKernelSettleMs);
    return node;
}

// Done after the kernel and udevd have made the node, as the umockdev adapter
// does it: opening it read-write then fails as the fault wants.
void UsbipAdapter::applyNodeFaults(Node& node) {
    bool denied, broken, busy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        denied = node.model->hasFault(Fault::DenyAccess);
        broken = node.model->hasFault(Fault::OpenError);
        busy = node.model->hasFault(Fault::Busy);
    }
    if (node.devnode.empty())
        return;
    if (busy) {
        // Another program holding interface 0: the kernel answers EBUSY.
        node.claimHolder = open(node.devnode.c_str(), O_RDWR | O_CLOEXEC);
        unsigned int interface = 0;
        if (node.claimHolder < 0 ||
            ioctl(node.claimHolder, USBDEVFS_CLAIMINTERFACE, &interface) != 0)
            std::fprintf(stderr, "virtual stick: cannot hold interface 0 of %s: %s\n",
                         node.devnode.c_str(), std::strerror(errno));
    }
    if (!denied && !broken)
        return;
    std::error_code error;
    std::filesystem::remove(node.devnode, error);
    if (denied)
        std::filesystem::create_symlink(kUnwritableFile, node.devnode, error);
    else
        std::filesystem::create_directory(node.devnode, error);
    node.nodeReplaced = !error;
    if (error)
        std::fprintf(stderr, "virtual stick: cannot prepare %s: %s\n", node.devnode.c_str(),
                     error.message().c_str());
}

// devtmpfs removes only a node it made itself: what stood in for it goes here.
void UsbipAdapter::restoreNode(Node& node) {
    closeQuietly(node.claimHolder);
    if (!node.nodeReplaced)
        return;
    std::error_code error;
    std::filesystem::remove(node.devnode, error);
    node.nodeReplaced = false;
}

void UsbipAdapter::insert(Node& node, ReturnMode mode) {
    std::lock_guard<std::mutex> bus(busMutex_);
    bool unreadable;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (node.present)
            return;
        node.model->powerUp(mode);
        unreadable = node.model->hasFault(Fault::UnreadableDescriptor);
    }
    int kernelSide = -1;
    int socket = exportTo(node, &kernelSide);
    if (socket < 0) {
        std::fprintf(stderr, "virtual stick: the import handshake failed\n");
        return;
    }
    node.socket = socket;
    node.server = std::thread([this, &node, socket] { serve(node, socket); });
    if (!handToKernel(node, kernelSide)) {
        disconnect(node);
        return;
    }
    // The kernel gives up on a device whose descriptors it cannot read: no node.
    node.devnode = unreadable ? "" : waitForNode(node.port);
    applyNodeFaults(node);
    std::lock_guard<std::mutex> lock(mutex_);
    node.present = true;
    presenceChanged_.notify_all();
}

void UsbipAdapter::disconnect(Node& node) {
    if (node.socket >= 0)
        shutdown(node.socket, SHUT_RDWR);
    if (node.server.joinable())
        node.server.join();
    closeQuietly(node.socket);
}

// The connection closed, as when the cable is pulled; present until the
// kernel has let the port go.
void UsbipAdapter::remove(Node& node) {
    std::lock_guard<std::mutex> bus(busMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!node.present && node.socket < 0)
            return;
        node.model->powerDown();
    }
    disconnect(node);
    restoreNode(node);
    if (node.port >= 0) {
        int status = 0;
        std::string busId;
        waitFor([&] { return portStatus(node.port, &status, &busId) && status == kVhciPortFree; },
                kKernelSettleMs);
    }
    node.devnode.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    node.present = false;
    presenceChanged_.notify_all();
}

void UsbipAdapter::serve(Node& node, int socket) {
    uint8_t header[kUsbipHeaderLength];
    while (readAll(socket, header, sizeof header)) {
        uint32_t command = readBe32(header);
        if (command == kUsbipCmdSubmit) {
            if (!serveSubmit(node, socket, header))
                return;
            continue;
        }
        if (command != kUsbipCmdUnlink)
            break;
        // Every submit is answered before the next command is read, so the
        // URB to unlink has its answer already: status 0.
        uint8_t reply[kUsbipHeaderLength] = {};
        putBe32(reply, kUsbipRetUnlink);
        std::memcpy(reply + kUsbipSeqnumAt, header + kUsbipSeqnumAt, 4);
        if (!writeAll(socket, reply, sizeof reply))
            break;
    }
    shutdown(socket, SHUT_RDWR);
}

bool UsbipAdapter::serveSubmit(Node& node, int socket, const uint8_t* header) {
    const bool in = readBe32(header + kUsbipDirectionAt) == kUsbipDirectionIn;
    std::vector<uint8_t> out(in ? 0 : readBe32(header + kUsbipLengthAt));
    if (!readAll(socket, out.data(), out.size()))
        return false;
    if (readBe32(header + kUsbipEndpointAt) != 0)
        return answer(socket, header, {-EPIPE, {}});
    bool leaving = false;
    Reply reply = carryOut(node, setupOf(header + kUsbipSetupAt), out, &leaving);
    // A stick that has gone answers nothing.
    if (reply.result == -ENODEV || !answer(socket, header, reply))
        return false;
    if (leaving)
        leave(node, socket);
    return !leaving;
}

Reply UsbipAdapter::carryOut(Node& node, const Setup& setup, const std::vector<uint8_t>& out,
                             bool* leaving) {
    std::lock_guard<std::mutex> lock(mutex_);
    Reply reply = node.model->control(setup, out);
    // Before the kernel hears the answer, so that what the hook does comes
    // between this request and the next.
    if (requestHook_)
        requestHook_(node.model->trace().back());
    *leaving = !node.model->onBus();
    return reply;
}

// The stick has left the bus with the answer just sent: the connection ends
// at once, and the stick comes back later if it is to.
void UsbipAdapter::leave(Node& node, int socket) {
    shutdown(socket, SHUT_RDWR);
    int returnAfterMs;
    ReturnMode returnAs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        returnAfterMs = options_.returnAfterMs;
        returnAs = options_.returnAs;
    }
    auto now = BusEvents::Clock::now();
    busEvents_.schedule(now, [this, &node] { remove(node); });
    if (returnAfterMs >= 0)
        busEvents_.schedule(now + std::chrono::milliseconds(returnAfterMs),
                            [this, &node, returnAs] { insert(node, returnAs); });
}

bool UsbipAdapter::answer(int socket, const uint8_t* header, const Reply& reply) {
    const bool in = readBe32(header + kUsbipDirectionAt) == kUsbipDirectionIn;
    std::vector<uint8_t> message(kUsbipHeaderLength, 0);
    putBe32(&message[0], kUsbipRetSubmit);
    std::memcpy(&message[kUsbipSeqnumAt], header + kUsbipSeqnumAt, 4);
    putBe32(&message[kUsbipStatusAt], uint32_t(std::min(reply.result, 0)));
    const size_t data =
        in ? std::min<size_t>(reply.data.size(), readBe32(header + kUsbipLengthAt)) : 0;
    putBe32(&message[kUsbipLengthAt], uint32_t(in ? data : size_t(std::max(reply.result, 0))));
    // Not isochronous: the kernel's own value for the URB comes back.
    std::memcpy(&message[kUsbipPacketsAt], header + kUsbipPacketsAt, 4);
    message.insert(message.end(), reply.data.begin(), reply.data.begin() + long(data));
    return writeAll(socket, message.data(), message.size());
}

void UsbipAdapter::plug() {
    busEvents_.cancel();
    plugNodes();
}

// The second stick first, as on the umockdev bus.
void UsbipAdapter::plugNodes() {
    bool two = withStick([](Bootloader& stick) { return stick.hasFault(Fault::SecondDevice); });
    if (two)
        insert(*nodes_.back(), ReturnMode::Bootloader);
    insert(*nodes_.front(), ReturnMode::Bootloader);
}

void UsbipAdapter::plugAfter(int ms) {
    busEvents_.cancel();
    busEvents_.schedule(BusEvents::Clock::now() + std::chrono::milliseconds(ms),
                        [this] { plugNodes(); });
}

void UsbipAdapter::unplug() {
    busEvents_.cancel();
    for (auto& node : nodes_)
        remove(*node);
}

std::string UsbipAdapter::devicePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nodes_.front()->devnode;
}

} // namespace vstick
