"""Trees that play on two devices: a second sink that drives its own clock
at a period of 512 frames beside the default sink at 2048, a period it asks
for or one it forces. What is heard in each mode, and what the capture does
to the devices' clock groups and periods, as docs/linux.md says: streams on one
device leave the graph as it was; streams on both merge the two groups into
one, at the smaller period, for as long as the capture takes streams from
both."""

import unittest

from desktop_graphs import play_to
from harness import MAX_PERIOD, WAIT_TIMEOUT, ToolTestCase, wait_until
from private_server import SINK, PrivatePipeWire
from sink_layouts import SECOND_DEVICE, SECOND_DEVICE_QUANTUM, add_desktop_sinks, clock_groups

AMPLITUDE = 0.3
BOTH_FIRST_HZ = 500  # tree "both", on the default sink
BOTH_SECOND_HZ = 1300  # tree "both", on the second device
FIRST_HZ = 2000  # tree "first", on the default sink only
SECOND_HZ = 800  # tree "second", on the second device only
ALL_HZ = (BOTH_FIRST_HZ, BOTH_SECOND_HZ, FIRST_HZ, SECOND_HZ)
LASTING_HZ = 3100  # a tree of its own, on the default sink
PASSING_HZ = 1700  # the same tree, on the second device for PASSING_SECONDS
PASSING_SECONDS = 8
WATCH_SECONDS = 1.0  # how long the profiler is read for each look at the groups
TONE_SECONDS = 30  # how long the players play, from the class's start


class TwoDevices:
    """The tests, for a second device whose period is set as second_device
    says (sink_layouts.SECOND_DEVICE_PERIOD_SETTINGS)."""

    second_device = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = add_desktop_sinks(PrivatePipeWire(), cls.second_device).start()
        cls.addClassCleanup(cls.server.stop)
        tone = lambda hz: cls.tone(hz, TONE_SECONDS)
        cls.trees = {
            "both": cls.class_tree(now=[play_to("native", tone(BOTH_FIRST_HZ), SINK),
                                        play_to("pulse", tone(BOTH_SECOND_HZ), SECOND_DEVICE)]),
            "first": cls.class_tree(now=[play_to("native", tone(FIRST_HZ), SINK)]),
            "second": cls.class_tree(now=[play_to("pulse", tone(SECOND_HZ), SECOND_DEVICE)]),
        }
        cls.wait_for_players()

    @classmethod
    def wait_for_players(cls):
        """Until each device has the streams meant for it: two each."""
        def playing():
            graph = cls.server.dump()
            sinks = [graph.node_named(SINK), graph.node_named(SECOND_DEVICE)]
            fed = [{ends[0] for ends in graph.links_between(graph.streams(), [sink])}
                   for sink in sinks]
            return [len(streams) for streams in fed] == [2, 2]
        if not wait_until(playing):
            raise AssertionError("the players never reached both devices")

    def assertSeparate(self, groups, when):
        """Each device drives its own group at its own period."""
        periods = {name: groups[name]["period"] for name in (SINK, SECOND_DEVICE)
                   if name in groups}
        self.assertEqual({SINK: MAX_PERIOD, SECOND_DEVICE: SECOND_DEVICE_QUANTUM}, periods,
                         "the devices' periods %s" % when)

    def assertMerged(self, groups, graph):
        """The default sink drives the second device, at the smaller period."""
        drivers = [name for name in (SINK, SECOND_DEVICE) if name in groups]
        self.assertEqual([SINK], drivers, "expected one group of both devices: %r" % groups)
        self.assertIn(graph.node_named(SECOND_DEVICE), groups[SINK]["followers"])
        self.assertEqual(SECOND_DEVICE_QUANTUM, groups[SINK]["period"])

    def streams_heard(self, tree, mode):
        def streams(graph):
            own = set(graph.nodes_of(self.trees[tree].pids(), "Stream/Output/Audio"))
            return own if mode == "include" else set(graph.streams()) - own
        return streams

    def test_a_capture_merges_the_groups_only_of_devices_it_takes_streams_from(self):
        # (tree, mode, tones heard, whether the capture takes streams from
        # both devices)
        cases = [
            ("both", "include", {BOTH_FIRST_HZ, BOTH_SECOND_HZ}, True),
            ("both", "exclude", {FIRST_HZ, SECOND_HZ}, True),
            ("first", "include", {FIRST_HZ}, False),
            ("second", "include", {SECOND_HZ}, False),
            ("first", "exclude", {BOTH_FIRST_HZ, BOTH_SECOND_HZ, SECOND_HZ}, True),
        ]
        for tree, mode, heard, merges in cases:
            with self.subTest(tree=tree, mode=mode):
                self.assertSeparate(clock_groups(self.server, WATCH_SECONDS), "before")
                capture = self.capture(self.trees[tree].pid, mode)
                self.wait_for_tool(capture)
                graph = self.assertFedBy(capture, self.streams_heard(tree, mode))
                self.assertTrue(capture.wait_for_sound(0.5), "no sound arrived")
                during = clock_groups(self.server, WATCH_SECONDS)
                pcm = self.finish(capture).pcm()
                if merges:
                    self.assertMerged(during, graph)
                else:
                    self.assertSeparate(during, "during a capture from one device")
                # The groups part again when the capture ends.
                self.assertSeparate(clock_groups(self.server, WATCH_SECONDS), "after")
                for hz in ALL_HZ:
                    if hz in heard:
                        self.assertHears(pcm, hz, 0.5, AMPLITUDE)
                    else:
                        self.assertDoesNotHear(pcm, hz, AMPLITUDE)

    def test_the_groups_part_while_the_capture_goes_on_once_it_takes_one_devices_streams(self):
        self.assertSeparate(clock_groups(self.server, WATCH_SECONDS), "before")
        tree = self.player_tree(now=[
            play_to("native", self.tone(LASTING_HZ, TONE_SECONDS), SINK),
            "paplay --device=%s %s" % (SECOND_DEVICE, self.tone(PASSING_HZ, PASSING_SECONDS))])

        def playing(count):
            graph = self.server.dump()
            return len(graph.nodes_of(tree.pids(), "Stream/Output/Audio")) == count
        self.assertTrue(wait_until(lambda: playing(2)), "the tree's two players never played")
        capture = self.capture(tree.pid, "include")
        self.wait_for_tool(capture)
        graph = self.assertFedBy(capture, lambda graph: graph.nodes_of(tree.pids(),
                                                                       "Stream/Output/Audio"))
        self.assertMerged(clock_groups(self.server, WATCH_SECONDS), graph)

        self.assertTrue(wait_until(lambda: playing(1), timeout=PASSING_SECONDS + WAIT_TIMEOUT),
                        "the stream on the second device never ended")

        def parted():
            groups = clock_groups(self.server, WATCH_SECONDS)
            apart = SECOND_DEVICE in groups and groups.get(SINK, {}).get("period") == MAX_PERIOD
            return groups if apart else None
        groups = (wait_until(parted, timeout=3 * WATCH_SECONDS)
                  or clock_groups(self.server, WATCH_SECONDS))
        self.assertSeparate(groups, "once the capture took one device's streams")
        pcm = self.finish(capture).pcm()
        self.assertHears(pcm, LASTING_HZ, 0.5, AMPLITUDE)
        self.assertHears(pcm, PASSING_HZ, 0.5, AMPLITUDE)


class DeviceThatAsksForItsPeriod(TwoDevices, ToolTestCase):
    second_device = "asked"


class DeviceThatForcesItsPeriod(TwoDevices, ToolTestCase):
    second_device = "forced"


if __name__ == "__main__":
    unittest.main()
