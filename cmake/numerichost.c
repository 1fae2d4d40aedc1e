// Prints the IPv4 address, dotted, that the C library's inet_aton reads in its
// argument, as the resolver reads a numeric host name (octal, hex and short
// forms included); exits with 1 when the argument is no address to inet_aton.
#include <arpa/inet.h>
#include <stdio.h>

int main(int argc, char** argv) {
    struct in_addr address;
    if (argc != 2 || inet_aton(argv[1], &address) == 0)
        return 1;
    return puts(inet_ntoa(address)) < 0 ? 2 : 0;
}
