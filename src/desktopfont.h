#pragma once

#include <QString>

class QWidget;

// The window's own font sizes (the log's points, the style sheet's pixels)
// were chosen beside Qt's default font; on a desktop with a larger or smaller
// font they grow or shrink with it, and on a default desktop stay as they are.
namespace DesktopFont {

// The point size of the font that Qt gives a desktop without settings of its
// own, against which the window's font sizes were chosen.
constexpr double DEFAULT_POINT_SIZE = 9.0;

// The application font's size over the default one.
double ratio();

// `styleSheet` with each of its font sizes in pixels multiplied by `ratio`.
QString scaleStyleSheet(const QString& styleSheet, double ratio);

// Multiplies the point size that `widget`'s own font sets by `ratio`.
void scaleFont(QWidget* widget, double ratio);

} // namespace DesktopFont
