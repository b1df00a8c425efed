#!/usr/bin/env python3
"""Where a capture's CPU goes, thread by thread: harkwell builds beside
pw-record, each recording the same pw-play stream, on one private, headless
PipeWire (the test harness's server).

    python3 bench/linux/threads_beside_pw_record.py [--server host|debian13]
        [--tool build/linux-release/harkwell] [--tool another/harkwell ...]
        [--rounds 3] [--seconds 6]

Each round runs every tool (include mode, the player's tree) and then
pw-record --target <the stream>, one at a time. From 1.5 s after each start,
for `--seconds`, it reads every thread's CPU time (schedstat) and wakes
(voluntary_ctxt_switches) and prints them per second, with the total.
"""

import argparse
import os
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "linux", "e2e"))

from harness import wait_until  # noqa: E402
from pcm import RATE, write_tone  # noqa: E402
from private_server import SERVERS, PrivatePipeWire, client_command  # noqa: E402
from process_groups import end_group, make_temp_dir, remove_temp_dir, spawn  # noqa: E402

SETTLE_SECONDS = 1.5
EXIT_TIMEOUT = 10.0


def thread_figures(pid):
    """{tid: (name, CPU ns, voluntary context switches)} of the threads alive now."""
    figures = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "schedstat") as f:
                cpu_ns = int(f.read().split()[0])
            with open(base + "status") as f:
                wakes = next(int(line.split()[1]) for line in f
                             if line.startswith("voluntary_ctxt_switches"))
        except (OSError, StopIteration):
            continue  # the thread ended meanwhile
        figures[tid] = (name, cpu_ns, wakes)
    return figures


def measure(label, argv, env, stop_by_signal, seconds):
    process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               start_new_session=True)
    drain = threading.Thread(target=lambda: [None for _ in iter(
        lambda: process.stdout.read(1 << 16), b"")], daemon=True)
    drain.start()
    try:
        time.sleep(SETTLE_SECONDS)
        before, started = thread_figures(process.pid), time.monotonic()
        time.sleep(seconds)
        after, wall = thread_figures(process.pid), time.monotonic() - started
    finally:
        if stop_by_signal:
            os.kill(process.pid, signal.SIGINT)
        else:
            process.stdin.close()
        process.wait(EXIT_TIMEOUT)
        drain.join(EXIT_TIMEOUT)
    total = 0.0
    for tid, (name, cpu_ns, wakes) in sorted(after.items()):
        if tid not in before:
            continue
        cpu = (cpu_ns - before[tid][1]) / 1e6 / wall
        total += cpu
        print("| %s | %s | %.2f | %.1f |" % (label, name, cpu, (wakes - before[tid][2]) / wall))
    print("| %s | **all threads** | **%.2f** | |" % (label, total))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", choices=SERVERS, default="host")
    parser.add_argument("--tool", action="append",
                        help="a harkwell to measure (may be repeated)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=6.0)
    args = parser.parse_args()
    tools = [os.path.abspath(tool) for tool in
             (args.tool or [os.path.join(ROOT, "build", "linux-release", "harkwell")])]

    server = PrivatePipeWire(args.server).start()
    work = make_temp_dir("harkwell-threads-")
    player = None
    try:
        wav = write_tone(os.path.join(work, "tone.wav"), 440, 600 * RATE, 0.2)
        player = spawn(["pw-play", wav], server.env)

        def players_stream():
            graph = server.dump()
            nodes = graph.nodes_of([player.pid], "Stream/Output/Audio")
            return graph.serial(graph.nodes, nodes[0]) if nodes else None
        serial = wait_until(players_stream, EXIT_TIMEOUT)
        if serial is None:
            sys.exit("the player never reached the graph")
        print("| Program | thread | CPU ms per s | wakes per s |")
        print("| --- | --- | ---: | ---: |")
        for _ in range(args.rounds):
            for tool in tools:
                measure(os.path.relpath(tool, ROOT),
                        client_command(server.env, [tool]) + [str(player.pid), "include"],
                        server.env, False, args.seconds)
            measure("pw-record", server.recorder("--target", str(serial)), server.env, True,
                    args.seconds)
    finally:
        if player is not None:
            end_group(player)
        server.stop()
        remove_temp_dir(work)


if __name__ == "__main__":
    main()
