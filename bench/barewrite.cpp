// The test bed's own limit for programming: a bare libusb loop that writes an
// image into the stick's application area with nothing around it. Each
// 128 KiB sector is erased before its first block (the erase also sets the
// address pointer, so no set-address is sent); each block is one DNLOAD, then
// GETSTATUS until the device reports it done, sleeping the bwPollTimeout it
// asks for in between. --leading-status N adds N GETSTATUS before every
// DNLOAD, to mimic a host that checks the state first.
//   stick-bench-bare --image FILE [--leading-status N]
#include <libusb.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint16_t VENDOR_ID = 0x0413;
constexpr uint16_t PRODUCT_ID = 0x5030;
constexpr int INTERFACE = 0;
constexpr uint32_t APPLICATION_ADDRESS = 0x08020000;
constexpr uint32_t SECTOR_SIZE = 128 * 1024;
constexpr size_t BLOCK_SIZE = 1024;
constexpr uint16_t FIRST_DATA_BLOCK = 2;
constexpr unsigned TIMEOUT_MS = 5000;

constexpr uint8_t REQUEST_OUT = 0x21;
constexpr uint8_t REQUEST_IN = 0xA1;
constexpr uint8_t DFU_DNLOAD = 1;
constexpr uint8_t DFU_GETSTATUS = 3;
constexpr int STATUS_LENGTH = 6;
constexpr uint8_t STATE_DNLOAD_IDLE = 5;
constexpr uint8_t STATE_DNBUSY = 4;
constexpr uint8_t DFUSE_ERASE = 0x41;

constexpr int USAGE_EXIT_CODE = 2;

struct Status {
    uint8_t state = 0;
    int pollMs = 0;
};

bool getStatus(libusb_device_handle* handle, Status& status) {
    unsigned char reply[STATUS_LENGTH];
    if (libusb_control_transfer(handle, REQUEST_IN, DFU_GETSTATUS, 0, INTERFACE, reply,
                                STATUS_LENGTH, TIMEOUT_MS) != STATUS_LENGTH)
        return false;
    status.pollMs = reply[1] | reply[2] << 8 | reply[3] << 16;
    status.state = reply[4];
    return true;
}

void sleepMs(int ms) {
    const timespec pause{ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// The GETSTATUS that starts the step, then one after each wait it asks for.
bool waitDone(libusb_device_handle* handle) {
    Status status;
    for (;;) {
        if (!getStatus(handle, status))
            return false;
        if (status.state == STATE_DNLOAD_IDLE)
            return true;
        if (status.state != STATE_DNBUSY)
            return false;
        sleepMs(status.pollMs);
    }
}

bool download(libusb_device_handle* handle, uint16_t block, const unsigned char* data,
              size_t length, int leadingStatus) {
    Status ignored;
    for (int i = 0; i < leadingStatus; ++i) {
        if (!getStatus(handle, ignored))
            return false;
    }
    const int sent =
        libusb_control_transfer(handle, REQUEST_OUT, DFU_DNLOAD, block, INTERFACE,
                                const_cast<unsigned char*>(data), uint16_t(length), TIMEOUT_MS);
    return sent == int(length) && waitDone(handle);
}

bool erase(libusb_device_handle* handle, uint32_t address, int leadingStatus) {
    const unsigned char command[] = {DFUSE_ERASE, uint8_t(address), uint8_t(address >> 8),
                                     uint8_t(address >> 16), uint8_t(address >> 24)};
    return download(handle, 0, command, sizeof command, leadingStatus);
}

bool program(libusb_device_handle* handle, const std::vector<unsigned char>& image,
             int leadingStatus) {
    uint16_t block = FIRST_DATA_BLOCK;
    for (size_t offset = 0; offset < image.size(); offset += BLOCK_SIZE) {
        if (offset % SECTOR_SIZE == 0) {
            if (!erase(handle, APPLICATION_ADDRESS + uint32_t(offset), leadingStatus))
                return false;
            block = FIRST_DATA_BLOCK;
        }
        const size_t length = std::min(BLOCK_SIZE, image.size() - offset);
        if (!download(handle, block++, image.data() + offset, length, leadingStatus))
            return false;
    }
    return true;
}

bool readImage(const char* path, std::vector<unsigned char>& image) {
    std::ifstream file(path, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return file.good() || file.eof();
}

int run(const std::vector<unsigned char>& image, int leadingStatus) {
    if (libusb_init(nullptr) != 0) {
        std::fprintf(stderr, "stick-bench-bare: libusb_init failed\n");
        return EXIT_FAILURE;
    }
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(nullptr, VENDOR_ID, PRODUCT_ID);
    bool ok = handle && libusb_claim_interface(handle, INTERFACE) == 0;
    if (!ok)
        std::fprintf(stderr, "stick-bench-bare: cannot open and claim the stick\n");
    else if (!(ok = program(handle, image, leadingStatus)))
        std::fprintf(stderr, "stick-bench-bare: programming failed\n");
    if (handle)
        libusb_close(handle);
    libusb_exit(nullptr);
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

} // namespace

int main(int argc, char** argv) {
    const char* imagePath = nullptr;
    int leadingStatus = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--image")
            imagePath = argv[i + 1];
        else if (option == "--leading-status")
            leadingStatus = std::atoi(argv[i + 1]);
    }
    std::vector<unsigned char> image;
    if (!imagePath || argc % 2 == 0 || leadingStatus < 0 || !readImage(imagePath, image) ||
        image.empty()) {
        std::fprintf(stderr, "usage: stick-bench-bare --image FILE [--leading-status N]\n");
        return USAGE_EXIT_CODE;
    }
    return run(image, leadingStatus);
}
