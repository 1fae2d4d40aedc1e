#pragma once

// How the program scales to the screen's DPI. Takes effect only when called
// before the application object is created.
namespace HighDpi {

void configure();

} // namespace HighDpi
