/*
 * Passes control transfers through to libusb and, once per armed block number, flips the lowest
 * bit of the first byte in a matching upload reply.
 */
#include "uploadcorruption.h"

#include "dfu.h"
#include "writeplan.h"

#include <libusb.h>

extern "C" {
int __real_libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType,
                                   uint8_t request, uint16_t value, uint16_t index,
                                   unsigned char* data, uint16_t length, unsigned int timeout);

int __wrap_libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType,
                                   uint8_t request, uint16_t value, uint16_t index,
                                   unsigned char* data, uint16_t length, unsigned int timeout) {
    const int result = __real_libusb_control_transfer(handle, requestType, request, value, index,
                                                      data, length, timeout);
    // A failed exchange overwrites its expected value, so it works on a copy. Being last in the
    // condition, it disarms the block only for a matching upload.
    int target = value;
    if (requestType == DFU_REQUEST_TYPE_IN && request == DFU_UPLOAD && length == FLASH_BLOCK_SIZE &&
        result > 0 && UploadCorruption::block.compare_exchange_strong(target, -1))
        data[0] ^= 0x01;
    return result;
}
}

namespace UploadCorruption {

std::atomic<int> block{-1};

} // namespace UploadCorruption
