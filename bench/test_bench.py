"""The benchmark's reading of traces and runs: the window, the job floor and
each program's own waits, the read-back and block order costs, the fit of fixed
and per-block costs, the spreads, and the report's place in its file. Small
hand-made traces of the kind the stick writes."""

import unittest

import analysis
import measuring
import report

SYNC, BUSY, DN_IDLE, IDLE, UP_IDLE = 3, 4, 5, 2, 9
SECOND_SECTOR = analysis.APPLICATION_ADDRESS + analysis.SECTOR_SIZE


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
        return self.add(analysis.REQUEST_IN, analysis.DFU_GETSTATUS, state, data=reply)

    def command(self, code, address):
        return self.add(analysis.REQUEST_OUT, analysis.DFU_DNLOAD, SYNC,
                        data=bytes([code]) + address.to_bytes(4, "little"))

    def block(self, number, length=1024):
        return self.add(analysis.REQUEST_OUT, analysis.DFU_DNLOAD, SYNC, number, bytes(length))

    def step(self, *polls_ms):
        """The status replies of one step: busy with each poll time, then done."""
        for poll_ms in polls_ms:
            self.status(BUSY, poll_ms)
        return self.status(DN_IDLE)

    def abort(self):
        return self.add(analysis.REQUEST_OUT, analysis.DFU_ABORT, IDLE)

    def upload(self, number, length=1024):
        return self.add(analysis.REQUEST_IN, analysis.DFU_UPLOAD, UP_IDLE, number, bytes(length))


def information_block_read(trace):
    trace.command(analysis.DFUSE_SET_ADDRESS, 0x0801FE80)
    trace.step(1)
    trace.abort()
    trace.upload(2, 512)
    trace.abort()


def block_never_done(trace):
    trace.command(analysis.DFUSE_SET_ADDRESS, analysis.APPLICATION_ADDRESS)
    trace.block(2)
    trace.status(BUSY, 20)


class WindowTest(unittest.TestCase):
    def test_floor_own_waits_and_counts(self):
        trace = Trace()
        information_block_read(trace)
        trace.status(IDLE)
        start = trace.command(analysis.DFUSE_SET_ADDRESS, analysis.APPLICATION_ADDRESS)
        trace.step(1)
        trace.status(DN_IDLE)
        trace.command(analysis.DFUSE_ERASE, analysis.APPLICATION_ADDRESS)
        # A status reply while the step is still under way reports what is left.
        trace.step(1500, 3)
        trace.status(DN_IDLE)
        trace.block(2)
        trace.step(20)
        trace.status(DN_IDLE)
        trace.block(3, 10)
        end = trace.step(20, 1)
        trace.abort()
        trace.add(analysis.REQUEST_OUT, analysis.DFU_DNLOAD, 6)

        result = analysis.analyse(trace.entries)
        self.assertEqual(result["windowMs"], end - start)
        # The set-address is the host's choice: its wait is its own, not the job's.
        self.assertEqual((result["jobFloorMs"], result["ownWaitMs"]), (1500 + 20 + 20, 1))
        self.assertEqual(result["requests"], end - start + 1)
        self.assertEqual((result["blocks"], result["erases"]), (2, 1))
        self.assertEqual(result["pattern"], ["GETSTATUS", "DNLOAD", "GETSTATUS", "GETSTATUS",
                                             "GETSTATUS"])
        self.assertEqual((result["readBackRequests"], result["blockOrderRequests"]), (0, 0))

    def test_set_address_before_every_block_is_the_hosts_own_wait(self):
        trace = Trace()
        start = trace.command(analysis.DFUSE_ERASE, analysis.APPLICATION_ADDRESS)
        trace.step(1500)
        for number in (2, 3):
            trace.command(analysis.DFUSE_SET_ADDRESS,
                          analysis.APPLICATION_ADDRESS + (number - 2) * 1024)
            trace.step(1)
            trace.block(2)
            end = trace.step(20)
        result = analysis.analyse(trace.entries)
        self.assertEqual((result["windowMs"], result["jobFloorMs"], result["ownWaitMs"]),
                         (end - start, 1540, 2))
        self.assertEqual(result["pattern"], ["set-address", "GETSTATUS", "GETSTATUS", "DNLOAD",
                                             "GETSTATUS", "GETSTATUS"])
        self.assertEqual(result["blockOrderRequests"], 0)

    def test_read_back_and_first_block_last(self):
        trace = Trace()
        start = trace.command(analysis.DFUSE_ERASE, analysis.APPLICATION_ADDRESS)
        trace.step(1500)
        trace.block(3)
        trace.step(20)
        trace.command(analysis.DFUSE_ERASE, SECOND_SECTOR)
        trace.step(1500)
        trace.block(2)
        trace.step(20)
        # Read back all but the first block, from the application's start...
        read_back = trace.command(analysis.DFUSE_SET_ADDRESS, analysis.APPLICATION_ADDRESS)
        trace.step(1)
        trace.abort()
        trace.status(IDLE)
        trace.upload(3)
        trace.status(UP_IDLE)
        trace.upload(130)
        # ...then write the first block, where that set-address left the pointer,
        # and read it back too.
        first_block_late = trace.abort()
        trace.status(IDLE)
        trace.block(2)
        trace.step(20)
        last_read_back = trace.abort()
        trace.status(IDLE)
        end = trace.upload(2)
        trace.abort()
        trace.add(analysis.REQUEST_OUT, analysis.DFU_DNLOAD, 6)

        result = analysis.analyse(trace.entries)
        self.assertEqual(result["windowMs"], end - start)
        self.assertEqual((result["jobFloorMs"], result["ownWaitMs"]), (3060, 1))
        self.assertEqual(result["blocks"], 3)
        self.assertEqual(result["readBackRequests"],
                         (first_block_late - read_back) + (end - last_read_back + 1))
        self.assertEqual(result["readBackMs"],
                         (first_block_late - read_back) + (end - last_read_back))
        # The abort that leaves the read-back for the late block.
        self.assertEqual((result["blockOrderRequests"], result["blockOrderMs"]), (1, 1))

    def test_a_set_address_back_to_a_late_block_is_block_order(self):
        trace = Trace()
        trace.command(analysis.DFUSE_ERASE, analysis.APPLICATION_ADDRESS)
        trace.step(1500)
        trace.block(3)
        trace.step(20)
        trace.command(analysis.DFUSE_SET_ADDRESS, analysis.APPLICATION_ADDRESS)
        trace.step(1)
        trace.block(2)
        trace.step(20)
        result = analysis.analyse(trace.entries)
        self.assertEqual((result["blockOrderRequests"], result["blockOrderMs"]), (3, 3))
        self.assertEqual(result["readBackRequests"], 0)

    def test_the_first_block_s_rest_and_its_word_are_block_order(self):
        """The first block written late in two parts: its bytes after the first
        word from a pointer of their own, read back, then the word alone, and
        the whole block read back."""
        trace = Trace()
        start = trace.command(analysis.DFUSE_ERASE, analysis.APPLICATION_ADDRESS)
        trace.step(1500)
        trace.block(3)
        trace.step(20)
        trace.command(analysis.DFUSE_SET_ADDRESS, analysis.APPLICATION_ADDRESS + 4)
        trace.step(1)
        trace.block(2, 1020)
        trace.step(20)
        trace.abort()
        trace.upload(2, 1020)
        trace.abort()
        trace.command(analysis.DFUSE_SET_ADDRESS, analysis.APPLICATION_ADDRESS)
        trace.step(1)
        trace.block(2, 4)
        trace.step(20)
        trace.abort()
        end = trace.upload(2)

        result = analysis.analyse(trace.entries)
        self.assertEqual(result["windowMs"], end - start)
        self.assertEqual(result["blocks"], 3)
        # Each set-address with its two polls, and the abort before the second.
        self.assertEqual(result["blockOrderRequests"], 3 + 1 + 3)
        # An abort and an upload for each of the two read-backs.
        self.assertEqual(result["readBackRequests"], 2 + 2)

    def test_no_programming_is_an_error(self):
        for make in (information_block_read, block_never_done):
            trace = Trace()
            make(trace)
            with self.subTest(make.__name__), self.assertRaises(analysis.BenchError):
                analysis.analyse(trace.entries)


def run(blocks, whole_ms, floor_ms=0, window_ms=0, read_back_ms=0):
    return {"blocks": blocks, "wholeMs": whole_ms, "jobFloorMs": floor_ms,
            "windowMs": window_ms, "readBackMs": read_back_ms}


class FiguresTest(unittest.TestCase):
    def test_fixed_and_per_block_cost_pair_by_pair(self):
        # Pair 0 costs 500 ms and 2 ms a block over the floor, pair 1 600 and 3.
        runs = {size: [run(blocks, 500 + 2 * blocks + floor, floor),
                       run(blocks, 600 + 3 * blocks + floor, floor)]
                for size, blocks, floor in ((1, 1, 1520), (16, 16, 1820), (384, 384, 12180))}
        fixed, per_block = analysis.fixed_and_per_block(runs)
        self.assertEqual([round(value, 6) for value in fixed], [500, 600])
        self.assertEqual([round(value, 6) for value in per_block], [2, 3])

    def test_over_limit_compares_writing_pair_by_pair(self):
        tool = [run(384, 0, window_ms=1200, read_back_ms=200), run(384, 0, window_ms=1100)]
        limit = [run(384, 0, window_ms=800), run(384, 0, window_ms=1000)]
        self.assertEqual([round(value, 6) for value in analysis.over_limit(tool, limit)],
                         [0.25, 0.1])
        self.assertEqual(analysis.spread([3, 1, 2, 10]), (1, 2.5, 10))
        self.assertEqual(report.cell([3, 1, 2]), "2.0 (1.0–3.0) ms")

    def test_real_stick_estimate(self):
        typical, maximum = analysis.real_stick_estimate(measuring.FULL_IMAGE, 1000)
        self.assertEqual((typical["eraseMs"], maximum["eraseMs"]), (3000, 6000))
        self.assertAlmostEqual(typical["programMs"], 98_301 * 0.016)
        self.assertEqual(typical["hostMs"], 1000)
        self.assertAlmostEqual(maximum["totalMs"], 6000 + 98_301 * 0.1 + 1000)


class ReportFileTest(unittest.TestCase):
    SERVER_PART = "<!-- bench-server:begin -->\n## Server\nfigures\n<!-- bench-server:end -->\n"

    def test_only_the_own_part_is_rewritten(self):
        old = report.insert_part("", "## Programming\nold figures\n")
        self.assertEqual(old, f"# Performance\n\n{report.BEGIN_MARKER}\n## Programming\n"
                              f"old figures\n{report.END_MARKER}\n")
        with_server = old + "\n" + self.SERVER_PART
        new = report.insert_part(with_server, "## Programming\nnew figures\n")
        self.assertEqual(new, with_server.replace("old figures", "new figures"))

    def test_an_unmarked_old_report_gives_way_but_other_parts_stay(self):
        old = "# Performance\n\nunmarked old table\n\n" + self.SERVER_PART
        new = report.insert_part(old, "## Programming\n")
        self.assertNotIn("unmarked", new)
        self.assertTrue(new.startswith(f"# Performance\n\n{report.BEGIN_MARKER}\n"))
        self.assertTrue(new.endswith(self.SERVER_PART))


if __name__ == "__main__":
    unittest.main()
