#pragma once

// The flash writer's device over the DFU request layer: an open libusb handle
// with its DFU interface claimed.

#include "flashwriter.h"

struct libusb_device_handle;

class DfuDevice : public FlashDevice {
public:
    DfuDevice(libusb_device_handle* handle, int interface);

    int erase(uint32_t address) override;
    int setAddress(uint32_t address) override;
    int download(const unsigned char* data, int block, int length) override;
    int upload(unsigned char* buffer, int block, int length) override;
    int waitReady() override;
    void returnToIdle() override;
    void abort() override;

private:
    libusb_device_handle* handle;
    int interface;
};
