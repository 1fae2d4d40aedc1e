// The DFU request layer; see dfu.h.
#include "dfu.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <ctime>

DfuStatus dfuStatus = {0, 0, STATE_NONE_SEEN, 0};

namespace {

using Clock = std::chrono::steady_clock;

int waitLimitMs = DFU_WAIT_LIMIT_MS;
int shortWaitLimitMs = DFU_SHORT_WAIT_LIMIT_MS;
bool shortWaits = false;
bool lastWaitRanOut = false;

// One control transfer of this layer. wValue and wIndex carry the low 16 bits of
// the values given; the data stage is `length` bytes of `data`.
int dfu_transfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request, int value,
                 int interface, unsigned char* data, int length) {
    return libusb_control_transfer(handle,
                                   /* bmRequestType */ requestType,
                                   /* bRequest */ request,
                                   /* wValue */ static_cast<uint16_t>(value),
                                   /* wIndex */ static_cast<uint16_t>(interface),
                                   /* data */ data,
                                   /* wLength */ static_cast<uint16_t>(length),
                                   /* timeout */ DFU_TIMEOUT_MS);
}

// A length that does not fit wLength would be cut to its low 16 bits, and a
// negative one would become a data stage of up to 64 KiB over a caller's
// buffer that is not that long.
bool fits_wlength(int length) {
    return length >= 0 && length <= DFU_MAX_TRANSFER_LENGTH;
}

// Transfer result rule: 0 when exactly `length` bytes moved, else the
// transfer's own result (a libusb error code or the short byte count).
int transfer_result(int transferred, int length) {
    return transferred == length ? 0 : transferred;
}

// Rounded up, so that 0 means the limit has been reached, not that less than a
// millisecond is left.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

bool is_idle_dn(uint8_t state) {
    return state == STATE_DFU_IDLE || state == STATE_DFU_DNLOAD_IDLE || state == STATE_DFU_ERROR;
}

bool is_idle_up(uint8_t state) {
    return state == STATE_DFU_IDLE || state == STATE_DFU_UPLOAD_IDLE || state == STATE_DFU_ERROR;
}

bool is_ready_dn(uint8_t state) {
    return state == STATE_DFU_DNLOAD_IDLE || state == STATE_DFU_ERROR;
}

bool is_ready_up(uint8_t state) {
    return state == STATE_DFU_DNLOAD_IDLE || state == STATE_DFU_UPLOAD_IDLE ||
           state == STATE_DFU_IDLE || state == STATE_DFU_ERROR;
}

int current_wait_limit_ms() {
    return shortWaits ? std::min(shortWaitLimitMs, waitLimitMs) : waitLimitMs;
}

// Polls the status until bState is in the exit set, sleeping the device's
// bwPollTimeout between polls, and never less than DFU_MIN_POLL_INTERVAL_MS.
// Returns false when a status request failed or the wait limit ran out first;
// a sleep never runs past the limit, so a device asking for a huge poll
// interval is asked once more at the limit and then given up on.
bool poll_until(libusb_device_handle* handle, int interface, bool (*isExit)(uint8_t)) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(current_wait_limit_ms());
    lastWaitRanOut = false;
    for (;;) {
        if (get_status(handle, interface) < 0) {
            return false;
        }
        if (isExit(dfuStatus.bState)) {
            return true;
        }
        const int left = ms_left(deadline);
        if (left == 0) {
            lastWaitRanOut = true;
            return false;
        }
        sleep_ms(std::min(std::max(dfuStatus.bwPollTimeout, DFU_MIN_POLL_INTERVAL_MS), left));
    }
}

// Starts a wait whose result tells the last state seen in this wait alone.
bool poll_ready(libusb_device_handle* handle, int interface, bool (*isExit)(uint8_t)) {
    dfuStatus.bState = STATE_NONE_SEEN;
    return poll_until(handle, interface, isExit);
}

int dfuse_command(libusb_device_handle* handle, int interface, uint8_t command, uint32_t address) {
    const unsigned char block[DFUSE_COMMAND_LENGTH] = {
        command,
        static_cast<unsigned char>(address & 0xFF),
        static_cast<unsigned char>((address >> 8) & 0xFF),
        static_cast<unsigned char>((address >> 16) & 0xFF),
        static_cast<unsigned char>((address >> 24) & 0xFF),
    };
    return download_cmd(handle, interface, block, DFUSE_COMMAND_BLOCK, DFUSE_COMMAND_LENGTH);
}

} // namespace

void sleep_ms(int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    // A sleep cut short by a signal is not resumed.
    nanosleep(&ts, nullptr);
}

void dfu_set_wait_limit_ms(int ms) {
    waitLimitMs = std::max(ms, 0);
}

void dfu_set_short_wait_limit_ms(int ms) {
    shortWaitLimitMs = std::max(ms, 0);
}

void dfu_use_short_waits(bool on) {
    shortWaits = on;
}

bool dfu_wait_ran_out() {
    return lastWaitRanOut;
}

// DFU_GETSTATUS request.
//
// Returns bStatus (0 to 255) and fills dfuStatus when the 6-byte reply arrived
// whole; -1 on a transfer error, a time-out or a short reply, leaving dfuStatus
// as it was.
int get_status(libusb_device_handle* handle, int interface) {
    unsigned char reply[DFU_STATUS_LENGTH];
    const int got = dfu_transfer(handle, DFU_REQUEST_TYPE_IN, DFU_GETSTATUS, 0, interface, reply,
                                 DFU_STATUS_LENGTH);
    if (got != DFU_STATUS_LENGTH) {
        return -1;
    }
    dfuStatus.bStatus = reply[0];
    dfuStatus.bwPollTimeout = reply[1] | (reply[2] << 8) | (reply[3] << 16);
    dfuStatus.bState = reply[4];
    dfuStatus.iString = reply[5];
    return dfuStatus.bStatus;
}

// Polls DFU_GETSTATUS until the device can take a DFU_DNLOAD: dfuIDLE,
// dfuDNLOAD-IDLE or dfuERROR. Ends also on a failed status request or at the
// wait limit. Returns nothing.
void wait_idle(libusb_device_handle* handle, int interface) {
    poll_until(handle, interface, is_idle_dn);
}

// Polls DFU_GETSTATUS until the device can take a DFU_UPLOAD: dfuIDLE,
// dfuUPLOAD-IDLE or dfuERROR. Ends also on a failed status request or at the
// wait limit. Returns nothing.
void wait_idle_up(libusb_device_handle* handle, int interface) {
    poll_until(handle, interface, is_idle_up);
}

// Polls DFU_GETSTATUS until a download step has been carried out.
//
// Returns 0 on dfuDNLOAD-IDLE, 10 on dfuERROR; after a failed status request
// or at the wait limit, the bState of the last whole reply of this wait, or
// 255 when there was none.
int wait_ready_dn(libusb_device_handle* handle, int interface) {
    if (!poll_ready(handle, interface, is_ready_dn)) {
        return dfuStatus.bState;
    }
    return dfuStatus.bState == STATE_DFU_ERROR ? STATE_DFU_ERROR : 0;
}

// Polls DFU_GETSTATUS until an upload step has ended.
//
// Returns 0 on dfuDNLOAD-IDLE or dfuUPLOAD-IDLE, 2 on dfuIDLE, 10 on dfuERROR;
// otherwise as wait_ready_dn.
int wait_ready_up(libusb_device_handle* handle, int interface) {
    if (!poll_ready(handle, interface, is_ready_up)) {
        return dfuStatus.bState;
    }
    const uint8_t state = dfuStatus.bState;
    return state == STATE_DFU_IDLE || state == STATE_DFU_ERROR ? state : 0;
}

// DFU_DNLOAD request of block `blockNumber`, after wait_idle; `data` may be
// null when `length` is 0.
//
// Returns 0 when exactly `length` bytes were sent, else the transfer's own
// result: a libusb error code or the short byte count. A length outside
// 0..65535 sends nothing and gives LIBUSB_ERROR_INVALID_PARAM.
int download_cmd(libusb_device_handle* handle, int interface, const unsigned char* data,
                 int blockNumber, int length) {
    if (!fits_wlength(length)) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    wait_idle(handle, interface);
    // An OUT transfer only reads the data stage.
    const int sent = dfu_transfer(handle, DFU_REQUEST_TYPE_OUT, DFU_DNLOAD, blockNumber, interface,
                                  const_cast<unsigned char*>(data), length);
    return transfer_result(sent, length);
}

// DFU_UPLOAD request of block `blockNumber` into `buffer`, after wait_idle_up.
//
// Returns 0 when exactly `length` bytes arrived, else the transfer's own
// result: a libusb error code or the short byte count. A length outside
// 0..65535 reads nothing and gives LIBUSB_ERROR_INVALID_PARAM.
int upload_cmd(libusb_device_handle* handle, int interface, unsigned char* buffer, int blockNumber,
               int length) {
    if (!fits_wlength(length)) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    wait_idle_up(handle, interface);
    return upload_in_idle(handle, interface, buffer, blockNumber, length);
}

// DFU_UPLOAD request of block `blockNumber` into `buffer`, with no status poll
// first: for a device known to take it, in dfuIDLE after an abort or in
// dfuUPLOAD-IDLE after a whole upload, where there is nothing to wait for.
//
// Returns as upload_cmd.
int upload_in_idle(libusb_device_handle* handle, int interface, unsigned char* buffer,
                   int blockNumber, int length) {
    if (!fits_wlength(length)) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    const int received = dfu_transfer(handle, DFU_REQUEST_TYPE_IN, DFU_UPLOAD, blockNumber,
                                      interface, buffer, length);
    return transfer_result(received, length);
}

// DfuSe set address pointer: DFU_DNLOAD of block 0 with the command block
// 0x21 + address. Does not wait for the device to carry it out.
//
// Returns the result of download_cmd.
int FLASH_set_address(libusb_device_handle* handle, int interface, uint32_t address) {
    return dfuse_command(handle, interface, DFUSE_SET_ADDRESS, address);
}

// DfuSe erase: DFU_DNLOAD of block 0 with the command block 0x41 + address.
// Does not wait for the device to carry it out.
//
// Returns the result of download_cmd.
int FLASH_erase_address(libusb_device_handle* handle, int interface, uint32_t address) {
    return dfuse_command(handle, interface, DFUSE_ERASE, address);
}

// DFU_CLRSTATUS request: the one way out of dfuERROR, to dfuIDLE with the
// status back at OK. Sent without a status poll first: in dfuERROR there is
// nothing to wait for.
//
// Returns 0 when the device took it, else the transfer's own result (a libusb
// error code).
int clear_status(libusb_device_handle* handle, int interface) {
    return dfu_transfer(handle, DFU_REQUEST_TYPE_OUT, DFU_CLRSTATUS, 0, interface, nullptr, 0);
}

// DFU_ABORT request, back to dfuIDLE. Returns nothing; the outcome is not
// examined.
void DFU_abort(libusb_device_handle* handle, int interface) {
    dfu_transfer(handle, DFU_REQUEST_TYPE_OUT, DFU_ABORT, 0, interface, nullptr, 0);
}
