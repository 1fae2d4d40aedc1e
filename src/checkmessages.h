#pragma once

// The message boxes that tell the user what the device check found, styled
// as the window is.

struct DeviceCheck;

// Shows the box for `check`, modally; true when the device is ready and the
// user agreed to the update.
bool reportAndAsk(const DeviceCheck& check);
