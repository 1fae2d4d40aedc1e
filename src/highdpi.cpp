#include "highdpi.h"

#include <QGuiApplication>

namespace HighDpi {

// Qt 6 always scales, with the screen's own factor (1.5 at 144 DPI); Qt 5
// does so only when asked, and would round 1.5 to 2, drawing a window a third
// larger than Qt 6 does.
void configure() {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#if QT_VERSION >= QT_VERSION_CHECK(5, 14, 0)
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
#endif
}

} // namespace HighDpi
