// Preloaded into the built program by tst_closeprogram: once the program's
// event loop runs, it clicks the main window's close button as a user would,
// so the test watches the real program end. It says on stderr what it did,
// and how the program set up its application object.
#include <QApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <cstdio>
#include <utility>

namespace {

constexpr int RETRY_INTERVAL_MS = 50;
constexpr int MAX_ATTEMPTS = 200;
constexpr int NOT_FOUND_EXIT_CODE = 3;

QPushButton* visibleCloseButton() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!qobject_cast<QMainWindow*>(window) || !window->isVisible())
            continue;
        auto* button = window->findChild<QPushButton*>("pb_close");
        if (button && button->isVisible() && button->isEnabled())
            return button;
    }
    return nullptr;
}

// Whether high-DPI scaling and pixmaps are on; Qt 6 always has both and has
// dropped the attributes.
std::pair<bool, bool> highDpiAttributes() {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    return {QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling),
            QCoreApplication::testAttribute(Qt::AA_UseHighDpiPixmaps)};
#else
    return {true, true};
#endif
}

void clickClose(int attempt) {
    QPushButton* button = visibleCloseButton();
    if (button) {
        const std::pair<bool, bool> highDpi = highDpiAttributes();
        std::fprintf(stderr, "closeclick: desktop file name %s, high-DPI scaling %d, pixmaps %d\n",
                     qPrintable(QGuiApplication::desktopFileName()), int(highDpi.first),
                     int(highDpi.second));
        std::fputs("closeclick: clicking pb_close\n", stderr);
        QTest::mouseClick(button, Qt::LeftButton);
        return;
    }
    if (attempt >= MAX_ATTEMPTS) {
        std::fputs("closeclick: no visible, enabled pb_close\n", stderr);
        std::fflush(stderr);
        std::_Exit(NOT_FOUND_EXIT_CODE);
    }
    QTimer::singleShot(RETRY_INTERVAL_MS, [attempt] { clickClose(attempt + 1); });
}

void scheduleClick() {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { clickClose(1); }, Qt::QueuedConnection);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(scheduleClick)
