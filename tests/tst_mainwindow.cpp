// The window as it comes up, with libusb initialising successfully (the
// initialisation calls are wrapped, see libusbinitwrap.h). Every function
// builds a window of its own. The log object stays bound to the first
// window's box after that window is gone, so nothing in this suite logs.
#include "libusbinitwrap.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"
#include "windowlook.h"

#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResource>
#include <QSpacerItem>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QtEndian>
#include <QtTest>

namespace {

// The colours of the window's look. colourAt returns exact pixels and QCOMPARE wants full
// equality, so a blended edge pixel would not match any of them.
const QColor GREY("#B5B5B5");
const QColor DARK_RED("#872525");
const QColor WHITE("#ffffff");
const char* const ICON_PATH = ":/resources/Application.ico";
// The sizes in the order the icon file stores them, which is not sorted. Both the raw directory
// entries and the images from QImageReader are compared with this list index by index.
const QList<int> ICON_SIZES{32, 16, 48, 64, 128, 96, 256};

// Looks through all descendants, and gives null unless the object has both the name and the type
// asked for. Asking for QWidget finds a button or a text box by name alone.
template <typename T> T* child(QWidget& window, const char* name) {
    return window.findChild<T*>(QString::fromLatin1(name));
}

// Goes through the meta-object because the slot is private to MainWindow. A failed QVERIFY returns
// from this helper only, and the calling test carries on.
void incrementProgress(MainWindow& window, int times) {
    for (int i = 0; i < times; ++i)
        QVERIFY(QMetaObject::invokeMethod(&window, "incrementProgressByOne"));
}

// The colour of the window's pixel at a point given in a child's coordinates.
QColor colourAt(const QImage& shot, QWidget& window, const QWidget* widget, QPoint point) {
    const QPoint inWindow = widget->mapTo(&window, point);
    // A grabbed image is measured in device pixels while widget coordinates are logical. At a
    // ratio of 2, the point (10, 5) is found at pixel (20, 10).
    return shot.pixelColor(inWindow * shot.devicePixelRatio());
}

// Describes one level of a layout in visual order. A nested layout appears by its own name, so
// callers descend into it with itemAt(i)->layout() and call this again.
QStringList widgetsOf(QLayout* layout) {
    QStringList names;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        // An item is a widget, a layout or a spacer, and the accessors for the other two kinds
        // return null. A spacer has no object name, so its size hint and policies stand in for
        // one.
        if (item->widget())
            names << item->widget()->objectName();
        else if (item->layout())
            names << item->layout()->objectName();
        else if (QSpacerItem* spacer = item->spacerItem())
            names << QString("spacer %1x%2 %3/%4")
                         .arg(spacer->sizeHint().width())
                         .arg(spacer->sizeHint().height())
                         .arg(spacer->sizePolicy().horizontalPolicy())
                         .arg(spacer->sizePolicy().verticalPolicy());
    }
    return names;
}

// Builds the text from the enum values in the format widgetsOf uses, giving "spacer 40x20 7/1".
// The two formats must change together.
QString expandingSpacer() {
    return QString("spacer 40x20 %1/%2").arg(QSizePolicy::Expanding).arg(QSizePolicy::Minimum);
}

} // namespace

// QtTest runs the private slots in the order declared here, with initTestCase first, and calls
// progress once for each row of progress_data.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void libusbIsInitialisedAndShutDownOnTheDefaultContext();
    void progress_data();
    void progress();
    void formBuildsTheWidgetTree();
    void formKeepsAGivenObjectName();
    void metaObjectHasTheSixSlotsInOrder();
    void lookIsStyled();
    void iconHoldsSevenBitmapsInOrder();
    void closeEndsTheEventLoopWithZero();
};

// The offscreen platform's own font is larger than a desktop's default one,
// which the window's font sizes follow: the window is checked as it looks on
// a default desktop.
void TestMainWindow::initTestCase() {
    QFont font = QApplication::font();
    font.setPointSizeF(DEFAULT_FONT_POINT_SIZE);
    // Set on the application before the first window is built, so that the windows of all later
    // tests start from it.
    QApplication::setFont(font);
}

// The counters run on through the whole suite, so the test compares differences and not totals.
// The window is on the heap so that its destruction can be timed and its effect checked on its
// own.
void TestMainWindow::libusbIsInitialisedAndShutDownOnTheDefaultContext() {
    const int initsBefore = LibusbInitWrap::initCalls;
    const int exitsBefore = LibusbInitWrap::exitCalls;
    auto* window = new MainWindow;
    QCOMPARE(LibusbInitWrap::initCalls, initsBefore + 1);
    QCOMPARE(LibusbInitWrap::exitCalls, exitsBefore);
    // A failed initialisation writes a line into this box, so an empty box confirms the success
    // path.
    QCOMPARE(child<QTextEdit>(*window, "te_outputWindow")->toPlainText(), QString());

    delete window;
    QCOMPARE(LibusbInitWrap::exitCalls, exitsBefore + 1);
    QVERIFY(!LibusbInitWrap::nonDefaultContext);
}

// The bar has 29 steps and the label shows the percentage cut down to a whole number: 1 of 29 is
// 3.4, shown as 3%, and 28 of 29 is 96.6, shown as 96%. A 30th step leaves value and label at
// their end.
void TestMainWindow::progress_data() {
    QTest::addColumn<int>("increments");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("label");

    QTest::newRow("right after start-up") << 0 << 0 << "0%";
    QTest::newRow("one step") << 1 << 1 << "3%";
    QTest::newRow("one step short") << 28 << 28 << "96%";
    QTest::newRow("a whole run") << 29 << 29 << "100%";
    QTest::newRow("one step past the end") << 30 << 29 << "100%";
}

void TestMainWindow::progress() {
    QFETCH(int, increments);
    QFETCH(int, value);
    QFETCH(QString, label);

    MainWindow window;
    auto* bar = child<QProgressBar>(window, "pb_progress");
    // The range is checked before stepping, because the rows' values and percentages only hold for
    // 0 to 29.
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 29);
    incrementProgress(window, increments);
    QCOMPARE(bar->value(), value);
    QCOMPARE(child<QLabel>(window, "lb_progressStatus")->text(), label);
}

void TestMainWindow::formBuildsTheWidgetTree() {
    MainWindow window;
    QCOMPARE(window.objectName(), QString("MainWindow"));
    QCOMPARE(window.size(), QSize(600, 400));
    QCOMPARE(window.windowTitle(), QString("Arcade Stick Update Tool"));
    QCOMPARE(window.styleSheet(), QString());
    QVERIFY(!window.menuWidget());
    QVERIFY(!window.findChild<QStatusBar*>());
    QVERIFY(!window.findChild<QToolBar*>());

    QWidget* central = window.centralWidget();
    QCOMPARE(central->objectName(), QString("centralwidget"));
    // The style sits on the central widget, while the window's own style sheet stays empty, as
    // checked above.
    QCOMPARE(central->styleSheet(), DESKTOP_CSS_STYLE);
    QLayout* rows = central->layout();
    QVERIFY(qobject_cast<QVBoxLayout*>(rows));
    QCOMPARE(rows->objectName(), QString("verticalLayout"));
    QCOMPARE(widgetsOf(rows),
             (QStringList{"horizontalLayout", "te_outputWindow", "horizontalLayout_2"}));
    // Items 0 and 2 of the column are the nested rows. Item 1 is the text box, whose layout()
    // would be null.
    QCOMPARE(widgetsOf(rows->itemAt(0)->layout()),
             (QStringList{"lb_info", expandingSpacer(), "pb_startStopSearch"}));
    QCOMPARE(widgetsOf(rows->itemAt(2)->layout()),
             (QStringList{"pb_progress", "lb_progressStatus", expandingSpacer(), "pb_close"}));

    QCOMPARE(child<QLabel>(window, "lb_info")->text(),
             QString("Hold HOME + OPTION and insert Arcade Stick"));
    QCOMPARE(child<QPushButton>(window, "pb_startStopSearch")->text(),
             QString("Search for device"));
    auto* log = child<QTextEdit>(window, "te_outputWindow");
    QCOMPARE(log->placeholderText(), QString("Output window..."));
    QVERIFY(log->isReadOnly());
    QCOMPARE(log->font().pointSize(), 8);
    auto* bar = child<QProgressBar>(window, "pb_progress");
    QVERIFY(!bar->isTextVisible());
    QCOMPARE(bar->minimumWidth(), 350); // its height follows the font
    auto* status = child<QLabel>(window, "lb_progressStatus");
    QCOMPARE(status->minimumHeight(), 13);
    // The form alone asks for 47 pixels. The window takes more when "100%" needs it: a text 52
    // pixels wide gives 52, one 30 pixels wide leaves 47.
    QCOMPARE(status->minimumWidth(), qMax(47, status->fontMetrics().horizontalAdvance("100%")));
    auto* close = child<QPushButton>(window, "pb_close");
    QCOMPARE(close->text(), QString("Close"));
    QVERIFY(close->isEnabled());
    QVERIFY(child<QPushButton>(window, "pb_startStopSearch")->isEnabled());
}

// Runs the form on plain QMainWindow objects, without MainWindow's constructor. A name set
// beforehand must survive setupUi, and an empty one is filled in.
void TestMainWindow::formKeepsAGivenObjectName() {
    QMainWindow named;
    named.setObjectName("Custom");
    Ui_MainWindow form;
    form.setupUi(&named);
    QCOMPARE(named.objectName(), QString("Custom"));

    QMainWindow unnamed;
    Ui_MainWindow other;
    other.setupUi(&unnamed);
    QCOMPARE(unnamed.objectName(), QString("MainWindow"));
    QCOMPARE(other.lb_info->font().pointSize(), 8);
    QVERIFY(!other.lb_info->font().bold());
    // These are the form's own values. A finished MainWindow shows 0 and "0%" instead, so the
    // start state does not come from the form.
    QCOMPARE(other.pb_progress->value(), 24);
    QCOMPARE(other.pb_progress->minimumSize(), QSize(350, 0));
    QCOMPARE(other.lb_progressStatus->minimumSize(), QSize(47, 13));
    QCOMPARE(other.lb_progressStatus->text(), QString());
}

void TestMainWindow::metaObjectHasTheSixSlotsInOrder() {
    const QMetaObject& meta = MainWindow::staticMetaObject;
    QStringList signatures;
    // Starting at methodOffset skips the methods inherited from QMainWindow and its bases, so that
    // the list holds MainWindow's own.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        signatures << QString::fromLatin1(method.methodSignature());
    }
    QCOMPARE(signatures,
             (QStringList{"on_pb_startStopSearch_clicked()", "on_pb_close_clicked()",
                          "disableElements()", "enableElements()", "incrementProgressByOne()",
                          "on_pb_progress_valueChanged(int)"}));
    // Equal numbers mean that the class adds no property of its own.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
}

void TestMainWindow::lookIsStyled() {
    MainWindow window;
    window.show();
    // The window has to be laid out and its style applied before fonts, geometry and pixels can be
    // read.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* info = child<QLabel>(window, "lb_info");
    QCOMPARE(info->font().pixelSize(), 14);
    QVERIFY(info->font().bold());

    QImage shot = window.grab().toImage();
    // The stretch between label and button draws nothing, so its centre shows the bare background.
    // A layout item's geometry is relative to the central widget, which is why that widget is
    // passed to colourAt.
    const QRect gap = window.centralWidget()->layout()->itemAt(0)->layout()->itemAt(1)->geometry();
    QCOMPARE(colourAt(shot, window, window.centralWidget(), gap.center()), GREY);
    for (const char* name : {"pb_startStopSearch", "pb_close", "te_outputWindow"}) {
        QWidget* framed = child<QWidget>(window, name);
        const int midX = framed->width() / 2;
        const int midY = framed->height() / 2;
        // One pixel in from the top or left edge lies on the frame, and four pixels in lies past
        // it on the fill. A frame four or more pixels wide would fail the last check.
        QCOMPARE(colourAt(shot, window, framed, {midX, 1}), DARK_RED);
        QCOMPARE(colourAt(shot, window, framed, {1, midY}), DARK_RED);
        QCOMPARE(colourAt(shot, window, framed, {4, midY}), WHITE);
    }
    auto* bar = child<QProgressBar>(window, "pb_progress");
    QCOMPARE(colourAt(shot, window, bar, bar->rect().center()), WHITE);

    incrementProgress(window, 29);
    // The earlier image is a snapshot, so a new one is needed. With 29 of 29 steps done the filled
    // part covers the bar's centre, which was still white at 0.
    shot = window.grab().toImage();
    QCOMPARE(colourAt(shot, window, bar, bar->rect().center()), DARK_RED);
}

void TestMainWindow::iconHoldsSevenBitmapsInOrder() {
    // Asks how the resource is stored. QFile below delivers the unpacked bytes.
    QCOMPARE(QResource(ICON_PATH).compressionAlgorithm(), QResource::ZlibCompression);

    QFile file(ICON_PATH);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray ico = file.readAll();
    const auto* bytes = reinterpret_cast<const uchar*>(ico.constData());
    // An icon file starts with a 6-byte header: the type is at offset 2, with 1 for an icon, and
    // the number of images at offset 4.
    QCOMPARE(qFromLittleEndian<quint16>(bytes + 2), quint16(1));
    QCOMPARE(qFromLittleEndian<quint16>(bytes + 4), quint16(ICON_SIZES.size()));
    for (int i = 0; i < ICON_SIZES.size(); ++i) {
        // Directory entries of 16 bytes follow the header, so entry 2 starts at byte 38.
        const uchar* entry = bytes + 6 + 16 * i;
        // The width is a single byte, which cannot hold 256; the format writes 0 for it.
        const int side = entry[0] == 0 ? 256 : entry[0];
        QCOMPARE(side, ICON_SIZES[i]);
        QCOMPARE(qFromLittleEndian<quint16>(entry + 6), quint16(32));
        const quint32 offset = qFromLittleEndian<quint32>(entry + 12);
        // The 40 bytes of the bitmap header must lie inside the file before they are read.
        QVERIFY(offset + 40 <= quint32(ico.size()));
        QCOMPARE(qFromLittleEndian<quint32>(bytes + offset), quint32(40)); // a bitmap, no PNG
        // The height in an icon's bitmap header counts the colour rows and the mask rows together,
        // so a 32 pixel image states 64.
        QCOMPARE(qFromLittleEndian<qint32>(bytes + offset + 8), qint32(2 * side));
        QCOMPARE(qFromLittleEndian<quint16>(bytes + offset + 14), quint16(32));
    }

    QImageReader reader(ICON_PATH);
    QCOMPARE(reader.imageCount(), ICON_SIZES.size());
    QList<int> sides;
    bool darkRedBall = false;
    // The reader stands on the first image at the start, so reading comes before jumping. The
    // colour search stops at the first hit in any image, while the sizes are gathered from all of
    // them.
    do {
        const QImage image = reader.read();
        QVERIFY(image.hasAlphaChannel());
        sides << image.width();
        for (int y = 0; y < image.height() && !darkRedBall; ++y)
            for (int x = 0; x < image.width() && !darkRedBall; ++x)
                darkRedBall = image.pixelColor(x, y) == DARK_RED;
    } while (reader.jumpToNextImage());
    QCOMPARE(sides, ICON_SIZES);
    QVERIFY(darkRedBall);

    MainWindow window;
    QCOMPARE(window.windowIcon().availableSizes().size(), ICON_SIZES.size());
}

void TestMainWindow::closeEndsTheEventLoopWithZero() {
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The click is queued so that it happens once exec() is running. Made directly here, it would
    // come before there is a loop to end.
    QTimer::singleShot(0, &window, [&window] {
        QTest::mouseClick(child<QPushButton>(window, "pb_close"), Qt::LeftButton);
    });
    QTimer guard;
    guard.setSingleShot(true);
    // If the button does not end the loop, this does so after 10 seconds with 1, and the
    // comparison fails where the test would otherwise hang.
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(10000);
    QCOMPARE(QApplication::exec(), 0);
}

// Creates the QApplication that widgets need, then runs the slots.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
