/*
 * Stands between the code under test and the real libusb, malloc and free. Except for the
 * descriptor wrapper, the wrappers append a Call to one mutex-guarded list, which tests read as a
 * copy. Failures are chosen through atomics read on the calling thread. The descriptor wrapper
 * depends on the listing wrapper, which remembers the first device of the latest list.
 */
#include "libusbtrace.h"

#include "programfirmwareworker.h"

#include <QThread>
#include <libusb.h>
#include <mutex>

extern "C" {
// The linker's --wrap option binds each __real_ name to the original function; C linkage keeps the
// names unmangled so that they match.
ssize_t __real_libusb_get_device_list(libusb_context* context, libusb_device*** list);
void __real_libusb_free_device_list(libusb_device** list, int unref);
int __real_libusb_get_device_descriptor(libusb_device* device,
                                        libusb_device_descriptor* descriptor);
int __real_libusb_open(libusb_device* device, libusb_device_handle** handle);
libusb_device_handle* __real_libusb_open_device_with_vid_pid(libusb_context* context,
                                                             uint16_t vendorId, uint16_t productId);
void __real_libusb_close(libusb_device_handle* handle);
void __real_libusb_exit(libusb_context* context);
void* __real_malloc(size_t size);
void __real_free(void* block);
}

namespace LibusbTrace {

std::atomic<int> listFailure{0};
std::atomic<int> openFailure{0};
std::atomic<bool> bufferAllocationFails{false};
std::atomic<int> firstDescriptorFailure{0};
std::function<void()> afterGetList;

namespace {

// Built on first use, so a call recorded during static initialisation still finds it constructed.
std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

std::vector<Call>& recorded() {
    static std::vector<Call> list;
    return list;
}

std::atomic<const void*> lastBuffer{nullptr};
std::atomic<const libusb_device*> firstListed{nullptr};

// The time is taken under the lock, so list order and time order agree. The loop level can only be
// asked on the thread itself, hence here and not when a test reads the call.
void record(Kind kind, const void* object, long value) {
    std::lock_guard<std::mutex> guard(lock());
    QThread* thread = QThread::currentThread();
    recorded().push_back(
        Call{kind, object, value, thread, thread->loopLevel(), std::chrono::steady_clock::now()});
}

} // namespace

std::vector<Call> calls() {
    std::lock_guard<std::mutex> guard(lock());
    return recorded();
}

std::vector<Call> callsOf(Kind kind) {
    std::vector<Call> matching;
    for (const Call& call : calls())
        if (call.kind == kind)
            matching.push_back(call);
    return matching;
}

void mark(long value) {
    record(Kind::Mark, nullptr, value);
}

// lastBuffer and firstListed are kept: a buffer allocated before the reset is still recorded when
// freed.
void reset() {
    listFailure = 0;
    openFailure = 0;
    bufferAllocationFails = false;
    firstDescriptorFailure = 0;
    afterGetList = nullptr;
    std::lock_guard<std::mutex> guard(lock());
    recorded().clear();
}

} // namespace LibusbTrace

using LibusbTrace::Kind;

extern "C" ssize_t __wrap_libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    const int failure = LibusbTrace::listFailure;
    const ssize_t result = failure != 0 ? failure : __real_libusb_get_device_list(context, list);
    // A failed listing need not have set *list, so it is not read: a listFailure of -1 is recorded
    // as null with value -1.
    LibusbTrace::record(Kind::GetList, result < 0 ? nullptr : *list, static_cast<long>(result));
    // An empty list holds only its terminator, so a result of 0 leaves no first device.
    LibusbTrace::firstListed = result > 0 ? (*list)[0] : nullptr;
    if (LibusbTrace::afterGetList)
        LibusbTrace::afterGetList();
    return result;
}

extern "C" int __wrap_libusb_get_device_descriptor(libusb_device* device,
                                                   libusb_device_descriptor* descriptor) {
    const int result = __real_libusb_get_device_descriptor(device, descriptor);
    const int failure = LibusbTrace::firstDescriptorFailure;
    // Devices are compared by address alone.
    return failure != 0 && device == LibusbTrace::firstListed ? failure : result;
}

extern "C" void __wrap_libusb_free_device_list(libusb_device** list, int unref) {
    // Recorded before the release, while no other thread can be given the same address.
    LibusbTrace::record(Kind::FreeList, list, unref);
    __real_libusb_free_device_list(list, unref);
}

extern "C" int __wrap_libusb_open(libusb_device* device, libusb_device_handle** handle) {
    const int failure = LibusbTrace::openFailure;
    const int result = failure != 0 ? failure : __real_libusb_open(device, handle);
    LibusbTrace::record(Kind::Open, result == 0 ? *handle : nullptr, result);
    return result;
}

extern "C" libusb_device_handle* __wrap_libusb_open_device_with_vid_pid(libusb_context* context,
                                                                        uint16_t vendorId,
                                                                        uint16_t productId) {
    // openFailure has no effect here; a failed open shows as a null handle, with value 0 either
    // way.
    libusb_device_handle* handle =
        __real_libusb_open_device_with_vid_pid(context, vendorId, productId);
    LibusbTrace::record(Kind::OpenVidPid, handle, 0);
    return handle;
}

extern "C" void __wrap_libusb_close(libusb_device_handle* handle) {
    LibusbTrace::record(Kind::Close, handle, 0);
    __real_libusb_close(handle);
}

extern "C" void __wrap_libusb_exit(libusb_context* context) {
    LibusbTrace::record(Kind::Exit, nullptr, 0);
    __real_libusb_exit(context);
}

extern "C" void* __wrap_malloc(size_t size) {
    // A firmware buffer is recognised by its exact size alone.
    if (size != ProgramFirmwareWorker::FIRMWARE_BUFFER_SIZE)
        return __real_malloc(size);
    void* block = LibusbTrace::bufferAllocationFails ? nullptr : __real_malloc(size);
    LibusbTrace::lastBuffer = block;
    LibusbTrace::record(Kind::AllocBuffer, block, 0);
    return block;
}

extern "C" void __wrap_free(void* block) {
    // lastBuffer is null when no buffer is outstanding, so without the null test free(nullptr)
    // would be recorded.
    if (block != nullptr && block == LibusbTrace::lastBuffer) {
        // Cleared before the release, since malloc may reuse the address for an unrelated block.
        LibusbTrace::lastBuffer = nullptr;
        LibusbTrace::record(Kind::FreeBuffer, block, 0);
    }
    __real_free(block);
}
