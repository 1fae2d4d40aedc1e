#!/usr/bin/env python3
"""The guest launcher, tests/run-in-kernel, end to end: what comes back out
of a guest (output, exit code), what the guest has (vhci-hcd's root hubs,
udevd with the project's rule on a real 0413:5030 device), the command run
as another user with a test rule and chosen environment, and a hung command
ended within the launcher's bound.

  kernel-guest-test.py SOURCE_DIR

Exits 200 (a skip) with the launcher's reason where no guest can start."""

import os
import subprocess
import sys
import time

SKIP_CODE = 200
TIMEOUT_CODE = 124
# A guest's whole life in the cases that are not about the bound; a guest
# on a machine with every core busy takes well under this to boot.
GUEST_SECONDS = 240
# The hung case's bound, and what the launcher may take beyond it (the
# initramfs, QEMU's stop) before the suite calls it a hang of its own.
HUNG_BOUND_SECONDS = 40
HUNG_GRACE_SECONDS = 60
USER = "stick-tester"


class Failure(Exception):
    pass


def launch(source, options, command, env=None, bound=GUEST_SECONDS):
    launcher = os.path.join(source, "tests", "run-in-kernel")
    argv = [launcher, "--timeout", str(bound), *options, "--", *command]
    result = subprocess.run(argv, capture_output=True, text=True, env=env,
                            cwd=source, timeout=bound + HUNG_GRACE_SECONDS)
    if result.returncode == SKIP_CODE:
        sys.stderr.write(result.stderr)
        sys.exit(SKIP_CODE)
    return result


def facts(stdout):
    return dict(line.split("=", 1) for line in stdout.splitlines() if "=" in line)


def expect(name, got, wanted):
    if got != wanted:
        raise Failure(f"{name}: got {got!r}, wanted {wanted!r}")


def expect_true(name, condition, detail):
    if not condition:
        raise Failure(f"{name}: {detail}")


def check_root(source):
    checks = os.path.join(source, "tests", "kernel", "guest-checks.sh")
    result = launch(source, ["--module", "dummy_hcd", "--module", "usb_f_ss_lb"],
                    [checks, "root"])
    expect("root: exit code", result.returncode, 0)
    got = facts(result.stdout)
    expect("root: user", got.get("user"), "root")
    expect_true("root: vhci-hcd", int(got.get("vhci_root_hubs", "0")) > 0,
                "no root hub of vhci_hcd in /sys/bus/usb/devices")
    expect("root: udevd", got.get("udevd"), "running")
    expect("root: rules", got.get("rules", "").split(), ["60-arcade-stick.rules"])
    expect_true("root: uaccess", "uaccess" in got.get("stick_tags", "").split(":"),
                f"the 0413:5030 node has tags {got.get('stick_tags')!r}")
    # The command's streams apart, and neither carries the guest's console.
    expect("root: stderr", result.stderr, "to stderr\n")
    expect_true("root: stdout", "to stderr" not in result.stdout and
                "sysrq" not in result.stdout, f"stdout is {result.stdout!r}")


def check_user(source):
    checks = os.path.join(source, "tests", "kernel", "guest-checks.sh")
    rule = os.path.join(source, "tests", "kernel", "user-access.rules")
    env = dict(os.environ, STICK_GUEST_PROBE="two words\nand a line",
               STICK_GUEST_HIDDEN="not passed")
    # The command's own exit code, not 0, comes back.
    command = ["sh", "-c", f"{checks} user; exit 7"]
    result = launch(source, ["--user", USER, "--udev-rule", rule,
                             "--env", "STICK_GUEST_PROBE", "--env", "STICK_GUEST_SET=x=1",
                             "--host", "update.example"],
                    command, env=env)
    expect("user: exit code", result.returncode, 7)
    got = facts(result.stdout)
    expect("user: user", got.get("user"), USER)
    expect("user: home", got.get("home_writable"), "yes")
    expect("user: cwd", got.get("cwd"), source)
    expect("user: --env NAME", result.stdout.split("probe=", 1)[-1].split("\nset=")[0],
           "two words\nand a line")
    expect("user: --env NAME=VALUE", got.get("set"), "x=1")
    expect("user: unlisted variable", got.get("hidden"), "")
    expect("user: the test rule", got.get("root_hub_writable"), "yes")
    expect("user: --host", got.get("hosts"), "127.0.0.1")


def check_hung(source):
    start = time.monotonic()
    result = launch(source, [], ["sh", "-c", "echo started; exec sleep 100000"],
                    bound=HUNG_BOUND_SECONDS)
    took = time.monotonic() - start
    expect("hung: exit code", result.returncode, TIMEOUT_CODE)
    expect_true("hung: message", f"within {HUNG_BOUND_SECONDS} s" in result.stderr,
                f"stderr is {result.stderr!r}")
    expect_true("hung: bound", took < HUNG_BOUND_SECONDS + HUNG_GRACE_SECONDS,
                f"ended after {took:.0f} s")


CASES = [check_root, check_user, check_hung]


def main():
    source = os.path.realpath(sys.argv[1])
    failures = 0
    for case in CASES:
        try:
            case(source)
            print(f"PASS {case.__name__}")
        except (Failure, subprocess.TimeoutExpired) as error:
            print(f"FAIL {case.__name__}: {error}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
