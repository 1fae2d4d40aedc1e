// Plays a server reply made by the fuzzer into httpUploadRecv through a socket
// pair, in chunks that the input chooses, and checks the result and the bytes
// placed in the destination against a reference reading of the framing.
//
// Input: 2 bytes destination capacity (little-endian), 1 mode byte, 8 bytes
// that choose the sizes of the first chunks (used in turn), then the reply
// itself.

#include "net.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t CAPACITY_BYTES = 2;
constexpr size_t CHUNK_SEEDS = 8;
constexpr size_t PREFIX_SIZE = CAPACITY_BYTES + 1 + CHUNK_SEEDS;
// A mode byte whose low bits are all clear keeps the connection open after
// the reply, so the exchange ends through its stall limit instead of a close.
constexpr unsigned KEEP_OPEN_MASK = 0x0F;

// Seeds below this give chunks of 1 to 128 bytes, the others chunks in steps
// of 32 bytes up to 4096, beyond a head receive and the head buffer.
constexpr unsigned SMALL_CHUNK_SEEDS = 128;
constexpr size_t LARGE_CHUNK_STEP = 32;
// Each chunk costs a round trip between the threads; what is left of the
// reply after this many goes out at once.
constexpr size_t CHOSEN_CHUNKS = 64;

constexpr unsigned char UNTOUCHED = 0xA5;
constexpr int INFO_BLOCK_SIZE = 512;

// With a close at the end no limit should ever run out; they only bound a
// harness fault. Kept open, the short stall limit ends each case quickly.
constexpr HttpLimits CLOSING_LIMITS{1000, 5000, 20000};
constexpr HttpLimits KEEP_OPEN_LIMITS{1000, 2, 2000};

constexpr int NOT_OK = -1;
constexpr int BAD_FRAMING = -2;

struct Case {
    int capacity;
    bool keepOpen;
    const uint8_t* chunkSeeds;
    const uint8_t* reply;
    size_t replySize;
};

Case parseCase(const uint8_t* data, size_t size) {
    return {data[0] | data[1] << 8, (data[2] & KEEP_OPEN_MASK) == 0, data + CAPACITY_BYTES + 1,
            data + PREFIX_SIZE, size - PREFIX_SIZE};
}

size_t chunkSize(const Case& c, size_t index) {
    if (index >= CHOSEN_CHUNKS)
        return SIZE_MAX;
    const unsigned seed = c.chunkSeeds[index % CHUNK_SEEDS];
    if (seed < SMALL_CHUNK_SEEDS)
        return seed + 1;
    return (seed - SMALL_CHUNK_SEEDS + 1) * LARGE_CHUNK_STEP;
}

void require(bool holds, const char* what) {
    if (holds)
        return;
    std::fprintf(stderr, "fuzz_http_reply: %s\n", what);
    std::abort();
}

// ---- Reference reading of the reply as one whole stream -------------------

int foldLetter(int c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

bool matchesAt(const uint8_t* at, const uint8_t* pattern, size_t length, bool foldCase) {
    for (size_t i = 0; i < length; ++i) {
        const int a = foldCase ? foldLetter(at[i]) : at[i];
        const int b = foldCase ? foldLetter(pattern[i]) : pattern[i];
        if (a != b)
            return false;
    }
    return true;
}

// Index just past the first match within [from, end), or SIZE_MAX.
size_t findPast(const uint8_t* bytes, size_t from, size_t end, const void* pattern, size_t length,
                bool foldCase) {
    for (size_t i = from; i + length <= end; ++i) {
        if (matchesAt(bytes + i, static_cast<const uint8_t*>(pattern), length, foldCase))
            return i + length;
    }
    return SIZE_MAX;
}

// The decimal value after the header name, or SIZE_MAX when it has no digits
// or exceeds the head buffer.
size_t declaredLength(const uint8_t* bytes, size_t from, size_t end) {
    while (from < end && (bytes[from] == ' ' || bytes[from] == '\t'))
        ++from;
    size_t value = 0;
    const size_t digits = from;
    for (; from < end && bytes[from] >= '0' && bytes[from] <= '9'; ++from) {
        value = value * 10 + size_t(bytes[from] - '0');
        if (value > size_t(HEAD_BUFFER_SIZE))
            return SIZE_MAX;
    }
    return from > digits ? value : SIZE_MAX;
}

// How far past "200 OK" the framing is sought: the head buffer, or less when
// the header block ends within it and declares a body that ends there too.
size_t declaredBodyEnd(const uint8_t* reply, size_t status, size_t size) {
    const size_t bound = size_t(HEAD_BUFFER_SIZE);
    const size_t end = std::min(size, status + bound);
    const size_t block =
        findPast(reply, status, end, HEADER_BLOCK_END, sizeof HEADER_BLOCK_END, false);
    if (block == SIZE_MAX)
        return bound;
    const size_t name =
        findPast(reply, status, block, CONTENT_LENGTH_TEXT, sizeof CONTENT_LENGTH_TEXT - 1, true);
    if (name == SIZE_MAX)
        return bound;
    const size_t length = declaredLength(reply, name, block);
    if (length == SIZE_MAX || length > bound - (block - status))
        return bound;
    return block - status + length;
}

struct Expected {
    int result;
    size_t payloadAt;
};

// `withinDeclaredBody`: the framing is sought only within the body that the
// header block declares; otherwise anywhere within the head buffer. Framing
// past the declared body counts when it came in the same receive as the
// body's end, so the client gives one of the two answers.
Expected expectedOf(const uint8_t* reply, size_t size, int capacity, bool withinDeclaredBody) {
    const size_t status = findPast(reply, 0, size, STATUS_TEXT, sizeof STATUS_TEXT - 1, true);
    if (status == SIZE_MAX)
        return {NOT_OK, 0};
    const size_t bound =
        withinDeclaredBody ? declaredBodyEnd(reply, status, size) : size_t(HEAD_BUFFER_SIZE);
    const size_t headEnd = std::min(size, status + bound);
    const size_t type =
        findPast(reply, status, headEnd, CONTENT_TYPE_TEXT, sizeof CONTENT_TYPE_TEXT - 1, true);
    if (type == SIZE_MAX)
        return {BAD_FRAMING, 0};
    const size_t marker =
        findPast(reply, type, headEnd, PAYLOAD_MARKER, sizeof PAYLOAD_MARKER, false);
    if (marker == SIZE_MAX || headEnd - marker < 4)
        return {BAD_FRAMING, 0};
    int32_t length;
    std::memcpy(&length, reply + marker, sizeof length);
    if (length < 0 || length > capacity)
        return {BAD_FRAMING, 0};
    const size_t payloadAt = marker + 4;
    return {int(std::min<size_t>(size_t(length), size - payloadAt)), payloadAt};
}

// ---- The server end -------------------------------------------------------

// Writes the reply chunk by chunk, each only once the previous one has been
// read completely, so that the client sees the chosen chunk boundaries.
class ReplyWriter {
public:
    ReplyWriter(int sock, const Case& c) : sock(sock), c(c), thread([this] { run(); }) {}

    void stopAndJoin() {
        stopped = true;
        thread.join();
    }

private:
    void run() {
        size_t at = 0;
        for (size_t i = 0; at < c.replySize; ++i) {
            const size_t length = std::min(chunkSize(c, i), c.replySize - at);
            if (!waitConsumed() || !sendAll(c.reply + at, length))
                return;
            at += length;
        }
        if (!c.keepOpen)
            shutdown(sock, SHUT_WR);
    }

    // The request is of no interest; it is read only so that it never fills
    // the socket buffer.
    void drainRequest() {
        char discard[4096];
        while (recv(sock, discard, sizeof discard, MSG_DONTWAIT) > 0) {
        }
    }

    bool waitConsumed() {
        for (;;) {
            drainRequest();
            int unread = 0;
            if (ioctl(sock, SIOCOUTQ, &unread) != 0 || unread == 0)
                return true;
            if (stopped)
                return false;
            sched_yield();
        }
    }

    bool sendAll(const uint8_t* bytes, size_t length) {
        while (length > 0) {
            const ssize_t sent = send(sock, bytes, length, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes += sent;
            length -= size_t(sent);
        }
        return true;
    }

    int sock;
    const Case& c;
    std::atomic<bool> stopped{false};
    std::thread thread;
};

int exchange(const Case& c, unsigned char* dest) {
    int pair[2];
    require(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socketpair failed");
    static const unsigned char infoBlock[INFO_BLOCK_SIZE] = {};
    ReplyWriter writer(pair[1], c);
    const int result = httpUploadRecv(pair[0], "1", infoBlock, INFO_BLOCK_SIZE, "upfile",
                                      "/upfile.php", "localhost", dest, c.capacity,
                                      c.keepOpen ? KEEP_OPEN_LIMITS : CLOSING_LIMITS);
    // Wakes a writer still sending to a client that has stopped reading.
    shutdown(pair[0], SHUT_RDWR);
    writer.stopAndJoin();
    close(pair[0]);
    close(pair[1]);
    return result;
}

bool untouchedFrom(const unsigned char* dest, int from, int capacity) {
    return std::all_of(dest + from, dest + capacity,
                       [](unsigned char b) { return b == UNTOUCHED; });
}

bool payloadMatches(const Case& c, const unsigned char* dest, int result,
                    const Expected& expected) {
    return result <= 0 || std::memcmp(dest, c.reply + expected.payloadAt, size_t(result)) == 0;
}

bool matchesClosing(const Case& c, const unsigned char* dest, int result,
                    const Expected& expected) {
    return result == expected.result && payloadMatches(c, dest, result, expected);
}

// A stall can only end the exchange earlier than a close would: at the same
// or an earlier stage, with a prefix of the same payload.
bool matchesKeptOpen(const Case& c, const unsigned char* dest, int result,
                     const Expected& expected) {
    if (expected.result == NOT_OK && result != NOT_OK)
        return false;
    if (expected.result == BAD_FRAMING && result >= 0)
        return false;
    if (result < 0)
        return true;
    return expected.result >= 0 && result <= expected.result &&
           payloadMatches(c, dest, result, expected);
}

bool matches(const Case& c, const unsigned char* dest, int result, const Expected& expected) {
    return c.keepOpen ? matchesKeptOpen(c, dest, result, expected)
                      : matchesClosing(c, dest, result, expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < PREFIX_SIZE)
        return 0;
    const Case c = parseCase(data, size);
    // Exactly the capacity, so that any write past it is an overflow.
    std::unique_ptr<unsigned char[]> dest(new unsigned char[size_t(c.capacity)]);
    std::memset(dest.get(), UNTOUCHED, size_t(c.capacity));

    const int result = exchange(c, dest.get());
    require(result == NOT_OK || result == BAD_FRAMING || (result >= 0 && result <= c.capacity),
            "result outside -1, -2 and 0..capacity");
    require(untouchedFrom(dest.get(), std::max(result, 0), c.capacity),
            "bytes written beyond the payload");

    const Expected strict = expectedOf(c.reply, c.replySize, c.capacity, true);
    const Expected lenient = expectedOf(c.reply, c.replySize, c.capacity, false);
    require(matches(c, dest.get(), result, strict) || matches(c, dest.get(), result, lenient),
            "result or payload differs from the framing of the reply");
    return 0;
}
