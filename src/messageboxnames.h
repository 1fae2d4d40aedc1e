#pragma once

class QMessageBox;

// A message box's icon tells what kind of message it is, and is drawn as an
// image without text, which a screen reader has nothing to say of: it gets
// the kind's name.
namespace MessageBoxNames {

void nameIcon(QMessageBox& box);

} // namespace MessageBoxNames
