"""Captures of real browsers, the programs users most often record: each
browser's main pid in include and exclude mode, a capture started before the
page plays, and a browser restarted during a capture (its new main process
outlives the old one, whose pid the caller passed)."""

import time
import unittest

from browsers import AMPLITUDE, KINDS, browser_command, page_url, shell_command
from harness import PlayerTree, ServerTestCase, play_forever, wait_until
from pcm import Pcm
from process_groups import make_temp_dir

TONES = {"chromium": 700, "firefox": 1300}  # what each browser plays
OTHER_HZ = 440  # another player, outside every browser
BROWSER_START = 60.0  # seconds a browser may take to play, on a loaded machine


class Browsers(ServerTestCase):
    def browser(self, kind, url, profile=None):
        """A browser whose main process leads its session, as one started
        from a desktop or a terminal; its tree's pid is the main process."""
        profile = profile or make_temp_dir("harkwell-profile-")
        return self.player_tree(script="exec " + shell_command(browser_command(kind, profile,
                                                                                url)))

    def hears_within(self, capture, hz, seconds, since=0, timeout=BROWSER_START):
        """Waits until the capture, from byte `since` on, holds `seconds` of
        the tone; the bytes it had then."""
        def heard():
            data = bytes(capture.stdout[since:])
            return len(data) if Pcm(data).heard_seconds(hz, AMPLITUDE) >= seconds else None
        count = wait_until(heard, timeout, interval=0.5)
        self.assertIsNotNone(count, "%g Hz never heard for %g s in the capture of %d"
                             % (hz, seconds, capture.pid))
        return since + count

    def test_each_browser_is_heard_in_include_and_absent_in_exclude(self):
        browsers = {kind: self.browser(kind, page_url(TONES[kind])) for kind in KINDS}
        self.player_tree(now=[play_forever("native", self.tone(OTHER_HZ, 30))])
        for tree in browsers.values():
            self.wait_for_streams([tree], 1, timeout=BROWSER_START)
        for kind, tree in browsers.items():
            others = [hz for other, hz in TONES.items() if other != kind] + [OTHER_HZ]
            for mode in ("include", "exclude"):
                with self.subTest(browser=kind, mode=mode):
                    capture = self.capture(tree.pid, mode)
                    self.wait_for_tool(capture)
                    time.sleep(4.0)
                    pcm = self.finish(capture).pcm()
                    heard, absent = ([TONES[kind]], others) if mode == "include" \
                        else (others, [TONES[kind]])
                    # Half the time at least: a browser starved of the CPU
                    # plays with gaps, and the other browsers' tones are
                    # never heard at all where the tree is told wrong.
                    for hz in heard:
                        self.assertHears(pcm, hz, 2.0, AMPLITUDE)
                    for hz in absent:
                        self.assertDoesNotHear(pcm, hz, AMPLITUDE)

    def test_a_capture_started_before_the_page_plays_hears_it(self):
        for kind in KINDS:
            with self.subTest(browser=kind):
                # The page plays 3 s after it loads: the capture starts
                # before the browser has any stream, or any audio process.
                tree = self.browser(kind, page_url(TONES[kind], delay_ms=3000))
                capture = self.capture(tree.pid, "include")
                self.wait_for_tool(capture)
                self.hears_within(capture, TONES[kind], 1.5)
                pcm = self.finish(capture).pcm()
                self.assertHears(pcm, TONES[kind], 1.5, AMPLITUDE)
                tree.stop()

    def test_a_browser_restarted_during_a_capture_stays_in_it(self):
        """A restart, as a browser does it for an update: the main process
        starts a new main process and exits at once, before any look at the
        process table could see the new one as its child. Here a launcher
        leading the session plays that part, and the caller passes its pid.
        Two captures of it run at once, one in each mode."""
        for kind in KINDS:
            with self.subTest(browser=kind):
                before, after = TONES[kind], TONES[kind] + 200
                first = browser_command(kind, make_temp_dir("harkwell-profile-"),
                                        page_url(before))
                second = browser_command(kind, make_temp_dir("harkwell-profile-"),
                                         page_url(after))
                launcher = self.player_tree(script="\n".join([
                    shell_command(first) + " &", "old=$!", PlayerTree.PAUSE,
                    shell_command(second) + " &", "kill $old", "exit 0"]))
                other = self.player_tree(now=[play_forever("native", self.tone(OTHER_HZ, 30))])
                launcher.wait_paused()
                self.wait_for_streams([launcher], 1, timeout=BROWSER_START)
                include = self.capture(launcher.pid, "include")
                exclude = self.capture(launcher.pid, "exclude")
                self.wait_for_tool(include)
                self.wait_for_tool(exclude)
                restarted_at = self.hears_within(include, before, 1.0)
                launcher.trigger()
                self.assertTrue(wait_until(launcher.finished), "the launcher did not exit")
                self.hears_within(include, after, 2.0, since=restarted_at)
                included = self.finish(include).pcm()
                excluded = self.finish(exclude).pcm()
                self.assertDoesNotHear(included, OTHER_HZ, AMPLITUDE)
                # The other player shows that the exclude capture records; a
                # browser starting beside it takes much of both cores, and the
                # player plays with gaps meanwhile.
                self.assertHears(excluded, OTHER_HZ, 1.5, AMPLITUDE)
                for hz in (before, after):
                    self.assertDoesNotHear(excluded, hz, AMPLITUDE)
                launcher.stop()
                other.stop()


if __name__ == "__main__":
    unittest.main()
