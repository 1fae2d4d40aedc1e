/*
 * Relates the application font's point size to the default one, and multiplies style sheet pixels
 * or a widget's point size by such a ratio.
 */
#include "desktopfont.h"

#include <QApplication>
#include <QFont>
#include <QFontInfo>
#include <QRegularExpression>
#include <QWidget>

namespace DesktopFont {

double ratio() {
    const QFont font = QApplication::font();
    // pointSizeF() is -1 for a font set in pixels; QFontInfo then supplies the size in points.
    const double points = font.pointSizeF() > 0 ? font.pointSizeF() : QFontInfo(font).pointSizeF();
    return points / DEFAULT_POINT_SIZE;
}

QString scaleStyleSheet(const QString& styleSheet, double ratio) {
    static const QRegularExpression fontPixels("(font(?:-size)?:\\s*)(\\d+)px");
    QString scaled;
    int copied = 0;
    QRegularExpressionMatchIterator it = fontPixels.globalMatch(styleSheet);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        // With a 12 point desktop font the ratio is 12 / 9, so 12px becomes 16px.
        const int pixels = qRound(match.captured(2).toInt() * ratio);
        scaled += styleSheet.mid(copied, match.capturedStart(2) - copied);
        scaled += QString::number(pixels);
        copied = match.capturedEnd(2);
    }
    return scaled + styleSheet.mid(copied);
}

void scaleFont(QWidget* widget, double ratio) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * ratio);
    widget->setFont(font);
}

} // namespace DesktopFont
