#pragma once

// A link-time wrap of libusb_control_transfer (see tst_programming in
// tests/CMakeLists.txt) that makes the flash seem to hold another value than
// the one written: it flips one bit in the first byte of the reply to a
// chosen whole-block DFU_UPLOAD, as a device whose flash took a block wrongly
// would answer. Every other transfer goes to libusb unchanged.

#include <atomic>

namespace UploadCorruption {

// Block number (wValue) of the upload whose reply to flip, once; the
// information block's upload is never one, being shorter than a block. -1
// flips nothing.
extern std::atomic<int> block;

} // namespace UploadCorruption
