/*
 * Tests the HTTP upload client against servers and sockets that the suite sets up itself. In most
 * exchange tests a ScriptedServer thread reads the request on a loopback port and plays a timed
 * reply, while the test thread connects, uploads and closes; runExchange bundles these steps and
 * returns the result, the destination buffer and the request. Other tests use a local socket pair
 * whose record boundaries reveal the size of single sends and receives, and one starts this
 * program again with its own hosts file. The text search and comparison functions are called
 * directly. The servers share one fixed port, so the process must be allowed to bind it, and each
 * server must be finished before the next one starts.
 */
#include "net.h"

#include <QtTest>

#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One write of the scripted server, made after a pause.
struct Step {
    // Counted from the end of the previous write, so the pauses of a script add up.
    int delayMs;
    QByteArray bytes;
};
using Script = QVector<Step>;

// Bounds every wait of the test servers, so that a faulty client cannot keep
// them alive.
constexpr int SERVER_WAIT_MS = 10000;
// Between the writes of a reply that is to arrive in separate chunks.
constexpr int CHUNK_PAUSE_MS = 30;
// A server that goes silent does so for this long; the limits under test are
// far shorter.
constexpr int SILENCE_MS = 1500;
// A sixth of SILENCE_MS, so the client gives up long before the late bytes, yet well above
// CHUNK_PAUSE_MS.
constexpr int SHORT_STALL_MS = 250;
// A limit for the exchange as a whole, for a server that keeps sending and so does not run into
// the stall limit.
constexpr int SHORT_EXCHANGE_MS = 500;
// The result of an exchange whose server could not listen.
constexpr int NO_SERVER = INT_MIN;
// Addresses of one name whose entry outgrows the resolver's first buffer:
// each takes its 4 bytes and a pointer there.
constexpr int MANY_ADDRESSES = RESOLVER_BUFFER_SIZE / 8;
// Roomy limits for the cases that are not about time.
constexpr HttpLimits ROOMY_LIMITS{5000, 5000, 20000};

// Declares no Content-Length, so in the cases built on it the end of the reply shows only in the
// framed length or in the closing of the connection.
const QByteArray OK_HEAD = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
const QByteArray MARKER("\xB0\x0B\xB0\x0B", 4);
// Its 28 bytes are 2 for the line break, 15 dashes, 9 digits and 2 dashes. The leading line break
// ends the data, and the last two dashes mark the end of the multipart body.
const QByteArray CLOSING = "\r\n" + QByteArray(15, '-') + "875101523--";

// Fixed byte order whatever the host uses: 5 becomes 05 00 00 00, and -1 becomes four FF bytes.
QByteArray le32(qint32 value) {
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// The length is written as given and not taken from the payload, so a case can announce 5000 bytes
// and deliver 900, or announce a negative number.
QByteArray framed(qint32 length, const QByteArray& payload) {
    return MARKER + le32(length) + payload;
}

// The term i * 7 alone repeats after 256 bytes. Adding i / 251 shifts the later stretches, so that
// byte 0 is 0 and byte 256 is 1, and a piece copied to the wrong place shows up.
QByteArray pattern(int size) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + i / 251);
    return bytes;
}

// A part starts with two dashes more than the boundary named in the request header, so 15 here
// match 13 there.
QByteArray partHeader(const QByteArray& field, const QByteArray& filename) {
    return QByteArray(15, '-') + "875101523\r\n" + "Content-Disposition: form-data; name=\"" +
           field + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// Gives -1 when the header is absent and 0 when its value is not a number. The spelling must match
// exactly, as the client writes it.
int contentLengthOf(const QByteArray& request) {
    const QByteArray key = "Content-Length: ";
    const int at = request.indexOf(key);
    if (at < 0)
        return -1;
    const int end = request.indexOf("\r\n", at);
    return request.mid(at + key.size(), end - at - key.size()).toInt();
}

// The request is whole once its head and Content-Length bytes of body are in.
bool requestComplete(const QByteArray& request) {
    const int headEnd = request.indexOf("\r\n\r\n");
    // The 4 is the blank line that ends the head. Without a Content-Length the sum is one less
    // than the head, so the request counts as whole once the head is in.
    return headEnd >= 0 && request.size() >= headEnd + 4 + contentLengthOf(request);
}

// Also true when the peer has closed or the socket is in error; the recv or accept that follows
// then reports it. A timeout or a failed poll gives false.
bool waitReadable(int fd, int ms) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, ms) > 0;
}

// Takes the address and port in host byte order. The caller owns the descriptor returned; -1 means
// that the port could not be bound or listened on.
int listenOn(in_addr_t address, int port, int backlog) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // One test after another binds the same port. Without this, the closed connections of the
    // previous test could still block the bind.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Accepts one connection on 127.0.0.1:80, reads the request, then plays its
// script. It either closes after the script or waits for the client to close.
class ScriptedServer {
public:
    // The socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns, even if the thread has not run yet.
    ScriptedServer(Script script, bool holdOpen)
        : listener(listenOn(INADDR_LOOPBACK, SERVER_PORT, 1)), script(std::move(script)),
          holdOpen(holdOpen) {
        if (listener >= 0)
            worker = std::thread([this] { serve(); });
    }
    // A std::thread that is still joinable when destroyed ends the program, so a test that leaves
    // early on a failed check still has to pass through finish().
    ~ScriptedServer() { finish(); }

    bool listening() const { return listener >= 0; }

    // The request as received; valid once finish() has returned.
    QByteArray finish() {
        // The thread is the only writer of the request, and joining it makes the bytes complete
        // and visible here. The listener is closed after that because the thread may still be
        // waiting on it.
        if (worker.joinable())
            worker.join();
        if (listener >= 0)
            close(listener);
        // Makes a second call harmless: the destructor calls finish() again after a test has done
        // so, and must not close a descriptor number that may have been reused.
        listener = -1;
        return received;
    }

private:
    void serve() {
        // If no client connects, the thread ends after this wait and finish() can return.
        if (!waitReadable(listener, SERVER_WAIT_MS))
            return;
        const int conn = accept(listener, nullptr, nullptr);
        if (conn < 0)
            return;
        const int on = 1;
        // Sends small writes at once. Otherwise the system may hold one back and join it with the
        // next, and the chunk boundaries under test would be lost.
        setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Reading the request first matters for the close as well: closing a socket with unread
        // input resets the connection, and the client could lose the reply.
        readRequest(conn);
        play(conn);
        // With the connection held open, the client gets no end of stream to go by and has to
        // finish by length or time limit.
        if (holdOpen)
            drainUntilClosed(conn);
        close(conn);
    }

    void readRequest(int conn) {
        char buffer[4096];
        // The request comes in several sends, so one recv may return just a part of it. Reading
        // ends when it is whole, when the client stops sending or when the wait runs out.
        while (!requestComplete(received) && waitReadable(conn, SERVER_WAIT_MS)) {
            const ssize_t got = recv(conn, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            received.append(buffer, int(got));
        }
    }

    void play(int conn) {
        for (const Step& step : script) {
            // Steps with no pause may reach the client as one chunk, so the cases that need
            // separate chunks give one.
            std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
            // The client may have given up already. MSG_NOSIGNAL turns the write into an error,
            // which ends the script, where SIGPIPE would end the test program.
            if (send(conn, step.bytes.constData(), size_t(step.bytes.size()), MSG_NOSIGNAL) < 0)
                return;
        }
    }

    // Throws away whatever still comes, until recv reports the client's close or an error, or
    // nothing arrives within the wait.
    static void drainUntilClosed(int conn) {
        char buffer[256];
        while (waitReadable(conn, SERVER_WAIT_MS) && recv(conn, buffer, sizeof buffer, 0) > 0) {
        }
    }

    int listener;
    Script script;
    bool holdOpen;
    // Belongs to the worker while it runs, without a lock. Other code may read it once the thread
    // is joined.
    QByteArray received;
    std::thread worker;
};

// The update run's exchange against the scripted server.
struct Exchange {
    // Holds the client's return value, or NO_SERVER if the listener failed. No client call gives
    // that value in these tests, so the two cannot be confused.
    int result = 0;
    // The full buffer, including the part the client should have left alone.
    std::vector<unsigned char> dest;
    QByteArray request;
};

Exchange runExchange(const Script& script, bool holdOpen, int capacity, const HttpLimits& limits,
                     const QByteArray& block = pattern(512)) {
    Exchange run;
    // The filler makes stray writes visible: bytes past the payload must still be 0xEE afterwards.
    run.dest.assign(size_t(capacity), 0xEE);
    ScriptedServer server(script, holdOpen);
    if (!server.listening()) {
        run.result = NO_SERVER;
        return run;
    }
    // A failed connect is not handled separately. The upload gives -1 on a descriptor of -1, so it
    // ends up in the result.
    const int sock = httpConnect("127.0.0.1", limits);
    run.result = httpUploadRecv(
        sock, "1", reinterpret_cast<const unsigned char*>(block.constData()), block.size(),
        "upfile", "/upfile.php", "updates.example", run.dest.data(), capacity, limits);
    // Must come before finish(). A server that holds the connection open waits for this close, and
    // in the other order the join would last until the server's wait runs out.
    httpClose(sock);
    run.request = server.finish();
    return run;
}

QByteArray bytesOf(const std::vector<unsigned char>& dest) {
    return QByteArray(reinterpret_cast<const char*>(dest.data()), int(dest.size()));
}

// Reduces a comparison result to -1, 0 or 1, so the tests rely on its sign and not on its size.
int sign(int value) {
    return (value > 0) - (value < 0);
}

// Set for the child process only. It tells connectsToLastAddress which of its two halves to run.
const char PRIVATE_HOSTS_ENV[] = "STICK_NET_PRIVATE_HOSTS";

} // namespace

// Lets QVariant carry the type, which a data column and QFETCH need.
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(Script)

class TestNet : public QObject {
    Q_OBJECT

private slots:
    void request_data();
    void request();
    void overlongText_data();
    void overlongText();
    void reply_data();
    void reply();
    void tailRequestsNeverExceedWhatIsMissing();
    void dataGoesOutInPieces_data();
    void dataGoesOutInPieces();
    void sendsOnClosedConnectionRaiseNoSignal();
    void unconnectedSocketGivesMinusOne();
    void connectFails_data();
    void connectFails();
    void connectIsBounded();
    void connectsToLastAddress_data();
    void connectsToLastAddress();
    void closeRejectsNegativeDescriptors();
    void exchangeOnDescriptorZero();
    void findString_data();
    void findString();
    void findData_data();
    void findData();
    void strnicmp_data();
    void strnicmp();
};

void TestNet::request_data() {
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("contentLength");
    // The body is the part header, the data and the closing: 129 + 512 + 28 = 669, and without
    // data 129 + 28 = 157.
    QTest::newRow("update run") << pattern(512) << 669;
    QTest::newRow("no data") << QByteArray() << 157;
}

void TestNet::request() {
    QFETCH(QByteArray, block);
    QFETCH(int, contentLength);
    // An empty script makes the server close right after reading. The request is what counts here,
    // so the result is not checked.
    const Exchange run = runExchange({}, false, 16, ROOMY_LIMITS, block);

    const QByteArray part = partHeader("upfile", "1");
    // Fixes the two sizes that the expected content lengths are built from, so a slip in the
    // helpers shows up here and not in the long comparison.
    QCOMPARE(part.size(), 129);
    QCOMPARE(CLOSING.size(), 28);
    const QByteArray header = "POST /upfile.php HTTP/1.0\r\n"
                              "Host: updates.example\r\n"
                              "Connection: keep-alive\r\n"
                              "Content-Type: multipart/form-data; boundary=" +
                              QByteArray(13, '-') + "875101523\r\n" +
                              "Content-Length: " + QByteArray::number(contentLength) + "\r\n\r\n";
    QCOMPARE(run.request, header + part + block + CLOSING);
    // Compares the announced length with the bytes that really followed the header.
    QCOMPARE(run.request.size() - header.size(), contentLength);
}

void TestNet::overlongText_data() {
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QByteArray>("filename");
    QTest::addColumn<bool>("sent");
    const QByteArray longText(1000, 'n');
    // The header takes 150 bytes besides the host, so a host of 873 makes it 1023 bytes long and
    // is sent. One more byte makes 1024, and nothing goes out.
    QTest::newRow("host of 873 fits") << QByteArray(873, 'h') << QByteArray("/upfile.php")
                                      << QByteArray("upfile") << QByteArray("1") << true;
    QTest::newRow("host of 874") << QByteArray(874, 'h') << QByteArray("/upfile.php")
                                 << QByteArray("upfile") << QByteArray("1") << false;
    QTest::newRow("path") << QByteArray("localhost") << "/" + longText << QByteArray("upfile")
                          << QByteArray("1") << false;
    // The field and file names go into the part header, not the request header. An overlong one
    // must still keep back the whole request, header included.
    QTest::newRow("field name") << QByteArray("localhost") << QByteArray("/upfile.php") << longText
                                << QByteArray("1") << false;
    QTest::newRow("file name") << QByteArray("localhost") << QByteArray("/upfile.php")
                               << QByteArray("upfile") << longText << false;
}

void TestNet::overlongText() {
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, field);
    QFETCH(QByteArray, filename);
    QFETCH(bool, sent);
    ScriptedServer server({}, false);
    QVERIFY(server.listening());
    const int sock = httpConnect("127.0.0.1", ROOMY_LIMITS);
    // Descriptor 0 is normally taken by standard input, so a fresh socket is above it.
    QVERIFY(sock > 0);
    const unsigned char block[512] = {};
    unsigned char dest[16];
    const int result =
        httpUploadRecv(sock, filename.constData(), block, sizeof block, field.constData(),
                       path.constData(), host.constData(), dest, sizeof dest, ROOMY_LIMITS);
    httpClose(sock);
    // When nothing was sent, the close above ends the server's read at once, so this does not wait
    // for the time limit.
    const QByteArray request = server.finish();

    // Both outcomes give -1, because the server sends no reply even to a good request. What the
    // server received tells them apart.
    QCOMPARE(result, -1);
    // Checking the closing too rules out a request cut off somewhere after the host line.
    if (sent)
        QVERIFY(request.contains("\r\nHost: " + host + "\r\n") && request.endsWith(CLOSING));
    else
        QCOMPARE(request, QByteArray());
}

// The expected values fall into three groups. -1 means that no good status came, -2 that the
// status was good but the rest of the head was unusable, and 0 or more is the number of payload
// bytes stored, which may be less than announced.
void TestNet::reply_data() {
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("holdOpen");
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<int>("exchangeMs");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QByteArray>("payload");

    const int roomyStall = ROOMY_LIMITS.stallMs;
    const int roomyExchange = ROOMY_LIMITS.exchangeMs;
    const QByteArray hello = "hello";
    const QByteArray big = pattern(5000);
    const QByteArray none;
    const int p = CHUNK_PAUSE_MS;

    QTest::newRow("whole head in one chunk") << Script{{0, OK_HEAD + framed(5, hello)}} << false
                                             << roomyStall << roomyExchange << 16 << 5 << hello;
    QTest::newRow("head elements in separate writes")
        << Script{{0, "HTTP/1.0 200 OK\r\n"},
                  {p, "Content-Type: application/octet-stream\r\n\r\n"},
                  {p, MARKER},
                  {p, le32(5)},
                  {p, hello}}
        << false << roomyStall << roomyExchange << 16 << 5 << hello;
    // The cuts fall inside the status, the header name, the marker and the length field, so a
    // search limited to the newest chunk would miss them. The chunks with NUL bytes state their
    // size, because a plain literal would end at the first NUL.
    QTest::newRow("texts split inside") << Script{{0, "HTTP/1.0 20"},
                                                  {p, "0 OK\r\nConten"},
                                                  {p, "t-Type: x\r\n\r\n\xB0\x0B"},
                                                  {p, QByteArray("\xB0\x0B\x05\x00", 4)},
                                                  {p, QByteArray("\x00\x00hel", 5)},
                                                  {p, "lo"}}
                                        << false << roomyStall << roomyExchange << 16 << 5 << hello;
    QTest::newRow("lower-case status and header name")
        << Script{{0, "http/1.0 200 ok\r\ncontent-type: x\r\n\r\n" + framed(5, hello)}} << false
        << roomyStall << roomyExchange << 16 << 5 << hello;
    // Bytes ahead of the status do not count towards the head's bound, so even more junk than the
    // head buffer holds is skipped.
    QTest::newRow("junk beyond the head bound before the status")
        << Script{{0, QByteArray(HEAD_BUFFER_SIZE + 1000, 'j')}, {p, OK_HEAD + framed(5, hello)}}
        << false << roomyStall << roomyExchange << 16 << 5 << hello;
    // The framing behind the 404 is complete, so the status alone decides the result.
    QTest::newRow("404 then close")
        << Script{{0,
                   "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n" + framed(5, hello)}}
        << false << roomyStall << roomyExchange << 16 << -1 << none;
    QTest::newRow("no Content-Type")
        << Script{{0, "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n" + framed(5, hello)}} << false
        << roomyStall << roomyExchange << 16 << -2 << none;
    // The parts of the head are looked for in order. A Content-Type that stands ahead of the
    // status does not count, just as in the later case a marker ahead of Content-Type does not.
    QTest::newRow("Content-Type only before the status")
        << Script{{0, "Content-Type: x\r\nHTTP/1.0 200 OK\r\n\r\n" + framed(5, hello)}} << false
        << roomyStall << roomyExchange << 16 << -2 << none;
    QTest::newRow("marker missing") << Script{{0, OK_HEAD + le32(5) + hello}} << false << roomyStall
                                    << roomyExchange << 16 << -2 << none;
    QTest::newRow("marker only before Content-Type")
        << Script{{0, "HTTP/1.0 200 OK\r\n" + framed(5, hello) + "\r\nContent-Type: x\r\n\r\n"}}
        << false << roomyStall << roomyExchange << 16 << -2 << none;
    // Only 2 of the 4 length bytes arrive before the close, and they must not be read as a 5.
    QTest::newRow("length field cut short")
        << Script{{0, OK_HEAD + MARKER + QByteArray("\x05\x00", 2)}} << false << roomyStall
        << roomyExchange << 16 << -2 << none;
    QTest::newRow("negative length") << Script{{0, OK_HEAD + framed(-1, hello)}} << false
                                     << roomyStall << roomyExchange << 16 << -2 << none;
    // 5 bytes for a buffer of 4 are refused outright, and nothing is copied. The next case shows
    // that an exact fit is accepted.
    QTest::newRow("length beyond dest") << Script{{0, OK_HEAD + framed(5, hello)}} << false
                                        << roomyStall << roomyExchange << 4 << -2 << none;
    QTest::newRow("length filling dest") << Script{{0, OK_HEAD + framed(5, hello)}} << false
                                         << roomyStall << roomyExchange << 5 << 5 << hello;
    // A length of 0 is a success with nothing stored, even though more bytes follow.
    QTest::newRow("length 0") << Script{{0, OK_HEAD + framed(0, hello)}} << false << roomyStall
                              << roomyExchange << 16 << 0 << none;
    // The buffer has room for all 10 bytes, so it is the announced length that stops the copy at
    // 5.
    QTest::newRow("payload followed by more bytes")
        << Script{{0, OK_HEAD + framed(5, hello + "EXTRA")}} << false << roomyStall << roomyExchange
        << 16 << 5 << hello;
    // The first chunk carries the head and 900 bytes, the others 2000 and 2100. Each must be
    // stored right behind the one before.
    QTest::newRow("payload over several writes")
        << Script{{0, OK_HEAD + framed(5000, big.left(900))},
                  {p, big.mid(900, 2000)},
                  {p, big.mid(2900)}}
        << false << roomyStall << roomyExchange << 5000 << 5000 << big;
    // An early close is not an error once the payload has begun: the count of bytes received is
    // returned and they stay in the buffer.
    QTest::newRow("closed after 3000 of 5000")
        << Script{{0, OK_HEAD + framed(5000, big.left(3000))}} << false << roomyStall
        << roomyExchange << 5000 << 3000 << big.left(3000);

    // Everything from just past "200 OK" to the end of the length field.
    const QByteArray headStart = "\r\nContent-Type: x\r\nX-Pad: ";
    const QByteArray headEnd = "\r\n\r\n" + MARKER + le32(5);
    // The fixed texts take 26 and 12 bytes, so the padding is the bound less 38 and the stretch
    // fills the buffer exactly. One more padding byte in the second case pushes the end of the
    // length field past it.
    const int padToBound = HEAD_BUFFER_SIZE - headStart.size() - headEnd.size();
    QTest::newRow("head filling its bound")
        << Script{{0, "HTTP/1.0 200 OK" + headStart + QByteArray(padToBound, 'p') + headEnd},
                  {p, hello}}
        << false << roomyStall << roomyExchange << 16 << 5 << hello;
    QTest::newRow("head beyond its bound")
        << Script{{0, "HTTP/1.0 200 OK" + headStart + QByteArray(padToBound + 1, 'p') + headEnd +
                          hello}}
        << false << roomyStall << roomyExchange << 16 << -2 << none;

    // Once the body that the header block declares is in, nothing later can
    // mend the head; before that, the framing may still come.
    QTest::newRow("declared body in without framing, framing after it")
        << Script{{0, "HTTP/1.0 200 OK\r\nContent-Type: x\r\nContent-Length: 5\r\n\r\nhello"},
                  {p, framed(5, hello)}}
        << true << roomyStall << roomyExchange << 16 << -2 << none;
    // The declared body is empty, but the framing is already in the buffer when the client looks,
    // so it is used. The next case sends the same bytes in two chunks and is refused.
    QTest::newRow("declared empty body, framing in the same chunk")
        << Script{{0, "HTTP/1.0 200 OK\r\nContent-Type: x\r\ncontent-length: 0\r\n\r\n" +
                          framed(5, hello)}}
        << true << roomyStall << roomyExchange << 16 << 5 << hello;
    QTest::newRow("declared empty body, framing in a later chunk")
        << Script{{0, "HTTP/1.0 200 OK\r\nContent-Type: x\r\ncontent-length: 0\r\n\r\n"},
                  {p, framed(5, hello)}}
        << true << roomyStall << roomyExchange << 16 << -2 << none;
    // 13 is the marker, the length field and the payload together, 4 + 4 + 5, so the client must
    // go on waiting through both pauses.
    QTest::newRow("framing late but within the declared body")
        << Script{{0, "HTTP/1.0 200 OK\r\nContent-Type: x\r\nContent-Length: 13\r\n\r\n"},
                  {p, MARKER},
                  {p, le32(5) + hello}}
        << true << roomyStall << roomyExchange << 16 << 5 << hello;

    // The server goes silent and only later would have sent a good reply.
    QTest::newRow("silent before the status")
        << Script{{SILENCE_MS, OK_HEAD + framed(5, hello)}} << true << SHORT_STALL_MS
        << roomyExchange << 16 << -1 << none;
    // The status has been seen by then, so the same silence gives -2 here and -1 in the case
    // above.
    QTest::newRow("silent inside the head")
        << Script{{0, "HTTP/1.0 200 OK\r\nContent-Type: x\r\n"},
                  {SILENCE_MS, "\r\n" + framed(5, hello)}}
        << true << SHORT_STALL_MS << roomyExchange << 16 << -2 << none;
    // The 3000 bytes that came before the silence are kept and counted, as after an early close.
    QTest::newRow("silent inside the payload")
        << Script{{0, OK_HEAD + framed(5000, big.left(3000))}, {SILENCE_MS, big.mid(3000)}} << true
        << SHORT_STALL_MS << roomyExchange << 5000 << 3000 << big.left(3000);
    // Thirty single bytes at 50 ms last 1500 ms. No gap comes near the stall limit of 5000 ms, so
    // the 500 ms limit on the whole exchange has to end it, before the status arrives.
    Script trickle;
    for (int elapsed = 0; elapsed < SILENCE_MS; elapsed += 50)
        trickle.append({50, "j"});
    trickle.append({0, OK_HEAD + framed(5, hello)});
    QTest::newRow("trickle outlasting the exchange")
        << trickle << true << roomyStall << SHORT_EXCHANGE_MS << 16 << -1 << none;
}

void TestNet::reply() {
    QFETCH(Script, script);
    QFETCH(bool, holdOpen);
    QFETCH(int, stallMs);
    QFETCH(int, exchangeMs);
    QFETCH(int, capacity);
    QFETCH(int, expected);
    QFETCH(QByteArray, payload);

    // The connect limit stays roomy in all rows, so that a short limit acts on the reply and not
    // on the connect.
    const HttpLimits limits{ROOMY_LIMITS.connectMs, stallMs, exchangeMs};
    const Exchange run = runExchange(script, holdOpen, capacity, limits);
    QCOMPARE(run.result, expected);
    // Exactly the payload is copied; the rest of dest stays as it was.
    const QByteArray untouched(capacity - payload.size(), '\xEE');
    // Covers the buffer to its end, so it catches missing bytes as well as bytes written beyond
    // the payload.
    QCOMPARE(bytesOf(run.dest), payload + untouched);
}

// Each record of a SOCK_SEQPACKET pair is longer than any receive asks for and
// a receive takes one record, so every receive gets exactly what it asked for:
// the lengths of the runs of equal bytes in dest are the sizes requested.
void TestNet::tailRequestsNeverExceedWhatIsMissing() {
    int pair[2];
    // The client works on any connected descriptor, so one end of the pair takes the place of a
    // socket from httpConnect.
    QCOMPARE(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    const QByteArray first = OK_HEAD + framed(5000, QByteArray(900, 'A'));
    // A record longer than the receive loses its tail, so the head and its 900 payload bytes have
    // to fit into the first receive.
    QVERIFY(first.size() <= HEAD_RECEIVE_SIZE);
    QCOMPARE(send(pair[1], first.constData(), size_t(first.size()), 0), ssize_t(first.size()));
    // A different letter for each record makes the borders between receives visible in dest. All
    // records are queued before the call, so no second thread is needed.
    for (char fill = 'B'; fill <= 'F'; ++fill) {
        const QByteArray record(2000, fill);
        QCOMPARE(send(pair[1], record.constData(), size_t(record.size()), 0),
                 ssize_t(record.size()));
    }

    std::vector<unsigned char> dest(5000);
    const unsigned char block[512] = {};
    const int result = httpUploadRecv(pair[0], "1", block, sizeof block, "upfile", "/upfile.php",
                                      "localhost", dest.data(), int(dest.size()), ROOMY_LIMITS);
    close(pair[0]);
    close(pair[1]);

    QCOMPARE(result, 5000);
    QList<int> runs;
    // Starts a new count at each change of value, and counts the current byte into it.
    for (size_t i = 0; i < dest.size(); ++i) {
        if (i == 0 || dest[i] != dest[i - 1])
            runs.append(0);
        ++runs.last();
    }
    // After 900 bytes and four receives of 1024, 4996 of the 5000 are in. The last request must be
    // for 4, since asking for 1024 again would write past the end of dest.
    QCOMPARE(runs, QList<int>({900, 1024, 1024, 1024, 1024, 4}));
}

void TestNet::dataGoesOutInPieces_data() {
    QTest::addColumn<int>("dataLength");
    QTest::addColumn<QList<int>>("pieces");
    QTest::newRow("update run") << 512 << QList<int>{512};
    // Data is cut into pieces of 1460 bytes, and the rest goes last: 3000 = 1460 + 1460 + 80.
    QTest::newRow("3000 bytes") << 3000 << QList<int>{1460, 1460, 80};
    QTest::newRow("two whole pieces") << 2920 << QList<int>{1460, 1460};
    // No data means no send at all for it, not an empty one.
    QTest::newRow("no data") << 0 << QList<int>{};
}

// Each send on a SOCK_SEQPACKET pair arrives as one record: the request's
// records are its header, its part header, the data pieces and the closing.
void TestNet::dataGoesOutInPieces() {
    QFETCH(int, dataLength);
    QFETCH(QList<int>, pieces);
    int pair[2];
    QCOMPARE(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    const QByteArray reply = OK_HEAD + framed(0, {});
    // The reply waits in the queue before the client starts, so a single thread can play both
    // sides.
    QCOMPARE(send(pair[1], reply.constData(), size_t(reply.size()), 0), ssize_t(reply.size()));

    const QByteArray block = pattern(dataLength);
    unsigned char dest[16];
    const int result = httpUploadRecv(
        pair[0], "1", reinterpret_cast<const unsigned char*>(block.constData()), block.size(),
        "upfile", "/upfile.php", "localhost", dest, sizeof dest, ROOMY_LIMITS);
    QList<int> records;
    char record[4096];
    // MSG_DONTWAIT ends the loop when the queue is empty, where a blocking recv would hang. The
    // buffer is larger than any record here, so each length is the full one.
    for (ssize_t got; (got = recv(pair[1], record, sizeof record, MSG_DONTWAIT)) > 0;)
        records.append(int(got));
    close(pair[0]);
    close(pair[1]);

    QCOMPARE(result, 0);
    // With fewer records the count passed to mid below could become negative, which QList takes to
    // mean everything up to the end.
    QVERIFY(records.size() >= 3);
    // Drops the two headers in front and the closing at the end. For 3000 bytes there are 6
    // records, and the middle 3 are the pieces.
    QCOMPARE(records.mid(2, records.size() - 3), pieces);
    QCOMPARE(records.last(), CLOSING.size());
}

// With its sending side shut, every send fails with EPIPE; the reply is still
// read.
void TestNet::sendsOnClosedConnectionRaiseNoSignal() {
    ScriptedServer server({{0, OK_HEAD + framed(5, "hello")}}, false);
    QVERIFY(server.listening());
    const int sock = httpConnect("127.0.0.1", ROOMY_LIMITS);
    QVERIFY(sock > 0);
    // The server sees the end of input at once, stops waiting for a request and plays its reply.
    // SIGPIPE would end the test program, so getting as far as the comparisons shows that no
    // signal was raised.
    QCOMPARE(shutdown(sock, SHUT_WR), 0);
    const QByteArray block = pattern(3000);
    unsigned char dest[16];
    const int result = httpUploadRecv(
        sock, "1", reinterpret_cast<const unsigned char*>(block.data()), block.size(), "upfile",
        "/upfile.php", "localhost", dest, sizeof dest, ROOMY_LIMITS);
    httpClose(sock);
    QCOMPARE(server.finish(), QByteArray());
    // Failed sends do not stop the client from reading, so the 5 payload bytes still arrive.
    QCOMPARE(result, 5);
}

void TestNet::unconnectedSocketGivesMinusOne() {
    const unsigned char block[512] = {};
    unsigned char dest[16];
    // Leaves out the limits, so the defaults apply.
    QCOMPARE(httpUploadRecv(-1, "1", block, sizeof block, "upfile", "/upfile.php", "localhost",
                            dest, sizeof dest),
             -1);
}

void TestNet::connectFails_data() {
    QTest::addColumn<QByteArray>("host");
    // The top-level name "invalid" is reserved and does not resolve. The second row relies on no
    // server of this suite still listening on the port.
    QTest::newRow("unresolvable name") << QByteArray("no-such-host.invalid");
    QTest::newRow("refused") << QByteArray("127.0.0.1");
    QTest::newRow("IPv6 only") << QByteArray("::1");
}

void TestNet::connectFails() {
    QFETCH(QByteArray, host);
    QCOMPARE(httpConnect(host.constData()), -1);
}

// A listener whose queue is full drops further SYNs, so a connect to it would
// wait for the kernel's retries (minutes) unless it is bounded.
void TestNet::connectIsBounded() {
    // Even a backlog of 0 leaves room for a connection or so, and the three fillers below take it
    // up.
    const int listener = listenOn(INADDR_LOOPBACK, SERVER_PORT, 0);
    QVERIFY(listener >= 0);
    int fillers[3];
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(SERVER_PORT);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int& filler : fillers) {
        // Non-blocking, so that the fillers that find no room do not hold up the test. Their
        // results are ignored because it does not matter which of them got in.
        filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&where), sizeof where);
    }
    const int result = httpConnect("127.0.0.1", {SHORT_STALL_MS, SHORT_STALL_MS, SHORT_STALL_MS});
    // Everything is closed before the comparison, which leaves the function on failure and would
    // leave the port taken for the tests that follow.
    for (int filler : fillers)
        close(filler);
    close(listener);
    QCOMPARE(result, -1);
}

// Each row is the text of a hosts file and the address the client should end up connected to,
// which is the last one listed that accepts.
void TestNet::connectsToLastAddress_data() {
    QTest::addColumn<QByteArray>("hosts");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("three loopback addresses")
        << QByteArray("127.0.0.2 stick-multi.test\n127.0.0.3 stick-multi.test\n"
                      "127.0.0.4 stick-multi.test\n")
        << QByteArray("127.0.0.4");
    // getaddrinfo would sort the unreachable address last. The child's network
    // namespace has only loopback, so an attempt on it fails without a packet.
    QTest::newRow("order that getaddrinfo re-sorts")
        << QByteArray("10.9.9.9 stick-multi.test\n127.0.0.2 stick-multi.test\n")
        << QByteArray("127.0.0.2");
    const auto address = [](int i) {
        return "127.0." + QByteArray::number(i / 256 + 1) + "." + QByteArray::number(i % 256);
    };
    QByteArray many;
    for (int i = 0; i < MANY_ADDRESSES; ++i)
        many += address(i) + " stick-multi.test\n";
    QTest::newRow("more addresses than the first buffer holds")
        << many << address(MANY_ADDRESSES - 1);
}

// Runs again in network and mount namespaces of its own, where a private
// /etc/hosts lists several addresses for one name.
void TestNet::connectsToLastAddress() {
    QFETCH(QByteArray, hosts);
    QFETCH(QByteArray, expected);
    // The child's half, which does the real test. The parent's half below only prepares the
    // surroundings and judges the exit code.
    if (qEnvironmentVariableIsSet(PRIVATE_HOSTS_ENV)) {
        // Listens on all addresses, so that any loopback address in the list accepts. No accept
        // call is needed, since the kernel completes connections into the queue.
        const int listener = listenOn(INADDR_ANY, SERVER_PORT, 4);
        QVERIFY(listener >= 0);
        const int sock = httpConnect("stick-multi.test", ROOMY_LIMITS);
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        // The peer's address shows which entry was used. If the connect failed, the descriptor is
        // -1, this call fails and the check below reports it.
        const bool named = getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
        httpClose(sock);
        close(listener);
        QVERIFY(named);
        QCOMPARE(QByteArray(inet_ntoa(peer.sin_addr)), expected);
        return;
    }
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(hosts);
    // The child opens the file by its name, so the text must have left this process's buffer. The
    // object stays in scope until the child is done, because its destructor removes the file.
    file.flush();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(PRIVATE_HOSTS_ENV, "1");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // unshare -mn gives the child its own mounts and network, which needs the rights to create
    // them. The loopback device starts out down there and is brought up first. The shell gets the
    // hosts file as $0, this program as $1 and the test function with its current row as $2.
    // Because of exec, the exit code is the test program's own.
    child.start("unshare", {"-mn", "sh", "-c",
                            "ip link set lo up && mount --bind \"$0\" /etc/hosts && "
                            "exec \"$1\" \"$2\"",
                            file.fileName(), QCoreApplication::applicationFilePath(),
                            QString("connectsToLastAddress:") + QTest::currentDataTag()});
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    // The exit code counts failed tests, and a crash shows in the exit status. The child's merged
    // output becomes the failure message, as its own report is not seen otherwise.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             output.constData());
}

void TestNet::closeRejectsNegativeDescriptors() {
    QCOMPARE(httpClose(-1), -1);
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(sock > 0);
    QCOMPARE(httpClose(sock), 0);
    // F_GETFD fails on a descriptor that is not open, which shows that httpClose really closed the
    // socket and did not just return 0.
    QCOMPARE(fcntl(sock, F_GETFD), -1);
}

// Started with its standard input closed, a program gets descriptor 0 for its
// first socket: the exchange runs on it, and it is closed afterwards.
void TestNet::exchangeOnDescriptorZero() {
    const QByteArray hello = "hello";
    // Started while standard input is still open, so that the listener does not take descriptor 0
    // itself.
    ScriptedServer server(Script{{0, OK_HEAD + framed(hello.size(), hello)}}, false);
    QVERIFY(server.listening());
    const int savedInput = dup(STDIN_FILENO);
    QVERIFY(savedInput >= 0);
    // The system hands out the lowest free number, so the client's socket becomes 0.
    close(STDIN_FILENO);

    const int sock = httpConnect("127.0.0.1", ROOMY_LIMITS);
    const QByteArray block = pattern(512);
    unsigned char dest[16];
    const int result = httpUploadRecv(
        sock, "1", reinterpret_cast<const unsigned char*>(block.constData()), block.size(),
        "upfile", "/upfile.php", "localhost", dest, sizeof dest, ROOMY_LIMITS);
    const int closed = httpClose(sock);
    // Has to be read before standard input is put back, since descriptor 0 is open again after
    // that.
    const bool leftOpen = fcntl(STDIN_FILENO, F_GETFD) != -1;
    // Restored ahead of the comparisons, because a failing one returns at once and the remaining
    // tests would run without standard input.
    dup2(savedInput, STDIN_FILENO);
    close(savedInput);

    QCOMPARE(sock, 0);
    // Checked before the payload, so that the next line builds its bytes from a valid length.
    QCOMPARE(result, hello.size());
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(dest), result), hello);
    QCOMPARE(closed, 0);
    QVERIFY(!leftOpen);
    QVERIFY(requestComplete(server.finish()));
}

// The result is the offset just behind the first match, not its start: in "xx200 ok" the match
// begins at 2 and the answer is 8. Without a match it is -1.
void TestNet::findString_data() {
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("bufferLength");
    QTest::addColumn<int>("expected");
    QTest::newRow("match at the very end")
        << QByteArray("200 OK") << QByteArray("xx200 ok") << 8 << 8;
    QTest::newRow("first of two matches") << QByteArray("ab") << QByteArray("xABab") << 5 << 3;
    QTest::newRow("pattern longer than the buffer")
        << QByteArray("200 OK") << QByteArray("200 O") << 5 << -1;
    // The text is in memory in full, but the stated length of 4 cuts off its last letter, and the
    // search must keep to that length.
    QTest::newRow("not past bufferLength") << QByteArray("abc") << QByteArray("xxabc") << 4 << -1;
    QTest::newRow("empty pattern") << QByteArray("") << QByteArray("abc") << 3 << 0;
    // Letters differ from their other case by 32, and so do these two characters. Folding by that
    // bit alone would take them for equal.
    QTest::newRow("bytes 32 apart that are no letters")
        << QByteArray("[") << QByteArray("{") << 1 << -1;
    // The buffer is searched by length, so NUL bytes do not end it.
    QTest::newRow("after NUL bytes") << QByteArray("ok") << QByteArray("\0\0OK", 4) << 4 << 4;
}

void TestNet::findString() {
    QFETCH(QByteArray, pattern);
    QFETCH(QByteArray, buffer);
    QFETCH(int, bufferLength);
    QFETCH(int, expected);
    // The leading :: reaches the function under test, since the plain name is this slot.
    QCOMPARE(::findString(pattern.constData(), buffer.constData(), bufferLength), expected);
}

void TestNet::findData_data() {
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("bufferLength");
    QTest::addColumn<int>("expected");
    QTest::newRow("marker at offset 0") << MARKER + "xyz" << 7 << 4;
    QTest::newRow("marker at the very end") << "xyz" + MARKER << 7 << 7;
    // The first three bytes match and the fourth does not. The real marker starts at offset 3,
    // right after them, and ends at 7.
    QTest::newRow("after a partial match") << QByteArray("\xB0\x0B\xB0") + MARKER << 7 << 7;
    QTest::newRow("not past bufferLength") << "xyz" + MARKER << 6 << -1;
    QTest::newRow("pattern longer than the buffer") << QByteArray("\xB0\x0B\xB0") << 3 << -1;
    // These bytes are each 0x20 away from the marker's first and third ones, which a comparison
    // that folds case carelessly could let pass.
    QTest::newRow("no case folding") << QByteArray("\x90\x0B\x90\x0B") << 4 << -1;
}

void TestNet::findData() {
    QFETCH(QByteArray, buffer);
    QFETCH(int, bufferLength);
    QFETCH(int, expected);
    // The pattern's length comes after both pointers and before the buffer's length. It is passed
    // because the data is binary and has no terminator to go by.
    QCOMPARE(::findData(PAYLOAD_MARKER, buffer.constData(), 4, bufferLength), expected);
}

void TestNet::strnicmp_data() {
    QTest::addColumn<QByteArray>("s1");
    QTest::addColumn<QByteArray>("s2");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("expectedSign");
    QTest::newRow("case only") << QByteArray("Content-Type: az") << QByteArray("cONTENT-tYPE: AZ")
                               << 16 << 0;
    QTest::newRow("[ against {") << QByteArray("[") << QByteArray("{") << 1 << -1;
    // The character codes are 0x60 and 0x40, so the first is larger. Folding them together would
    // give 0.
    QTest::newRow("@ against `") << QByteArray("`") << QByteArray("@") << 1 << 1;
    QTest::newRow("n = 0") << QByteArray("abc") << QByteArray("xyz") << 0 << 0;
    QTest::newRow("stops after n") << QByteArray("abcX") << QByteArray("ABCY") << 3 << 0;
    // The texts differ behind the NUL and within n, so the comparison has to stop at the NUL.
    QTest::newRow("equal up to NUL") << QByteArray("ab\0X", 4) << QByteArray("ab\0Y", 4) << 4 << 0;
    // The NUL that ends the shorter text counts as less than the letter "c".
    QTest::newRow("shorter text") << QByteArray("ab") << QByteArray("abc") << 3 << -1;
    // As an unsigned byte 0xB0 is 176 and larger than the 97 of "a". As a signed char it would be
    // negative and the sign would flip.
    QTest::newRow("bytes compared unsigned") << QByteArray("\xB0") << QByteArray("a") << 1 << 1;
    QTest::newRow("only ASCII letters fold") << QByteArray("\xC0") << QByteArray("\xE0") << 1 << -1;
}

void TestNet::strnicmp() {
    QFETCH(QByteArray, s1);
    QFETCH(QByteArray, s2);
    QFETCH(int, n);
    QFETCH(int, expectedSign);
    QCOMPARE(sign(::strnicmp(s1.constData(), s2.constData(), n)), expectedSign);
}

// Creates a QCoreApplication without a GUI, which is enough for the child process and for finding
// this program's own path.
QTEST_GUILESS_MAIN(TestNet)
#include "tst_net.moc"
