#pragma once

// Stands in for libusb_init and libusb_exit in a suite linked with
// -Wl,--wrap=libusb_init,--wrap=libusb_exit: the suite decides whether
// initialisation succeeds and sees which calls the code under test made.
// The real library is never initialised.
namespace LibusbInitWrap {

extern int initResult; // what libusb_init returns
extern int initCalls;
extern int exitCalls;
extern bool nonDefaultContext; // a call named a context other than the default one

} // namespace LibusbInitWrap
