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

void clickClose(int attempt) {
    QPushButton* button = visibleCloseButton();
    if (button) {
        std::fprintf(stderr, "closeclick: desktop file name %s, high-DPI scaling %d, pixmaps %d\n",
                     qPrintable(QGuiApplication::desktopFileName()),
                     int(QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling)),
                     int(QCoreApplication::testAttribute(Qt::AA_UseHighDpiPixmaps)));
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
