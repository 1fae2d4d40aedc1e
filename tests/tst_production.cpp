// The update server on its production stack: nginx and PHP-FPM from the
// system's packages with the shipped site and pool files, as run-stack runs
// them, on port 80 of a private loopback. The real tool updates the virtual
// stick through the window against it, the stack refuses what is not the
// tool's request, and clients that send a byte a second hold up no one else.
#include "fixtures/heldlog.h"
#include "fixtures/packages.h"
#include "fixtures/productionstack.h"
#include "fixtures/sticktrace.h"
#include "fixtures/updateserverprocess.h"
#include "fixtures/windowdriver.h"
#include "mainwindow.h"
#include "virtualstick.h"

#include <QTextEdit>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace sticktrace;
using namespace testpackages;

namespace {

constexpr uint32_t FLASH_END = vstick::kFlashBase + vstick::kFlashSize;
constexpr uint32_t APPLICATION = vstick::kApplicationAddress;
constexpr int IMAGE_SIZE = 150 * 1024;
constexpr int BLOCK_SIZE = 512;
constexpr int LISTED_TIMEOUT_MS = 10000;
constexpr int UNPLUG_TIMEOUT_MS = 10000;
constexpr int REPLY_TIMEOUT_S = 10;
constexpr int SLOW_CLIENTS = 4;
// A slow client gives up after this long even when the test does not end it.
constexpr int SLOW_CLIENT_LIMIT_S = 40;
constexpr int SLOW_CLIENTS_UNDER_WAY_MS = 5000;
// client_header_timeout in the shipped site.
constexpr int NGINX_HEADER_WAIT_S = 10;
constexpr int LOCAL_DEFAULT_PORT = 8080;
constexpr int BLOCK_VERSION_OFFSET = 412;
// How long PHP may take to reach its log line, and the reply to follow.
constexpr int HELD_LOG_MS = 15000;
const QByteArray BOUNDARY = "ProductionSuiteBoundary";

const QString READY_BOX = "Arcade Stick is ready.\nDo you want to start the update process?";
const QStringList PROGRAMMED_LINES{"Detected Arcade Stick\n", "Checking for update...\n",
                                   "Downloaded new version 1.1.0\n", "Programming...\n",
                                   "Successfully programmed\n"};

int connectToServer(int port = 80) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{REPLY_TIMEOUT_S, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// Sends `request` and reads the reply until the server closes, within the
// time-outs set on the socket; `halfClose` closes the sending side once the
// request is out.
QByteArray exchange(const QByteArray& request, int port = 80, bool halfClose = false) {
    const int sock = connectToServer(port);
    if (sock < 0)
        return {};
    QByteArray reply;
    if (send(sock, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size() &&
        (!halfClose || shutdown(sock, SHUT_WR) == 0)) {
        char buffer[16384];
        ssize_t got;
        while ((got = recv(sock, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, int(got));
    }
    close(sock);
    return reply;
}

QByteArray part(const QByteArray& field, const QByteArray& content) {
    return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"1\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
           "\r\n";
}

QByteArray post(const QByteArray& path, const QByteArray& parts) {
    const QByteArray body = parts + "--" + BOUNDARY + "--\r\n";
    return "POST " + path + " HTTP/1.0\r\nHost: localhost\r\nContent-Type: multipart/form-data; " +
           "boundary=" + BOUNDARY + "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

QByteArray infoBlock(int size = BLOCK_SIZE) {
    QByteArray block(size, '\0');
    block.replace(0, 4, "ASTK");
    block[5] = 2;
    return block;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Moves `path` into `outside` and leaves a link to it in its place.
bool linkFromOutside(const QString& path, const QString& outside) {
    const QString moved = outside + "/" + QFileInfo(path).fileName();
    return QDir().rename(path, moved) && QFile::link(moved, path);
}

// A folder outside every catalog that the daemons, running as nobody, can
// read, as a folder elsewhere on a host would be.
bool makeReadableByAll(const QTemporaryDir& folder) {
    return folder.isValid() &&
           QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ExeOwner | QFile::ReadGroup |
                                                    QFile::ExeGroup | QFile::ReadOther |
                                                    QFile::ExeOther);
}

// What the tool reads of a reply: the status after the HTTP version, the
// Content-Type and Content-Length headers, and the body.
struct ReplyAsRead {
    QByteArray status, contentType, contentLength, body;

    explicit ReplyAsRead(const QByteArray& reply) {
        const int end = reply.indexOf("\r\n\r\n");
        const QList<QByteArray> lines = reply.left(end).split('\n');
        status = lines.value(0).mid(lines.value(0).indexOf(' ') + 1).trimmed();
        for (const QByteArray& line : lines.mid(1)) {
            const QByteArray name = line.left(line.indexOf(':')).toLower();
            const QByteArray value = line.mid(line.indexOf(':') + 1).trimmed();
            if (name == "content-type")
                contentType = value;
            else if (name == "content-length")
                contentLength = value;
        }
        body = end < 0 ? QByteArray() : reply.mid(end + 4);
    }
};

// A client that sends the head of a request one byte a second, as a slow
// or hostile link does, until it is told to stop or the server drops it.
class SlowClient {
public:
    SlowClient() : worker([this] { drip(); }) {}
    ~SlowClient() {
        stopping = true;
        worker.join();
    }
    int bytesSent() const { return sent; }
    bool dropped() const { return lost; }

private:
    void drip() {
        const QByteArray head = "POST /upfile.php HTTP/1.0\r\nHost: localhost\r\nContent-Type: "
                                "multipart/form-data; boundary=x\r\nContent-Length: 700\r\n";
        const int sock = connectToServer();
        lost = sock < 0;
        for (int second = 0; !lost && !stopping && second < SLOW_CLIENT_LIMIT_S; ++second) {
            lost = send(sock, head.constData() + second % head.size(), 1, MSG_NOSIGNAL) != 1;
            sent += lost ? 0 : 1;
            for (int slice = 0; slice < 10 && !stopping; ++slice)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (sock >= 0)
            close(sock);
    }

    std::atomic<bool> stopping{false};
    std::atomic<bool> lost{false};
    std::atomic<int> sent{0};
    std::thread worker;
};

} // namespace

class TestProduction : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void malformedRefused_data();
    void malformedRefused();
    void updateThenNoUpdate();
    void slowClientsHoldNoOneUp();
    void repliesAsTheLocalDefault_data();
    void repliesAsTheLocalDefault();
    void replySwappedForALinkRefused_data();
    void replySwappedForALinkRefused();
    void filesOutsideTheCatalogRefused_data();
    void filesOutsideTheCatalogRefused();

private:
    void plugStickAt100();
    void verifyRun(const QStringList& lines);

    QTemporaryDir work;
    QByteArray image;
    ProductionStack stack;
    UpdateServerProcess localDefault;
    std::unique_ptr<vstick::VirtualStick> stick;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<WindowDriver> driver;
};

void TestProduction::initTestCase() {
    QVERIFY(work.isValid());
    image = stampVersion(randomBytes(IMAGE_SIZE, 15), 1, 1, 0);
    QVERIFY(writeCatalog(work.filePath("catalog"), {{2, "1.1.0", image}}));
    QVERIFY2(stack.start(work.filePath("catalog")), qPrintable(stack.output()));
    QVERIFY2(localDefault.start(work.filePath("catalog"), LOCAL_DEFAULT_PORT),
             qPrintable(localDefault.output()));

    stick = std::make_unique<vstick::VirtualStick>(vstick::Options{}, false);
    window = std::make_unique<MainWindow>();
    window->show();
    driver = std::make_unique<WindowDriver>(*window);
}

void TestProduction::cleanupTestCase() {
    driver.reset();
    window.reset();
    stick.reset();
    stack.stop();
    localDefault.stop();
}

// The application area says version 1.0.0, so the catalog's 1.1.0 is new.
void TestProduction::plugStickAt100() {
    if (stick->plugged())
        stick->unplug();
    stick->clearTrace();
    const QByteArray application =
        stampVersion(randomBytes(int(FLASH_END - APPLICATION), 100), 1, 0, 0);
    stick->writeFlash(APPLICATION, {application.begin(), application.end()});
    stick->plug();
    QTRY_VERIFY_WITH_TIMEOUT(listedByLibusb(), LISTED_TIMEOUT_MS);
}

void TestProduction::verifyRun(const QStringList& lines) {
    QVERIFY(driver->runUpdate());
    QCOMPARE(driver->boxes(), QStringList{READY_BOX});
    QCOMPARE(driver->logLines(), lines);
}

void TestProduction::malformedRefused_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("logged");

    const QByteArray block = part("upfile", infoBlock());
    QTest::newRow("GET") << QByteArray("GET /upfile.php HTTP/1.0\r\n\r\n")
                         << QByteArray("HTTP/1.1 405") << "rejected 405";
    QTest::newRow("another path") << post("/index.php", block) << QByteArray("HTTP/1.1 404")
                                  << "rejected 404";
    QTest::newRow("block one byte short") << post("/upfile.php", part("upfile", infoBlock(511)))
                                          << QByteArray("HTTP/1.1 400") << "rejected 400";
    QTest::newRow("two parts named upfile")
        << post("/upfile.php", block + block) << QByteArray("HTTP/1.1 400") << "rejected 400";
    QTest::newRow("file of 3000 bytes") << post("/upfile.php", part("upfile", infoBlock(3000)))
                                        << QByteArray("HTTP/1.1 400") << "rejected 400";
    // nginx refuses it itself: PHP never sees it.
    QTest::newRow("body over nginx's limit")
        << post("/upfile.php", part("upfile", infoBlock(16384))) << QByteArray("HTTP/1.1 413")
        << QString();
}

void TestProduction::malformedRefused() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    QFETCH(QString, logged);

    const int linesBefore = stack.requestLines().size();
    const QByteArray reply = exchange(request);
    QVERIFY2(reply.startsWith(status), reply.left(200).constData());
    QVERIFY(!reply.contains("\xB0\x0B\xB0\x0B"));
    const QStringList lines = stack.requestLines();
    if (logged.isEmpty()) {
        QCOMPARE(lines.size(), linesBefore);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(stack.requestLines().size(), linesBefore + 1, 5000);
        QVERIFY2(stack.requestLines().last().contains(logged),
                 qPrintable(stack.requestLines().last()));
    }
}

// The device, the server and the tool agree on the version just written.
void TestProduction::updateThenNoUpdate() {
    plugStickAt100();
    verifyRun(PROGRAMMED_LINES);
    QVERIFY(toBytes(stick->readFlash(APPLICATION, size_t(image.size()))) == image);
    QVERIFY(stick->waitUnplugged(UNPLUG_TIMEOUT_MS));

    stick->plug();
    QTRY_VERIFY_WITH_TIMEOUT(listedByLibusb(), LISTED_TIMEOUT_MS);
    verifyRun({"Detected Arcade Stick\n", "Checking for update...\n", "Already version 1.1.0"});

    const QStringList requests = stack.requestLines().mid(stack.requestLines().size() - 2);
    QCOMPARE(requests.size(), 2);
    QVERIFY2(requests[0].contains("client=127.0.0.1:"), qPrintable(requests[0]));
    QVERIFY2(requests[0].contains("hw=2 device=1.0.0 offered=1.1.0 answer=update"),
             qPrintable(requests[0]));
    QVERIFY2(requests[1].contains("hw=2 device=1.1.0 offered=- answer=no-update (up to date)"),
             qPrintable(requests[1]));
}

// The tool's own limit of 15 s for the exchange bounds the run; the slow
// clients are still connected, still sending, when it ends.
void TestProduction::slowClientsHoldNoOneUp() {
    plugStickAt100();
    std::vector<std::unique_ptr<SlowClient>> slow;
    for (int i = 0; i < SLOW_CLIENTS; ++i)
        slow.push_back(std::make_unique<SlowClient>());
    for (const auto& client : slow)
        QTRY_VERIFY_WITH_TIMEOUT(client->bytesSent() >= 2, SLOW_CLIENTS_UNDER_WAY_MS);

    verifyRun(PROGRAMMED_LINES);
    // nginx drops a client whose head has not come in 10 s; a slow run on a
    // loaded machine may outlast that, but none is dropped before it.
    for (const auto& client : slow)
        QVERIFY2(!client->dropped() || client->bytesSent() >= NGINX_HEADER_WAIT_S - 1,
                 qPrintable(QString::number(client->bytesSent())));
    QVERIFY(stack.requestLines().last().contains("answer=update"));
}

void TestProduction::repliesAsTheLocalDefault_data() {
    QTest::addColumn<QByteArray>("deviceVersion");
    QTest::addColumn<bool>("halfClosed");
    const QByteArray older("\0\0\1\0", 4);
    const QByteArray current("\0\1\1\0", 4);
    QTest::newRow("update") << older << false;
    QTest::newRow("no update") << current << false;
    QTest::newRow("update, sending side closed after the request") << older << true;
    QTest::newRow("no update, sending side closed after the request") << current << true;
}

// The stack gives the tool what the local default gives it: the status, the
// headers the tool reads and the body, byte for byte, also to a client that
// closes its sending side once the request is out.
void TestProduction::repliesAsTheLocalDefault() {
    QFETCH(QByteArray, deviceVersion);
    QFETCH(bool, halfClosed);
    const QByteArray request = post(
        "/upfile.php", part("upfile", infoBlock().replace(BLOCK_VERSION_OFFSET, 4, deviceVersion)));
    const ReplyAsRead local(exchange(request, LOCAL_DEFAULT_PORT, halfClosed));
    const ReplyAsRead production(exchange(request, 80, halfClosed));
    QCOMPARE(local.status, QByteArray("200 OK"));
    QVERIFY(local.body.startsWith("\xB0\x0B\xB0\x0B"));
    QCOMPARE(production.status, local.status);
    QCOMPARE(production.contentType, local.contentType);
    QCOMPARE(production.contentLength, local.contentLength);
    QCOMPARE(production.contentLength, QByteArray::number(local.body.size()));
    QVERIFY(production.body == local.body);
}

void TestProduction::replySwappedForALinkRefused_data() {
    QTest::addColumn<QString>("swapped");
    QTest::addColumn<QByteArray>("status");
    QTest::newRow("nothing swapped") << "nothing" << QByteArray("HTTP/1.1 200");
    QTest::newRow("reply file") << "reply" << QByteArray("HTTP/1.1 403");
    // nginx opens the folder as a folder without following a link, which it
    // then is not.
    QTest::newRow("published folder") << "folder" << QByteArray("HTTP/1.1 404");
}

// PHP checks that neither the published folder nor the reply file is a
// link; one swapped in after that check, before nginx opens the file, is
// not followed either. The swap is made while PHP is held at its log line.
// The link leads to what was there, so a reply that followed it would look
// right.
void TestProduction::replySwappedForALinkRefused() {
    QFETCH(QString, swapped);
    QFETCH(QByteArray, status);
    const QString catalog = work.filePath("catalog-swapped-" + swapped);
    QVERIFY(writeCatalog(catalog, {{2, "1.1.0", image}}));
    stack.stop();
    QVERIFY2(stack.start(catalog), qPrintable(stack.output()));
    const QString published = stack.servedCatalog() + "/published";
    const QStringList replies = QDir(published).entryList({"*.reply"}, QDir::Files);
    QCOMPARE(replies.size(), 1);
    const QByteArray body = readFile(published + "/" + replies.first());
    QTemporaryDir outside;
    QVERIFY(makeReadableByAll(outside));

    HeldLog log(stack.requestLogPath());
    QVERIFY(log.holding());
    auto reply = std::async(std::launch::async, [] {
        return exchange(post("/upfile.php", part("upfile", infoBlock())));
    });
    QVERIFY(log.waitForWriter(HELD_LOG_MS));
    if (swapped == "reply")
        QVERIFY(linkFromOutside(published + "/" + replies.first(), outside.path()));
    else if (swapped == "folder")
        QVERIFY(linkFromOutside(published, outside.path()));
    const QByteArray line = log.release(HELD_LOG_MS);
    const QByteArray answer = reply.get();

    QVERIFY2(line.contains("answer=update"), line.constData());
    QVERIFY2(answer.startsWith(status), answer.left(200).constData());
    if (swapped == "nothing") {
        QVERIFY(ReplyAsRead(answer).body == body);
    } else {
        QVERIFY(!answer.contains("\xB0\x0B\xB0\x0B"));
        QVERIFY2(stack.webErrors().contains(replies.first()), qPrintable(stack.webErrors()));
    }
}

void TestProduction::filesOutsideTheCatalogRefused_data() {
    QTest::addColumn<QString>("linked");
    QTest::addColumn<QString>("logged");
    QTest::newRow("image linked to a system file") << "image"
                                                   << "open_basedir restriction in effect";
    QTest::newRow("published folder linked out of the catalog") << "published"
                                                                << "/published is a link";
}

// The pool confines PHP to the server's own folders: an image that the
// catalog names through a link to a system file is refused by PHP itself
// (the catalog's own check would refuse it later, with another message).
// A published folder that is a link out of the catalog is refused, though
// what it leads to would pass every other check. Last, as they serve other
// catalogs.
void TestProduction::filesOutsideTheCatalogRefused() {
    QFETCH(QString, linked);
    QFETCH(QString, logged);
    const QString catalog = work.filePath("catalog-outside-" + linked);
    QVERIFY(writeCatalog(catalog, {{2, "1.1.0", image}}));
    QTemporaryDir outside;
    QVERIFY(makeReadableByAll(outside));
    if (linked == "image") {
        QVERIFY(QDir(catalog + "/published").removeRecursively());
        QVERIFY(QFile::remove(catalog + "/hw2-1.1.0.bin"));
        QVERIFY(QFile::link("/etc/passwd", catalog + "/hw2-1.1.0.bin"));
    } else {
        QVERIFY(linkFromOutside(catalog + "/published", outside.path()));
    }
    stack.stop();
    QVERIFY2(stack.start(catalog), qPrintable(stack.output()));

    const QByteArray reply = exchange(post("/upfile.php", part("upfile", infoBlock())));
    QVERIFY2(reply.startsWith("HTTP/1.1 500"), reply.left(200).constData());
    QTRY_COMPARE_WITH_TIMEOUT(stack.requestLines().size(), 1, 5000);
    QVERIFY2(stack.requestLines().last().contains(logged), qPrintable(stack.requestLines().last()));
}

QTEST_MAIN(TestProduction)
#include "tst_production.moc"
