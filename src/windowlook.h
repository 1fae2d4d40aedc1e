#pragma once

// The window's look beside its style sheets: text colours that go with the
// sheets' light backgrounds, and sizes taken from the font.

class QFont;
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
