#pragma once

// The DFU request layer: DFU 1.1 class requests plus the two DfuSe commands
// (set address pointer, erase), one control transfer each, over a claimed
// interface of an open libusb handle.

#include <cstdint>

struct libusb_device_handle;

// Request types (bmRequestType) and requests (bRequest) of DFU 1.1.
inline constexpr uint8_t DFU_REQUEST_TYPE_OUT = 0x21; // class, interface, host to device
inline constexpr uint8_t DFU_REQUEST_TYPE_IN = 0xA1;  // class, interface, device to host
inline constexpr uint8_t DFU_DNLOAD = 1;
inline constexpr uint8_t DFU_UPLOAD = 2;
inline constexpr uint8_t DFU_GETSTATUS = 3;
inline constexpr uint8_t DFU_CLRSTATUS = 4;
inline constexpr uint8_t DFU_ABORT = 6;

inline constexpr unsigned int DFU_TIMEOUT_MS = 5000;
inline constexpr int DFU_STATUS_LENGTH = 6;
// Largest data stage that wLength can carry.
inline constexpr int DFU_MAX_TRANSFER_LENGTH = 0xFFFF;

// Overall limit of each wait, longer than any real erase: a device that never
// reaches an exit state, or asks for a huge bwPollTimeout, must not hold the
// update run for ever.
inline constexpr int DFU_WAIT_LIMIT_MS = 60000;
// The limit of each wait made while short waits are on. Once a wait has run
// out its limit the device is most likely dead, and what is still tried to
// leave it safe must cost seconds, not another limit; this still leaves a few
// times what the erase of a 128 KiB sector takes.
inline constexpr int DFU_SHORT_WAIT_LIMIT_MS = 5000;
// Least pause between two status requests of a wait: a device that says it is
// busy with a poll timeout of 0 would otherwise be asked as fast as the bus
// goes, some thousands of times a second.
inline constexpr int DFU_MIN_POLL_INTERVAL_MS = 1;

// DFU 1.1 state numbers (bState).
inline constexpr uint8_t STATE_DFU_IDLE = 2;
inline constexpr uint8_t STATE_DFU_DNLOAD_SYNC = 3;
inline constexpr uint8_t STATE_DFU_DNBUSY = 4;
inline constexpr uint8_t STATE_DFU_DNLOAD_IDLE = 5;
inline constexpr uint8_t STATE_DFU_MANIFEST_SYNC = 6;
inline constexpr uint8_t STATE_DFU_MANIFEST = 7;
inline constexpr uint8_t STATE_DFU_UPLOAD_IDLE = 9;
inline constexpr uint8_t STATE_DFU_ERROR = 10;
// bState before any reply of the current wait has been seen.
inline constexpr uint8_t STATE_NONE_SEEN = 255;

// DfuSe command codes, sent in a DFU_DNLOAD of block 0.
inline constexpr uint8_t DFUSE_SET_ADDRESS = 0x21;
inline constexpr uint8_t DFUSE_ERASE = 0x41;
inline constexpr int DFUSE_COMMAND_LENGTH = 5;
inline constexpr int DFUSE_COMMAND_BLOCK = 0;

// The last status reply that arrived whole; only get_status writes it.
struct DfuStatus {
    uint8_t bStatus;
    int32_t bwPollTimeout;
    uint8_t bState;
    uint8_t iString;
};
extern DfuStatus dfuStatus;

// Blocks the calling thread for `ms` milliseconds with one nanosleep.
void sleep_ms(int ms);

// Sets the overall limit of each wait that starts from now on (negative counts
// as 0); DFU_WAIT_LIMIT_MS until changed. Lets tests reach the limit quickly.
void dfu_set_wait_limit_ms(int ms);
// The same for the short limit; DFU_SHORT_WAIT_LIMIT_MS until changed.
void dfu_set_short_wait_limit_ms(int ms);
// While on, each wait that starts has the short limit, or the wait limit when
// that is shorter.
void dfu_use_short_waits(bool on);
// Whether the last wait ended because its limit ran out, rather than on an
// exit state or a failed status request.
bool dfu_wait_ran_out();

// DFU_GETSTATUS: bStatus when exactly 6 bytes arrived, else -1 (dfuStatus untouched).
int get_status(libusb_device_handle* handle, int interface);

// Each wait polls DFU_GETSTATUS, sleeping the device's bwPollTimeout between
// polls (at least DFU_MIN_POLL_INTERVAL_MS), and ends on its exit states, on a
// failed status request or at the wait limit.
// Poll until the device can take a DFU_DNLOAD / a DFU_UPLOAD.
void wait_idle(libusb_device_handle* handle, int interface);
void wait_idle_up(libusb_device_handle* handle, int interface);
// Poll until a download / upload step has been carried out: 0 when done,
// 10 on dfuERROR (2 on dfuIDLE for the upload), else the last bState seen in
// this wait (255 if none).
int wait_ready_dn(libusb_device_handle* handle, int interface);
int wait_ready_up(libusb_device_handle* handle, int interface);

// wait_idle(_up), then one DFU_DNLOAD / DFU_UPLOAD: 0 when exactly `length`
// bytes moved, else the transfer's own result. A length outside
// 0..DFU_MAX_TRANSFER_LENGTH gives LIBUSB_ERROR_INVALID_PARAM and sends nothing.
int download_cmd(libusb_device_handle* handle, int interface, const unsigned char* data,
                 int blockNumber, int length);
int upload_cmd(libusb_device_handle* handle, int interface, unsigned char* buffer, int blockNumber,
               int length);
// One DFU_UPLOAD with no status poll first, for a device known to rest in
// dfuIDLE or dfuUPLOAD-IDLE; results as upload_cmd.
int upload_in_idle(libusb_device_handle* handle, int interface, unsigned char* buffer,
                   int blockNumber, int length);

// DfuSe commands through download_cmd with block 0; they do not wait for the
// device to carry the command out.
int FLASH_set_address(libusb_device_handle* handle, int interface, uint32_t address);
int FLASH_erase_address(libusb_device_handle* handle, int interface, uint32_t address);

// DFU_CLRSTATUS, from dfuERROR back to dfuIDLE: 0 when the device took it,
// else the transfer's own result.
int clear_status(libusb_device_handle* handle, int interface);

// DFU_ABORT; its outcome is not examined.
void DFU_abort(libusb_device_handle* handle, int interface);
