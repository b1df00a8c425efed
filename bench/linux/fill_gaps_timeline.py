#!/usr/bin/env python3
"""How closely the Python package's capture(..., fill_gaps=True) follows the
clock over a long capture with pauses, beside the same capture without it,
on one private, headless PipeWire (the test harness's server).

    python3 bench/linux/fill_gaps_timeline.py [--minutes 10] [--server host|debian13]
        [--tool build/linux-release/harkwell]

A player tree plays tones of 500 and 1000 Hz in turn, 5 to 25 s each, with
pauses of 0.05 to 12 s between, and logs the clock before each
pw-play. Both captures (the package from packaging/python, run in this
process) record it from before its first tone until the end; pw-record
records the sink's monitor beside them. For each tone it measures where the
tone begins in the stream against where it began on the clock (the log),
both counted from the first tone, so that what is the same for every tone
drops out; what is left includes how long each pw-play took to start. The
same against the monitor, whose own length against the clock says whether
pw-record lost time (under load it does). How far the stream is ahead of
time.monotonic() (from the capture's start) after each chunk read, and its
length against the clock at the stop.
"""

import argparse
import json
import os
import shlex
import statistics
import sys
import threading
import time
import unittest
from array import array

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "linux", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "packaging", "python"))

import harkwell  # noqa: E402
from harness import PlayerTree, ServerTestCase, play, play_forever  # noqa: E402
from pcm import RATE, SILENCE  # noqa: E402
from private_server import SERVERS, SINK, client_executable  # noqa: E402

TONES = [25, 5, 12, 18, 7]  # seconds, in turn
PAUSES = [2.5, 0.05, 12, 0.4, 6, 1]  # seconds, in turn
PITCHES = [500, 1000]  # Hz, in turn
BLOCK = 480  # frames: where a tone begins is found to 10 ms
# A tone begins after at least this many silent blocks: every pause between
# tones lasts 0.19 s more than the script's (a player ends and the next
# starts), and a player that falls behind under load leaves shorter holes.
SILENT_BLOCKS = 15
# One period (2048 frames) and two 10 ms steps of each of the two readings.
WITHIN_MS = 1000 * 2048 / RATE + 2 * 10


def onsets(path):
    """The first frame of each tone: of each loud block after SILENT_BLOCKS
    silent ones (or none, at the start)."""
    found, silent = [], SILENT_BLOCKS
    with open(path, "rb") as f:
        index = 0
        while True:
            data = f.read(BLOCK * 4)
            if len(data) < 4:
                return found
            samples = array("h", data[:len(data) - len(data) % 4])
            if max(samples) > SILENCE or min(samples) < -SILENCE:
                if silent >= SILENT_BLOCKS:
                    found.append(index * BLOCK)
                silent = 0
            else:
                silent += 1
            index += 1


class FillGaps(ServerTestCase):
    minutes = 10.0
    tool = os.path.join(ROOT, "build", "linux-release", "harkwell")

    def record(self, pid, fill_gaps, path, stop, times):
        with harkwell.capture(pid, "include", fill_gaps=fill_gaps,
                              binary=client_executable(self.server.env, self.tool)) as cap, \
                open(path, "wb") as out:
            times["start"] = time.monotonic()
            threading.Thread(target=lambda: (stop.wait(), times.setdefault(
                "stop", time.monotonic()), cap.stop()), daemon=True).start()
            passed_on, leads, last = 0, [], None
            for chunk in cap:
                now = time.monotonic()
                # How far the stream was ahead of the clock when the reader
                # last waited for more (reading comes after arrival: behind by
                # the reader's delay); a gap's silence comes in pieces at once.
                if last is not None and now - last[0] > 0.005:
                    leads.append(last[1])
                out.write(chunk)
                passed_on += len(chunk)
                last = (now, passed_on / (RATE * 4) - (now - times["start"]))
            times["lead"] = (min(leads), max(leads))

    def runTest(self):
        played = os.path.join(self.work, "played")
        # The shell's builtins read the clock (the system's uptime, in 10 ms
        # steps), so that no program's start-up comes between it and pw-play.
        log = "read now _ < /proc/uptime; echo $now >> %s" % shlex.quote(played)
        lines, total, count = [PlayerTree.PAUSE], 0.0, 0
        while total < self.minutes * 60 - 30:
            tone, pause = TONES[count % len(TONES)], PAUSES[count % len(PAUSES)]
            lines += [log, play("native", self.tone(PITCHES[count % 2], tone)), "sleep %g" % pause]
            total += tone + pause
            count += 1
        # Silence played on the sink all along keeps it from being suspended
        # in the pauses: a suspended sink starts the next pw-play later, and
        # the monitor's recorder gets nothing while it is suspended.
        keep_awake = self.player_tree(now=[play_forever("native", self.silence(30))])
        self.wait_for_streams([keep_awake], 1)
        tree = self.player_tree(script="\n".join(lines))
        tree.wait_paused()
        os.environ.update(self.server.env)  # the package runs the tool with this environment
        stop = threading.Event()
        results = {}
        threads = []
        for fill_gaps in (True, False):
            path = os.path.join(self.work, "fill-%s.pcm" % fill_gaps)
            times = {}
            results[fill_gaps] = (path, times)
            threads.append(threading.Thread(target=self.record,
                                            args=(tree.pid, fill_gaps, path, stop, times)))
            threads[-1].start()
        monitor = self.sink_recording(SINK)
        monitor_started = time.monotonic()
        time.sleep(1.0)
        tree.trigger()
        print("%d tones over %.0f s" % (count, total), flush=True)
        while not tree.finished():
            time.sleep(0.5)
        time.sleep(1.0)
        stop.set()
        for thread in threads:
            thread.join(60)
        monitor_path = os.path.join(self.work, "monitor.pcm")
        with open(monitor_path, "wb") as f:
            f.write(self.stop_recording(monitor))
        monitor_seconds = time.monotonic() - monitor_started
        with open(played) as f:
            logged = [float(line) for line in f]
        in_monitor = [frame / RATE for frame in onsets(monitor_path)]
        self.assertEqual((count, count), (len(logged), len(in_monitor)),
                         "tones played, logged and in the monitor")
        report = {"monitor": {
            "stream seconds": round(os.path.getsize(monitor_path) / (RATE * 4), 3),
            "clock seconds (at most)": round(monitor_seconds, 3)}}
        for fill_gaps, (path, times) in results.items():
            heard = [frame / RATE for frame in onsets(path)]
            self.assertEqual(count, len(heard), "tones played %d, heard %d" % (count, len(heard)))
            length = os.path.getsize(path) / (RATE * 4)
            figures = {}
            for reference, began in (("clock", logged), ("monitor", in_monitor)):
                errors = [1000 * ((at - heard[0]) - (then - began[0]))
                          for at, then in zip(heard, began)]
                figures["tone start error ms against the " + reference] = {
                    "median of |error|": round(statistics.median(map(abs, errors[1:])), 1),
                    "within one period and the readings' steps": "%d of %d" % (
                        sum(abs(error) <= WITHIN_MS for error in errors[1:]), len(errors) - 1),
                    "min": round(min(errors), 1), "max": round(max(errors), 1),
                    "last": round(errors[-1], 1), "each": [round(error) for error in errors]}
            figures["stream ahead of the clock as read, ms (min, max)"] = [
                round(1000 * lead) for lead in times["lead"]]
            figures["stream seconds"] = round(length, 3)
            figures["clock seconds (start to stop)"] = round(times["stop"] - times["start"], 3)
            figures["length error ms"] = round(1000 * (length - (times["stop"] - times["start"])),
                                               1)
            report["fill_gaps" if fill_gaps else "default"] = figures
        print(json.dumps(report, indent=2), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", choices=SERVERS, default="host")
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--tool", default=FillGaps.tool)
    args = parser.parse_args()
    os.environ["HARKWELL_PIPEWIRE"] = args.server
    FillGaps.minutes = args.minutes
    FillGaps.tool = os.path.abspath(args.tool)
    suite = unittest.TestSuite([FillGaps()])
    return 0 if unittest.TextTestRunner(verbosity=0).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
