#!/usr/bin/env python3
"""How closely the npm package's capture({ fillGaps: true }) follows the clock
over a long capture with pauses, on one private, headless PipeWire (the test
harness's server).

    python3 bench/node/fill_gaps.py [--minutes 10] [--tool build/linux-release/harkwell]

A player tree plays a one-second tone again and again, a new stream each time,
pausing 0.5, 2 or 5 s (in turn) between them. The package (from packaging/npm,
running --tool) captures the tree with fillGaps for the given minutes, while
pw-record records the sink's monitor: a continuous timeline of what the sink
played. Every stretch of sound is placed against the end of the first one, in
the stream and in the sink; the difference is the stream's error there. Prints
the error of the stretches over time, the largest, and the stream's length
against the capture's time.
"""

import argparse
import json
import os
import shlex
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "linux", "e2e"))

from harness import (WAIT_TIMEOUT, Capture, PlayerTree, ServerTestCase,  # noqa: E402
                     descendants_of, wait_until)
from pcm import RATE, Pcm  # noqa: E402
from private_server import SINK  # noqa: E402
from process_groups import end_group, spawn  # noqa: E402

PAUSES = (0.5, 2, 5)
# A silence shorter than this inside a tone is audio lost, not a pause.
SPLIT_FRAMES = RATE // 4
CAPTURE_SCRIPT = """
const fs = require('node:fs');
const { performance } = require('node:perf_hooks');
const { capture } = require('harkwell');
const [pid, seconds, out] = process.argv.slice(1);
const calledAt = performance.now();
const signal = AbortSignal.timeout(Number(seconds) * 1000);
let stoppedAt = null;
signal.addEventListener('abort', () => { stoppedAt = performance.now(); });
const file = fs.createWriteStream(out);
const recording = capture({ pid: Number(pid), signal, fillGaps: true });
recording.pipe(file);
file.on('finish', () => console.log(JSON.stringify({ ms: stoppedAt - calledAt })));
"""


def stretches(runs):
    """Pcm.sound_runs joined across silences shorter than any pause; how many
    such silences there were."""
    joined, splits = [], 0
    for run in runs:
        if joined and run[0] - joined[-1][1] < SPLIT_FRAMES:
            joined[-1] = (joined[-1][0], run[1])
            splits += 1
        else:
            joined.append(run)
    return joined, splits


class FillGaps(ServerTestCase):
    minutes = 10
    tool = os.path.join(ROOT, "build", "linux-release", "harkwell")

    def runTest(self):
        tone = self.tone(700, 1)
        pauses = " ".join(str(pause) for pause in PAUSES)
        tree = self.player_tree(script="%s\nwhile :; do for p in %s; do pw-play %s; sleep $p; "
                                       "done; done" % (PlayerTree.PAUSE, pauses,
                                                       shlex.quote(tone)))
        tree.wait_paused()
        monitor = Capture(self.server.env, [], program=self.server.recorder(
            "--target", SINK, "-P", "{ stream.capture.sink = true }"))
        self.addCleanup(monitor.kill)
        monitor_started = time.monotonic()
        out = os.path.join(self.work, "filled.pcm")
        seconds = self.minutes * 60
        env = dict(self.server.env, HARKWELL_BINARY=self.tool,
                   NODE_PATH=os.path.join(ROOT, "packaging", "npm"))
        node = spawn(["node", "-e", CAPTURE_SCRIPT, str(tree.pid), str(seconds), out], env,
                     stdout=subprocess.PIPE, cwd=self.work)
        self.addCleanup(end_group, node)
        if not wait_until(lambda: self.server.dump().nodes_of(descendants_of(node.pid))):
            self.fail("the capture never showed in the graph")
        time.sleep(0.5)
        tree.trigger()
        answer = json.loads(node.communicate(timeout=seconds + WAIT_TIMEOUT)[0].decode())
        os.kill(monitor.pid, signal.SIGINT)
        monitor_seconds = time.monotonic() - monitor_started
        sink = monitor.wait_exit().pcm()
        with open(out, "rb") as f:
            stream = Pcm(f.read())

        runs = {name: stretches(pcm.sound_runs()) for name, pcm in (("sink", sink),
                                                                     ("stream", stream))}
        for name, (found, splits) in runs.items():
            print("%s: %d silences shorter than %.2f s inside a stretch (audio lost: the "
                  "stretches are placed by where they begin)" % (name, splits, SPLIT_FRAMES / RATE))
        runs = {name: found for name, (found, _) in runs.items()}
        if len(runs["sink"]) != len(runs["stream"]):
            self.fail("%d stretches in the sink, %d in the stream"
                      % (len(runs["sink"]), len(runs["stream"])))
        anchor = {name: found[0][1] for name, found in runs.items()}
        errors = [(stream_run[0] - anchor["stream"]) - (sink_run[0] - anchor["sink"])
                  for sink_run, stream_run in zip(runs["sink"][1:], runs["stream"][1:])]
        print("%d stretches of sound over %.0f s, pauses of %s s between them"
              % (len(runs["sink"]), seconds, ", ".join(map(str, PAUSES))))
        step = max(1, len(errors) // 10)
        for index in range(0, len(errors), step):
            at = (runs["sink"][index + 1][0] - anchor["sink"]) / RATE
            print("  stretch %d, %.0f s after the first: error %+d frames (%+.1f ms)"
                  % (index + 2, at, errors[index], errors[index] * 1000 / RATE))
        largest = max(errors, key=abs)
        print("largest error: %+d frames (%+.1f ms); last: %+d frames (%+.1f ms)"
              % (largest, largest * 1000 / RATE, errors[-1], errors[-1] * 1000 / RATE))
        # The reference is only as good as pw-record's own recording: one that
        # lost audio under load is shorter than the time it ran.
        print("sink's monitor: %d frames in %.3f s from pw-record's start to its stop "
              "(%+.0f frames)" % (sink.frames, monitor_seconds,
                                  sink.frames - monitor_seconds * RATE))
        print("stream: %d frames; the capture ran %.3f s = %.0f frames (difference %+.0f)"
              % (stream.frames, answer["ms"] / 1000, answer["ms"] * RATE / 1000,
                 stream.frames - answer["ms"] * RATE / 1000))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--tool", default=FillGaps.tool)
    args = parser.parse_args()
    FillGaps.minutes = args.minutes
    FillGaps.tool = os.path.abspath(args.tool)
    suite = unittest.TestSuite([FillGaps()])
    return 0 if unittest.TextTestRunner(verbosity=0).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
