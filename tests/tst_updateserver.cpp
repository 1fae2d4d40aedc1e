// The reference update server and the package builder, run as the PHP
// programs they are. The server runs under its local launcher and is reached
// with plain sockets, the way the tool reaches it.
#include "crc32.h"

#include <QtTest>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Each group of servers has its own port, so the one started in initTestCase() on 80 can stay up
// while a test runs others. 8080 serves the tests that start a server for one catalog and end it
// themselves, 8081 the server that holds an old index, 8082 the publish tests. On Linux, binding a
// port below 1024 normally needs privilege.
constexpr int SERVER_PORT = 80;
constexpr int BROKEN_SERVER_PORT = 8080;
constexpr int HELD_SERVER_PORT = 8081;
constexpr int PUBLISH_SERVER_PORT = 8082;
constexpr int SERVER_SECONDS = 180;
// Bounds two waits: startServer() polling for a listening port, and the tests waiting through
// logWithLine() for a log line.
constexpr int STARTUP_MS = 15000;
// Limit for one wait on a child process, not for a whole test. runPhp() leaves its exit code at -1
// when it runs out.
constexpr int PROCESS_MS = 60000;
// Set as SO_RCVTIMEO, so it limits the silence before a single recv() returns, not the length of
// the whole exchange.
constexpr int RECEIVE_TIMEOUT_S = 20;
// The tool gathers the head of the reply, up to the payload length, in this much.
constexpr int HEAD_LIMIT = 4096;
// 0x60000 is 393216 bytes. The 12 bytes taken off for MAX_IMAGE are the package header (image
// size, version, CRC, four bytes each), which leaves 393204. A signature has to fit in the same
// buffer, after the image.
constexpr int RECEIVE_BUFFER = 0x60000;
constexpr int MAX_IMAGE = RECEIVE_BUFFER - 12;
constexpr int BLOCK_LENGTH = 512;
// 412 is 384 + 28, so the version lies as far behind the application's first word in the block as
// IMAGE_VERSION_OFFSET puts it in an image.
constexpr int BLOCK_VERSION_OFFSET = 412;
// The application's first word, at 0x08020000: its initial stack pointer.
constexpr int BLOCK_FIRST_WORD_OFFSET = 384;
// The explicit length is needed because the literal starts with a zero byte, at which the
// one-argument constructor would stop. Stored low byte first, the word is 0x20020000.
const QByteArray STACK_POINTER("\x00\x00\x02\x20", 4);
// Flash reads as ones once erased. The same four bytes stand in for a missing first word and for a
// missing version.
const QByteArray ERASED_WORD(4, '\xFF');
constexpr int IMAGE_VERSION_OFFSET = 0x1C;
// In the body each delimiter has two more dashes in front of this text; the Content-Type header
// carries it as it stands here.
const QByteArray BOUNDARY = "-------------875101523";
// No byte of the marker is zero, so the literal needs no explicit length.
const QByteArray MARKER = "\xB0\x0B\xB0\x0B";
const QString SERVER_DIR = QStringLiteral(UPDATESERVER_DIR);
// The publishes under test replace a catalog of these hardware revisions,
// one image each, by another; the images are large enough that a publish
// spends a while writing its replies.
const QList<int> PUBLISHED_HARDWARE{2, 3, 4};
// 307200 bytes, which with the 12-byte header stays below RECEIVE_BUFFER.
constexpr int PUBLISHED_IMAGE_LENGTH = 300 * 1024;
constexpr int SIMULTANEOUS_PUBLISHES = 4;
constexpr int SIMULTANEOUS_ROUNDS = 5;
// A publish holds the lock for a while, but a loaded machine may not look
// in time; so many tries to catch one at it.
constexpr int LOCK_ATTEMPTS = 10;
// The sweep includes both its ends, so 20 points make 19 steps.
constexpr int KILL_POINTS = 20;
// The sweep of kill moments runs a little past an unhindered publish.
constexpr double KILL_SWEEP_SPAN = 1.2;
constexpr int LOCK_WAIT_MS = 30000;
const QString PHP = QStringLiteral(PHP_EXECUTABLE);

struct Version {
    int major, minor, patch;
};

// Low part first: {1, 2, 3} becomes 03 02 01 00. The size is passed explicitly because a part may
// be zero; {1, 0, 0} starts with two zero bytes and would otherwise come out empty.
QByteArray versionField(Version v) {
    const char field[] = {char(v.patch), char(v.minor), char(v.major), '\0'};
    return QByteArray(field, sizeof field);
}

// The byte order of the numbers in a package and a reply: 3000, which is 0xBB8, becomes B8 0B 00
// 00.
QByteArray le32(quint32 value) {
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// There is no bounds check, so `at` + 4 must not exceed the size. The address need not be aligned;
// qFromLittleEndian() copes with any.
quint32 readLe32(const QByteArray& bytes, int at) {
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

// Computes the checksum with the crc32 function of the included header, starting from all ones.
// The tests hold the PHP builder and the served packages to this result.
quint32 toolCrc(const QByteArray& data) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    return quint32(fw::crc32(0xFFFFFFFFul, bytes, unsigned(data.size())));
}

// The same length, seed and version give the same bytes again, which lets catalogState() be called
// repeatedly instead of keeping its images.
QByteArray randomImage(int length, quint32 seed, Version v) {
    QByteArray image(length, '\0');
    QRandomGenerator generator(seed);
    for (char& byte : image)
        byte = char(generator.bounded(256));
    // The stamp needs bytes 28 to 31, so an image below 32 bytes stays unstamped. The 31-byte
    // image in builderRefuses_data() depends on that.
    if (length >= IMAGE_VERSION_OFFSET + 4)
        image.replace(IMAGE_VERSION_OFFSET, 4, versionField(v));
    return image;
}

// Bytes not set here stay 0xFF. `appVersion` and `magic` must have four bytes and `serial` at most
// 16: replace() inserts whatever it is given and leftJustified() pads but does not cut, so longer
// values would make the block longer than 512 bytes.
QByteArray infoBlock(int hardware, const QByteArray& appVersion,
                     const QByteArray& serial = "VS-0001", const QByteArray& magic = "ASTK") {
    QByteArray block(BLOCK_LENGTH, '\xFF');
    block.replace(0, 4, magic);
    block[4] = 1;
    block[5] = char(hardware);
    block[6] = 1;
    block[7] = 0;
    block.replace(8, 16, serial.leftJustified(16, '\0'));
    block.replace(BLOCK_FIRST_WORD_OFFSET, 4, STACK_POINTER);
    block.replace(BLOCK_VERSION_OFFSET, 4, appVersion);
    return block;
}

// As a run cut short leaves it, or an erased application area.
QByteArray withErasedFirstWord(QByteArray block) {
    // The block is taken by value, so the caller's copy keeps its stack pointer.
    return block.replace(BLOCK_FIRST_WORD_OFFSET, 4, ERASED_WORD);
}

// A multipart POST with the tool's headers and boundary; each part is its
// Content-Disposition parameters and its data.
QByteArray formRequest(const QList<QPair<QByteArray, QByteArray>>& parts,
                       const QByteArray& path = "/upfile.php") {
    // The body is completed first because Content-Length is taken from its size.
    QByteArray body;
    // The line break before a delimiter belongs to the delimiter and not to the data, so a
    // 512-byte block arrives as 512 bytes. The first delimiter opens the body and has no line
    // break before it.
    for (const auto& [parameters, data] : parts)
        body += (body.isEmpty() ? "--" : "\r\n--") + BOUNDARY +
                "\r\nContent-Disposition: form-data; " + parameters +
                "\r\nContent-Type: application/octet-stream\r\n\r\n" + data;
    body += "\r\n--" + BOUNDARY + "--";
    return "POST " + path +
           " HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n"
           "Content-Type: multipart/form-data; boundary=" +
           BOUNDARY + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The request as the tool sends it.
QByteArray toolRequest(const QByteArray& data, const QByteArray& field = "upfile",
                       const QByteArray& path = "/upfile.php") {
    // The file name is what makes PHP treat the part as an upload. A part without one becomes a
    // plain form field, which malformedRequestsGetNoPayload() expects to be refused.
    return formRequest({{"name=\"" + field + "\"; filename=\"1\"", data}}, path);
}

// What came back over one connection: status line, headers and body in one piece, plus the
// client's own port, which picks this request's line out of the server log. The port stays 0 when
// no connection was made.
struct Reply {
    QByteArray whole;
    int localPort = 0;

    // Takes the three characters after the first space, so "HTTP/1.0 200 OK" gives 200. With no
    // reply at all indexOf() returns -1, the text is empty and the status is 0, which matches none
    // of the expected codes.
    int status() const { return whole.mid(whole.indexOf(' ') + 1, 3).toInt(); }
    QByteArray body() const {
        // Headers end at the first blank line. A reply cut off before it yields an empty body, the
        // same as a reply without one, so tests that expect no body look at the status too.
        const int end = whole.indexOf("\r\n\r\n");
        return end < 0 ? QByteArray() : whole.mid(end + 4);
    }
};

// send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection the
// server has closed into an error return; a SIGPIPE would end the whole test program. An error
// just stops the sending, and the reply shows the outcome.
void sendAll(int sock, const QByteArray& bytes) {
    for (int sent = 0; sent < bytes.size();) {
        const ssize_t n =
            send(sock, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += int(n);
    }
}

// Sends `request` and reads until the server closes the connection (or the
// receive time-out ends a stall).
Reply exchange(const QByteArray& request, int port = SERVER_PORT) {
    Reply reply;
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    const timeval timeout{RECEIVE_TIMEOUT_S, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When the connection fails the Reply stays empty, with status 0, and the caller's checks
    // report it.
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // getsockname() overwrites `address`, which from here on holds this end of the connection.
        // The kernel chose that port during connect(), so it cannot be known earlier.
        socklen_t length = sizeof address;
        getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
        reply.localPort = ntohs(address.sin_port);
        sendAll(sock, request);
        char buffer[65536];
        // recv() gives 0 when the server closes and -1 on the time-out. Both end the loop and keep
        // the bytes received so far.
        for (ssize_t n; (n = recv(sock, buffer, sizeof buffer, 0)) > 0;)
            reply.whole.append(buffer, int(n));
    }
    close(sock);
    return reply;
}

// Connects and closes without sending anything. It tells that something listens on the port, not
// that the catalog behind it is good.
bool acceptsConnections(int port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(sock);
    return connected;
}

// The exit code stays -1 if the program could not start, crashed or ran out of time. That equals
// neither 0 nor 1, so such a run passes neither for success nor for an orderly refusal.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A file that is missing or unreadable reads as empty. logWithLine() and listedInLocks() simply
// find no match then.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces `path` by a link to a copy of it outside the catalog.
void linkFromOutside(const QString& path, const QString& outside) {
    // QFile::rename() does not replace an existing file, so one left at `outside` by an earlier
    // row has to go first. The rename in turn frees `path` for the link. Renaming also works for a
    // folder, which the "folder link" case uses.
    QFile::remove(outside);
    QVERIFY(QFile::rename(path, outside));
    QVERIFY(QFile::link(outside, path));
}

// The server's log once it holds a match of `line`, or as it is when
// `limitMs` have passed without one.
QString logWithLine(const QString& path, const QRegularExpression& line, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    QString log;
    // The file is read before the clock is looked at, so it is read at least once. Polling is
    // needed because the line may reach the file after the client has the whole reply.
    while (!(log = QString(readFile(path))).contains(line) && clock.elapsed() < limitMs)
        QThread::msleep(50);
    return log;
}

Run runPhp(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess php;
    php.start(PHP, arguments);
    php.write(input);
    // Closing standard input gives the script its end of file. Without it a script that reads
    // STDIN to the end would wait until the time-out.
    php.closeWriteChannel();
    Run run;
    // While waiting, QProcess goes on feeding standard input and collecting both outputs, so a
    // script that writes a lot does not block on a full pipe.
    if (php.waitForFinished(PROCESS_MS) && php.exitStatus() == QProcess::NormalExit)
        run.exitCode = php.exitCode();
    run.out = php.readAllStandardOutput();
    run.err = php.readAllStandardError();
    return run;
}

Run makePackage(const QStringList& arguments) {
    return runPhp(QStringList{SERVER_DIR + "/make-package"} + arguments);
}

// False also when the program is not installed, which for minisign makes initTestCase() fail.
bool runProgram(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(PROCESS_MS) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Text in the form of a minisign signature file, with valid-looking but
// made-up signatures: the server checks the form and the trusted comment,
// the tool checks the signatures.
QByteArray fakeSignature(const QByteArray& trustedComment) {
    // The sizes are those of the minisign format: two bytes of algorithm, eight of key id and 64
    // of signature, then 64 for the signature over the trusted comment. In base64 these are 100
    // and 88 characters, so the whole text has 235 bytes plus the trusted comment.
    return "untrusted comment: made up\n" + QByteArray(2 + 8 + 64, 'S').toBase64() +
           "\ntrusted comment: " + trustedComment + "\n" + QByteArray(64, 'G').toBase64() + "\n";
}

// Replaces any earlier content. The file is closed when the function returns, so a program started
// afterwards sees all of it. A failed check leaves this function alone and marks the test as
// failed; the caller runs on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size(),
             qPrintable(path));
}

// The body of the reply that offers `image`.
QByteArray replyOffering(const QByteArray& image) {
    // Marker, package length, then the package: image size, the version copied from the image's
    // own stamp, the CRC and the image. A 307200-byte image gives a package of 307212 bytes and a
    // body of 307220. No signature is added, so this fits unsigned images.
    const QByteArray package = le32(quint32(image.size())) + image.mid(IMAGE_VERSION_OFFSET, 4) +
                               le32(toolCrc(image)) + image;
    return MARKER + le32(quint32(package.size())) + package;
}

// One image for each of PUBLISHED_HARDWARE, at version 3.`minor`.0.
QList<QPair<int, QByteArray>> catalogState(int minor) {
    // The seed 100 * minor + hardware differs for each state and revision used here: state 0 has
    // the seeds 2, 3 and 4, state 1 has 102, 103 and 104. Replies of two states therefore differ
    // in their image bytes as well as in their version.
    QList<QPair<int, QByteArray>> images;
    for (const int hardware : PUBLISHED_HARDWARE)
        images.append({hardware, randomImage(PUBLISHED_IMAGE_LENGTH,
                                             quint32(100 * minor + hardware), {3, minor, 0})});
    return images;
}

// What each hardware revision is answered with in turn: "old" or "new" for
// the update of that state, else the status and the length. "old" or "new"
// alone when all agree.
QString servedState(const QList<QPair<int, QByteArray>>& old,
                    const QList<QPair<int, QByteArray>>& next) {
    // Both states must list their images in the order of PUBLISHED_HARDWARE, since they are
    // matched by index. The device reports 0.0.1, older than either state, so an update is due in
    // both.
    QStringList answers;
    for (int i = 0; i < PUBLISHED_HARDWARE.size(); ++i) {
        const Reply reply =
            exchange(toolRequest(infoBlock(PUBLISHED_HARDWARE[i], versionField({0, 0, 1}))),
                     PUBLISH_SERVER_PORT);
        const QByteArray body = reply.body();
        answers << (body == replyOffering(old[i].second) ? "old"
                    : body == replyOffering(next[i].second)
                        ? "new"
                        : QString("status %1, %2 bytes").arg(reply.status()).arg(body.size()));
    }
    // Three equal answers shrink to one word. A mixture stays readable as "old / new / new", and
    // callers that want the single answers split it at " / " again.
    return answers.count(answers.first()) == answers.size() ? answers.first() : answers.join(" / ");
}

// Returns without waiting. The caller has to wait for the start and the end, and must keep
// `publish` alive until then.
void startPublish(QProcess& publish, const QString& catalog) {
    publish.start(PHP, {SERVER_DIR + "/make-package", "publish", catalog});
}

// Whether `process` has ended by now.
bool ended(QProcess& process) {
    // No event loop runs during a test, so state() alone would go on saying Running.
    // waitForFinished(0) makes QProcess notice an exit. The state is tested first because
    // waitForFinished() returns false for a process already known to have ended.
    return process.state() == QProcess::NotRunning || process.waitForFinished(0);
}

// As in ended(), the state comes first, so a process already seen to end counts as ended and not
// as a time-out.
bool endsWithin(QProcess& process, int limitMs) {
    return process.state() == QProcess::NotRunning || process.waitForFinished(limitMs);
}

// Temporary files of a publish left in the published folder.
QStringList temporariesIn(const QString& catalog) {
    // Hidden is asked for because QDir otherwise leaves out names that start with a dot.
    return QDir(catalog + "/published").entryList({"*.part"}, QDir::Files | QDir::Hidden);
}

// Whether the kernel lists `pid` as holding a flock, or with `waiting` as
// waiting for one.
bool listedInLocks(qint64 pid, bool waiting) {
    // The kernel puts "-> " before the entry of a waiter, so the pattern for a holder does not
    // match one that waits. The white space on both sides of the pid keeps 123 from matching 1234.
    // The file is not compared: any exclusive flock of the process counts.
    const QRegularExpression line(
        QString(R"(^\d+: %1FLOCK\s+ADVISORY\s+WRITE\s+%2\s)").arg(waiting ? "-> " : "").arg(pid),
        QRegularExpression::MultilineOption);
    return QString(readFile("/proc/locks")).contains(line);
}

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of 0. With a step of 1 ms, short-lived states such as a held lock can be caught.
template <typename Condition> bool waitFor(Condition condition, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limitMs)
            return false;
        QThread::msleep(1);
    }
    return true;
}

// Stops `publish` while it holds its catalog's lock, as a slow publish
// holds it; false when it could not be caught so before it ended.
bool stopWhileLocked(QProcess& publish) {
    // The pid is saved first because processId() returns 0 once QProcess has seen the process end.
    const auto pid = pid_t(publish.processId());
    waitFor([&] { return listedInLocks(pid, false) || ended(publish); }, PROCESS_MS);
    // The lock may be released between the sighting and the signal. That is why it is looked up
    // again once the process is stopped: then the answer can no longer change. On success the
    // process stays stopped, and the caller has to send SIGCONT.
    kill(pid, SIGSTOP);
    if (listedInLocks(pid, false))
        return true;
    // Missed it: the process goes on so that it can end by itself before the caller's next
    // attempt.
    kill(pid, SIGCONT);
    return false;
}

} // namespace

// Lets a Version be a column of a test table, for addColumn() and QFETCH().
Q_DECLARE_METATYPE(Version)

class TestUpdateServer : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the slots in the order of their declaration: initTestCase() first,
    // cleanupTestCase() last and cleanup() after each test row, also after a failed one. A slot
    // ending in _data fills the table for the slot of the same name.
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void crcVariant_data();
    void crcVariant();
    void builderAgreesWithTool_data();
    void builderAgreesWithTool();
    void builderRefuses_data();
    void builderRefuses();
    void checkRejectsDamagedPackage_data();
    void checkRejectsDamagedPackage();
    void checkVerifiesSignature_data();
    void checkVerifiesSignature();

    void olderDeviceGetsNewestPackage_data();
    void olderDeviceGetsNewestPackage();
    void otherDevicesGetNoUpdate_data();
    void otherDevicesGetNoUpdate();
    void malformedRequestsGetNoPayload_data();
    void malformedRequestsGetNoPayload();
    void acceptedRequestShapes_data();
    void acceptedRequestShapes();
    void logsOneLinePerRequestWithoutTheBlock();
    void stalledClientsHoldUpNoOne();
    void wrongCatalogRefused_data();
    void wrongCatalogRefused();
    void publishedCatalogChecked_data();
    void publishedCatalogChecked();
    void republishedWhileOldIndexHeld();
    void simultaneousPublishesLeaveOneCatalog();
    void secondPublishWaitsForTheFirst();
    void killedPublishLeavesOldOrNew();

private:
    // The helpers that contain QVERIFY return void because the macro expands to a plain return. A
    // failure inside one ends that helper only, so a test that depends on the result asks
    // QTest::currentTestFailed() afterwards. Results are handed back through pointers for the same
    // reason.
    void publishCatalog(const QString& folder, const QList<QPair<int, QByteArray>>& images);

    void writeCatalog(const QString& folder, const QList<QPair<int, QByteArray>>& images,
                      const QMap<QString, QByteArray>& signatures = {});
    bool startServer(QProcess& server, const QString& catalog, int port, const QString& log);
    void payloadOf(const Reply& reply, QByteArray* payload);
    void signImage(const QByteArray& image, const QString& version, int hardware,
                   QByteArray* signature);

    // Holds the keys, catalogs, packages and logs, and is deleted with its contents. It is
    // declared before the server processes and so destroyed after them.
    QTemporaryDir work;
    QProcess server;
    // The server of the publish tests, ended after each.
    QProcess publishServer;
    // Paths of the key files in `work`, not the keys themselves.
    QString secretKey;
    QString publicKey;
    // What writeCatalog() wrote last under each file name, whatever the folder. Later catalogs
    // reuse names such as hw2-1.1.0.bin, so a test that looks up the images of the shared catalog
    // has to run before those that write such a catalog.
    QMap<QString, QByteArray> catalogImages;
    QMap<QString, QByteArray> catalogSignatures;
};

// Images carry their version at offset 0x1C; `images` pairs a hardware
// revision with an image, named after the hardware and version. An image
// named in `signatures` gets that signature text beside it.
void TestUpdateServer::writeCatalog(const QString& folder,
                                    const QList<QPair<int, QByteArray>>& images,
                                    const QMap<QString, QByteArray>& signatures) {
    // Files from an earlier call stay in the folder, but the manifest is replaced and lists the
    // new images alone. Nothing is published here: until make-package publish runs, the published
    // folder keeps its previous state.
    QVERIFY(QDir().mkpath(folder));
    QJsonArray entries;
    for (const auto& [hardware, image] : images) {
        // The version is read back from the stamp, highest part last: 05 00 01 00 gives "1.0.5".
        // An image must therefore have its stamp, that is at least 32 bytes. quint8 keeps parts
        // above 127 from turning negative where char is signed.
        const QString version = QString("%1.%2.%3")
                                    .arg(quint8(image[IMAGE_VERSION_OFFSET + 2]))
                                    .arg(quint8(image[IMAGE_VERSION_OFFSET + 1]))
                                    .arg(quint8(image[IMAGE_VERSION_OFFSET]));
        const QString name = QString("hw%1-%2.bin").arg(hardware).arg(version);
        writeFile(folder + "/" + name, image);
        catalogImages[name] = image;
        QJsonObject entry{{"hardware", hardware}, {"version", version}, {"file", name}};
        // The key is the image's file name as built above, so a caller that passes a signature
        // must spell it the same way, for example "hw4-1.0.0.bin".
        if (signatures.contains(name)) {
            writeFile(folder + "/" + name + ".minisig", signatures[name]);
            catalogSignatures[name] = signatures[name];
            entry["signature"] = name + ".minisig";
        }
        entries.append(entry);
    }
    writeFile(folder + "/manifest.json", QJsonDocument(QJsonObject{{"images", entries}}).toJson());
}

bool TestUpdateServer::startServer(QProcess& process, const QString& catalog, int port,
                                   const QString& log) {
    // Has to come before start(), which opens the file. Standard error is where the tests find the
    // server's log.
    process.setStandardErrorFile(log);
    process.start(SERVER_DIR + "/local-server",
                  {"--listen", QString("127.0.0.1:%1").arg(port), "--catalog", catalog, "--for",
                   QString::number(SERVER_SECONDS)});
    if (!process.waitForStarted())
        return false;
    QElapsedTimer clock;
    clock.start();
    // A started launcher does not listen yet, so the port is tried until it answers. The loop also
    // ends when the process dies, for instance because it could not use the port; there is then no
    // need to sit out the whole time.
    while (clock.elapsed() < STARTUP_MS && process.state() == QProcess::Running) {
        if (acceptsConnections(port))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// Signs `image` with the test key through make-package, as a publisher would.
void TestUpdateServer::signImage(const QByteArray& image, const QString& version, int hardware,
                                 QByteArray* signature) {
    // The file names are fixed, so each call replaces the previous package and signature.
    // checkVerifiesSignature() uses this and goes on working with the signed.pkg left here.
    writeFile(work.filePath("tosign.bin"), image);
    const Run sign = makePackage({"sign", "--version", version, "--hardware",
                                  QString::number(hardware), "--secret-key", secretKey,
                                  work.filePath("tosign.bin"), work.filePath("signed.pkg")});
    // On failure the function returns here and `signature` keeps its former value.
    QVERIFY2(sign.exitCode == 0, sign.err.constData());
    *signature = readFile(work.filePath("signed.pkg.minisig"));
}

void TestUpdateServer::initTestCase() {
    // Order matters: the keys must exist before an image can be signed, the signature before the
    // catalog is written, and the catalog must be published before the server starts on it.
    QVERIFY(work.isValid());
    secretKey = work.filePath("test.key");
    publicKey = work.filePath("test.pub");
    // -W makes a key without a password, so that signing later does not stop to ask for one.
    QVERIFY(runProgram("minisign", {"-G", "-W", "-p", publicKey, "-s", secretKey}));
    const QByteArray signedImage = randomImage(4000, 10, {1, 0, 0});
    QByteArray signature;
    signImage(signedImage, "1.0.0", 4, &signature);
    // Revision 2 has two versions to show that the newest is chosen, and its newest image has the
    // largest size allowed. Revision 4 alone carries a signature. The catalog must hold the very
    // image that was signed, since the signature covers the package made from it.
    writeCatalog(work.filePath("catalog"),
                 {{2, randomImage(5000, 1, {1, 0, 5})},
                  {2, randomImage(MAX_IMAGE, 2, {1, 1, 0})},
                  {3, randomImage(1025, 3, {2, 0, 0})},
                  {4, signedImage}},
                 {{"hw4-1.0.0.bin", signature}});
    const Run publish = makePackage({"publish", work.filePath("catalog")});
    QVERIFY2(publish.exitCode == 0, publish.err.constData());
    QVERIFY2(
        startServer(server, work.filePath("catalog"), SERVER_PORT, work.filePath("server.log")),
        readFile(work.filePath("server.log")).constData());
}

void TestUpdateServer::cleanupTestCase() {
    server.terminate();
    // The launcher is asked to end with SIGTERM and is expected to finish by itself with exit code
    // 0, not to be killed by the signal.
    QVERIFY(server.waitForFinished(PROCESS_MS));
    QCOMPARE(server.exitCode(), 0);
}

void TestUpdateServer::cleanup() {
    // Most tests do not start this server. It is a member, and not a local of the tests, so that
    // it can be ended here even when a check has left the test early; the next test needs the port
    // again.
    if (publishServer.state() != QProcess::NotRunning) {
        publishServer.terminate();
        QVERIFY(publishServer.waitForFinished(PROCESS_MS));
    }
}

void TestUpdateServer::crcVariant_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("expected");
    // The start value sets this checksum apart from the common CRC-32, which gives CBF43926 for
    // the same nine characters.
    QTest::newRow("123456789") << QByteArray("123456789") << 0xD202D277u;
    QTest::newRow("abc") << QByteArray("abc") << 0x359A672Fu;
    // With no bytes the start value comes out unchanged. A package without an image carries it as
    // its CRC, see otherDevicesGetNoUpdate().
    QTest::newRow("no bytes") << QByteArray() << 0xFFFFFFFFu;
    const QByteArray random = randomImage(100003, 7, {0, 0, 0});
    QTest::newRow("random, as the tool computes it") << random << toolCrc(random);
}

void TestUpdateServer::crcVariant() {
    QFETCH(QByteArray, data);
    QFETCH(quint32, expected);
    // With -r the first argument after the code is $argv[1], here the path of the library. The
    // data goes through standard input because an argument could not carry zero bytes.
    const Run run = runPhp({"-r",
                            "require $argv[1]; printf('%08X', "
                            "package_crc32(stream_get_contents(STDIN)));",
                            SERVER_DIR + "/lib/package.php"},
                           data);
    QCOMPARE(run.exitCode, 0);
    // number() writes lower case and drops leading zeros, while the script prints eight upper-case
    // digits.
    QCOMPARE(run.out, QByteArray::number(expected, 16).toUpper().rightJustified(8, '0'));
}

void TestUpdateServer::builderAgreesWithTool_data() {
    QTest::addColumn<int>("length");
    // 28 + 4 = 32 bytes: the version stamp is the last thing in the image.
    QTest::newRow("shortest image") << IMAGE_VERSION_OFFSET + 4;
    QTest::newRow("one byte past a block") << 1025;
    QTest::newRow("largest image") << MAX_IMAGE;
}

void TestUpdateServer::builderAgreesWithTool() {
    QFETCH(int, length);
    const QByteArray image = randomImage(length, quint32(length), {1, 2, 3});
    writeFile(work.filePath("image.bin"), image);
    const QString out = work.filePath("image.pkg");
    const Run build = makePackage({"build", "--version", "1.2.3", work.filePath("image.bin"), out});
    QVERIFY2(build.exitCode == 0, build.err.constData());

    const QByteArray package = readFile(out);
    // The fields are checked one by one against the layout the tool reads: size at 0, version at
    // 4, CRC at 8, image from 12. The size is compared first so that the reads after it stay
    // inside the array.
    QCOMPARE(package.size(), 12 + length);
    QCOMPARE(readLe32(package, 0), quint32(length));
    QCOMPARE(package.mid(4, 4), versionField({1, 2, 3}));
    QCOMPARE(readLe32(package, 8), toolCrc(image));
    QVERIFY(package.mid(12) == image);

    // The builder's own check must accept what it has just built and report the same version and
    // length.
    const Run check = makePackage({"check", out});
    QVERIFY2(check.exitCode == 0, check.err.constData());
    QVERIFY2(check.out.contains("version 1.2.3, image " + QByteArray::number(length) + " bytes"),
             check.out.constData());
}

// Each row breaks one rule and names a piece of the message, so a refusal for another reason does
// not pass. In the "sign" row the image has 393004 bytes: 12 + 393004 + 280 = 393296, which is 80
// more than the buffer of 393216.
void TestUpdateServer::builderRefuses_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("command");
    QTest::newRow("larger than the tool takes")
        << randomImage(MAX_IMAGE + 1, 4, {1, 0, 0}) << "1.0.0" << QByteArray("393204") << "build";
    QTest::newRow("too short for the version stamp")
        << randomImage(IMAGE_VERSION_OFFSET + 3, 5, {1, 0, 0}) << "1.0.0" << QByteArray("0x1C")
        << "build";
    QTest::newRow("stamp differs from the version")
        << randomImage(2000, 6, {1, 0, 0}) << "1.0.1" << QByteArray("carries version 1.0.0")
        << "build";
    QTest::newRow("not MAJOR.MINOR.PATCH")
        << randomImage(2000, 6, {1, 0, 0}) << "1.0" << QByteArray("MAJOR.MINOR.PATCH") << "build";
    QTest::newRow("part above 255")
        << randomImage(2000, 6, {1, 0, 0}) << "1.256.0" << QByteArray("at most 255") << "build";
    // In PHP's regular expressions a $ also matches before a final newline, so a pattern that ends
    // with it would let this version through.
    QTest::newRow("version with a trailing newline") << randomImage(2000, 6, {1, 0, 0}) << "1.0.0\n"
                                                     << QByteArray("MAJOR.MINOR.PATCH") << "build";
    QTest::newRow("first word erased")
        << randomImage(2000, 6, {1, 0, 0}).replace(0, 4, ERASED_WORD) << "1.0.0"
        << QByteArray("first word is 0xFFFFFFFF") << "build";
    // A signature of minisign's default form has 280 bytes.
    QTest::newRow("too large with its signature")
        << randomImage(MAX_IMAGE - 200, 4, {1, 0, 0}) << "1.0.0" << QByteArray("80 bytes over")
        << "sign";
}

void TestUpdateServer::builderRefuses() {
    QFETCH(QByteArray, image);
    QFETCH(QString, version);
    QFETCH(QByteArray, message);
    QFETCH(QString, command);
    writeFile(work.filePath("refused.bin"), image);
    const QString out = work.filePath("refused.pkg");
    // Only "sign" takes these options; "build" is run without them.
    const QStringList signing{"--hardware", "2", "--secret-key", secretKey};
    const Run build = makePackage(QStringList{command, "--version", version} +
                                  (command == "sign" ? signing : QStringList()) +
                                  QStringList{work.filePath("refused.bin"), out});
    // Exactly 1: a PHP fatal error ends with 255, and a run that did not finish leaves -1.
    QCOMPARE(build.exitCode, 1);
    QVERIFY2(build.err.contains(message), build.err.constData());
    // A refused build must leave neither a package nor a signature behind. All rows share the
    // name, so a file left by one row would fail the following ones as well.
    QVERIFY(!QFile::exists(out));
    QVERIFY(!QFile::exists(out + ".minisig"));
}

void TestUpdateServer::checkRejectsDamagedPackage_data() {
    const QByteArray image = randomImage(3000, 8, {1, 0, 0});
    const QByteArray good = le32(3000) + versionField({1, 0, 0}) + le32(toolCrc(image)) + image;
    QTest::addColumn<QByteArray>("package");
    QByteArray flipped = good;
    // Byte 1500 of the package is byte 1488 of the image, behind the 12-byte header. Size and
    // version still agree, and only the CRC gives the change away.
    flipped[1500] = char(flipped[1500] ^ 0x01);
    QTest::newRow("image byte changed") << flipped;
    // The whole package has 3012 bytes. With 3011 or 3013 the declared image size of 3000 no
    // longer fits what follows the header.
    QTest::newRow("one byte missing") << good.left(good.size() - 1);
    QTest::newRow("one byte more") << good + '\0';
    // One byte less than a header, so not even its fields can be read in full.
    QTest::newRow("header cut short") << good.left(11);
    QTest::newRow("length beyond the tool's buffer") << le32(MAX_IMAGE + 1) +
                                                            versionField({1, 0, 0}) + le32(0) +
                                                            QByteArray(MAX_IMAGE + 1, '\0');
}

void TestUpdateServer::checkRejectsDamagedPackage() {
    QFETCH(QByteArray, package);
    writeFile(work.filePath("damaged.pkg"), package);
    const Run check = makePackage({"check", work.filePath("damaged.pkg")});
    QCOMPARE(check.exitCode, 1);
    QVERIFY(!check.err.isEmpty());
    QVERIFY(!check.out.contains("OK"));
}

void TestUpdateServer::checkVerifiesSignature_data() {
    // A keyword that checkVerifiesSignature() turns into a change to the package, its signature or
    // the key.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("verified");
    QTest::newRow("as signed") << "none" << true;
    QTest::newRow("filling the tool's buffer exactly") << "fill" << true;
    QTest::newRow("another key") << "key" << false;
    QTest::newRow("image byte changed") << "image" << false;
    QTest::newRow("signed as another version") << "comment" << false;
    QTest::newRow("no signature beside it") << "missing" << false;
}

void TestUpdateServer::checkVerifiesSignature() {
    QFETCH(QString, change);
    QFETCH(bool, verified);
    QByteArray signature;
    signImage(randomImage(3000, 11, {1, 2, 0}), "1.2.0", 2, &signature);
    const QString package = work.filePath("signed.pkg");
    // The first call above has shown how long a signature is. With 280 bytes the image gets 393216
    // - 12 - 280 = 392924, and package and signature together fill the buffer to the last byte.
    if (change == "fill") {
        // The signature's length depends on its comments only, which stay.
        signImage(randomImage(RECEIVE_BUFFER - 12 - signature.size(), 11, {1, 2, 0}), "1.2.0", 2,
                  &signature);
        QCOMPARE(readFile(package).size() + signature.size(), RECEIVE_BUFFER);
    }
    QString key = publicKey;
    // A second key pair, with which nothing was signed. The package and its signature stay intact,
    // so the check must fail on the key alone.
    if (change == "key") {
        key = work.filePath("other.pub");
        QVERIFY(runProgram("minisign",
                           {"-G", "-W", "-f", "-p", key, "-s", work.filePath("other.key")}));
    } else if (change == "image") {
        // Byte 100 is byte 88 of the image. The CRC in the header is left as it was.
        QByteArray bytes = readFile(package);
        bytes[100] = char(bytes[100] ^ 0x40);
        writeFile(package, bytes);
    } else if (change == "comment") {
        // Signed again with the right key, so the signature itself is genuine. Its trusted comment
        // says 1.3.0 while the package header says 1.2.0, and that contradiction must be enough
        // for a refusal.
        QVERIFY(runProgram("minisign",
                           {"-S", "-s", secretKey, "-m", package, "-t", "version=1.3.0 hw=2"}));
    } else if (change == "missing") {
        QVERIFY(QFile::remove(package + ".minisig"));
    }
    const Run check = makePackage({"check", "--public-key", key, package});
    QCOMPARE(check.exitCode, verified ? 0 : 1);
    // The confirmation must appear exactly in the rows that verify; the exit code alone would not
    // show that a signature was looked at.
    QCOMPARE(check.out.contains("signed for hardware 2: OK"), verified);
}

// Checks the framing and returns the payload: "200 OK", then "Content-Type: ",
// then the marker and the length, all within the head that the tool gathers,
// and exactly the declared number of payload bytes after it.
void TestUpdateServer::payloadOf(const Reply& reply, QByteArray* payload) {
    const QByteArray head = reply.whole.left(HEAD_LIMIT);
    const int status = head.indexOf("200 OK");
    QVERIFY2(status >= 0, reply.whole.left(200).constData());
    const int type = head.indexOf("Content-Type: ", status);
    QVERIFY(type > status);
    // The first Content-Type found after the status has to be this one, with nothing added to it.
    QVERIFY(head.indexOf("Content-Type: application/octet-stream\r\n") == type);
    const int marker = head.indexOf(MARKER, type);
    QVERIFY(marker > type);
    // Marker and length take eight bytes, and the last of them must still lie within the first
    // 4096 bytes of the reply.
    QVERIFY2(head.size() >= marker + 8, "the payload length is not in the head");
    // The marker found above must open the body and not lie somewhere in the headers.
    QCOMPARE(reply.body().left(4), MARKER);
    const quint32 length = readLe32(reply.whole, marker + 4);
    *payload = reply.whole.mid(marker + 8);
    // Both a reply cut short and one with bytes too many fail here.
    QCOMPARE(quint32(payload->size()), length);
}

void TestUpdateServer::olderDeviceGetsNewestPackage_data() {
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("image");
    QTest::addColumn<Version>("offered");
    QTest::newRow("hw 2 at 1.0.0")
        << infoBlock(2, versionField({1, 0, 0})) << "hw2-1.1.0.bin" << Version{1, 1, 0};
    QTest::newRow("hw 2 at 1.0.5 skips to the newest")
        << infoBlock(2, versionField({1, 0, 5})) << "hw2-1.1.0.bin" << Version{1, 1, 0};
    // Read as a version, the erased bytes would be 255.255.255, newer than any image. The erased
    // first word has to take precedence.
    QTest::newRow("hw 2 without application")
        << withErasedFirstWord(infoBlock(2, ERASED_WORD)) << "hw2-1.1.0.bin" << Version{1, 1, 0};
    // The stamp says current, but the boot loader would start no application.
    QTest::newRow("hw 2 at 1.1.0 with its first word erased")
        << withErasedFirstWord(infoBlock(2, versionField({1, 1, 0}))) << "hw2-1.1.0.bin"
        << Version{1, 1, 0};
    // The major part decides first: 1.9.9 is older than 2.0.0 although its other parts are higher.
    QTest::newRow("hw 3 at 1.9.9")
        << infoBlock(3, versionField({1, 9, 9})) << "hw3-2.0.0.bin" << Version{2, 0, 0};
    QTest::newRow("hw 4, signed") << infoBlock(4, versionField({0, 9, 0})) << "hw4-1.0.0.bin"
                                  << Version{1, 0, 0};
}

void TestUpdateServer::olderDeviceGetsNewestPackage() {
    QFETCH(QByteArray, block);
    QFETCH(QString, image);
    QFETCH(Version, offered);
    const Reply reply = exchange(toolRequest(block));
    QByteArray package;
    payloadOf(reply, &package);
    // payloadOf() can only leave itself on a failure; without this return the reads below would go
    // on with an empty or incomplete package.
    if (QTest::currentTestFailed())
        return;
    const QByteArray expected = catalogImages.value(image);
    const QByteArray signature = catalogSignatures.value(image);
    // The signature is appended to the package. Neither the size field nor the CRC covers it: the
    // size counts the image, and the CRC is taken over the image alone.
    QCOMPARE(package.size(), 12 + expected.size() + signature.size());
    QCOMPARE(readLe32(package, 0), quint32(expected.size()));
    QCOMPARE(package.mid(4, 4), versionField(offered));
    QCOMPARE(readLe32(package, 8), toolCrc(package.mid(12, expected.size())));
    QVERIFY(package.mid(12, expected.size()) == expected);
    // For an unsigned image both sides are empty, which also shows that nothing follows the image.
    QCOMPARE(package.mid(12 + expected.size()), signature);
    if (!signature.isEmpty()) {
        // What the server sends verifies as the publisher signed it.
        writeFile(work.filePath("served.pkg"), package.left(12 + expected.size()));
        writeFile(work.filePath("served.pkg.minisig"), signature);
        const Run check =
            makePackage({"check", "--public-key", publicKey, work.filePath("served.pkg")});
        QVERIFY2(check.exitCode == 0, check.err.constData());
    }
}

void TestUpdateServer::otherDevicesGetNoUpdate_data() {
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<Version>("reported");
    // An equal version is no update; only an older one gets an image.
    QTest::newRow("current") << infoBlock(2, versionField({1, 1, 0})) << Version{1, 1, 0};
    QTest::newRow("newer patch") << infoBlock(3, versionField({2, 0, 1})) << Version{2, 0, 1};
    QTest::newRow("newer major") << infoBlock(2, versionField({2, 0, 0})) << Version{2, 0, 0};
    QTest::newRow("unknown hardware") << infoBlock(9, versionField({1, 0, 0})) << Version{1, 0, 0};
    // Revision and version would earn an update. The magic alone prevents it.
    QTest::newRow("bad magic") << infoBlock(2, versionField({1, 0, 0}), "VS-0001", "ASTX")
                               << Version{1, 0, 0};
}

void TestUpdateServer::otherDevicesGetNoUpdate() {
    QFETCH(QByteArray, block);
    QFETCH(Version, reported);
    QByteArray package;
    payloadOf(exchange(toolRequest(block)), &package);
    if (QTest::currentTestFailed())
        return;
    // "No update" is still a framed answer with status 200: a package that is nothing but its
    // header, with size 0, the device's own version repeated and the CRC of no bytes, FFFFFFFF.
    QCOMPARE(package.size(), 12);
    QCOMPARE(readLe32(package, 0), 0u);
    QCOMPARE(package.mid(4, 4), versionField(reported));
    QCOMPARE(readLe32(package, 8), toolCrc(QByteArray()));
}

void TestUpdateServer::malformedRequestsGetNoPayload_data() {
    // This block on its own would be answered with an update, so each refusal is due to the shape
    // of the request.
    const QByteArray block = infoBlock(2, versionField({1, 0, 0}));
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("GET") << QByteArray("GET /upfile.php HTTP/1.0\r\nHost: localhost\r\n\r\n");
    QTest::newRow("other path") << toolRequest(block, "upfile", "/other.php");
    QTest::newRow("path below upfile.php") << toolRequest(block, "upfile", "/upfile.php/x");
    QTest::newRow("other field") << toolRequest(block, "file");
    // PHP reads a field name ending in [] as a list, so the upload arrives as arrays where single
    // values are expected.
    QTest::newRow("field as a list") << toolRequest(block, "upfile[]");
    // One byte to either side of the required 512.
    QTest::newRow("511-byte block") << toolRequest(block.left(511));
    QTest::newRow("513-byte block") << toolRequest(block + '\0');
    // PHP keeps one of two parts with the same name, so the script has to notice the repetition in
    // some other way than by counting its uploads.
    QTest::newRow("two parts named upfile") << formRequest(
        {{R"(name="upfile"; filename="1")", block}, {R"(name="upfile"; filename="2")", block}});
    QTest::newRow("upfile as a plain field") << formRequest({{R"(name="upfile")", block}});
    // The body is exactly a block of 512 bytes, but sent raw and not as a form part.
    QTest::newRow("not a form")
        << QByteArray("POST /upfile.php HTTP/1.0\r\nHost: localhost\r\n"
                      "Content-Type: application/octet-stream\r\nContent-Length: 512\r\n\r\n") +
               block;
}

void TestUpdateServer::malformedRequestsGetNoPayload() {
    QFETCH(QByteArray, request);
    const Reply reply = exchange(request);
    // The fault lies with the client, so the status must be in the 400s. A 200 with a "no update"
    // package would be wrong here, and so would a 500.
    QVERIFY2(reply.status() >= 400 && reply.status() < 500, reply.whole.left(200).constData());
    QCOMPARE(reply.body(), QByteArray());
    QVERIFY(!reply.whole.contains(MARKER));
}

void TestUpdateServer::acceptedRequestShapes_data() {
    const QByteArray block = infoBlock(2, versionField({1, 0, 0}));
    QTest::addColumn<QByteArray>("request");
    // HTTP advises servers to skip an empty line before the request line.
    QTest::newRow("empty line before the request") << "\r\n" + toolRequest(block);
    QTest::newRow("another field before upfile")
        << formRequest({{R"(name="note")", "x"}, {R"(name="upfile"; filename="1")", block}});
    const QString testBlock = work.filePath("test-block.bin");
    // A data slot runs once, before its rows, so the block is made a single time. If this fails,
    // the slot ends here and the row below is not added.
    const Run made = makePackage({"block", "--hardware", "2", "--version", "1.0.0", testBlock});
    QVERIFY2(made.exitCode == 0, made.err.constData());
    QTest::newRow("make-package's test block") << toolRequest(readFile(testBlock));
}

void TestUpdateServer::acceptedRequestShapes() {
    QFETCH(QByteArray, request);
    QByteArray package;
    payloadOf(exchange(request), &package);
    if (QTest::currentTestFailed())
        return;
    // Both values belong to the newest image for revision 2, so the block was read properly in
    // spite of the unusual request.
    QCOMPARE(readLe32(package, 0), quint32(MAX_IMAGE));
    QCOMPARE(package.mid(4, 4), versionField({1, 1, 0}));
}

void TestUpdateServer::logsOneLinePerRequestWithoutTheBlock() {
    const QByteArray serial = "LOG-SERIAL-42";
    // Version 0.7.3 is used by no other request to this server, so that the count below sees this
    // request alone.
    const Reply reply = exchange(toolRequest(infoBlock(2, versionField({0, 7, 3}), serial)));
    QCOMPARE(reply.status(), 200);
    // The client's port ties the line to this request. The end anchor makes sure that nothing
    // follows the answer on the line.
    const QRegularExpression line(
        QString(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ client=127\.0\.0\.1:%1 )"
                R"(hw=2 device=0\.7\.3 offered=1\.1\.0 answer=update$)")
            .arg(reply.localPort),
        QRegularExpression::MultilineOption);
    const QString log = logWithLine(work.filePath("server.log"), line, STARTUP_MS);
    QVERIFY2(log.contains(line), qPrintable(log));
    // Exactly one line for the request, and the serial number sent in the block nowhere in the
    // log.
    QCOMPARE(log.count("device=0.7.3"), 1);
    QVERIFY(!log.contains(serial));
}

// Clients that send part of a request and then nothing hold up no one else.
void TestUpdateServer::stalledClientsHoldUpNoOne() {
    constexpr int STALLED_CLIENTS = 4;
    const QByteArray request = toolRequest(infoBlock(2, versionField({1, 0, 0})));
    QList<int> stalled;
    for (int i = 0; i < STALLED_CLIENTS; ++i) {
        const int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(SERVER_PORT));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The leading :: is needed because inside a QObject class a plain connect names the signal
        // connection function.
        QCOMPARE(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Half the request promises more bytes than ever come, and the socket stays open, so the
        // server goes on waiting for the rest.
        sendAll(sock, request.left(request.size() / 2));
        stalled << sock;
    }
    QByteArray package;
    // A complete request while all the stalled ones are still open. If they blocked the server,
    // the receive time-out would end the exchange without a payload.
    payloadOf(exchange(request), &package);
    // Closed before the last comparison, which could leave the function.
    for (const int sock : stalled)
        close(sock);
    QCOMPARE(readLe32(package, 0), quint32(MAX_IMAGE));
}

void TestUpdateServer::wrongCatalogRefused_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<bool>("linkedFromOutside");
    QTest::addColumn<QByteArray>("message");
    const QByteArray image = randomImage(5000, 9, {1, 1, 0});
    // The text has 235 + 18 = 253 bytes. The row that is one byte over uses an image of 392952
    // bytes: 12 + 392952 + 253 = 393217, against a buffer of 393216.
    const QByteArray signature = fakeSignature("version=1.1.0 hw=2");
    QTest::newRow("image too large")
        << randomImage(MAX_IMAGE + 1, 9, {1, 1, 0}) << "1.1.0"
        << "a.bin" << QByteArray() << false << QByteArray("393205 bytes, more than the 393204");
    QTest::newRow("image and signature too large")
        << randomImage(RECEIVE_BUFFER - 12 - signature.size() + 1, 9, {1, 1, 0}) << "1.1.0"
        << "a.bin" << signature << false << QByteArray("1 bytes over");
    QTest::newRow("signature for another version")
        << image << "1.1.0"
        << "a.bin" << fakeSignature("version=1.2.0 hw=2") << false
        << QByteArray("trusted comment is \"version=1.2.0 hw=2\"");
    QTest::newRow("signature for another hardware revision")
        << image << "1.1.0"
        << "a.bin" << fakeSignature("version=1.1.0 hw=3") << false
        << QByteArray("trusted comment is \"version=1.1.0 hw=3\"");
    // The last two characters are a padding sign of the base64 text and the newline. The newline
    // is put back, so the signature line is short by one character.
    QTest::newRow("signature not in minisign's form")
        << image << "1.1.0"
        << "a.bin" << signature.left(signature.size() - 2) + "\n"
        << false << QByteArray("not the text of a minisign signature");
    QTest::newRow("version with a trailing newline")
        << image << "1.1.0\n"
        << "a.bin" << QByteArray() << false << QByteArray("MAJOR.MINOR.PATCH");
    // The file is really created under this name, so the refusal concerns the name and not a
    // missing file.
    QTest::newRow("file name with a trailing newline")
        << image << "1.1.0"
        << "a.bin\n"
        << QByteArray() << false << QByteArray("is not a plain file name");
    QTest::newRow("image whose first word is erased")
        << QByteArray(image).replace(0, 4, ERASED_WORD) << "1.1.0"
        << "a.bin" << QByteArray() << false << QByteArray("first word is 0xFFFFFFFF");
    // The image behind the link is a good one. Its place outside the folder is the only reason to
    // refuse it.
    QTest::newRow("image linked from outside the catalog")
        << image << "1.1.0"
        << "a.bin" << QByteArray() << true << QByteArray("leads outside the catalog folder");
}

// The whole catalog is refused, by make-package and by the server, which
// then answers 500 with no payload.
void TestUpdateServer::wrongCatalogRefused() {
    QFETCH(QByteArray, image);
    QFETCH(QString, version);
    QFETCH(QString, fileName);
    QFETCH(QByteArray, signature);
    QFETCH(bool, linkedFromOutside);
    QFETCH(QByteArray, message);
    // A folder per row, named after the row, so nothing of an earlier row can be picked up.
    const QString catalog = work.filePath(QString("refused-%1").arg(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(catalog));
    // The manifest is built by hand because writeCatalog() takes version and name from the image,
    // and could not write an entry that contradicts it.
    QJsonObject entry{{"hardware", 2}, {"version", version}, {"file", fileName}};
    if (linkedFromOutside) {
        writeFile(work.filePath("outside.bin"), image);
        QVERIFY(QFile::link(work.filePath("outside.bin"), catalog + "/" + fileName));
    } else {
        writeFile(catalog + "/" + fileName, image);
    }
    if (!signature.isEmpty()) {
        writeFile(catalog + "/a.minisig", signature);
        entry["signature"] = "a.minisig";
    }
    writeFile(catalog + "/manifest.json",
              QJsonDocument(QJsonObject{{"images", QJsonArray{entry}}}).toJson());

    const Run load = makePackage({"catalog", catalog});
    QCOMPARE(load.exitCode, 1);
    QVERIFY2(load.err.contains(message), load.err.constData());

    QProcess broken;
    const QString log = catalog + ".log";
    // The server starts in spite of the bad catalog. The refusal shows when a request comes in.
    QVERIFY(startServer(broken, catalog, BROKEN_SERVER_PORT, log));
    const Reply reply =
        exchange(toolRequest(infoBlock(2, versionField({1, 0, 0}))), BROKEN_SERVER_PORT);
    const QString logged = logWithLine(
        log,
        QRegularExpression(
            QString("client=127\\.0\\.0\\.1:%1 .* answer=error 500").arg(reply.localPort)),
        STARTUP_MS);
    // Ended before the comparisons, since a failed one returns at once and the next row needs the
    // same port.
    broken.terminate();
    QVERIFY(broken.waitForFinished(PROCESS_MS));
    QCOMPARE(reply.status(), 500);
    QCOMPARE(reply.body(), QByteArray());
    QVERIFY2(logged.contains("answer=error 500"), qPrintable(logged));
}

void TestUpdateServer::publishedCatalogChecked_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("as published") << "none" << 200 << QByteArray("the index matches");
    QTest::newRow("reply cut short")
        << "cut" << 500 << QByteArray("does not match the catalog's index");
    QTest::newRow("reply's package header changed")
        << "header" << 500 << QByteArray("does not match the catalog's index");
    // Still answered with 200: the server compares the reply's size and head, not all its bytes.
    // The damage is left for make-package catalog to find.
    QTest::newRow("reply's image byte changed")
        << "payload" << 200 << QByteArray("differs from its image");
    QTest::newRow("reply linked from outside the catalog")
        << "reply link" << 500 << QByteArray("is a link, which may lead out of the catalog");
    QTest::newRow("index linked from outside the catalog")
        << "index link" << 500 << QByteArray("is a link, which may lead out of the catalog");
    // The folder moved out whole still matches the catalog: only the link
    // itself tells.
    QTest::newRow("published folder linked from outside the catalog")
        << "folder link" << 500 << QByteArray("published-folder-link/published is a link");
    // Replies are made when the catalog is published, so a later change to the image does not
    // alter what is served. make-package catalog reports that the two have drifted apart.
    QTest::newRow("image replaced since") << "image" << 200 << QByteArray("has changed since");
    QTest::newRow("manifest changed since") << "manifest" << 200 << QByteArray("has changed since");
}

// A request checks the published reply's size and head against the index
// and that neither leads out of the catalog; make-package catalog checks
// everything against the catalog.
void TestUpdateServer::publishedCatalogChecked() {
    QFETCH(QString, change);
    QFETCH(int, status);
    QFETCH(QByteArray, message);
    // The row "folder link" gets the folder published-folder-link, a name its expected message
    // contains.
    const QString catalog = work.filePath(QString("published-%1").arg(change).replace(' ', '-'));
    const QByteArray image = randomImage(6000, 12, {1, 1, 0});
    writeCatalog(catalog, {{2, image}});
    const Run publish = makePackage({"publish", catalog});
    QVERIFY2(publish.exitCode == 0, publish.err.constData());
    const QStringList replies = QDir(catalog + "/published").entryList({"*.reply"}, QDir::Files);
    // One revision with one image makes one reply file. Its name is not assumed here but taken
    // from the folder.
    QCOMPARE(replies.size(), 1);
    const QString replyPath = catalog + "/published/" + replies.first();
    QByteArray body = readFile(replyPath);
    if (change == "cut") {
        writeFile(replyPath, body.left(body.size() - 1));
    } else if (change == "header" || change == "payload") {
        // Past the marker and the payload length: the package's header, its image.
        const int at = change == "header" ? 8 : 1000;
        // The body starts with eight bytes of marker and length and 12 of package header. Byte 8
        // therefore belongs to the package's size field, and byte 1000 is byte 980 of the image.
        body[at] = char(body[at] ^ 0x01);
        writeFile(replyPath, body);
    } else if (change == "reply link") {
        linkFromOutside(replyPath, work.filePath("outside.reply"));
    } else if (change == "index link") {
        linkFromOutside(catalog + "/published/index.php", work.filePath("outside-index.php"));
    } else if (change == "folder link") {
        linkFromOutside(catalog + "/published", work.filePath("outside-published"));
    } else if (change == "image") {
        // Same length, version and name, but another seed: nothing except the content can tell the
        // images apart.
        writeFile(catalog + "/hw2-1.1.0.bin", randomImage(6000, 13, {1, 1, 0}));
    } else if (change == "manifest") {
        // A newline at the end leaves the JSON meaning the same, so this is noticed only when the
        // bytes of the manifest are compared.
        writeFile(catalog + "/manifest.json", readFile(catalog + "/manifest.json") + "\n");
    }

    const Run check = makePackage({"catalog", catalog});
    // make-package refuses each changed catalog, also those from which the server still answers
    // 200.
    QCOMPARE(check.exitCode, change == "none" ? 0 : 1);
    QVERIFY2((check.out + check.err).contains(message), check.err.constData());

    QProcess published;
    const QString log = catalog + ".log";
    QVERIFY(startServer(published, catalog, BROKEN_SERVER_PORT, log));
    const Reply reply =
        exchange(toolRequest(infoBlock(2, versionField({1, 0, 0}))), BROKEN_SERVER_PORT);
    const QString logged = logWithLine(
        log, QRegularExpression(QString("client=127\\.0\\.0\\.1:%1 ").arg(reply.localPort)),
        STARTUP_MS);
    published.terminate();
    QVERIFY(published.waitForFinished(PROCESS_MS));
    QCOMPARE(reply.status(), status);
    // In the rows answered with 200 the message comes from make-package alone, so the log is
    // searched for it only after an error.
    if (status == 500)
        QVERIFY2(logged.contains("answer=error 500") && logged.contains(message),
                 qPrintable(logged));
    if (status == 200) {
        QByteArray served;
        payloadOf(reply, &served);
        // `body` includes the change made above. In the "payload" row this shows that the server
        // passes on the published file as it is.
        QCOMPARE(reply.body(), body);
    }
}

// A catalog published again while a server still holds the old index (here
// one whose opcache never looks at the index again) keeps the old index's
// reply: that server goes on answering with the old package, and one that
// reads the index again answers with the new.
void TestUpdateServer::republishedWhileOldIndexHeld() {
    const QString catalog = work.filePath("republished");
    const QByteArray request = toolRequest(infoBlock(2, versionField({1, 0, 0})));
    writeCatalog(catalog, {{2, randomImage(7000, 20, {1, 1, 0})}});
    QCOMPARE(makePackage({"publish", catalog}).exitCode, 0);
    const QStringList oldReplies = QDir(catalog + "/published").entryList({"*.reply"}, QDir::Files);
    QCOMPARE(oldReplies.size(), 1);

    const QString settings = work.filePath("held-settings");
    QVERIFY(QDir().mkpath(settings));
    // Without the second setting opcache by default does not keep a file changed within the last
    // two seconds, and the index has just been written.
    writeFile(settings + "/held.ini",
              "opcache.validate_timestamps=0\nopcache.file_update_protection=0\n");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Read beside the system's own settings; one worker, so one opcache.
    environment.insert("PHP_INI_SCAN_DIR", ":" + settings);
    environment.insert("PHP_CLI_SERVER_WORKERS", "1");
    QProcess held;
    held.setProcessEnvironment(environment);
    QVERIFY(startServer(held, catalog, HELD_SERVER_PORT, catalog + "-held.log"));
    // This request brings the old index into the cache. Without it the server would first read the
    // index after the second publish and have nothing old to hold.
    const Reply before = exchange(request, HELD_SERVER_PORT);

    writeCatalog(catalog, {{2, randomImage(8000, 21, {1, 2, 0})}});
    const Run republish = makePackage({"publish", catalog});
    // Noted right after the publish. These results are collected first and judged once both
    // servers have ended, so a failed check does not leave one running on its port.
    const bool oldReplyKept = QFile::exists(catalog + "/published/" + oldReplies.first());
    const Reply fromHeld = exchange(request, HELD_SERVER_PORT);
    QProcess rereading;
    const bool rereadingStarted =
        startServer(rereading, catalog, BROKEN_SERVER_PORT, catalog + "-rereading.log");
    const Reply fromRereading = exchange(request, BROKEN_SERVER_PORT);
    held.terminate();
    rereading.terminate();
    QVERIFY(held.waitForFinished(PROCESS_MS) && rereading.waitForFinished(PROCESS_MS));

    QVERIFY2(republish.exitCode == 0, republish.err.constData());
    QVERIFY(oldReplyKept);
    QCOMPARE(before.status(), 200);
    QCOMPARE(fromHeld.status(), 200);
    QVERIFY(fromHeld.body() == before.body());
    QVERIFY(rereadingStarted);
    QByteArray package;
    payloadOf(fromRereading, &package);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(package.mid(4, 4), versionField({1, 2, 0}));
}

// Writes the catalog of `images` and publishes it whole.
void TestUpdateServer::publishCatalog(const QString& folder,
                                      const QList<QPair<int, QByteArray>>& images) {
    // A failure here leaves this function only, which is why the callers ask
    // QTest::currentTestFailed() before they go on.
    writeCatalog(folder, images);
    const Run publish = makePackage({"publish", folder});
    QVERIFY2(publish.exitCode == 0, publish.err.constData());
}

// Rounds of publishes of one catalog started at once all succeed, and
// whatever the server answers meanwhile and after is the old catalog or the
// new, whole.
void TestUpdateServer::simultaneousPublishesLeaveOneCatalog() {
    const QString catalog = work.filePath("simultaneous");
    publishCatalog(catalog, catalogState(0));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(startServer(publishServer, catalog, PUBLISH_SERVER_PORT, catalog + ".log"));
    for (int round = 0; round < SIMULTANEOUS_ROUNDS && !QTest::currentTestFailed(); ++round) {
        // The new state of one round is the old state of the next: round 2 goes from 3.2.0 to
        // 3.3.0. The images are made afresh, with the same bytes as before.
        const auto old = catalogState(round);
        const auto next = catalogState(round + 1);
        // Image files and manifest change here, the published replies do not, so the server still
        // answers with the old state when the publishes start.
        writeCatalog(catalog, next);
        // A QProcess can be neither copied nor moved, so the vector holds pointers.
        std::vector<std::unique_ptr<QProcess>> publishes;
        for (int i = 0; i < SIMULTANEOUS_PUBLISHES; ++i) {
            publishes.push_back(std::make_unique<QProcess>());
            startPublish(*publishes.back(), catalog);
        }
        // Each answer is a whole package of either state; the revisions
        // asked one after the other may straddle the new index.
        QStringList seen;
        QElapsedTimer clock;
        clock.start();
        const auto running = [&publishes] {
            return std::any_of(publishes.begin(), publishes.end(),
                               [](const auto& publish) { return !ended(*publish); });
        };
        // Asking goes on for as long as a publish runs, in order to hit the moment the index
        // changes. running() also makes the processes notice their exit, see ended().
        while (running() && clock.elapsed() < PROCESS_MS)
            seen += servedState(old, next).split(" / ");
        for (const auto& publish : publishes) {
            QVERIFY(endsWithin(*publish, PROCESS_MS));
            // The losers of the race must succeed as well: all of them publish the same manifest,
            // and coming second is no error.
            QVERIFY2(publish->exitStatus() == QProcess::NormalExit && publish->exitCode() == 0,
                     publish->readAllStandardError().constData());
        }
        // What remains after this are answers that match neither state, described by status and
        // length.
        seen.removeAll("old");
        seen.removeAll("new");
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join('\n')));
        QCOMPARE(servedState(old, next), QString("new"));
        const Run check = makePackage({"catalog", catalog});
        QVERIFY2(check.exitCode == 0, check.err.constData());
        QCOMPARE(temporariesIn(catalog), QStringList());
    }
}

// A publish that comes while another one works on the same catalog waits
// for it. The first is held as it works, in the middle or (rarely) just past
// its index, so what is served meanwhile is the old catalog or the new.
void TestUpdateServer::secondPublishWaitsForTheFirst() {
    const QString catalog = work.filePath("second-waits");
    const auto old = catalogState(0);
    const auto next = catalogState(1);
    QProcess first;
    bool held = false;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS && !held; ++attempt) {
        // A publish that slipped through has finished and left the new state, so each attempt
        // first puts the old one back.
        publishCatalog(catalog, old);
        if (QTest::currentTestFailed())
            return;
        writeCatalog(catalog, next);
        startPublish(first, catalog);
        QVERIFY(first.waitForStarted());
        // On success the first publish is frozen with the lock in its hands until the SIGCONT
        // below.
        held = stopWhileLocked(first);
        if (!held)
            QVERIFY(endsWithin(first, PROCESS_MS));
    }
    QVERIFY2(held, "no publish was ever seen holding the catalog's lock");
    const bool serving = startServer(publishServer, catalog, PUBLISH_SERVER_PORT, catalog + ".log");
    // Requests must be answered while the lock is held; serving does not wait for a publish.
    const QString whileHeld = servedState(old, next);
    QProcess second;
    startPublish(second, catalog);
    // Listed as a waiter, the second has reached the lock and is blocked there. A process that was
    // merely slow to start would not be listed.
    const bool secondWaited =
        second.waitForStarted() &&
        waitFor([&second] { return listedInLocks(second.processId(), true); }, LOCK_WAIT_MS);
    // Sent before the checks below. A failed one would return early and leave the first publish
    // stopped and the second waiting for it.
    kill(pid_t(first.processId()), SIGCONT);
    const bool bothEnded = endsWithin(first, PROCESS_MS) && endsWithin(second, PROCESS_MS);
    const QString after = servedState(old, next);
    const Run check = makePackage({"catalog", catalog});

    QVERIFY(serving);
    QVERIFY2(whileHeld == "old" || whileHeld == "new", qPrintable(whileHeld));
    QVERIFY2(secondWaited, "the second publish did not wait for the first");
    QVERIFY(bothEnded);
    QVERIFY2(first.exitCode() == 0, first.readAllStandardError().constData());
    QVERIFY2(second.exitCode() == 0, second.readAllStandardError().constData());
    QCOMPARE(after, QString("new"));
    QVERIFY2(check.exitCode == 0, check.err.constData());
}

// A publish killed at any moment, here at moments swept over the time an
// unhindered one takes, leaves the old catalog or the new, whole: served so,
// and accepted by make-package catalog against the manifest it was published
// from. The next publish removes what the killed one left.
void TestUpdateServer::killedPublishLeavesOldOrNew() {
    const QString catalog = work.filePath("killed");
    const auto old = catalogState(0);
    const auto next = catalogState(1);
    writeCatalog(catalog, next);
    // One publish is timed from the start of PHP to its end, on this machine under its present
    // load. The moments to kill are spread over that time.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(makePackage({"publish", catalog}).exitCode, 0);
    const qint64 publishMs = clock.elapsed();
    // The timed publish has made the new state current, so the old one is put back as the starting
    // point.
    publishCatalog(catalog, old);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(startServer(publishServer, catalog, PUBLISH_SERVER_PORT, catalog + ".log"));
    for (int point = 0; point < KILL_POINTS && !QTest::currentTestFailed(); ++point) {
        // For a publish of 190 ms the step is 1.2 * 190 / 19 = 12 ms: point 0 kills at once, point
        // 10 after 120 ms and point 19 after 228 ms, normally when the publish is over.
        const auto killAfterMs =
            qint64(KILL_SWEEP_SPAN * double(publishMs * point) / (KILL_POINTS - 1));
        writeCatalog(catalog, next);
        QProcess publish;
        startPublish(publish, catalog);
        QVERIFY(publish.waitForStarted());
        QThread::msleep(quint64(killAfterMs));
        // kill() sends SIGKILL, which a process cannot catch, so the publish gets no chance to
        // tidy up.
        publish.kill();
        QVERIFY(endsWithin(publish, PROCESS_MS));
        const QString served = servedState(old, next);
        const QString where = QString("killed after %1 ms: %2").arg(killAfterMs).arg(served);
        QVERIFY2(served == "old" || served == "new", qPrintable(where));
        // The check below compares the published replies with the manifest in the folder. If the
        // kill came before the new index, the manifest has to go back to the state still being
        // served.
        if (served == "old")
            writeCatalog(catalog, old);
        const Run check = makePackage({"catalog", catalog});
        QVERIFY2(check.exitCode == 0, qPrintable(where + "\n" + check.err));
        // Tests that a publish succeeds on whatever the killed one left, removes its temporary
        // files, and restores the old state for the next point.
        publishCatalog(catalog, old);
        QVERIFY2(temporariesIn(catalog).isEmpty(), qPrintable(temporariesIn(catalog).join(' ')));
    }
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestUpdateServer)
#include "tst_updateserver.moc"
