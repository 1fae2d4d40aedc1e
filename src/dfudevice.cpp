// The flash writer's device over the DFU request layer; see dfudevice.h.
#include "dfudevice.h"

#include "dfu.h"

DfuDevice::DfuDevice(libusb_device_handle* handle, int interface)
    : handle(handle), interface(interface) {}

int DfuDevice::erase(uint32_t address) {
    return FLASH_erase_address(handle, interface, address);
}

int DfuDevice::setAddress(uint32_t address) {
    return FLASH_set_address(handle, interface, address);
}

int DfuDevice::download(const unsigned char* data, int block, int length) {
    return download_cmd(handle, interface, data, block, length);
}

int DfuDevice::upload(unsigned char* buffer, int block, int length) {
    return upload_in_idle(handle, interface, buffer, block, length);
}

int DfuDevice::waitReady() {
    return wait_ready_dn(handle, interface);
}

// A run that failed on the device leaves it in dfuERROR, where DFU 1.1 lets
// it take nothing but CLRSTATUS; one that was cut off (the tool killed during
// the server exchange, say) leaves it in dfuUPLOAD-IDLE or dfuDNLOAD-IDLE,
// where the next set-address or upload would wait out the wait limit and
// fail. Without this, the user would have to replug the stick.
void DfuDevice::returnToIdle() {
    if (get_status(handle, interface) < 0)
        return;
    switch (dfuStatus.bState) {
    case STATE_DFU_ERROR:
        clear_status(handle, interface);
        break;
    case STATE_DFU_UPLOAD_IDLE:
    case STATE_DFU_DNLOAD_IDLE:
        DFU_abort(handle, interface);
        break;
    default:
        break;
    }
}

void DfuDevice::abort() {
    DFU_abort(handle, interface);
}
