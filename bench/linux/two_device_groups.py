#!/usr/bin/env python3
"""What a capture of streams on two devices does to the devices: how long
their clock groups take to join, and how many frames a second each device
plays meanwhile, on one private, headless PipeWire (the test harness's
server, with the two-device tests' sinks and players).

    HARKWELL_LINUX_BIN=build/linux/harkwell \\
    HARKWELL_CLOCK_GROUPS=build/linux/tests/e2e/clock_groups \\
    python3 bench/linux/two_device_groups.py [--server host|debian13]
        [--second-device forced|asked] [--captures 6] [--limit 20]
        [--default-sink-asks FRAMES] [--force-all FRAMES] [--default-sink-later]

Each capture is an include capture of the tree that plays on both devices,
once it is linked. The profiler is then read every 0.25 s until the default
sink drives one group of both at 512 frames, or --limit seconds have passed;
pw-record records both devices' monitors throughout, which tells how many
frames a second each device played from the capture's start until then (or
over its first 3 s, if the groups joined sooner). --default-sink-asks plays
silence on the default sink all along, from a player that asks for that
period, so that the default sink's group runs at it before any capture;
--force-all forces that period on the whole graph first (clock.force-quantum
in the settings metadata), as a user forces one. --default-sink-later
captures, each time, a tree of its own that plays on the second device and,
once the capture takes that stream, starts playing on the default sink too;
the join is timed from then.
"""

import argparse
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "linux", "e2e"))

import test_devices  # noqa: E402
from desktop_graphs import play_to  # noqa: E402
from harness import WAIT_TIMEOUT, ToolTestCase, wait_until  # noqa: E402
from pcm import FRAME_BYTES  # noqa: E402
from private_server import SERVERS, SINK  # noqa: E402
from sink_layouts import (SECOND_DEVICE, SECOND_DEVICE_PERIOD_SETTINGS,  # noqa: E402
                          SECOND_DEVICE_QUANTUM, clock_groups)

DEVICES = (SINK, SECOND_DEVICE)
MONITOR_SECONDS = 3.0
LOOK_SECONDS = 0.25


class TwoDeviceGroups(test_devices.TwoDevices, ToolTestCase):
    captures = 6
    limit = 20.0
    default_sink_asks = None  # frames
    force_all = None  # frames
    default_sink_later = False

    def start_monitors(self):
        monitors = {device: self.sink_recording(device) for device in DEVICES}
        self.assertTrue(all(monitor.wait_for_bytes(1) for monitor in monitors.values()),
                        "a monitor recorded nothing")
        return monitors

    @staticmethod
    def frames_since(monitors, counts, began):
        """Frames a second each device played since `began`, when its
        monitor had recorded `counts` bytes."""
        elapsed = time.monotonic() - began
        return {device: round((monitor.byte_count() - counts[device]) / FRAME_BYTES / elapsed)
                for device, monitor in monitors.items()}

    def default_period(self):
        return clock_groups(self.server, LOOK_SECONDS).get(SINK, {}).get("period")

    def joined(self):
        groups = clock_groups(self.server, LOOK_SECONDS)
        drivers = [name for name in DEVICES if name in groups]
        return drivers == [SINK] and groups[SINK]["period"] == SECOND_DEVICE_QUANTUM

    def runTest(self):
        if self.force_all:
            subprocess.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum",
                            str(self.force_all)], env=self.server.env, check=True,
                           capture_output=True, timeout=WAIT_TIMEOUT)
            self.assertTrue(wait_until(lambda: self.default_period() == self.force_all),
                            "the default sink's period did not become %d frames" % self.force_all)
        if self.default_sink_asks:
            self.player_tree(now=["pw-play --latency %d --target %s %s" % (
                self.default_sink_asks, SINK, self.silence(test_devices.TONE_SECONDS))])
            self.assertTrue(wait_until(lambda: self.default_period() == self.default_sink_asks),
                            "the default sink's period did not become %d frames"
                            % self.default_sink_asks)
        monitors = self.start_monitors()
        counts, began = {device: m.byte_count() for device, m in monitors.items()}, time.monotonic()
        time.sleep(MONITOR_SECONDS)
        default_sink = ("asked for %d frames" % self.default_sink_asks
                        if self.default_sink_asks else "as it is")
        if self.force_all:
            default_sink += ", the graph forced to %d frames" % self.force_all
        print("%s, second device %s (%s), default sink %s; before any capture: %s frames a "
              "second" % (self.server.describe(), self.second_device,
                          SECOND_DEVICE_PERIOD_SETTINGS[self.second_device], default_sink,
                          self.frames_since(monitors, counts, began)), flush=True)
        for number in range(self.captures):
            tree = self.trees["both"]
            if self.default_sink_later:
                tone = self.tone(test_devices.BOTH_FIRST_HZ, test_devices.TONE_SECONDS)
                tree = self.player_tree(
                    now=[play_to("pulse", self.tone(test_devices.BOTH_SECOND_HZ,
                                                    test_devices.TONE_SECONDS), SECOND_DEVICE)],
                    later=[play_to("native", tone, SINK)])
            capture = self.capture(tree.pid, "include")
            self.wait_for_tool(capture)
            if self.default_sink_later:
                self.assertFedBy(capture, lambda graph: graph.nodes_of(tree.pids(),
                                                                       "Stream/Output/Audio"))
                tree.trigger()
            counts, began = {device: m.byte_count() for device, m in monitors.items()}, \
                time.monotonic()
            joined_after = None
            while time.monotonic() - began < self.limit:
                if self.joined():
                    joined_after = time.monotonic() - began
                    break
            # The devices' frames a second until the groups joined, over at
            # least MONITOR_SECONDS.
            time.sleep(max(0.0, began + MONITOR_SECONDS - time.monotonic()))
            played = self.frames_since(monitors, counts, began)
            self.finish(capture)
            if self.default_sink_later:
                tree.stop()
            print("capture %d: groups joined %s; until then (or over the first %g s) the "
                  "devices played %s frames a second"
                  % (number, "after %.2f s" % joined_after if joined_after is not None
                     else "not within %g s" % self.limit, MONITOR_SECONDS, played), flush=True)
            time.sleep(1.0)  # the groups part again
        for monitor in monitors.values():
            self.stop_recording(monitor)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", choices=SERVERS, default="host")
    parser.add_argument("--second-device", choices=sorted(SECOND_DEVICE_PERIOD_SETTINGS),
                        default="forced")
    parser.add_argument("--captures", type=int, default=6)
    parser.add_argument("--limit", type=float, default=20.0)
    parser.add_argument("--default-sink-asks", type=int, metavar="FRAMES")
    parser.add_argument("--force-all", type=int, metavar="FRAMES")
    parser.add_argument("--default-sink-later", action="store_true")
    args = parser.parse_args()
    os.environ["HARKWELL_PIPEWIRE"] = args.server
    TwoDeviceGroups.second_device = args.second_device
    TwoDeviceGroups.captures = args.captures
    TwoDeviceGroups.limit = args.limit
    TwoDeviceGroups.default_sink_asks = args.default_sink_asks
    TwoDeviceGroups.force_all = args.force_all
    TwoDeviceGroups.default_sink_later = args.default_sink_later
    # The tones of the tests' players last 30 s; these runs take longer.
    test_devices.TONE_SECONDS = max(30, int(args.captures * (args.limit + 8)) + 30)
    suite = unittest.TestSuite([TwoDeviceGroups()])
    return 0 if unittest.TextTestRunner(verbosity=0).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
