// The window's look beside its style sheets; see windowlook.h.
#include "windowlook.h"

#include "ui_mainwindow.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPalette>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QtMath>

namespace {

// The style sheets give the window and the boxes light backgrounds and leave
// the text to the palette, which on a dark desktop is light. These are the
// text colours of Qt's default light palette, which the backgrounds were
// chosen with.
const QColor LIGHT_BACKGROUND_TEXT(0x00, 0x00, 0x00);
const QColor LIGHT_BACKGROUND_DISABLED_TEXT(0xbe, 0xbe, 0xbe);
const int PLACEHOLDER_ALPHA = 128;

// The style sheets' push buttons: a 3 px border and 6 px of padding on each
// side, and at least 5 em wide.
const int BUTTON_FRAME_PX = 3 + 6;
const int BUTTON_MINIMUM_EMS = 5;
// What QProgressBar's own size hint adds to the height of its font.
const int PROGRESS_BAR_TEXT_MARGIN_PX = 8;
// The widest text of the bar, at its maximum.
const int PROGRESS_PERCENT_MAXIMUM = 100;

void setLightBackgroundText(QWidget* widget) {
    QPalette palette = widget->palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
        palette.setColor(QPalette::Active, role, LIGHT_BACKGROUND_TEXT);
        palette.setColor(QPalette::Inactive, role, LIGHT_BACKGROUND_TEXT);
        palette.setColor(QPalette::Disabled, role, LIGHT_BACKGROUND_DISABLED_TEXT);
    }
    QColor placeholder = LIGHT_BACKGROUND_TEXT;
    placeholder.setAlpha(PLACEHOLDER_ALPHA);
    palette.setColor(QPalette::PlaceholderText, placeholder);
    widget->setPalette(palette);
}

} // namespace

// Style sheets give each widget they style a palette of its own when it is
// polished, taken from the application's: the text colours are set on every
// widget after that.
void keepLightBackgroundText(QWidget* top) {
    const QList<QWidget*> widgets = top->findChildren<QWidget*>();
    top->ensurePolished();
    for (QWidget* widget : widgets)
        widget->ensurePolished();
    setLightBackgroundText(top);
    for (QWidget* widget : widgets)
        setLightBackgroundText(widget);
}

// The height of a line of `font` as Qt 5 sets it: ascent and descent each
// rounded up to whole pixels. Qt 6 keeps them fractional, and so sets lines,
// and the em of the style sheets, a pixel closer; sizes taken from this
// height look the same whichever Qt the window is built against.
int lineHeight(const QFont& font) {
    const QFontMetricsF metrics(font);
    return qCeil(metrics.ascent()) + qCeil(metrics.descent());
}

// A button is never made narrower or lower than its text and the style
// sheet's frame need.
void keepRoomForText(QPushButton* button) {
    const int line = lineHeight(button->font());
    const int textWidth =
        qMax(button->fontMetrics().horizontalAdvance(button->text()), BUTTON_MINIMUM_EMS * line);
    const QSize needed(textWidth + 2 * BUTTON_FRAME_PX, line + 2 * BUTTON_FRAME_PX);
    button->setMinimumSize(needed.expandedTo(button->sizeHint()));
}

// Each paragraph of the log takes one line of lineHeight(). Appended
// paragraphs take the format of the paragraph they follow, back to the
// first, which a clear of the box resets.
void keepLogLineHeight(QTextEdit* log) {
    QTextCursor first(log->document());
    QTextBlockFormat format = first.blockFormat();
    if (format.lineHeightType() == QTextBlockFormat::FixedHeight)
        return;
    format.setLineHeight(lineHeight(log->font()), QTextBlockFormat::FixedHeight);
    first.setBlockFormat(format);
}

void fitToFont(Ui_MainWindow& form) {
    keepRoomForText(form.pb_startStopSearch);
    keepRoomForText(form.pb_close);
    QProgressBar* bar = form.pb_progress;
    bar->setMinimumHeight(lineHeight(bar->font()) + PROGRESS_BAR_TEXT_MARGIN_PX);
    const QString widest =
        QString(bar->format()).replace("%p", QString::number(PROGRESS_PERCENT_MAXIMUM));
    QLabel* status = form.lb_progressStatus;
    status->setMinimumWidth(
        qMax(status->minimumWidth(), status->fontMetrics().horizontalAdvance(widest)));
    keepLogLineHeight(form.te_outputWindow);
}

double desktopFontRatio() {
    const QFont font = QApplication::font();
    const double points = font.pointSizeF() > 0 ? font.pointSizeF() : QFontInfo(font).pointSizeF();
    return points / DEFAULT_FONT_POINT_SIZE;
}

QString scaleStyleSheetFonts(const QString& styleSheet, double ratio) {
    static const QRegularExpression fontPixels("(font(?:-size)?:\\s*)(\\d+)px");
    QString scaled;
    int copied = 0;
    QRegularExpressionMatchIterator it = fontPixels.globalMatch(styleSheet);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        scaled += styleSheet.mid(copied, match.capturedStart(2) - copied);
        scaled += QString::number(qRound(match.captured(2).toInt() * ratio));
        copied = match.capturedEnd(2);
    }
    return scaled + styleSheet.mid(copied);
}

void scaleFont(QWidget* widget, double ratio) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * ratio);
    widget->setFont(font);
}
