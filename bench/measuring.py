"""The benchmark's runs: images of four sizes programmed into a fresh virtual
stick per run, on the instant and the realistic timing profile, by four
programs interleaved pair by pair, each under a timer that measures the whole
process; the tool is the real program, driven through its window by the
preloaded run driver, the package served by the reference update server.

Must run where 127.0.0.1:80 is free and reachable, e.g. under tests/run-in-netns.
"""

import json
import os
import random
import socket
import subprocess
import time
from pathlib import Path

from analysis import (APPLICATION_ADDRESS, FLASH_BASE, TRANSFER_SIZE, BenchError, analyse,
                      leading_checks)

IMAGE_SIZES = (1024, 16 * 1024, 128 * 1024, 393_204)
FULL_IMAGE = 393_204
IMAGE_SEED = 0x0413
IMAGE_VERSION = (2, 0, 0)  # major, minor, patch; newer than the stick's 1.0.0
VERSION_OFFSET = 0x1C
HARDWARE_REVISION = 2
PROFILES = ("instant", "realistic")

SERVER_ADDRESS = ("127.0.0.1", 80)
SERVER_START_SECONDS = 15
RUN_LIMIT_SECONDS = 180

# dfu-util is told to leave DFU mode as the tool does, so both do the same job.
DFU_UTIL_ARGUMENTS = ["-a", "0", "-s", f"0x{APPLICATION_ADDRESS:08x}:leave",
                      "-t", str(TRANSFER_SIZE), "-D"]
TOOL_SUCCESS_LINE = "Successfully programmed"
TOOL_PROGRESS_MAXIMUM = 29

TOOL, DFU_UTIL, BARE, BARE_LIKE_TOOL = "tool", "dfu-util", "bare", "bare-like-tool"
RUNNERS = (TOOL, DFU_UTIL, BARE, BARE_LIKE_TOOL)

ROOT = Path(__file__).resolve().parent.parent


def make_image(length):
    image = bytearray(random.Random(IMAGE_SEED).randbytes(length))
    major, minor, patch = IMAGE_VERSION
    image[VERSION_OFFSET:VERSION_OFFSET + 4] = bytes([patch, minor, major, 0])
    return bytes(image)


def version_text(version):
    return ".".join(str(part) for part in version)


def make_catalog(folder, image):
    folder.mkdir(parents=True)
    name = f"bench-{version_text(IMAGE_VERSION)}.bin"
    (folder / name).write_bytes(image)
    manifest = {"images": [{"hardware": HARDWARE_REVISION,
                            "version": version_text(IMAGE_VERSION), "file": name}]}
    (folder / "manifest.json").write_text(json.dumps(manifest))
    subprocess.run([ROOT / "updateserver" / "make-package", "catalog", folder], check=True,
                   stdout=subprocess.DEVNULL)


def wait_for_server(server):
    deadline = time.monotonic() + SERVER_START_SECONDS
    while time.monotonic() < deadline:
        if server.poll() is not None:
            raise BenchError("the update server ended at its start")
        try:
            socket.create_connection(SERVER_ADDRESS, timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise BenchError("the update server did not start listening")


def read_trace(path):
    return [json.loads(line) for line in path.read_text().splitlines() if line]


class Bench:
    """Runs one program at a time with a fresh stick, under the timer."""

    def __init__(self, build, work, image):
        self.launcher = build / "virtualstick" / "virtual-stick"
        self.tool = build / "src" / "arcade-stick-update-tool"
        self.driver = build / "bench" / "libstick-bench-driver.so"
        self.timer = build / "bench" / "stick-bench-timer"
        self.bare = build / "bench" / "stick-bench-bare"
        self.work = work
        self.image = image
        self.image_path = work / "image.bin"
        self.image_path.write_bytes(image)
        self.leading_checks = 1
        self.runs = 0
        # umockdev's testbed, or the running kernel's vhci-hcd (bench/kernelbench.py).
        self.bus = "umockdev"

    def launch(self, profile, command, timer_options=(), environment=None):
        """Runs command with a fresh stick; the trace's figures and the timer's."""
        self.runs += 1
        trace_path = self.work / f"trace-{self.runs}.jsonl"
        flash_path = self.work / f"flash-{self.runs}.bin"
        timer_path = self.work / f"timer-{self.runs}.json"
        run = subprocess.run(
            [self.launcher, "--bus", self.bus, "--profile", profile, "--trace", trace_path,
             "--flash-dump", flash_path, "--", self.timer, "--report", timer_path,
             *timer_options, "--", *command],
            cwd=self.work, env={**os.environ, **(environment or {})}, capture_output=True,
            text=True, timeout=RUN_LIMIT_SECONDS)
        if run.returncode != 0:
            raise BenchError(f"{command[0]} failed ({run.returncode}):\n{run.stdout}{run.stderr}")
        self.check_flash(flash_path.read_bytes(), command[0])
        trace = read_trace(trace_path)
        timer = json.loads(timer_path.read_text())
        for path in (trace_path, flash_path, timer_path):
            path.unlink()
        return {**analyse(trace), "wholeMs": timer["wallMs"],
                "cpuMs": timer["userMs"] + timer["systemMs"], "peakRssKiB": timer["maxRssKiB"]}

    def check_flash(self, flash, who):
        offset = APPLICATION_ADDRESS - FLASH_BASE
        if flash[offset:offset + len(self.image)] != self.image:
            raise BenchError(f"after {who} the flash does not hold the image")

    def run(self, runner, profile):
        if runner == TOOL:
            return self.run_tool(profile)
        if runner == DFU_UTIL:
            return self.launch(profile, ["dfu-util", *DFU_UTIL_ARGUMENTS, self.image_path.name])
        checks = self.leading_checks if runner == BARE_LIKE_TOOL else 0
        return self.launch(profile, [self.bare, "--image", self.image_path,
                                     "--leading-status", str(checks)])

    def run_tool(self, profile):
        report_path = self.work / "driver-report.json"
        report_path.unlink(missing_ok=True)
        result = self.launch(profile, [self.tool], ["--append-preload", self.driver],
                             {"QT_QPA_PLATFORM": "offscreen",
                              "STICK_BENCH_REPORT": str(report_path)})
        report = json.loads(report_path.read_text())
        if not report.get("ok") or TOOL_SUCCESS_LINE not in report.get("log", "") \
                or report.get("progress") != TOOL_PROGRESS_MAXIMUM:
            raise BenchError(f"the tool's run did not program the image: {report}")
        return {**result, "maxLateMs": report["maxLateMs"]}


def runner_order(pair, profile_index):
    """The four programs in an order that rotates from pair to pair, so that
    none is always the one that runs first after a pause or a stick change."""
    shift = (pair + profile_index) % len(RUNNERS)
    return RUNNERS[shift:] + RUNNERS[:shift]


def measure(bench, pairs, label):
    """pairs rounds of all four programs on each profile, interleaved pair by
    pair so that a change in the machine's load strikes them alike."""
    results = {(profile, runner): [] for profile in PROFILES for runner in RUNNERS}
    for pair in range(pairs):
        for profile_index, profile in enumerate(PROFILES):
            for runner in runner_order(pair, profile_index):
                result = bench.run(runner, profile)
                results[profile, runner].append(result)
                print(f"  {label} {profile} pair {pair + 1}: {runner} whole "
                      f"{result['wholeMs']:.1f} ms, window {result['windowMs']:.1f} ms",
                      flush=True)
    return results


def learn_tool_pattern(bench):
    """One run of the tool and one of dfu-util that are not counted: they warm
    the caches and show the tool's per-block requests, which the second bare
    writer then copies."""
    pattern = bench.run(TOOL, "instant")["pattern"]
    bench.run(DFU_UTIL, "instant")
    return pattern


class UpdateServer:
    """The reference update server on the catalog in work, while in use."""

    def __init__(self, work):
        self.work = work
        self.server = None

    def __enter__(self):
        work = self.work
        server = subprocess.Popen([ROOT / "updateserver" / "local-server", "--catalog", work / "catalog"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.server = server
        try:
            wait_for_server(server)
        except BenchError:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        self.server.terminate()
        self.server.wait(timeout=SERVER_START_SECONDS)


def measure_image(build, work, size, pairs, pattern=None):
    """All runs on one image; the tool's per-block requests are learnt on the
    first image measured and handed to the later ones."""
    image = make_image(size)
    make_catalog(work / "catalog", image)
    with UpdateServer(work):
        bench = Bench(build, work, image)
        if pattern is None:
            pattern = learn_tool_pattern(bench)
        bench.leading_checks = leading_checks(pattern)
        return measure(bench, pairs, f"{size:,} bytes"), pattern


def load_average():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])
