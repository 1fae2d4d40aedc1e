// The update server exchange; see net.h.
#include "net.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int MARKER_LENGTH = sizeof PAYLOAD_MARKER;
constexpr int LENGTH_FIELD_SIZE = 4;
// Bytes of a chunk without "200 OK" that are kept, in case the text
// continues in the next chunk.
constexpr int STATUS_CARRY = sizeof STATUS_TEXT - 2;

static_assert(HEAD_BUFFER_SIZE >= STATUS_CARRY + HEAD_RECEIVE_SIZE,
              "a head receive must fit behind the carried bytes");

class Deadline {
public:
    explicit Deadline(int ms)
        : end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}

    int remainingMs() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        return int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

private:
    std::chrono::steady_clock::time_point end;
};

// Waits until `sock` is ready for `events` or one of the deadlines has passed.
// An error or hang-up counts as ready, so that the following call reports it.
bool waitReady(int sock, short events, const Deadline& stall, const Deadline& exchange) {
    for (;;) {
        const int budget = std::min(stall.remainingMs(), exchange.remainingMs());
        if (budget <= 0)
            return false;
        pollfd entry{sock, events, 0};
        const int ready = poll(&entry, 1, budget);
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// One connected socket under the time limits of one exchange.
class Link {
public:
    Link(int sock, const HttpLimits& limits)
        : sock(sock), stallMs(limits.stallMs), exchange(limits.exchangeMs) {}

    // Bytes received (at most `length`), 0 when the peer closed, -1 on failure
    // or when a limit ran out.
    int receive(char* buffer, int length) {
        const Deadline stall(stallMs);
        for (;;) {
            if (!waitReady(sock, POLLIN, stall, exchange))
                return -1;
            const ssize_t got = recv(sock, buffer, size_t(length), MSG_DONTWAIT);
            if (got >= 0 || !wouldBlock(errno))
                return int(got);
        }
    }

    // False when the bytes could not all be handed over in time.
    bool sendAll(const char* bytes, int length) {
        const Deadline stall(stallMs);
        while (length > 0) {
            if (!waitReady(sock, POLLOUT, stall, exchange))
                return false;
            const ssize_t sent = send(sock, bytes, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && wouldBlock(errno))
                continue;
            if (sent <= 0)
                return false;
            bytes += sent;
            length -= int(sent);
        }
        return true;
    }

private:
    int sock;
    int stallMs;
    Deadline exchange;
};

struct Request {
    char header[REQUEST_HEADER_SIZE];
    char part[PART_HEADER_SIZE];
    char closing[CLOSING_TEXT_SIZE];
    int headerLength;
    int partLength;
    int closingLength;
};

bool fits(int formatted, int room) {
    return formatted >= 0 && formatted < room;
}

// False when a text would not fit its buffer or the body length overflows.
bool buildRequest(Request& request, const char* filename, int dataLength, const char* fieldName,
                  const char* path, const char* host) {
    request.closingLength =
        std::snprintf(request.closing, sizeof request.closing, "\r\n--%s--", MULTIPART_BOUNDARY);
    request.partLength =
        std::snprintf(request.part, sizeof request.part,
                      "--%s\r\n"
                      "Content-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                      "Content-Type: application/octet-stream\r\n"
                      "\r\n",
                      MULTIPART_BOUNDARY, fieldName, filename);
    if (!fits(request.closingLength, CLOSING_TEXT_SIZE) ||
        !fits(request.partLength, PART_HEADER_SIZE))
        return false;
    if (dataLength < 0 || dataLength > INT_MAX - request.partLength - request.closingLength)
        return false;
    const int contentLength = request.partLength + request.closingLength + dataLength;
    request.headerLength = std::snprintf(
        request.header, sizeof request.header,
        "POST %s HTTP/1.0\r\nHost: %s\r\nConnection: keep-alive\r\n"
        "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n",
        path, host, MULTIPART_BOUNDARY, contentLength);
    return fits(request.headerLength, REQUEST_HEADER_SIZE);
}

bool sendData(Link& link, const unsigned char* data, int dataLength) {
    for (int offset = 0; offset < dataLength; offset += SEND_PIECE_SIZE) {
        const int piece = std::min(SEND_PIECE_SIZE, dataLength - offset);
        if (!link.sendAll(reinterpret_cast<const char*>(data) + offset, piece))
            return false;
    }
    return true;
}

// Stops at the first piece that cannot be sent: the rest would no longer
// follow on from it.
bool sendRequest(Link& link, const Request& request, const unsigned char* data, int dataLength) {
    return link.sendAll(request.header, request.headerLength) &&
           link.sendAll(request.part, request.partLength) && sendData(link, data, dataLength) &&
           link.sendAll(request.closing, request.closingLength);
}

// Receives until "200 OK" has arrived and leaves the bytes after it at the
// start of `head`: their number, or -1 when the connection ended first.
int seekStatus(Link& link, char* head) {
    int kept = 0;
    for (;;) {
        const int got = link.receive(head + kept, HEAD_RECEIVE_SIZE);
        if (got <= 0)
            return -1;
        const int used = kept + got;
        const int past = findString(STATUS_TEXT, head, used);
        if (past >= 0) {
            std::memmove(head, head + past, size_t(used - past));
            return used - past;
        }
        kept = std::min(used, STATUS_CARRY);
        std::memmove(head, head + used - kept, size_t(kept));
    }
}

struct Framing {
    int payloadStart;
    std::int32_t length;
};

std::int32_t readLittleEndian32(const char* bytes) {
    std::uint32_t value = 0;
    for (int i = LENGTH_FIELD_SIZE - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return static_cast<std::int32_t>(value);
}

bool locateFraming(const char* head, int used, Framing& framing) {
    const int typeEnd = findString(CONTENT_TYPE_TEXT, head, used);
    if (typeEnd < 0)
        return false;
    const int markerEnd = findData(PAYLOAD_MARKER, head + typeEnd, MARKER_LENGTH, used - typeEnd);
    if (markerEnd < 0)
        return false;
    const int lengthAt = typeEnd + markerEnd;
    if (used - lengthAt < LENGTH_FIELD_SIZE)
        return false;
    framing = {lengthAt + LENGTH_FIELD_SIZE, readLittleEndian32(head + lengthAt)};
    return true;
}

// The decimal value after the header name, or -1 when it has no digits or
// lies beyond `limit`.
int parseLength(const char* text, int length, int limit) {
    int at = 0;
    while (at < length && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    const int digitsStart = at;
    int value = 0;
    for (; at < length && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > limit)
            return -1;
    }
    return at > digitsStart ? value : -1;
}

// Where the body that the header block declares ends in `head`, or -1 while
// the block has not ended, declares no Content-Length, or declares a body
// that reaches past the head buffer.
int declaredBodyEnd(const char* head, int used) {
    const int blockEnd = findData(HEADER_BLOCK_END, head, sizeof HEADER_BLOCK_END, used);
    if (blockEnd < 0)
        return -1;
    const int nameEnd = findString(CONTENT_LENGTH_TEXT, head, blockEnd);
    if (nameEnd < 0)
        return -1;
    const int length = parseLength(head + nameEnd, blockEnd - nameEnd, HEAD_BUFFER_SIZE);
    if (length < 0 || length > HEAD_BUFFER_SIZE - blockEnd)
        return -1;
    return blockEnd + length;
}

// Receives more of the head until the framing is complete; false as soon as
// it cannot be any more: the declared body has arrived without it, the
// connection ends, a limit runs out or the head buffer is full. A body of
// unknown length lasts until the server closes. Framing already received is
// taken wherever it lies, whatever Content-Length says, as a one-chunk reply
// has always been read.
bool completeHead(Link& link, char* head, int& used, Framing& framing) {
    for (;;) {
        if (locateFraming(head, used, framing))
            return true;
        const int bodyEnd = declaredBodyEnd(head, used);
        const bool bodyComplete = bodyEnd >= 0 && used >= bodyEnd;
        const int room = HEAD_BUFFER_SIZE - used;
        if (bodyComplete || room == 0)
            return false;
        const int got = link.receive(head + used, std::min(room, HEAD_RECEIVE_SIZE));
        if (got <= 0)
            return false;
        used += got;
    }
}

// The payload bytes already in `head` come first; the rest is received
// through `head` without ever asking for more than is still missing.
int receivePayload(Link& link, char* head, int used, const Framing& framing, unsigned char* dest) {
    int copied = std::min(framing.length, used - framing.payloadStart);
    std::memcpy(dest, head + framing.payloadStart, size_t(copied));
    while (copied < framing.length) {
        const int got = link.receive(head, std::min(framing.length - copied, TAIL_RECEIVE_SIZE));
        if (got <= 0)
            break;
        std::memcpy(dest + copied, head, size_t(got));
        copied += got;
    }
    return copied;
}

int receiveReply(Link& link, unsigned char* dest, int destCapacity) {
    char head[HEAD_BUFFER_SIZE];
    int used = seekStatus(link, head);
    if (used < 0)
        return -1;
    Framing framing{};
    if (!completeHead(link, head, used, framing))
        return -2;
    if (framing.length < 0 || framing.length > destCapacity)
        return -2;
    return receivePayload(link, head, used, framing, dest);
}

enum class Lookup { Found, NotFound, BufferTooSmall };

// Keeps the resolver's own order of the addresses: getaddrinfo would re-sort
// them and put those it deems unusable last, so that its last entry would be
// the one least likely to work.
Lookup lookupLast(const char* host, char* buffer, size_t size, in_addr& last) {
    hostent entry{};
    hostent* result = nullptr;
    int error = 0;
    if (gethostbyname_r(host, &entry, buffer, size, &result, &error) == ERANGE)
        return Lookup::BufferTooSmall;
    if (!result || result->h_addrtype != AF_INET || result->h_length != int(sizeof last) ||
        !result->h_addr_list || !result->h_addr_list[0])
        return Lookup::NotFound;
    int count = 0;
    while (result->h_addr_list[count + 1])
        ++count;
    std::memcpy(&last, result->h_addr_list[count], sizeof last);
    return Lookup::Found;
}

// Resolves `host` to the last IPv4 address that the resolver lists.
bool resolveLast(const char* host, sockaddr_in& address) {
    in_addr last{};
    char local[RESOLVER_BUFFER_SIZE];
    Lookup lookup = lookupLast(host, local, sizeof local, last);
    for (size_t size = 2 * sizeof local;
         lookup == Lookup::BufferTooSmall && size <= size_t(RESOLVER_BUFFER_LIMIT); size *= 2) {
        std::vector<char> larger(size);
        lookup = lookupLast(host, larger.data(), larger.size(), last);
    }
    if (lookup != Lookup::Found)
        return false;
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(SERVER_PORT);
    address.sin_addr = last;
    return true;
}

bool awaitConnected(int sock, int limitMs) {
    const Deadline limit(limitMs);
    if (!waitReady(sock, POLLOUT, limit, limit))
        return false;
    int error = 0;
    socklen_t size = sizeof error;
    return getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Connects without blocking so that the attempt can be bounded, then hands the
// socket back in blocking mode.
bool connectWithin(int sock, const sockaddr_in& address, int limitMs) {
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    bool connected =
        connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EINPROGRESS)
        connected = awaitConnected(sock, limitMs);
    return fcntl(sock, F_SETFL, flags) == 0 && connected;
}

} // namespace

int httpConnect(const char* host) {
    return httpConnect(host, HttpLimits{});
}

int httpConnect(const char* host, const HttpLimits& limits) {
    sockaddr_in address{};
    if (!resolveLast(host, address))
        return -1;
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
        return -1;
    if (!connectWithin(sock, address, limits.connectMs)) {
        close(sock);
        return -1;
    }
    return sock;
}

int httpUploadRecv(int sock, const char* filename, const unsigned char* data, int dataLength,
                   const char* fieldName, const char* path, const char* host, unsigned char* dest,
                   int destCapacity) {
    return httpUploadRecv(sock, filename, data, dataLength, fieldName, path, host, dest,
                          destCapacity, HttpLimits{});
}

int httpUploadRecv(int sock, const char* filename, const unsigned char* data, int dataLength,
                   const char* fieldName, const char* path, const char* host, unsigned char* dest,
                   int destCapacity, const HttpLimits& limits) {
    Request request;
    if (sock < 0 || !buildRequest(request, filename, dataLength, fieldName, path, host))
        return -1;
    Link link(sock, limits);
    // A request that did not go out shows up as the reply that does not come.
    sendRequest(link, request, data, dataLength);
    return receiveReply(link, dest, destCapacity);
}

// Descriptor 0 is a socket like any other when the program was started with
// its standard input closed.
int httpClose(int sock) {
    if (sock < 0)
        return -1;
    close(sock);
    return 0;
}

int findString(const char* pattern, const char* buffer, int bufferLength) {
    const int patternLength = int(std::strlen(pattern));
    if (bufferLength < patternLength)
        return -1;
    for (int i = 0; i <= bufferLength - patternLength; ++i) {
        if (strnicmp(buffer + i, pattern, patternLength) == 0)
            return i + patternLength;
    }
    return -1;
}

int findData(const unsigned char* pattern, const char* buffer, int patternLength,
             int bufferLength) {
    if (bufferLength < patternLength)
        return -1;
    for (int i = 0; i <= bufferLength - patternLength; ++i) {
        if (std::memcmp(buffer + i, pattern, size_t(patternLength)) == 0)
            return i + patternLength;
    }
    return -1;
}

namespace {

bool isUpper(int c) {
    return c >= 'A' && c <= 'Z';
}
bool isLower(int c) {
    return c >= 'a' && c <= 'z';
}

} // namespace

int strnicmp(const char* s1, const char* s2, int n) {
    for (int i = 0; i < n; ++i) {
        int a = static_cast<unsigned char>(s1[i]);
        int b = static_cast<unsigned char>(s2[i]);
        if (a == b) {
            if (a == 0)
                return 0;
            continue;
        }
        if (isUpper(a) && isLower(b))
            a += 'a' - 'A';
        else if (isLower(a) && isUpper(b))
            b += 'a' - 'A';
        if (a != b)
            return a - b;
    }
    return 0;
}
