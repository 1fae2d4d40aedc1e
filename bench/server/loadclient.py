#!/usr/bin/env python3
"""Load client for the update server: CLIENTS connections at a time, each
sending the tool's request again as soon as its last reply is in, for a
bounded time and count. Every reply is checked as the tool checks it: the
status, the content type, the marker, the payload length, the package's
image length and its CRC. Prints one JSON object with the figures.

The clients are spread over several processes, each an asyncio loop, so that
checking ~1,500 replies of 150 KiB a second leaves the loops idle enough for
their clocks to tell the server's latency rather than the client's.
"""

import argparse
import asyncio
import json
import multiprocessing
import os
import struct
import sys
import time
import zlib

MARKER = b"\xb0\x0b\xb0\x0b"
BOUNDARY = "StickUpdateBoundary"
BLOCK_SIZE = 512
PACKAGE_HEADER_SIZE = 12
HEAD_LIMIT = 16 * 1024


def stick_crc(data):
    """The tool's CRC-32: reflected 0xEDB88320, register from 0, final xor
    0xFFFFFFFF. zlib starts its register from the complement of the value it
    is given, so 0xFFFFFFFF starts it at 0."""
    return zlib.crc32(data, 0xFFFFFFFF)


def info_block(hardware, version):
    block = bytearray(BLOCK_SIZE)
    block[0:4] = b"ASTK"
    block[5] = hardware
    major, minor, patch = version
    block[412:416] = bytes([patch, minor, major, 0])
    return bytes(block)


def tool_request(host, block):
    """The request as the tool sends it."""
    part = (f"--{BOUNDARY}\r\n"
            'Content-Disposition: form-data; name="upfile"; filename="1"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    closing = f"\r\n--{BOUNDARY}--".encode()
    body = part + block + closing
    head = (f"POST /upfile.php HTTP/1.0\r\nHost: {host}\r\nConnection: keep-alive\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    return head + body


def reply_problem(reply, expected_image):
    """None for a good reply, else a short reason."""
    end = reply.find(b"\r\n\r\n")
    if end < 0:
        return "no reply head"
    head, body = reply[:end], reply[end + 4:]
    if b"200 OK" not in head.split(b"\r\n", 1)[0]:
        return "status " + head.split(b"\r\n", 1)[0].decode(errors="replace")[:40]
    if b"Content-Type: " not in head:
        return "no content type"
    if body[:4] != MARKER:
        return "no marker"
    if len(body) < 8 or struct.unpack_from("<I", body, 4)[0] != len(body) - 8:
        return "payload length"
    package = body[8:]
    if len(package) < PACKAGE_HEADER_SIZE:
        return "short package"
    length, _version, crc = struct.unpack_from("<III", package, 0)
    image = package[PACKAGE_HEADER_SIZE:]
    if length != len(image):
        return "image length"
    if length and stick_crc(image) != crc:
        return "crc"
    if expected_image is not None and length != expected_image:
        return "unexpected image length %d" % length
    return None


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    body = await (reader.readexactly(length) if length is not None else reader.read())
    return head + body


async def one_exchange(address, request, timeout):
    host, port = address
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
    try:
        writer.write(request)
        return await asyncio.wait_for(read_reply(reader), timeout)
    finally:
        writer.close()


async def client_loop(address, request, args, deadline, budget, results):
    while time.monotonic() < deadline and budget[0] > 0:
        budget[0] -= 1
        started = time.monotonic()
        try:
            reply = await one_exchange(address, request, args.timeout)
            problem = reply_problem(reply, args.expect_image)
        except asyncio.TimeoutError:
            problem = "time-out"
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as error:
            problem = type(error).__name__
        elapsed = time.monotonic() - started
        if problem is None:
            results["latencies"].append(elapsed)
        else:
            results["errors"][problem] = results["errors"].get(problem, 0) + 1


async def run_share(clients, requests, args, start_at):
    address = (args.host, args.port)
    request = tool_request("localhost", info_block(args.hardware, args.version))
    results = {"latencies": [], "errors": {}}
    while time.time() < start_at:
        await asyncio.sleep(min(0.01, start_at - time.time()))
    deadline = time.monotonic() + args.seconds
    budget = [requests]
    await asyncio.gather(*(client_loop(address, request, args, deadline, budget, results)
                           for _ in range(clients)))
    return results


def process_main(clients, requests, args, start_at):
    return asyncio.run(run_share(clients, requests, args, start_at))


def split(total, parts):
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def percentile(sorted_values, fraction):
    if not sorted_values:
        return None
    index = min(len(sorted_values) - 1, max(0, round(fraction * len(sorted_values)) - 1))
    return sorted_values[index]


def save_one(args):
    request = tool_request("localhost", info_block(args.hardware, args.version))
    reply = asyncio.run(one_exchange((args.host, args.port), request, args.timeout))
    problem = reply_problem(reply, args.expect_image)
    if problem:
        sys.exit("loadclient: " + problem)
    with open(args.save_one, "wb") as out:
        out.write(reply[reply.find(b"\r\n\r\n") + 4:])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--max-requests", type=int, default=200000)
    parser.add_argument("--timeout", type=float, default=15, help="per request, as the tool's")
    parser.add_argument("--processes", type=int, default=0, help="default: one per 10 clients")
    parser.add_argument("--hardware", type=int, default=2)
    parser.add_argument("--version", default="1.0.0", help="the device's version")
    parser.add_argument("--expect-image", type=int, default=None,
                        help="the image length every reply must carry")
    parser.add_argument("--save-one", metavar="FILE",
                        help="make one checked request and write the reply's body to FILE")
    args = parser.parse_args()
    args.version = tuple(int(part) for part in args.version.split("."))
    if not args.host.startswith("127.") and args.host != "::1":
        sys.exit("loadclient: loopback addresses only")

    if args.save_one:
        return save_one(args)
    processes = args.processes or max(1, min(os.cpu_count() or 1, (args.clients + 9) // 10))
    processes = min(processes, args.clients)
    start_at = time.time() + 0.3
    shares = zip(split(args.clients, processes), split(args.max_requests, processes))
    started = time.monotonic()
    with multiprocessing.Pool(processes) as pool:
        outcomes = pool.starmap(process_main,
                                [(clients, requests, args, start_at) for clients, requests in shares])
    wall = time.monotonic() - started - 0.3

    latencies = sorted(value for outcome in outcomes for value in outcome["latencies"])
    errors = {}
    for outcome in outcomes:
        for kind, count in outcome["errors"].items():
            errors[kind] = errors.get(kind, 0) + count
    print(json.dumps({
        "clients": args.clients,
        "seconds": round(wall, 2),
        "replies": len(latencies),
        "replies_per_s": round(len(latencies) / wall, 1) if wall > 0 else 0,
        "errors": sum(errors.values()),
        "error_kinds": errors,
        "p50_ms": round(percentile(latencies, 0.50) * 1000, 1) if latencies else None,
        "p99_ms": round(percentile(latencies, 0.99) * 1000, 1) if latencies else None,
        "max_ms": round(latencies[-1] * 1000, 1) if latencies else None,
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main())
