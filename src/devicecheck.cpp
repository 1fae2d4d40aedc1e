// The check before an update run; see devicecheck.h.
#include "devicecheck.h"

#include <libusb.h>
#include <optional>

namespace {

// Opens and at once closes the first listed device with both ids: libusb's
// result for that open, or nothing when no device matches.
std::optional<int> openFirstMatch(libusb_device** list, int vendorId, int productId) {
    for (libusb_device** entry = list; *entry != nullptr; ++entry) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(*entry, &descriptor) < 0)
            continue;
        if (descriptor.idVendor != vendorId || descriptor.idProduct != productId)
            continue;
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(*entry, &handle);
        if (opened == 0)
            libusb_close(handle);
        return opened;
    }
    return std::nullopt;
}

DeviceCheck openFailure(int error) {
    if (error == LIBUSB_ERROR_ACCESS)
        return {DeviceCheck::AccessDenied, error, std::string()};
    return {DeviceCheck::OpenFailed, error, libusb_strerror(error)};
}

} // namespace

DeviceCheck checkDevice(int vendorId, int productId) {
    libusb_device** list = nullptr;
    if (libusb_get_device_list(nullptr, &list) < 0)
        return {DeviceCheck::EnumerationFailed, 0, std::string()};
    const std::optional<int> opened = openFirstMatch(list, vendorId, productId);
    libusb_free_device_list(list, 1);

    if (!opened)
        return {DeviceCheck::NotFound, 0, std::string()};
    if (*opened != 0)
        return openFailure(*opened);
    return {DeviceCheck::Ready, 0, std::string()};
}
