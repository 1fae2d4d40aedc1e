/*
 * Counts the calls to init and exit and answers init with a preset result; a null context, which
 * is libusb's default, leaves nonDefaultContext as it was.
 */
#include "libusbinitwrap.h"

#include <libusb.h>

namespace LibusbInitWrap {

int initResult = LIBUSB_SUCCESS;
int initCalls = 0;
int exitCalls = 0;
bool nonDefaultContext = false;

} // namespace LibusbInitWrap

extern "C" int __wrap_libusb_init(libusb_context** context) {
    ++LibusbInitWrap::initCalls;
    if (context != nullptr)
        LibusbInitWrap::nonDefaultContext = true;
    return LibusbInitWrap::initResult;
}

extern "C" void __wrap_libusb_exit(libusb_context* context) {
    ++LibusbInitWrap::exitCalls;
    if (context != nullptr)
        LibusbInitWrap::nonDefaultContext = true;
}
