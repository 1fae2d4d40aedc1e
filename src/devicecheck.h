#pragma once

// The check before an update run: is the boot loader on the bus, and does it
// open? The device is opened only to prove that, and closed again at once.

#include <string>

struct DeviceCheck {
    enum Outcome {
        EnumerationFailed, // the device list could not be obtained
        NotFound,          // no listed device has both ids
        AccessDenied,      // the first matching device refused access
        OpenFailed,        // it did not open for another reason: see error
        Ready,             // it opened, and has been closed again
    };
    Outcome outcome;
    // For OpenFailed: libusb's code and its text.
    int error;
    std::string errorText;
};

// Checks on libusb's default context for the first device with both ids;
// devices whose descriptor cannot be read are skipped. No device is left open
// and no list is held when it returns.
DeviceCheck checkDevice(int vendorId, int productId);
