// The window and its message boxes as users see them, drawn through Qt's X
// platform on an Xvfb of their own (tests/run-in-xvfb), in the states that
// matter: at start, telling that no stick was found, asking, during a run,
// after a run that programmed the stick and after one that failed. Each row
// of one table of palettes, fonts and states builds a window, photographs it
// in its state and checks that
// - each text stands out from its background (WCAG 2.1's contrast of 4.5 for
//   normal text; 3 for the log box's placeholder, a hint that the default
//   light palette draws at half strength; disabled buttons are exempt),
// - each text fits the room its widget gives it, and the window is 600 x 400
//   unless the font needs more, and then no larger than needed,
// - with the system's palette and font, the pictures match the reference in
//   fixtures/look/, made from the Qt 5 build: exactly in a Qt 5 build, and in
//   a Qt 6 build (the window only) exactly outside the texts, whose ink may
//   differ only as font rendering does.
// CTest runs the suite at scale 1 and 2, at 144 DPI (STICK_XVFB_DPI, where
// the window must be as large in Qt 5 as in Qt 6: 1.5 times its size at 96),
// and under qt5ct's (qt6ct's) "darker" scheme (STICK_LOOK_SYSTEM=dark: the
// system's palette is then expected dark). At 18 and 24 points the log's and
// the instruction's text grows with the font.
// STICK_LOOK_WRITE=DIR writes every picture into DIR instead of comparing.
//
// Log lines are appended to the box as the log object does: the log object
// stays bound to the first window of the process, and each row builds its own.
#include "highdpi.h"
#include "mainwindow.h"
#include "virtualstick.h"
#include "windowlook.h"

#include <QAbstractTextDocumentLayout>
#include <QCursor>
#include <QElapsedTimer>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>
#include <cmath>
#include <memory>

namespace {

const QSize FORM_SIZE(600, 400);
const double NORMAL_TEXT_CONTRAST = 4.5;
const double PLACEHOLDER_CONTRAST = 3.0;
// Outside the texts a Qt 6 picture is the Qt 5 one; inside, the ink of each
// text may be this much more or less, and its extent a pixel off at scale 1
// (Qt 6 places a glyph by its fractional ascent).
const double INK_TOLERANCE = 0.25;
// Between a button's icon and its text, as the styles draw them.
const int ICON_TEXT_GAP = 4;
const int BOX_POLL_MS = 10;
const int BOX_TIMEOUT_MS = 20000;
const int WINDOW_TIMEOUT_MS = 20000;
const int SETTLE_POLL_MS = 20;
const int SETTLE_TIMEOUT_MS = 5000;
// The DPI that desktops start from, and scale from.
const double BASE_DPI = 96.0;
// How far a text's height may stray from its font's growth: glyphs are set on
// whole pixels.
const double GROWTH_TOLERANCE = 0.2;

enum class State { Start, NotFound, Question, Programming, Finished, Failure };

// The states that a message box shows.
bool isBox(State state) {
    return state == State::NotFound || state == State::Question;
}

struct Scene {
    State state;
    const char* name;
    QStringList lines;
    int steps;
    bool running;
};

const QList<Scene> SCENES{
    {State::Start, "start", {}, 0, false},
    {State::NotFound, "not-found", {}, 0, false},
    {State::Question, "question", {}, 0, false},
    {State::Programming,
     "programming",
     {"Detected Arcade Stick\n", "Checking for update...\n", "Downloaded new version 1.1.0\n",
      "Programming...\n"},
     17,
     true},
    {State::Finished,
     "finished",
     {"Detected Arcade Stick\n", "Checking for update...\n", "Downloaded new version 1.1.0\n",
      "Programming...\n", "Successfully programmed\n"},
     29,
     false},
    {State::Failure,
     "failure",
     {"Detected Arcade Stick\n", "Checking for update...\n", "Net error: -1\n"},
     23,
     false},
};

// A place where text is drawn, in the picture's pixels.
struct TextArea {
    QString what;
    QRect rect;
    double minimumContrast;
};

struct Shot {
    QImage image;
    qreal ratio = 1.0;
    QList<TextArea> areas;
    QStringList unfit;
};

QPalette darkPalette() {
    QPalette palette(QColor("#e0e0e0"), QColor("#353535"));
    palette.setColor(QPalette::Base, QColor("#232323"));
    palette.setColor(QPalette::Text, QColor("#f0f0f0"));
    palette.setColor(QPalette::WindowText, QColor("#f0f0f0"));
    palette.setColor(QPalette::ButtonText, QColor("#f0f0f0"));
    palette.setColor(QPalette::Highlight, QColor("#2a82da"));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor("#a0a0a0"));
    return palette;
}

bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

double luminance(QRgb pixel) {
    auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(pixel)) + 0.7152 * channel(qGreen(pixel)) +
           0.0722 * channel(qBlue(pixel));
}

double contrast(QRgb a, QRgb b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

QRgb commonestColour(const QImage& image, const QRect& rect) {
    QHash<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb commonest = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            commonest = it.key();
        }
    return commonest;
}

int inkOf(QRgb pixel, QRgb background) {
    return qMax(qAbs(qRed(pixel) - qRed(background)), qMax(qAbs(qGreen(pixel) - qGreen(background)),
                                                           qAbs(qBlue(pixel) - qBlue(background))));
}

struct Ink {
    qint64 amount = 0;
    QRect extent;
};

Ink inkIn(const QImage& image, const QRect& rect, QRgb background) {
    Ink ink;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (const int amount = inkOf(image.pixel(x, y), background)) {
                ink.amount += amount;
                ink.extent |= QRect(x, y, 1, 1);
            }
    return ink;
}

QRect inPicture(QWidget* top, QWidget* widget, const QRect& rect, qreal ratio) {
    const QRect inTop(widget->mapTo(top, rect.topLeft()), rect.size());
    return QRect(QPoint(qRound(inTop.left() * ratio), qRound(inTop.top() * ratio)),
                 QSize(qRound(inTop.width() * ratio), qRound(inTop.height() * ratio)));
}

// The part of a button's contents that its text takes, the icon beside it left out.
QRect buttonText(QPushButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QRect contents =
        button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    if (button->icon().isNull())
        return contents;
    const int iconWidth = button->iconSize().width() + ICON_TEXT_GAP;
    const int textWidth = button->fontMetrics().horizontalAdvance(button->text());
    const int left = contents.center().x() - (iconWidth + textWidth) / 2 + iconWidth;
    return QRect(left, contents.top(), contents.right() - left + 1, contents.height());
}

// Every label, button and log box of `top`: where its text is drawn, and
// whether the text fits there.
void collectTexts(QWidget* top, qreal ratio, Shot& shot) {
    for (QLabel* label : top->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        const QRect room = label->contentsRect();
        const QFontMetrics metrics = label->fontMetrics();
        const bool fits =
            label->wordWrap()
                ? metrics.boundingRect(room, Qt::TextWordWrap, label->text()).height() <=
                      room.height()
                : metrics.horizontalAdvance(label->text()) <= room.width() &&
                      metrics.height() <= room.height();
        if (!fits)
            shot.unfit << label->text();
        shot.areas << TextArea{label->text(), inPicture(top, label, room, ratio),
                               NORMAL_TEXT_CONTRAST};
    }
    for (QPushButton* button : top->findChildren<QPushButton*>()) {
        if (!button->isVisible())
            continue;
        const QRect room = buttonText(button);
        const QFontMetrics metrics = button->fontMetrics();
        if (metrics.horizontalAdvance(button->text()) > room.width() ||
            metrics.height() > room.height())
            shot.unfit << button->text();
        shot.areas << TextArea{button->text(), inPicture(top, button, room, ratio),
                               button->isEnabled() ? NORMAL_TEXT_CONTRAST : 0.0};
    }
    for (QTextEdit* log : top->findChildren<QTextEdit*>()) {
        QWidget* viewport = log->viewport();
        const int margin = qCeil(log->document()->documentMargin());
        const QRect room = viewport->rect().adjusted(margin, 0, -margin, 0);
        const QFontMetrics metrics(log->document()->defaultFont());
        const bool empty = log->document()->isEmpty();
        for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next())
            if (metrics.horizontalAdvance(block.text()) > room.width())
                shot.unfit << block.text();
        shot.areas << TextArea{empty ? log->placeholderText() : log->toPlainText(),
                               inPicture(top, viewport, room, ratio),
                               empty ? PLACEHOLDER_CONTRAST : NORMAL_TEXT_CONTRAST};
    }
}

Shot photograph(QWidget* top) {
    Shot shot;
    const QPixmap pixmap = top->grab();
    shot.image = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
    shot.ratio = pixmap.devicePixelRatio();
    collectTexts(top, shot.ratio, shot);
    return shot;
}

// The texts whose most distinct pixel stands out less than they need.
QStringList faintTexts(const Shot& shot) {
    QStringList faint;
    for (const TextArea& area : shot.areas) {
        if (area.minimumContrast == 0.0)
            continue;
        const QRgb background = commonestColour(shot.image, area.rect);
        double best = 1.0;
        for (int y = area.rect.top(); y <= area.rect.bottom(); ++y)
            for (int x = area.rect.left(); x <= area.rect.right(); ++x)
                best = qMax(best, contrast(shot.image.pixel(x, y), background));
        if (best < area.minimumContrast)
            faint << QString("\"%1\" (%2)").arg(area.what).arg(best, 0, 'f', 2);
    }
    return faint;
}

// The window once its texts stand out, or as it is when a time-out has
// passed: some styles (Adwaita's) fade a button in over a few frames after it
// is enabled again.
Shot photographSettled(QWidget* top) {
    Shot shot = photograph(top);
    QElapsedTimer settling;
    settling.start();
    while (!faintTexts(shot).isEmpty() && settling.elapsed() < SETTLE_TIMEOUT_MS) {
        QTest::qWait(SETTLE_POLL_MS);
        shot = photograph(top);
    }
    return shot;
}

bool within(const QRect& a, const QRect& b, int pixels) {
    return qAbs(a.left() - b.left()) <= pixels && qAbs(a.top() - b.top()) <= pixels &&
           qAbs(a.right() - b.right()) <= pixels && qAbs(a.bottom() - b.bottom()) <= pixels;
}

// What differs between a picture and its reference; with `textRendering`,
// the texts' pixels are compared by their ink.
QStringList differences(const Shot& shot, const QImage& reference, bool textRendering) {
    if (shot.image.size() != reference.size())
        return {QString("size %1x%2, reference %3x%4")
                    .arg(shot.image.width())
                    .arg(shot.image.height())
                    .arg(reference.width())
                    .arg(reference.height())};
    QStringList found;
    QRegion texts;
    if (textRendering)
        for (const TextArea& area : shot.areas) {
            texts += area.rect;
            const QRgb background = commonestColour(reference, area.rect);
            const Ink got = inkIn(shot.image, area.rect, background);
            const Ink want = inkIn(reference, area.rect, background);
            if (qAbs(got.amount - want.amount) > INK_TOLERANCE * qMax(want.amount, qint64(1)) ||
                !within(got.extent, want.extent, qCeil(shot.ratio)))
                found << QString("the text \"%1\"").arg(area.what);
        }
    int pixels = 0;
    QPoint first;
    for (int y = 0; y < reference.height(); ++y)
        for (int x = 0; x < reference.width(); ++x)
            if (shot.image.pixel(x, y) != reference.pixel(x, y) && !texts.contains(QPoint(x, y)))
                if (pixels++ == 0)
                    first = QPoint(x, y);
    if (pixels > 0)
        found << QString("%1 pixels, the first at %2,%3").arg(pixels).arg(first.x()).arg(first.y());
    return found;
}

// The scale the desktop asks for: its DPI over 96 (the Xvfb's, which
// claims it in Xft.dpi as desktops do) times Qt's own scale factor.
qreal screenScale() {
    const QByteArray dpi = qgetenv("STICK_XVFB_DPI");
    const QByteArray factor = qgetenv("QT_SCALE_FACTOR");
    return (dpi.isEmpty() ? 1.0 : dpi.toDouble() / BASE_DPI) *
           (factor.isEmpty() ? 1.0 : factor.toDouble());
}

// Whether the desktop's font is the one that the window's look was drawn at
// (qt5ct's, for one, is larger); the window is 600 x 400 at that font.
bool atDefaultFont() {
    return QApplication::font().pointSizeF() == DEFAULT_FONT_POINT_SIZE;
}

// The height of the ink of the text that `widget` draws in `rect` (its own
// coordinates), in device-independent pixels.
qreal inkHeight(QWidget* top, QWidget* widget, const QRect& rect) {
    const QPixmap pixmap = top->grab();
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
    const QRect area = inPicture(top, widget, rect, pixmap.devicePixelRatio());
    const QRgb background = commonestColour(image, area);
    return inkIn(image, area, background).extent.height() / pixmap.devicePixelRatio();
}

QString pictureName(const char* scene, qreal ratio) {
    return QString::fromLatin1(scene) + (ratio > 1.0 ? QString("@%1x").arg(ratio) : QString()) +
           ".png";
}

} // namespace

class TestWindowLook : public QObject {
    Q_OBJECT

public:
    // The program's own scaling, set up before the application object.
    static void initMain() { HighDpi::configure(); }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void scenes_data();
    void scenes();
    void windowSizeAtTheScreensScale();
    void textGrowsWithTheFont_data();
    void textGrowsWithTheFont();

private:
    void putInScene(MainWindow& window, const Scene& scene);
    Shot photographBox(MainWindow& window, State state);
    void check(const Shot& shot, const Scene& scene, const QString& row, bool reference);

    std::unique_ptr<vstick::VirtualStick> stick;
    QPalette systemPalette;
    QFont systemFont;
};

void TestWindowLook::initTestCase() {
    systemPalette = QApplication::palette();
    systemFont = QApplication::font();
    if (qgetenv("STICK_LOOK_SYSTEM") == "dark")
        QVERIFY2(isDark(systemPalette), "the platform theme did not give its dark palette");
    // Keep the pointer off every button: a button under it draws a narrower border.
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());

    vstick::Options options;
    stick = std::make_unique<vstick::VirtualStick>(options, false);
    stick->plug();
}

void TestWindowLook::cleanupTestCase() {
    stick.reset();
}

void TestWindowLook::cleanup() {
    QApplication::setPalette(systemPalette);
    QApplication::setFont(systemFont);
}

void TestWindowLook::scenes_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<int>("pointSize"); // 0: the system's font
    QTest::addColumn<QString>("look");
    QTest::addColumn<int>("scene"); // in SCENES

    for (bool dark : {false, true})
        for (int pointSize : {0, 14, 18, 24}) {
            const QString palette = dark ? "dark" : "system";
            const QString font = pointSize ? QString("%1pt").arg(pointSize) : QString("system");
            const QString look = palette + "-" + font;
            for (int scene = 0; scene < SCENES.size(); ++scene)
                QTest::newRow(qPrintable(look + " " + SCENES[scene].name))
                    << dark << pointSize << look << scene;
        }
}

void TestWindowLook::scenes() {
    QFETCH(bool, dark);
    QFETCH(int, pointSize);
    QFETCH(QString, look);
    QFETCH(int, scene);
    if (dark)
        QApplication::setPalette(darkPalette());
    if (pointSize) {
        QFont font = systemFont;
        font.setPointSize(pointSize);
        QApplication::setFont(font);
    }
    // The references are drawn at scale 1 and 2.
    const qreal scale = screenScale();
    const bool reference =
        !dark && pointSize == 0 && !isDark(systemPalette) && (scale == 1.0 || scale == 2.0);

    MainWindow window;
    if (pointSize == 0 && atDefaultFont())
        QCOMPARE(window.size(), FORM_SIZE);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, WINDOW_TIMEOUT_MS));
    const Scene& shown = SCENES[scene];
    putInScene(window, shown);
    const Shot shot =
        isBox(shown.state) ? photographBox(window, shown.state) : photographSettled(&window);
    check(shot, shown, look, reference);
    if (QTest::currentTestFailed())
        return;
    const QSize needed = window.minimumSizeHint();
    QCOMPARE(window.width(), qMax(FORM_SIZE.width(), needed.width()));
    QCOMPARE(window.height(), qMax(FORM_SIZE.height(), needed.height()));
}

// A run's state as the launch and the run's signals leave it.
void TestWindowLook::putInScene(MainWindow& window, const Scene& scene) {
    if (scene.lines.isEmpty())
        return;
    auto* log = window.findChild<QTextEdit*>("te_outputWindow");
    log->clear();
    window.findChild<QProgressBar*>("pb_progress")->setValue(0);
    QVERIFY(
        QMetaObject::invokeMethod(&window, scene.running ? "disableElements" : "enableElements"));
    for (const QString& line : scene.lines)
        log->append(line);
    for (int i = 0; i < scene.steps; ++i)
        QVERIFY(QMetaObject::invokeMethod(&window, "incrementProgressByOne"));
    // A label's new text lays the row out again, from a posted event.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// The box that a click on the search button brings up, with the stick
// plugged (the question, answered No) or not (the notice, answered OK),
// photographed once it is on the screen.
Shot TestWindowLook::photographBox(MainWindow& window, State state) {
    const bool question = state == State::Question;
    if (!question)
        stick->unplug();
    Shot shot;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible() || !box->windowHandle()->isExposed())
            return;
        poll.stop();
        shot = photograph(box);
        box->button(question ? QMessageBox::No : QMessageBox::Ok)->click();
    });
    QTimer giveUp;
    giveUp.setSingleShot(true);
    connect(&giveUp, &QTimer::timeout, [&] {
        poll.stop();
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->done(QMessageBox::Cancel);
    });
    poll.start(BOX_POLL_MS);
    giveUp.start(BOX_TIMEOUT_MS);
    window.findChild<QPushButton*>("pb_startStopSearch")->click();
    if (!question)
        stick->plug();
    return shot;
}

void TestWindowLook::check(const Shot& shot, const Scene& scene, const QString& row,
                           bool reference) {
    QVERIFY2(!shot.image.isNull(), qPrintable(QString("no picture of %1").arg(scene.name)));
    const qreal ratio = shot.ratio;
    const QString writeDir = qEnvironmentVariable("STICK_LOOK_WRITE");
    if (!writeDir.isEmpty()) {
        QVERIFY(shot.image.save(writeDir + "/" + row + "-" + pictureName(scene.name, ratio)));
        if (reference)
            QVERIFY(shot.image.save(writeDir + "/" + pictureName(scene.name, ratio)));
    }
    const QStringList faint = faintTexts(shot);
    QVERIFY2(faint.isEmpty(),
             qPrintable(QString("%1: too faint: %2").arg(scene.name, faint.join(", "))));
    QVERIFY2(shot.unfit.isEmpty(),
             qPrintable(QString("%1: cut: %2").arg(scene.name, shot.unfit.join(", "))));
    const bool qt5 = QLibraryInfo::version().majorVersion() == 5;
    // Qt 6 sets the message box's lines of text at its own line height; the
    // box is Qt's, the window is this program's.
    if (!reference || !writeDir.isEmpty() || (!qt5 && isBox(scene.state)))
        return;
    const QString file = QString(LOOK_FIXTURE_DIR "/") + pictureName(scene.name, ratio);
    const QImage picture(file);
    QVERIFY2(!picture.isNull(), qPrintable("no reference " + file));
    const QStringList found =
        differences(shot, picture.convertToFormat(QImage::Format_RGB32), !qt5);
    QVERIFY2(found.isEmpty(),
             qPrintable(QString("%1 differs from %2: %3").arg(scene.name, file, found.join("; "))));
}

// A desktop that scales by 1.5 (144 DPI) gets a window 1.5 times as large in
// Qt 5 as in Qt 6, where Qt 5 would round the factor to 2.
void TestWindowLook::windowSizeAtTheScreensScale() {
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, WINDOW_TIMEOUT_MS));
    if (atDefaultFont())
        QCOMPARE(window.size(), FORM_SIZE);
    QCOMPARE(window.devicePixelRatioF(), screenScale());
    QCOMPARE(window.grab().toImage().size(), window.size() * screenScale());
}

void TestWindowLook::textGrowsWithTheFont_data() {
    QTest::addColumn<int>("pointSize");
    QTest::newRow("18pt") << 18;
    QTest::newRow("24pt") << 24;
}

// The log's line and the instruction grow as the desktop's font does, from
// their heights at the default font.
void TestWindowLook::textGrowsWithTheFont() {
    QFETCH(int, pointSize);
    QFont font = systemFont;
    font.setPointSizeF(DEFAULT_FONT_POINT_SIZE);
    QApplication::setFont(font);
    const QString line = "Downloaded new version 1.1.0";
    auto heights = [&line] {
        MainWindow window;
        window.show();
        if (!QTest::qWaitForWindowExposed(&window, WINDOW_TIMEOUT_MS))
            return QPair<qreal, qreal>(0, 0);
        auto* log = window.findChild<QTextEdit*>("te_outputWindow");
        log->append(line);
        auto* info = window.findChild<QLabel*>("lb_info");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QRectF first =
            log->document()->documentLayout()->blockBoundingRect(log->document()->begin());
        return qMakePair(inkHeight(&window, log->viewport(), first.toAlignedRect()),
                         inkHeight(&window, info, info->contentsRect()));
    };
    const QPair<qreal, qreal> atDefault = heights();
    QVERIFY(atDefault.first > 0 && atDefault.second > 0);
    font.setPointSize(pointSize);
    QApplication::setFont(font);
    const QPair<qreal, qreal> atSize = heights();
    const double growth = pointSize / DEFAULT_FONT_POINT_SIZE;
    for (const auto& [what, before, after] :
         {std::make_tuple("log", atDefault.first, atSize.first),
          std::make_tuple("instruction", atDefault.second, atSize.second)})
        QVERIFY2(qAbs(after / before / growth - 1.0) <= GROWTH_TOLERANCE,
                 qPrintable(QString("%1: %2 px at %3 pt, %4 px at %5 pt")
                                .arg(what)
                                .arg(before)
                                .arg(DEFAULT_FONT_POINT_SIZE)
                                .arg(after)
                                .arg(pointSize)));
}

QTEST_MAIN(TestWindowLook)
#include "tst_windowlook.moc"
