"""Long captures: a real-time soak whose bytes match the time played, and
players that come and go many times during one capture.

HARKWELL_SOAK_SECONDS (default 10) and HARKWELL_CHURN_ROUNDS (default 30, two
player processes a round) make them longer.
"""

import math
import os
import threading
import time
import unittest

from harness import SANITIZED, TOOL, PlayerTree, ServerTestCase, play, play_stream, wait_until
from pcm import RATE, gaps_between

SOAK_SECONDS = float(os.environ.get("HARKWELL_SOAK_SECONDS", "10"))
CHURN_ROUNDS = int(os.environ.get("HARKWELL_CHURN_ROUNDS", "30"))
AMPLITUDE = 0.3
SOAK_HZ = 997
# The churn's two kinds of player take turns, each with a tone of its own, so
# that each player's sound is told from the next one's by its tone alone.
CHURN_NATIVE_HZ = 1700
CHURN_PULSE_HZ = 2300
# Silence PipeWire adds around a stream: up to 2048 frames before its first
# sample, a few thousand after its last.
PADDING_FRAMES = 16384




class Reliability(ServerTestCase):
    def test_soak_bytes_match_the_time_played(self):
        # Whole buffers of 8192 frames, so the player drops no partial one.
        frames = math.ceil(SOAK_SECONDS * RATE / 8192) * 8192
        tree = self.player_tree(later=[play_stream(SOAK_HZ, frames, AMPLITUDE)])
        capture = self.capture(tree.pid, "include")
        self.wait_for_tool(capture)
        tree.trigger()
        started = time.monotonic()
        self.assertTrue(capture.wait_for_sound(1.0), "no sound arrived")
        early = capture.proc_figures()
        self.assertTrue(capture.wait_for_sound(frames / RATE - 0.5, frames / RATE + 30),
                        "the sound stopped early")
        late = capture.proc_figures()
        self.assertTrue(wait_until(tree.finished), "the player did not end")
        played = time.monotonic() - started
        self.wait_until_quiet(capture)
        result = self.finish(capture)
        pcm = result.pcm()
        span = pcm.sound_span()
        self.assertIsNotNone(span, "nothing was heard")
        first, end = span
        print("soak: tone of %d frames (%.2f s) played in %.2f s wall; %d bytes = %.3f s; "
              "sound %d frames; tool CPU %.3f s (%.2f %% of the time played); while playing "
              "fds %d -> %d, RSS %d -> %d KiB"
              % (frames, frames / RATE, played, len(result.stdout), pcm.seconds, end - first,
                 result.cpu_seconds, 100 * result.cpu_seconds / played, early[0], late[0],
                 early[1], late[1]))
        faults, inserted = self.faults_in_tone(pcm, span, SOAK_HZ, AMPLITUDE)
        self.assertEqual([], faults[:10])
        heard = end - first - inserted
        if abs(frames - heard - self.link_start_loss()) <= 4:
            heard += self.link_start_loss()  # the stream started the idle graph
        self.assertAlmostEqual(frames, heard, delta=4, msg=pcm.describe_edges(span))
        self.assertLessEqual(pcm.frames - frames, PADDING_FRAMES)
        self.assertEqual(early[0], late[0], "open descriptors grew")
        self.assertMemoryFlat(early[1], late[1])

    def assertMemoryFlat(self, before_kib, after_kib):
        # Under the address sanitizer freed memory sits in quarantine and the
        # resident size grows anyway; its leak check at exit speaks instead.
        if not SANITIZED:
            self.assertLessEqual(after_kib, before_kib * 1.25 + 4096, "memory grew")

    def test_players_that_come_and_go(self):
        native = play("native", self.tone(CHURN_NATIVE_HZ, frames=4096))
        pulse = play("pulse", self.tone(CHURN_PULSE_HZ, frames=4096))
        rounds = "i=0; while [ $i -lt %d ]; do %s; %s; i=$((i+1)); done"
        warm_up = rounds % (3, native, pulse)
        churn = rounds % (CHURN_ROUNDS, native, pulse)
        # The warm-up waits for the capture to be in the graph: a player of
        # 4096 frames may be over before a tool still starting has linked it.
        tree = self.player_tree(
            script="\n".join([PlayerTree.PAUSE, warm_up, PlayerTree.PAUSE, churn]))
        capture = self.capture(tree.pid, "include")
        self.wait_for_tool(capture)
        tree.wait_paused()
        tree.trigger()
        tree.wait_paused()
        baseline = self.settled_figures(capture)
        samples = []
        sampling = threading.Event()

        def sample():
            while not sampling.wait(0.1):
                try:
                    samples.append(capture.proc_figures())
                except OSError:
                    return
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        tree.trigger()
        self.assertTrue(wait_until(tree.finished, 120 + CHURN_ROUNDS), "the players did not end")
        sampling.set()
        sampler.join(5)
        after = self.settled_figures(capture)
        result = self.finish(capture)
        # Each player's sound, told by its tone: a player may be heard in
        # more than one stretch (on PipeWire 1.4.2 the capture sometimes
        # holds a silent period inside a player's 4096 frames, S2048 _2048
        # S2048, which the sink's monitor hears whole), and the silence
        # between two players can be as short as one period there, or none
        # (also on PipeWire 0.3.65, where a pulse player's sound can follow a
        # native player's with no silence between them, in one stretch).
        pcm = result.pcm()
        runs = pcm.sound_runs()
        stretches = pcm.tone_stretches((CHURN_NATIVE_HZ, CHURN_PULSE_HZ), runs)
        bursts = len(stretches)
        gaps = gaps_between(runs)
        print("churn: %d player processes in one capture; fds %d -> %d (at most %d while "
              "playing); RSS %d -> %d KiB (at most %d); links in the graph %d -> %d; "
              "%d players heard in %d stretches of sound (silences between them %s frames); "
              "tool CPU %.3f s"
              % (2 * CHURN_ROUNDS + 6, baseline["fds"], after["fds"],
                 max(fds for fds, _ in samples), baseline["rss"], after["rss"],
                 max(rss for _, rss in samples), baseline["links"], after["links"], bursts,
                 len(runs), "%d..%d" % (min(gaps), max(gaps)) if gaps else "-",
                 result.cpu_seconds))
        self.assertEqual(baseline["fds"], after["fds"], "open descriptors grew")
        self.assertEqual(baseline["links"], after["links"], "links were left behind")
        self.assertEqual(baseline["tool objects"], after["tool objects"])
        self.assertMemoryFlat(baseline["rss"], after["rss"])
        # Every player was heard, each on its own, in the order they played.
        heard = " ".join("%s%d+%d" % ("n" if hz == CHURN_NATIVE_HZ else "p", first, end - first)
                         for hz, first, end in stretches)
        self.assertEqual(2 * (CHURN_ROUNDS + 3), bursts,
                         "players heard (n native, p pulse, at frame + frames): %s; sound at "
                         "frames %s" % (heard, runs))
        self.assertEqual(CHURN_NATIVE_HZ, stretches[0][0] if stretches else None)

    def settled_figures(self, capture):
        """The tool's open descriptors and memory, the graph's links and the
        tool's own objects, once no player stream is left."""
        def settled():
            graph = self.server.dump()
            return None if graph.streams() else graph
        graph = wait_until(settled)
        self.assertIsNotNone(graph, "player streams stayed in the graph")
        self.wait_until_quiet(capture)
        fds, rss = capture.proc_figures()
        objects = graph.objects_of_pid(capture.pid)
        return {"fds": fds, "rss": rss, "links": len(graph.links),
                "tool objects": (len(objects["clients"]), len(objects["nodes"]),
                                 len(objects["links"]))}


if __name__ == "__main__":
    unittest.main()
