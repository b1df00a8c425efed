#!/usr/bin/env python3
"""Counts how often a JACK program is lost while harkwell captures start and
stop beside it, on one private, headless PipeWire (the test harness's server).

    python3 bench/linux/jack_beside_captures.py [--tool build/linux/harkwell]
                                                [--rounds 20] [--captures 6]

Each round starts jack-play (Debian 12's jack-tools) under pw-jack on a
30-second tone, connects its two outputs to the sink with jack_connect, and
runs `--captures` captures of it one after the other (include and exclude in
turn, 0.6 s each). The round counts as lost when, after the captures,
jack-play has exited or its node is gone from the graph. The machine's
PipeWire only: the Debian 13 tree has no jack-play.

Prints one line per round and a total.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "linux", "e2e"))

from desktop_graphs import jack_player  # noqa: E402
from harness import Capture, descendants_of, wait_until  # noqa: E402
from pcm import RATE, write_tone  # noqa: E402
from private_server import SINK, PrivatePipeWire  # noqa: E402
from process_groups import end_group, make_temp_dir, remove_temp_dir, spawn  # noqa: E402

CAPTURE_SECONDS = 0.6
LINK_TIMEOUT = 15.0


def jack_play_node(server, pid):
    """The node of jack-play's client (named jack-play-<pid>), if any."""
    graph = server.dump()
    for node_id, node in graph.nodes.items():
        if graph.props(node).get("node.name", "").startswith("jack-play-%d" % pid):
            return node_id
    return None


def run_round(server, tool, tone, captures):
    """Whether jack-play outlived the captures."""
    tree = spawn(["sh", "-c", jack_player(tone)], server.env)
    try:
        player = wait_until(lambda: next((pid for pid in descendants_of(tree.pid)
                                          if _command(pid).startswith("jack-play")), None),
                            LINK_TIMEOUT)
        if player is None:
            raise RuntimeError("jack-play did not start")
        linked = wait_until(lambda: (lambda graph, node: node is not None and len(
            graph.links_between([node], [graph.node_named(SINK)])) == 2)(
                server.dump(), jack_play_node(server, player)), LINK_TIMEOUT, interval=0.05)
        if not linked:
            raise RuntimeError("jack-play was never linked to the sink")
        for number in range(captures):
            capture = Capture(server.env, [str(tree.pid), ("include", "exclude")[number % 2]],
                              program=[tool])
            time.sleep(CAPTURE_SECONDS)
            capture.stop()
        return os.path.exists("/proc/%d" % player) and jack_play_node(server, player) is not None
    finally:
        end_group(tree)


def _command(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "linux", "harkwell"))
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--captures", type=int, default=6, help="captures per round")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    if not os.access(tool, os.X_OK):
        sys.exit("no executable at %s" % tool)
    work = make_temp_dir("harkwell-jack-bench-")
    server = PrivatePipeWire("host").start()
    try:
        tone = os.path.join(work, "tone.wav")
        write_tone(tone, 650, 30 * RATE)
        lost = 0
        for number in range(args.rounds):
            kept = run_round(server, tool, tone, args.captures)
            lost += not kept
            print("round %d: %s" % (number + 1, "jack-play kept" if kept else "jack-play LOST"),
                  flush=True)
        print("%s: jack-play lost in %d of %d rounds of %d captures"
              % (args.tool, lost, args.rounds, args.captures))
    finally:
        server.stop()
        remove_temp_dir(work)


if __name__ == "__main__":
    main()
