// Whole update runs of a build with the test signing key compiled in: the
// real window (offscreen) and worker thread, the virtual stick under
// umockdev, and the reference update server on port 80 of a private loopback
// serving a catalog signed with make-package sign. Only an image signed with
// the built-in key reaches the flash.
#include "fixtures/packages.h"
#include "fixtures/signing.h"
#include "fixtures/sticktrace.h"
#include "fixtures/updateserverprocess.h"
#include "fixtures/windowdriver.h"
#include "mainwindow.h"
#include "virtualstick.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextEdit>
#include <QtTest>
#include <libusb.h>
#include <memory>

using namespace sticktrace;
using namespace testpackages;

namespace {

constexpr uint32_t APPLICATION = vstick::kApplicationAddress;
// Large enough to reach the second sector.
constexpr int IMAGE_SIZE = 150 * 1024;
constexpr int LISTED_TIMEOUT_MS = 10000;
// Bounds make-package sign and publish.
constexpr int SIGN_TIMEOUT_MS = 30000;

const QString IMAGE_NAME = "stick-hw2.bin";
const QString SIGNATURE_NAME = IMAGE_NAME + ".minisig";
const QString PROGRAMMED_LINE = "Successfully programmed\n";

QStringList programmed(const QString& version) {
    return {"Detected Arcade Stick\n", "Checking for update...\n",
            "Downloaded new version " + version + "\n", "Programming...\n", PROGRAMMED_LINE};
}

const QStringList PROGRAMMED = programmed("1.1.0");
const QStringList REJECTED{"Detected Arcade Stick\n", "Checking for update...\n",
                           "Error occured: 65792\n"};

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestSignedUpdate : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void catalogs_data();
    void catalogs();

private:
    QByteArray signImage(const QByteArray& image, const QString& keyName, const QString& version);
    void writeSignedCatalog(const QByteArray& served, const QByteArray& signature,
                            const QString& version);
    void prepareStick();

    QTemporaryDir work;
    std::unique_ptr<vstick::VirtualStick> stick;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<WindowDriver> driver;
    UpdateServerProcess reference;
};

void TestSignedUpdate::initTestCase() {
    QVERIFY(work.isValid());
    stick = std::make_unique<vstick::VirtualStick>(vstick::Options{}, false);
    window = std::make_unique<MainWindow>();
    window->show();
    driver = std::make_unique<WindowDriver>(*window);
    QVERIFY(driver->logBox()->toPlainText().isEmpty()); // libusb came up
}

void TestSignedUpdate::cleanup() {
    reference.stop();
}

void TestSignedUpdate::cleanupTestCase() {
    driver.reset();
    window.reset();
    stick.reset();
}

// The publisher's step: make-package sign for `version` with the key pair
// `keyName`; the signature it wrote, or nothing when it failed.
QByteArray TestSignedUpdate::signImage(const QByteArray& image, const QString& keyName,
                                       const QString& version) {
    const QString imagePath = work.filePath("unsigned.bin");
    const QString packagePath = work.filePath("signed.pkg");
    if (!writeFile(imagePath, image))
        return {};
    QProcess makePackage;
    makePackage.start(PHP_EXECUTABLE,
                      {UPDATESERVER_DIR "/make-package", "sign", "--version", version, "--hardware",
                       "2", "--secret-key", testsigning::keyPath(keyName, "key"), imagePath,
                       packagePath});
    if (!makePackage.waitForFinished(SIGN_TIMEOUT_MS) || makePackage.exitCode() != 0)
        return {};
    return readFile(packagePath + ".minisig");
}

// A published catalog offering `served` as `version` for hardware 2, with
// `signature` named beside it unless it is empty.
void TestSignedUpdate::writeSignedCatalog(const QByteArray& served, const QByteArray& signature,
                                          const QString& version) {
    const QString folder = work.filePath("catalog");
    QVERIFY(QDir(folder).removeRecursively() && QDir().mkpath(folder));
    QVERIFY(writeFile(folder + "/" + IMAGE_NAME, served));
    QJsonObject entry{{"hardware", 2}, {"version", version}, {"file", IMAGE_NAME}};
    if (!signature.isEmpty()) {
        QVERIFY(writeFile(folder + "/" + SIGNATURE_NAME, signature));
        entry.insert("signature", SIGNATURE_NAME);
    }
    QVERIFY(writeFile(folder + "/manifest.json",
                      QJsonDocument(QJsonObject{{"images", QJsonArray{entry}}}).toJson()));
    QProcess publish;
    publish.start(PHP_EXECUTABLE, {UPDATESERVER_DIR "/make-package", "publish", folder});
    QVERIFY(publish.waitForFinished(SIGN_TIMEOUT_MS));
    QVERIFY2(publish.exitCode() == 0, publish.readAllStandardError().constData());
}

// Plugs the stick in with an application that says version 1.0.0, so that
// the server offers its catalog's image.
void TestSignedUpdate::prepareStick() {
    if (stick->plugged())
        stick->unplug();
    const QByteArray application = stampVersion(randomBytes(IMAGE_SIZE, 3), 1, 0, 0);
    stick->writeFlash(APPLICATION, {application.begin(), application.end()});
    stick->plug();
    QTRY_VERIFY_WITH_TIMEOUT(listedByLibusb(), LISTED_TIMEOUT_MS);
}

void TestSignedUpdate::catalogs_data() {
    QTest::addColumn<QString>("keyName");
    QTest::addColumn<bool>("withSignature");
    QTest::addColumn<bool>("imageSwapped");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("signed with the built-in key")
        << "test" << true << false << "1.1.0" << PROGRAMMED;
    // Major, minor and patch all differ, so that their order shows.
    QTest::newRow("signed for 1.2.3") << "test" << true << false << "1.2.3" << programmed("1.2.3");
    QTest::newRow("signed with another key") << "other" << true << false << "1.1.0" << REJECTED;
    QTest::newRow("no signature") << "test" << false << false << "1.1.0" << REJECTED;
    // A server that was broken into: the signature stays, the image changes.
    QTest::newRow("image swapped after signing") << "test" << true << true << "1.1.0" << REJECTED;
}

void TestSignedUpdate::catalogs() {
    QFETCH(QString, keyName);
    QFETCH(bool, withSignature);
    QFETCH(bool, imageSwapped);
    QFETCH(QString, version);
    QFETCH(QStringList, lines);

    const QStringList parts = version.split('.');
    const auto stamped = [&parts](quint32 seed) {
        return stampVersion(randomBytes(IMAGE_SIZE, seed), parts[0].toInt(), parts[1].toInt(),
                            parts[2].toInt());
    };
    const QByteArray image = stamped(11);
    const QByteArray signature = signImage(image, keyName, version);
    QVERIFY(!signature.isEmpty());
    const QByteArray served = imageSwapped ? stamped(12) : image;
    writeSignedCatalog(served, withSignature ? signature : QByteArray(), version);
    prepareStick();
    const QByteArray before = toBytes(stick->readFlash(APPLICATION, IMAGE_SIZE));
    QVERIFY2(reference.start(work.filePath("catalog")), qPrintable(reference.output()));

    QVERIFY(driver->runUpdate());
    QCOMPARE(driver->logLines(), lines);
    QVERIFY(reference.requestLines().value(0).endsWith(" hw=2 device=1.0.0 offered=" + version +
                                                       " answer=update"));
    const QByteArray after = toBytes(stick->readFlash(APPLICATION, IMAGE_SIZE));
    QCOMPARE(after, lines.contains(PROGRAMMED_LINE) ? image : before);
}

QTEST_MAIN(TestSignedUpdate)
#include "tst_signedupdate.moc"
