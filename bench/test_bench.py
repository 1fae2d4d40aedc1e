"""The benchmark's reading of a trace: where programming starts and ends, the
floor, the request counts. A small hand-made trace of the kind the stick writes."""

import unittest

import bench

SYNC, BUSY, DN_IDLE, IDLE, UP_IDLE = 3, 4, 5, 2, 9


class Trace:
    def __init__(self):
        self.entries = []

    def add(self, request_type, request, state, value=0, data=b"", result=None):
        self.entries.append({
            "t": float(len(self.entries)), "bmRequestType": request_type, "bRequest": request,
            "wValue": value, "wIndex": 0, "wLength": len(data),
            "result": len(data) if result is None else result, "state": state,
            "data": data.hex()})
        return len(self.entries) - 1

    def status(self, state, poll_ms=0):
        reply = bytes([0, poll_ms & 0xFF, poll_ms >> 8 & 0xFF, poll_ms >> 16, state, 0])
        return self.add(bench.REQUEST_IN, bench.DFU_GETSTATUS, state, data=reply)

    def command(self, code, address):
        return self.add(bench.REQUEST_OUT, bench.DFU_DNLOAD, SYNC,
                        data=bytes([code]) + address.to_bytes(4, "little"))

    def block(self, number, length):
        return self.add(bench.REQUEST_OUT, bench.DFU_DNLOAD, SYNC, number, bytes(length))

    def step(self, *polls_ms):
        """The status replies of one step: busy with each poll time, then done."""
        for poll_ms in polls_ms:
            self.status(BUSY, poll_ms)
        return self.status(DN_IDLE)

    def abort(self):
        return self.add(bench.REQUEST_OUT, bench.DFU_ABORT, IDLE)


def information_block_read(trace):
    trace.command(bench.DFUSE_SET_ADDRESS, 0x0801FE80)
    trace.step(1)
    trace.abort()
    trace.add(bench.REQUEST_IN, bench.DFU_UPLOAD, UP_IDLE, 2, bytes(512))
    trace.abort()


def block_never_done(trace):
    trace.command(bench.DFUSE_SET_ADDRESS, bench.APPLICATION_ADDRESS)
    trace.block(2, 1024)
    trace.status(BUSY, 20)


class AnalyseTest(unittest.TestCase):
    def test_window_floor_and_counts(self):
        trace = Trace()
        information_block_read(trace)
        trace.status(IDLE)
        start = trace.command(bench.DFUSE_SET_ADDRESS, bench.APPLICATION_ADDRESS)
        trace.step(1)
        trace.status(DN_IDLE)
        trace.command(bench.DFUSE_ERASE, bench.APPLICATION_ADDRESS)
        # A status reply while the step is still under way reports what is left.
        trace.step(1500, 3)
        trace.status(DN_IDLE)
        trace.block(2, 1024)
        trace.step(20)
        trace.status(DN_IDLE)
        trace.block(3, 10)
        end = trace.step(1, 1)
        trace.abort()
        trace.add(bench.REQUEST_OUT, bench.DFU_DNLOAD, 6)

        result = bench.analyse(trace.entries)
        self.assertEqual(result["windowMs"], end - start)
        self.assertEqual(result["floorMs"], 1 + 1500 + 20 + 1)
        self.assertEqual(result["requests"], end - start + 1)
        self.assertEqual(result["blocks"], 2)
        self.assertEqual(result["pattern"],
                         ["GETSTATUS", "DNLOAD", "GETSTATUS", "GETSTATUS", "GETSTATUS"])

    def test_window_may_start_with_an_erase(self):
        trace = Trace()
        start = trace.command(bench.DFUSE_ERASE, bench.APPLICATION_ADDRESS)
        trace.step(1500)
        trace.command(bench.DFUSE_SET_ADDRESS, bench.APPLICATION_ADDRESS)
        trace.step(1)
        trace.block(2, 1024)
        end = trace.step(20)
        result = bench.analyse(trace.entries)
        self.assertEqual((result["windowMs"], result["floorMs"]), (end - start, 1521))

    def test_no_programming_is_an_error(self):
        for make in (information_block_read, block_never_done):
            trace = Trace()
            make(trace)
            with self.subTest(make.__name__), self.assertRaises(bench.BenchError):
                bench.analyse(trace.entries)


if __name__ == "__main__":
    unittest.main()
