#pragma once

// Link-time wraps (see LIBUSB_TRACE_WRAPS in tests/CMakeLists.txt) around the
// libusb calls of the device check and the update run, and around malloc and
// free: they record, in order and with the calling thread, what the code
// under test did, and can make a call fail. Every call not told to fail goes
// to the real function, so the virtual stick still answers through the real
// libusb.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

class QThread;

namespace LibusbTrace {

enum class Kind {
    GetList,    // object: the list obtained (null on failure); value: the result
    FreeList,   // object: the list; value: the unref argument
    Open,       // libusb_open; object: the handle (null on failure); value: the result
    OpenVidPid, // object: the handle, or null
    Close,      // object: the handle
    Exit,
    AllocBuffer, // malloc of a firmware buffer; object: the block, or null
    FreeBuffer,  // free of the last firmware buffer
    Mark,        // a point in the test itself, see mark()
};

struct Call {
    Kind kind;
    const void* object;
    long value;
    QThread* thread;
    // Nesting of event loops on the calling thread: 0 outside any loop.
    int loopLevel;
    std::chrono::steady_clock::time_point at;
};

// Make the next calls fail; 0 / false lets them through again.
extern std::atomic<int> listFailure; // libusb_get_device_list returns this
extern std::atomic<int> openFailure; // libusb_open returns this without opening
extern std::atomic<bool> bufferAllocationFails;
// libusb_get_device_descriptor returns this for the first device of each
// list, after filling in the descriptor all the same.
extern std::atomic<int> firstDescriptorFailure;
// Called on the calling thread after each libusb_get_device_list, before the
// caller sees the list. Set it while no other thread uses libusb.
extern std::function<void()> afterGetList;

std::vector<Call> calls();
std::vector<Call> callsOf(Kind kind);
void mark(long value = 0);
// Forgets the calls and lets every call through.
void reset();

} // namespace LibusbTrace
