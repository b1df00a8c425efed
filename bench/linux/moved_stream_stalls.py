#!/usr/bin/env python3
"""How often a stream moved between the 5.1 and the stereo sink stalls, with
and without Harkwell capturing it: the move test's steps, many more times,
on one private, headless PipeWire (the test harness's server).

    HARKWELL_LINUX_BIN=build/linux/harkwell \\
    python3 bench/linux/moved_stream_stalls.py [--server host|debian13]
        [--runs 5] [--moves 200] [--settle 0.2] [--without-capture]
        [--moves-come-first]

Each run starts a server, plays a 5.1 noise file with paplay and moves its
stream back and forth --moves times, --settle seconds on each sink (asking
again after half a second while the session manager leaves a move undone).
A move after which the new sink's monitor hears nothing for 3 s is a stall;
the run then goes on (the next move brings the stream back). Per run it
prints the moves, the asks, the stalls, the moves heard later than 0.3 s,
and how often the PulseAudio bridge was asked to set a format on a port it
no longer had. --moves-come-first first builds (about a minute) a Harkwell
of this tree that learns of a move only from the graph, so that the race
Harkwell loses now and then on PipeWire 1.4.2 is lost at every move.
"""

import argparse
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "linux", "e2e"))

import harness  # noqa: E402
import test_moves  # noqa: E402
from harness import WAIT_TIMEOUT, wait_until  # noqa: E402
from private_server import SERVERS, SINK  # noqa: E402


class MovedStream(test_moves.MovesBetweenLayouts):
    moves_per_run = 200
    settle = 0.2
    with_capture = True
    moves_come_first = False

    def runTest(self):
        path, _ = self.noise(6)
        monitors = {sink: self.sink_recording(sink) for sink in (SINK, test_moves.SURROUND)}
        tree = self.player_tree(later=["paplay --device=%s %s" % (SINK, path)])
        tree.wait_paused()
        capture = None
        if self.with_capture:
            capture = self.capture(tree.pid, "include")
            self.wait_for_tool(capture)
        tree.trigger()
        self.assertTrue(self.plays_into(tree, SINK, WAIT_TIMEOUT))
        _, serial, _ = self.stream_of(tree)
        asks, stalls, late = 0, [], []
        for number in range(self.moves_per_run):
            sink = (test_moves.SURROUND, SINK)[number % 2]
            asks += self.move(tree, serial, sink)
            monitor = monitors[sink]
            changed_at = monitor.byte_count()
            time.sleep(self.settle)
            if not wait_until(lambda: self.first_heard(monitor, changed_at) is not None,
                              test_moves.STALL_SECONDS):
                stalls.append((number, sink))
            elif self.first_heard(monitor, changed_at) > test_moves.HEARD_WITHIN:
                late.append(round(self.first_heard(monitor, changed_at), 2))
            self.assertFalse(tree.finished(), "the noise ran out")
        if capture is not None:
            self.finish(capture)
        self.stop_monitors(monitors.values())
        print("%s capture%s: %d moves, %d asks, stalls after %r, heard late (s) %r, formats set "
              "on ports the bridge no longer had: %s"
              % ("with" if self.with_capture else "without",
                 " whose moves come first" if self.moves_come_first else "", self.moves_per_run,
                 asks, stalls, late, self.stale_port_formats()), flush=True)


def build_late_learner(work):
    """A Harkwell built from this tree with its handling of the default
    metadata taken out: it learns of a move only when the session manager
    unlinks the stream, so that every move comes before Harkwell lets go of
    the stream (the race it otherwise loses now and then)."""
    source = os.path.join(work, "source")
    shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns(".git", "build", "dist"))
    watcher = os.path.join(source, "linux", "pipewire", "graph_watcher.cpp")
    with open(watcher) as file:
        text = file.read()
    head = ("void GraphWatcher::OnMetadataProperty(uint32_t subject, const char* key, "
            "const char* value) {\n")
    if head not in text:
        raise RuntimeError("no metadata handler to take out in " + watcher)
    with open(watcher, "w") as file:
        file.write(text.replace(head, head + "    return;\n", 1))
    for step in (["cmake", "--preset", "linux-release"],
                 ["cmake", "--build", "--preset", "linux-release", "--target", "harkwell"]):
        subprocess.run(step, cwd=source, check=True, stdout=subprocess.DEVNULL)
    return os.path.join(source, "build", "linux-release", "harkwell")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", choices=SERVERS, default="host")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--moves", type=int, default=200)
    parser.add_argument("--settle", type=float, default=0.2)
    parser.add_argument("--without-capture", action="store_true")
    parser.add_argument("--moves-come-first", action="store_true",
                        help="capture with a Harkwell built without its handling of the "
                             "default metadata, so that the session manager moves the stream "
                             "before Harkwell lets go of it every time")
    args = parser.parse_args()
    if args.moves_come_first:
        work = tempfile.mkdtemp(prefix="harkwell-late-")
        atexit.register(shutil.rmtree, work, True)
        harness.TOOL = build_late_learner(work)
        MovedStream.moves_come_first = True
    os.environ["HARKWELL_PIPEWIRE"] = args.server
    # Long enough for the moves, the asks again and a stall or two.
    test_moves.NOISE_SECONDS = int(args.moves * (args.settle + 0.6)) + 30
    test_moves.MOVE_WAIT = 0.5
    MovedStream.moves_per_run = args.moves
    MovedStream.settle = args.settle
    MovedStream.with_capture = not args.without_capture
    failed = False
    for _ in range(args.runs):
        suite = unittest.TestSuite([MovedStream()])
        failed |= not unittest.TextTestRunner(verbosity=0).run(suite).wasSuccessful()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
