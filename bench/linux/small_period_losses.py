#!/usr/bin/env python3
"""Which periods of a player at a small period its recorders lose, and
whether the sink lost a period of it at the same moment: Harkwell, pw-record
of the stream and pw-record of the sink's monitor (what the sink played),
side by side on one private, headless PipeWire (the test harness's server).

    HARKWELL_LINUX_BIN=build/linux/harkwell \\
    python3 bench/linux/small_period_losses.py [--server host|debian13]
        [--rounds 30] [--period 256]

Each round plays 4 s of noise with `pw-play --latency <period>` in a tree of
its own, recorded by all three at once. Per round it prints where each
recording lacks frames of the noise (the first frame of the noise missing
and how many), then in all: the rounds in which each lacked some, and how
many of a recorder's gaps came within two periods of a gap in the sink's own
output (a period the player did not deliver in time, lost for everyone who
listens, not by the recorder).
"""

import argparse
import os
import shlex
import sys
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "linux", "e2e"))

from harness import ServerTestCase, WAIT_TIMEOUT, wait_until  # noqa: E402
from pcm import RATE, follow_source, source_heard, write_noise  # noqa: E402
from private_server import SERVERS, SINK  # noqa: E402

NOISE_SECONDS = 4


def gaps(stretches):
    """The frames of the noise missing between what a recording holds of it,
    as (first missing frame, count)."""
    heard = source_heard(stretches)
    return [(end, later - end) for (_, end), (later, _) in zip(heard, heard[1:]) if later > end]


class SmallPeriod(ServerTestCase):
    rounds = 30
    period = 256

    def runTest(self):
        path = write_noise(os.path.join(self.work, "noise.wav"), NOISE_SECONDS * RATE, 0.3)
        with wave.open(path, "rb") as wav:
            noise = wav.readframes(wav.getnframes())
        names = ("harkwell", "pw-record", "sink")
        rounds_with_gaps = dict.fromkeys(names, 0)
        near_sink_gap = dict.fromkeys(names[:2], 0)
        all_gaps = dict.fromkeys(names, 0)
        for number in range(self.rounds):
            tree = self.player_tree(
                later=["pw-play --latency %d %s" % (self.period, shlex.quote(path))])
            tree.wait_paused()
            capture = self.capture(tree.pid, "include")
            self.wait_for_tool(capture)
            sink = self.sink_recording(SINK)
            tree.trigger()
            stream = self.reference_recording(tree)
            self.assertTrue(wait_until(tree.finished, WAIT_TIMEOUT + NOISE_SECONDS),
                            "the player did not finish")
            time.sleep(0.3)
            found = {
                "harkwell": gaps(follow_source(self.finish(capture).stdout, noise)),
                "pw-record": gaps(follow_source(self.stop_recording(stream), noise)),
                "sink": gaps(follow_source(self.stop_recording(sink), noise)),
            }
            print("round %d: %s" % (number, "; ".join("%s %s" % (name, found[name] or "none")
                                                       for name in names)), flush=True)
            for name in names:
                rounds_with_gaps[name] += bool(found[name])
                all_gaps[name] += len(found[name])
            for name in names[:2]:
                near_sink_gap[name] += sum(
                    any(abs(first - sink_first) <= 2 * self.period
                        for sink_first, _ in found["sink"])
                    for first, _ in found[name])
        print("%d rounds at %d frames: rounds with gaps: %s; gaps: %s; recorders' gaps within "
              "two periods of one of the sink's: %s"
              % (self.rounds, self.period,
                 ", ".join("%s %d" % item for item in rounds_with_gaps.items()),
                 ", ".join("%s %d" % item for item in all_gaps.items()),
                 ", ".join("%s %d of %d" % (name, near_sink_gap[name], all_gaps[name])
                           for name in names[:2])), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", choices=SERVERS, default="host")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--period", type=int, default=256)
    args = parser.parse_args()
    os.environ["HARKWELL_PIPEWIRE"] = args.server
    SmallPeriod.rounds = args.rounds
    SmallPeriod.period = args.period
    suite = unittest.TestSuite([SmallPeriod()])
    return 0 if unittest.TextTestRunner(verbosity=0).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
