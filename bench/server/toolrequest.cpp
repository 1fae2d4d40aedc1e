// The update request exactly as the tool sends it, for the server load run:
// the tool's own exchange code posts the information block of a stick as
// the virtual stick lays it out (version 1.0.0, hardware revision 2) into
// one end of a socket pair, and what comes out of the other end is written
// to FILE.
//   stick-bench-request FILE
#include "bootloader.h"
#include "buildconfig.h"
#include "net.h"
#include "programfirmwareworker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Far more than the request's head, part header, block and closing text.
constexpr size_t REQUEST_LIMIT = 16384;

std::string capturedRequest(const std::vector<uint8_t>& block) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return {};
    // No reply comes: the exchange ends in its first receive once the
    // request is out.
    shutdown(ends[1], SHUT_WR);
    static unsigned char reply[ProgramFirmwareWorker::FIRMWARE_BUFFER_SIZE];
    httpUploadRecv(ends[0], ProgramFirmwareWorker::UPDATE_FILE_NAME, block.data(),
                   int(block.size()), ProgramFirmwareWorker::UPDATE_FIELD_NAME,
                   ProgramFirmwareWorker::UPDATE_PATH, UPDATE_SERVER_HOST, reply, sizeof reply);
    httpClose(ends[0]);
    std::string request;
    char buffer[4096];
    for (ssize_t n;
         request.size() < REQUEST_LIMIT && (n = read(ends[1], buffer, sizeof buffer)) > 0;)
        request.append(buffer, size_t(n));
    close(ends[1]);
    return request;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: stick-bench-request FILE\n");
        return 2;
    }
    const vstick::Bootloader stick;
    const std::string request = capturedRequest(stick.readFlash(
        ProgramFirmwareWorker::INFO_BLOCK_ADDRESS, ProgramFirmwareWorker::INFO_BLOCK_SIZE));
    FILE* out = std::fopen(argv[1], "wb");
    bool written = out && !request.empty() &&
                   std::fwrite(request.data(), 1, request.size(), out) == request.size();
    if (out)
        written = std::fclose(out) == 0 && written;
    if (!written) {
        std::fprintf(stderr, "stick-bench-request: %s: cannot be written\n", argv[1]);
        return 1;
    }
    return 0;
}
