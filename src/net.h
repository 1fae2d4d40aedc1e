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

// Returns a connected socket descriptor, or -1.
int httpConnect(const char* host);

// Posts `data` as the form file `fieldName`/`filename` to `path` and copies the
// reply's payload into `dest`, which has room for `destCapacity` bytes.
// Returns the number of payload bytes placed in `dest`, -1 when no "200 OK"
// reply arrived, -2 when the reply's framing is wrong.
int httpUploadRecv(int sock, const char* filename, const unsigned char* data, int dataLength,
                   const char* fieldName, const char* path, const char* host, unsigned char* dest,
                   int destCapacity);

// Closes `sock`: 0, or -1 when `sock` is 0 or negative.
int httpClose(int sock);

// Index just past the first case-insensitive match of `pattern`, or -1.
int findString(const char* pattern, const char* buffer, int bufferLength);
// Index just past the first exact match of `pattern`, or -1.
int findData(const unsigned char* pattern, const char* buffer, int patternLength,
             int bufferLength);
// Compares at most `n` characters, folding only the ASCII letters: 0 when equal.
int strnicmp(const char* s1, const char* s2, int n);
