#pragma once

// The window's look beside its style sheets: text colours that go with the
// sheets' light backgrounds, sizes taken from the font, and the window's own
// font sizes following the desktop's font.

class QFont;
class QString;
class QPushButton;
class QTextEdit;
class QWidget;
class Ui_MainWindow;

// Gives `top` and every widget in it the dark text of Qt's light palette.
void keepLightBackgroundText(QWidget* top);

// The height of a line of `font` as Qt 5 sets it.
int lineHeight(const QFont& font);

// A button is never made narrower or lower than its text and the style
// sheet's frame need.
void keepRoomForText(QPushButton* button);

// Each paragraph of the log takes one line of lineHeight().
void keepLogLineHeight(QTextEdit* log);

// The form's buttons, progress bar, its status label and the log sized from
// their fonts.
void fitToFont(Ui_MainWindow& form);

// The point size of the font that Qt gives a desktop without settings of its
// own, beside which the window's own font sizes (the log's points, the style
// sheet's pixels) were chosen: on a desktop with a larger or smaller font
// they grow or shrink with it, and on a default desktop stay as they are.
constexpr double DEFAULT_FONT_POINT_SIZE = 9.0;

// The application font's size over the default one.
double desktopFontRatio();

// `styleSheet` with each of its font sizes in pixels multiplied by `ratio`.
QString scaleStyleSheetFonts(const QString& styleSheet, double ratio);

// Multiplies the point size that `widget`'s own font sets by `ratio`.
void scaleFont(QWidget* widget, double ratio);
