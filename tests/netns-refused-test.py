#!/usr/bin/env python3
"""Where no network namespace can be made (a package build's chroot that
refuses unshare), the suites that need one are skipped: every test run through
run-in-netns tells CTest its skip code, and a suite run under `unshare -U`
(which maps no root, so unshare -n is refused inside) exits with that code
after one line that says why.

    netns-refused-test.py <build dir> <suite>
"""
import json
import os
import subprocess
import sys

SKIP_CODE = 77  # of this test itself, when even unshare -U is refused
LIMIT_S = 60


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def tests_of(build):
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    return json.loads(listing)["tests"]


def properties_of(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def main():
    build, suite = sys.argv[1], sys.argv[2]
    tests = tests_of(build)
    netns = [t for t in tests if any(a.endswith("/run-in-netns") for a in t.get("command", []))]
    if not netns:
        fail("no test runs through run-in-netns")
    for test in netns:
        if "SKIP_RETURN_CODE" not in properties_of(test):
            fail(f"{test['name']} runs through run-in-netns without SKIP_RETURN_CODE")

    if subprocess.run(["unshare", "-U", "true"], capture_output=True).returncode != 0:
        print("netns-refused-test: skipped: unshare -U is refused here")
        sys.exit(SKIP_CODE)
    chosen = [t for t in netns if t["name"] == suite]
    if not chosen:
        fail(f"{suite} does not run through run-in-netns")
    test = chosen[0]
    properties = properties_of(test)
    environment = dict(entry.split("=", 1) for entry in properties.get("ENVIRONMENT", []))
    run = subprocess.run(["unshare", "-U"] + test["command"], capture_output=True, text=True,
                         timeout=LIMIT_S, env={**os.environ, **environment})
    output = (run.stdout + run.stderr).splitlines()
    if run.returncode != properties["SKIP_RETURN_CODE"]:
        fail(f"{suite} exited with {run.returncode}, not the skip code "
             f"{properties['SKIP_RETURN_CODE']}:\n" + "\n".join(output))
    if len(output) != 1 or "skipped" not in output[0]:
        fail(f"{suite} did not say in one line why it was skipped:\n" + "\n".join(output))
    print("PASS: " + output[0])


main()
