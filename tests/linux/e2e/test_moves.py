"""A captured stream moved between sinks of different layouts, many times
in one run: by pactl move-sink-input (as a user's mixer does it), by the
removal of its sink (a device unplugged) and by changes of the default sink
that it follows. The stream never stalls or falls silent for anyone, the
capture goes on through every re-negotiation of the stream's ports, and
what it misses at each move is measured."""

import os
import subprocess
import time
import unittest
import wave

from harness import MAX_PERIOD, WAIT_TIMEOUT, ToolTestCase, wait_until
from pcm import (RATE, Pcm, follow_source, one_channel_starts, source_faults, source_heard,
                 write_noise)
from private_server import CLIENT_TIMEOUT, SINK, PrivatePipeWire
from sink_layouts import add_desktop_sinks

SURROUND = "harkwell_sink_51"
MOVES = 24
REMOVALS = 6
DEFAULT_CHANGES = 12
SETTLE = 0.5  # seconds the stream plays on each sink before the next move
MOVE_TRIES = 8  # the session manager leaves some moves undone: ask again
MOVE_WAIT = 1.0  # seconds a move is given before it is asked for again
HEARD_WITHIN = 0.3  # seconds after a move within which its new sink hears it as a rule
STALL_SECONDS = 3.0  # seconds of silence on its new sink after a move that make a stall
NOISE_SECONDS = 90  # 24 moves played up to 41 s of it on PipeWire 1.4.2 (46 asks)


def source_skips(stretches):
    """Where a capture of noise jumps ahead in it: (capture frame, frames
    of the noise missing there)."""
    skips, expected = [], None
    for kind, first, end, source_first in stretches:
        if kind != "source":
            continue
        if expected is not None and source_first > expected:
            skips.append((first, source_first - expected))
        expected = source_first + (end - first)
    return skips


class MovesBetweenLayouts(ToolTestCase):
    """A server with a stereo sink (the default) and a 5.1 sink."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = add_desktop_sinks(PrivatePipeWire()).start()
        cls.addClassCleanup(cls.server.stop)

    def stream_of(self, tree):
        """The tree's playback stream: (node id, serial, sinks it plays into)."""
        graph = self.server.dump()
        streams = graph.nodes_of(tree.pids(), "Stream/Output/Audio")
        if not streams:
            return None
        sinks = sorted({graph.props(graph.nodes[ends[2]]).get("node.name")
                        for ends in graph.links_touching(streams)
                        if ends[0] == streams[0] and ends[2] in graph.nodes
                        and graph.props(graph.nodes[ends[2]]).get("media.class") == "Audio/Sink"})
        return streams[0], graph.serial(graph.nodes, streams[0]), sinks

    def plays_into(self, tree, sink, timeout):
        """Whether the tree's stream plays into `sink`, and only that,
        within timeout seconds."""
        return wait_until(lambda: (self.stream_of(tree) or (0, 0, []))[2] == [sink], timeout,
                          interval=0.02)

    def move(self, tree, serial, sink):
        """Moves the stream to `sink`, asking again while the session
        manager leaves the move undone; the number of asks."""
        for tries in range(1, MOVE_TRIES + 1):
            asked = subprocess.run(["pactl", "move-sink-input", str(serial), sink],
                                   env=self.server.env, capture_output=True, text=True,
                                   timeout=CLIENT_TIMEOUT)
            if self.plays_into(tree, sink, MOVE_WAIT):
                return tries
        _, states = self.stream_states(tree)
        # What the session manager acts on: the targets in the default
        # metadata (seen once on PipeWire 1.4.2, not yet explained).
        metadata = subprocess.run(["pw-metadata", "-n", "default"], env=self.server.env,
                                  capture_output=True, text=True, timeout=CLIENT_TIMEOUT).stdout
        self.fail("the stream was never moved to %s; it is %r (node, serial, sinks), its state %r"
                  "; pactl's last answer: status %d, %r\ndefault metadata:\n%s\n%s"
                  % (sink, self.stream_of(tree), states, asked.returncode,
                     (asked.stdout + asked.stderr).strip(), metadata, self.server.logs(3000)))

    def noise(self, channels):
        """A file of noise on the front channels (silence on the others of a
        5.1 stream, whose ports are all heard), and the noise as stereo PCM:
        the capture is then the noise itself on every layout, and every
        frame of it is accounted for."""
        reference = os.path.join(self.work, "noise-2.wav")
        if not os.path.exists(reference):
            write_noise(reference, NOISE_SECONDS * RATE, 0.3)
        path = reference
        if channels != 2:
            # sox writes the channel mask that tells players the layout.
            path = os.path.join(self.work, "noise-%d.wav" % channels)
            if not os.path.exists(path):
                subprocess.run(["sox", write_noise(path + ".raw.wav", NOISE_SECONDS * RATE, 0.3,
                                                   channels=channels), path],
                               check=True, timeout=CLIENT_TIMEOUT)
        with wave.open(reference, "rb") as wav:
            return path, wav.readframes(wav.getnframes())

    @staticmethod
    def first_heard(recording, since):
        """Seconds from a monitor's byte count `since` to the first sound in
        its recording after it, or None while there is none."""
        runs = Pcm(recording.stdout[since:]).sound_runs()
        return runs[0][0] / RATE if runs else None

    def plays_on(self, tree, capture, monitor, change):
        """Once a change of sink was seen: lets the stream play SETTLE on
        its sink; the capture must go on. Whether the sink's listeners heard
        the stream again is returned: a stream silent there for
        STALL_SECONDS has stalled. On PipeWire 1.4.2 the sink now and then
        heard a moved stream later than HEARD_WITHIN, also with no capture
        linked to the stream (1 move of 240 without one, 1 of about 570
        with one), so a late start is printed, not counted as a stall."""
        changed_at = monitor.byte_count()
        time.sleep(SETTLE)
        self.assertFalse(capture.exited(), "harkwell ended at change %d; stderr %r"
                         % (change, bytes(capture.stderr)))
        first = self.first_heard(monitor, changed_at)
        if first is not None and first <= HEARD_WITHIN:
            return True
        heard = wait_until(lambda: self.first_heard(monitor, changed_at) is not None,
                           STALL_SECONDS)
        first = self.first_heard(monitor, changed_at)
        print("change %d: its sink heard the stream %s" % (
            change, "only after %.2f s" % first if heard else "not at all"))
        # A player at the end of its file is silent too, but has not stalled.
        self.assertFalse(tree.finished(), "the player had played all of its %d s of noise by "
                         "change %d: the noise is too short for the moves" % (NOISE_SECONDS, change))
        return bool(heard)

    def stream_states(self, tree):
        """The graph, and the tree's playback streams in it as (node, state,
        error)."""
        graph = self.server.dump()
        return graph, [(node, (graph.nodes[node].get("info") or {}).get("state"),
                        (graph.nodes[node].get("info") or {}).get("error"))
                       for node in graph.nodes_of(tree.pids(), "Stream/Output/Audio")]

    def stale_port_formats(self):
        """How often the PulseAudio bridge was asked to set a format on a
        port it no longer had (on PipeWire 1.4.2 that came before each stall
        seen, when the server still held Harkwell's links on the stream's
        old ports as the session manager unlinked it); None without its log."""
        try:
            with open(self.server.log_path("pipewire-pulse"), errors="replace") as log:
                return log.read().count("port (nil): set_param")
        except OSError:
            return None

    def stall_report(self, tree):
        """What the server says of a stalled stream: its node's state and
        links, and the bridge's stale formats."""
        graph, states = self.stream_states(tree)
        return "stream (node, state, error) %r, links %r; formats set on ports the bridge no " \
               "longer had: %r" % (states, graph.links_touching(node for node, _, _ in states),
                                   self.stale_port_formats())

    @staticmethod
    def stop_monitors(monitors):
        for recording in monitors:
            ToolTestCase.stop_recording(recording)

    def judge(self, what, ours, noise, changes):
        """The capture is the noise, in order; what it misses, it misses at
        the changes only, less than a move's wait each time."""
        # After a move, the links to the stream's two new ports may become
        # active a cycle apart (seen on PipeWire 1.4.2): for one period, one
        # channel is the noise and the other silent. That period is counted
        # like a skip.
        stretches = one_channel_starts(ours.stdout, noise, follow_source(ours.stdout, noise),
                                       MAX_PERIOD)
        skips = source_skips(stretches)
        silences = [end - first for kind, first, end, _ in stretches if kind == "silence"]
        heard_ranges = source_heard(stretches)
        heard = sum(end - first for first, end in heard_ranges)
        print("%s: harkwell heard %.2f s of the noise (up to %.2f s of its %d s), missed %d "
              "frames at %d places (longest %d), silences %s"
              % (what, heard / RATE, max((end for _, end in heard_ranges), default=0) / RATE,
                 NOISE_SECONDS, sum(n for _, n in skips), len(skips),
                 max((n for _, n in skips), default=0), silences))
        self.assertEqual([], [fault for fault in source_faults(stretches, noise)
                              if "missing" not in fault][:10])
        self.assertLessEqual(len(skips), changes,
                             "skips (capture frame, noise frames missing): %s; stretches: %s"
                             % (skips, [(kind, first, end) for kind, first, end, _ in stretches]))
        self.assertLess(max((n for _, n in skips), default=0), 0.5 * RATE)
        return heard

    def test_a_stream_moved_between_stereo_and_surround_sinks_goes_on_playing(self):
        for channels in (2, 6):
            with self.subTest(stream="%d channels" % channels):
                self.moves(channels)

    def moves(self, channels):
        path, noise = self.noise(channels)
        monitors = {sink: self.sink_recording(sink) for sink in (SINK, SURROUND)}
        tree = self.player_tree(later=["paplay --device=%s %s" % (SINK, path)])
        tree.wait_paused()
        capture = self.capture(tree.pid, "include")
        self.wait_for_tool(capture)
        tree.trigger()
        self.assertTrue(self.plays_into(tree, SINK, WAIT_TIMEOUT),
                        "the stream never played into %s" % SINK)
        _, serial, _ = self.stream_of(tree)
        self.assertTrue(capture.wait_for_sound(0.5), "no sound arrived")
        asks, silent_after = 0, []
        for number in range(MOVES):
            sink = (SURROUND, SINK)[number % 2]
            asks += self.move(tree, serial, sink)
            if not self.plays_on(tree, capture, monitors[sink], number):
                silent_after.append(number)
        stall = self.stall_report(tree) if silent_after else ""
        ours = self.finish(capture)
        self.stop_monitors(monitors.values())
        self.assertEqual([], silent_after, "the stream was not heard on its sink after these "
                         "moves: it stalled\n" + stall)
        heard = self.judge("%d-channel stream, %d moves (%d asks)" % (channels, MOVES, asks),
                           ours, noise, asks)
        self.assertGreater(heard, 0.8 * MOVES * SETTLE * RATE)

    def test_a_stream_whose_sink_goes_away_plays_on_where_it_is_moved(self):
        # A 5.1 sink that goes away (a device unplugged): the session
        # manager moves its stream to the stereo default sink.
        path, noise = self.noise(6)
        monitor = self.sink_recording(SINK)
        for number in range(REMOVALS):
            with self.subTest(removal=number):
                module = subprocess.run(
                    ["pactl", "load-module", "module-null-sink", "sink_name=harkwell_unplugged",
                     "channels=6", "channel_map=surround-51"], env=self.server.env,
                    capture_output=True, text=True, check=True, timeout=CLIENT_TIMEOUT)
                unloaded = [False]

                def unload():
                    if not unloaded[0]:
                        unloaded[0] = True
                        subprocess.run(["pactl", "unload-module", module.stdout.strip()],
                                       env=self.server.env, capture_output=True,
                                       timeout=CLIENT_TIMEOUT)
                self.addCleanup(unload)
                tree = self.player_tree(later=["paplay --device=harkwell_unplugged %s" % path])
                tree.wait_paused()
                capture = self.capture(tree.pid, "include")
                self.wait_for_tool(capture)
                tree.trigger()
                self.assertTrue(capture.wait_for_sound(SETTLE), "no sound arrived")
                unload()
                # Whether its new sink hears it counts from when the session
                # manager has linked the stream to the default sink, as after
                # the other moves, not from the removal.
                self.assertTrue(self.plays_into(tree, SINK, MOVE_WAIT),
                                "the session manager did not move the stream to %s" % SINK)
                self.assertTrue(self.plays_on(tree, capture, monitor, number),
                                "the stream was not heard on the default sink: it stalled")
                self.judge("sink removed", self.finish(capture), noise, 1)
                tree.stop()
        self.stop_monitors([monitor])

    def test_a_stream_that_follows_the_default_sink_goes_on_playing(self):
        # A stream with no sink of its own follows the default one, which
        # the user switches between stereo and 5.1.
        path, noise = self.noise(6)
        monitors = {sink: self.sink_recording(sink) for sink in (SINK, SURROUND)}
        self.addCleanup(subprocess.run, ["pactl", "set-default-sink", SINK], env=self.server.env,
                        capture_output=True, timeout=CLIENT_TIMEOUT)
        subprocess.run(["pactl", "set-default-sink", SURROUND], env=self.server.env, check=True,
                       capture_output=True, timeout=CLIENT_TIMEOUT)
        tree = self.player_tree(later=["paplay %s" % path])
        tree.wait_paused()
        capture = self.capture(tree.pid, "include")
        self.wait_for_tool(capture)
        tree.trigger()
        self.assertTrue(self.plays_into(tree, SURROUND, WAIT_TIMEOUT),
                        "the stream never played into %s" % SURROUND)
        silent_after = []
        for number in range(DEFAULT_CHANGES):
            sink = (SINK, SURROUND)[number % 2]
            subprocess.run(["pactl", "set-default-sink", sink], env=self.server.env, check=True,
                           capture_output=True, timeout=CLIENT_TIMEOUT)
            self.assertTrue(self.plays_into(tree, sink, MOVE_WAIT),
                            "the stream did not follow the default sink to %s" % sink)
            if not self.plays_on(tree, capture, monitors[sink], number):
                silent_after.append(number)
        stall = self.stall_report(tree) if silent_after else ""
        ours = self.finish(capture)
        self.stop_monitors(monitors.values())
        self.assertEqual([], silent_after, "the stream stalled after these changes\n" + stall)
        self.judge("default sink changed %d times" % DEFAULT_CHANGES, ours, noise,
                   DEFAULT_CHANGES)


if __name__ == "__main__":
    unittest.main()
