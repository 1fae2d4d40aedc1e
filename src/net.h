#pragma once

// The update server exchange: a minimal HTTP/1.0 client over one blocking TCP
// connection that posts one file as a multipart form and takes a
// length-prefixed payload out of the reply.

inline constexpr int SERVER_PORT = 80;
inline constexpr char MULTIPART_BOUNDARY[] = "-------------875101523";
inline constexpr unsigned char PAYLOAD_MARKER[4] = {0xB0, 0x0B, 0xB0, 0x0B};
inline constexpr int SEND_PIECE_SIZE = 1460;
inline constexpr int HEAD_RECEIVE_SIZE = 1025;
inline constexpr int TAIL_RECEIVE_SIZE = 1024;

// The reply elements sought, in this order, before the payload marker.
inline constexpr char STATUS_TEXT[] = "200 OK";
inline constexpr char CONTENT_TYPE_TEXT[] = "Content-Type: ";
// What tells where the reply's header block ends and how long its body is.
inline constexpr unsigned char HEADER_BLOCK_END[4] = {'\r', '\n', '\r', '\n'};
inline constexpr char CONTENT_LENGTH_TEXT[] = "\r\nContent-Length:";

// Room of the texts formatted for the request.
inline constexpr int REQUEST_HEADER_SIZE = 1024;
inline constexpr int PART_HEADER_SIZE = 1024;
inline constexpr int CLOSING_TEXT_SIZE = 256;

// Servers write the status line, the headers and the body as they please, so
// the reply head is gathered over several receives; everything from just past
// "200 OK" up to the end of the payload length field has to fit in here. Once
// the header block has ended and the body its Content-Length declares has
// arrived without the framing, nothing that arrives later can mend the head.
inline constexpr int HEAD_BUFFER_SIZE = 4096;

// Room for the resolver's answer: a host entry with its aliases and addresses
// normally fits the first; a name with very many is retried in larger buffers
// up to the limit.
inline constexpr int RESOLVER_BUFFER_SIZE = 4096;
inline constexpr int RESOLVER_BUFFER_LIMIT = 65536;

// A dead or silent server must not stall the update run for ever.
inline constexpr int CONNECT_TIMEOUT_MS = 10000;
// A single send or receive that makes no progress for this long fails.
inline constexpr int STALL_TIMEOUT_MS = 15000;
// Bounds one whole httpUploadRecv call, request and reply.
inline constexpr int EXCHANGE_TIMEOUT_MS = 120000;

struct HttpLimits {
    int connectMs = CONNECT_TIMEOUT_MS;
    int stallMs = STALL_TIMEOUT_MS;
    int exchangeMs = EXCHANGE_TIMEOUT_MS;
};

// Returns a connected socket descriptor, or -1.
int httpConnect(const char* host);
int httpConnect(const char* host, const HttpLimits& limits);

// Posts `data` as the form file `fieldName`/`filename` to `path` and copies the
// reply's payload into `dest`, which has room for `destCapacity` bytes.
// Returns the number of payload bytes placed in `dest` (fewer than the reply
// announced when the connection ends or a limit runs out while the payload is
// read), -1 when no "200 OK" reply arrived or a text would not fit its buffer,
// -2 when the reply's framing is wrong or its length does not fit `dest`.
int httpUploadRecv(int sock, const char* filename, const unsigned char* data, int dataLength,
                   const char* fieldName, const char* path, const char* host, unsigned char* dest,
                   int destCapacity);
int httpUploadRecv(int sock, const char* filename, const unsigned char* data, int dataLength,
                   const char* fieldName, const char* path, const char* host, unsigned char* dest,
                   int destCapacity, const HttpLimits& limits);

// Closes `sock`: 0, or -1 when `sock` is negative.
int httpClose(int sock);

// Index just past the first case-insensitive match of `pattern`, or -1.
int findString(const char* pattern, const char* buffer, int bufferLength);
// Index just past the first exact match of `pattern`, or -1.
int findData(const unsigned char* pattern, const char* buffer, int patternLength, int bufferLength);
// Compares at most `n` characters, folding only the ASCII letters: 0 when equal.
int strnicmp(const char* s1, const char* s2, int n);
