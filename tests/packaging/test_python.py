"""The Linux wheel, installed as a user installs it: into a fresh virtual
environment with pip and no package index, then driven through the public
API and the console scripts against a private PipeWire with real players.
(The Windows wheel's contents and tags are checked in test_contents.)"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import unittest
import wave

from package_harness import (MISSING_LIBRARY_WORDS, ROOT, SECONDS, STOP_TIMEOUT, TREE_A_HZ,
                             WAIT_TIMEOUT, InstalledPackageTestCase, artifact, make_temp_dir,
                             remove_temp_dir, run, substitute_executables, wait_until)
# Found through package_harness:
from harness import (MAX_PERIOD, Capture, PlayerTree, children_of, play,  # noqa: E402
                     play_forever, play_stream)
from pcm import RATE, Pcm  # noqa: E402
from process_groups import end_group, signal_group, spawn  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BYTES_PER_SECOND = RATE * 4
# Debian's python3-mypy, a module of Debian's own Python.
MYPY = ["/usr/bin/python3", "-m", "mypy"]
REPOSITORY = "https://git.harkwell.invalid/harkwell"
DESCRIPTION_EXAMPLE_SECONDS = 5  # what the description's examples record


class RunningProbe:
    """probe.py running in a process group of its own, the JSON lines it
    says collected as they come."""

    def __init__(self, test, args, env=None):
        self.process = spawn([test.venv_bin("python"), test.probe_script] + [str(a) for a in args],
                             env or test.server.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=test.venv)
        test.addCleanup(self.end)
        self.lines, self.stderr = [], []
        self.readers = [threading.Thread(target=self._read_lines, daemon=True),
                        threading.Thread(target=lambda: self.stderr.append(
                            self.process.stderr.read()), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_lines(self):
        for line in self.process.stdout:
            self.lines.append(json.loads(line))

    def wait_for(self, key, predicate=lambda value: True):
        """The value of the first line holding `key` for which predicate holds."""
        found = wait_until(lambda: next((line for line in list(self.lines)
                                         if key in line and predicate(line[key])), None))
        if found is None:
            raise AssertionError("probe.py never said %s: %s %s"
                                 % (key, self.lines[-3:], b"".join(self.stderr)[-2000:]))
        return found[key]

    def end(self):
        end_group(self.process)
        for reader in self.readers:
            reader.join(WAIT_TIMEOUT)
        self.process.stdout.close()
        self.process.stderr.close()

    def finish(self, timeout=WAIT_TIMEOUT + STOP_TIMEOUT):
        """Waits for the probe to end; its status and what it said."""
        status = self.process.wait(timeout)
        for reader in self.readers:
            reader.join(timeout)
        return status, self.lines


def python_blocks(markdown):
    """The ```python blocks of a Markdown text, verbatim."""
    return re.findall(r"^```python\n(.*?)^```$", markdown, re.M | re.S)


class Wheel(InstalledPackageTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.venv = make_temp_dir("harkwell-venv-")
        cls.addClassCleanup(remove_temp_dir, cls.venv)
        for argv in ([sys.executable, "-m", "venv", cls.venv],
                     [cls.venv_bin("pip"), "install", "--no-index", "--no-cache-dir",
                      "--disable-pip-version-check", artifact("wheel-linux")]):
            completed = run(argv, env=cls.server.env)
            if completed.returncode != 0:
                raise AssertionError("%s failed: %s" % (argv, completed.stderr.decode()[-2000:]))
        cls.probe_script = os.path.join(cls.venv, "probe.py")
        shutil.copy(os.path.join(HERE, "python", "probe.py"), cls.probe_script)

    @classmethod
    def venv_bin(cls, name):
        return os.path.join(cls.venv, "bin", name)

    def probe(self, *args, env=None):
        completed = run([self.venv_bin("python"), self.probe_script] + [str(a) for a in args],
                        env=env or self.server.env, timeout=WAIT_TIMEOUT + STOP_TIMEOUT,
                        cwd=self.venv)
        self.assertRun(completed, "probe.py %s" % " ".join(map(str, args)))
        return json.loads(completed.stdout.decode().strip().splitlines()[-1])

    def test_the_executables_are_inside_the_installed_package(self):
        found = run([self.venv_bin("python"), "-c",
                     "import harkwell; print(harkwell.binary_path('tool')); "
                     "print(harkwell.binary_path('lister'))"], env=self.server.env)
        self.assertRun(found, "binary_path")
        paths = found.stdout.decode().split()
        for path, name in zip(paths, ("harkwell", "harkwell-list")):
            self.assertTrue(path.startswith(self.venv) and path.endswith("/harkwell/bin/" + name),
                            path)
            self.assertReleaseExecutable(path, name)

    def test_records_a_player_tree_in_both_modes_and_stops(self):
        for mode in ("include", "exclude"):
            with self.subTest(mode=mode):
                wav = os.path.join(self.work, "python-%s.wav" % mode)
                answer = self.probe("record", self.tree_a.pid, mode, SECONDS, wav)
                self.assertEqual({"returncode": 0, "all_bytes": True}, answer)
                self.assertWavOfTreeA(wav, mode)

    def test_the_readme_example_records_five_seconds(self):
        self.assertReadmeExampleRecords("python", self.venv_bin("python"), self.venv)

    def test_read_returns_what_was_asked_and_leaving_the_block_stops(self):
        pcm = os.path.join(self.work, "python-read.pcm")
        answer = self.probe("read_exact", self.tree_a.pid, "include", SECONDS, pcm)
        self.assertEqual((0, answer["wanted"]), (answer["returncode"], answer["bytes"]))
        with open(pcm, "rb") as f:
            self.assertPcmOfTreeA(f.read(), "include")

    def test_failures_raise_with_the_status_and_message(self):
        substitutes = substitute_executables(self.work)
        no_server = self.probe("failure", self.tree_a.pid, env=self.no_server_env())
        self.assertEqual(("HarkwellError", 1, 0),
                         (no_server["name"], no_server["status"], no_server["bytes"]))
        self.assertTrue(no_server["tool_message"].startswith(
            "activate failed: 0x80070070: no PipeWire server to connect to"), no_server)
        self.assertIn(no_server["tool_message"], no_server["message"])

        no_library = self.probe("failure", self.tree_a.pid, env=dict(
            self.server.env, HARKWELL_BINARY=substitutes["no-pipewire"]))
        self.assertEqual(127, no_library["status"])
        self.assertIn(MISSING_LIBRARY_WORDS, no_library["message"])

        stuck = self.probe("stuck", "0.3", env=dict(
            self.server.env, HARKWELL_BINARY=substitutes["stuck"]))
        self.assertEqual((-9, "harkwell did not end within 0.3 s of its input closing and was "
                              "killed"), (stuck["status"], stuck["message"]))

        listing = self.probe("list_streams", env=self.no_server_env())
        self.assertEqual(1, listing["status"])
        self.assertIn("harkwell-list exited with status 1: cannot reach the audio system: "
                      "0x80070070", listing["message"])

    def test_bad_arguments_are_refused_before_anything_starts(self):
        answers = self.probe("bad_arguments")
        self.assertArgumentsRefused(answers, "ArgumentError", bad_pids=5)
        self.assertTrue(all(answer["harkwell_error"] for answer in answers), answers)

    def test_every_other_failure_is_a_harkwell_error(self):
        answers = self.probe("other_failures")
        expected = {"wav_writer": ("FileError", "cannot create the WAV file "
                                                "/nonexistent-folder/out.wav: No such file"),
                    "binary_path": ("ArgumentError", 'which must be "tool" or "lister"'),
                    "stop_timeout": ("ArgumentError", "stop_timeout must be a number of seconds")}
        for case, (name, words) in expected.items():
            with self.subTest(case=case):
                answer = answers[case]
                self.assertEqual((name, True), (answer.get("name"), answer.get("harkwell_error")),
                                 answer)
                self.assertIn(words, answer["message"])
                # Still what the standard library would raise there.
                self.assertTrue(answer["os_error" if name == "FileError" else "value_error"])

    def test_a_pid_no_process_has_is_refused_at_start(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        answers = self.probe("missing_pid", ended.pid)
        for mode in ("include", "exclude"):
            with self.subTest(mode=mode):
                self.assertTrue(answers[mode].get("harkwell_error"), answers[mode])
                self.assertEqual("no process has the id %d (it has ended, or it never ran): pass "
                                 "the pid of a running process, such as a root from "
                                 "harkwell.list_streams()" % ended.pid, answers[mode]["message"])

    def test_a_server_that_goes_away_is_named_for_the_silent_status_1(self):
        server = self.private_server()
        tree = self.player_tree(now=[play_forever("native", self.tone(700, 30))], server=server)
        self.wait_for_streams([tree], 1, server=server)
        probe = RunningProbe(self, ["until_failure", tree.pid], env=server.env)
        probe.wait_for("first_chunk")
        server.kill_server()
        status, lines = probe.finish()
        self.assertEqual(0, status, b"".join(probe.stderr))
        answer = lines[-1]
        self.assertEqual(("HarkwellError", 1, ""),
                         (answer["name"], answer["status"], answer["tool_message"]))
        self.assertEqual("harkwell exited with status 1 and no message: the PipeWire server went "
                         "away during the capture, or could not be reached any more, or removed "
                         "the capture's stream", answer["message"])

    def test_without_a_with_block_start_read_iterate_and_close(self):
        answer = self.probe("without_with", self.tree_a.pid, SECONDS)
        self.assertEqual({"read": answer["wanted"], "read_status": 0, "iterated_status": 0,
                          "unread_status": 0},
                         {key: answer[key] for key in ("read", "read_status", "iterated_status",
                                                       "unread_status")})
        self.assertGreater(answer["iterated"], (SECONDS - 0.5) * BYTES_PER_SECOND, answer)
        self.assertTrue(answer["start_again"]["harkwell_error"], answer)
        self.assertIn("already been started", answer["start_again"]["message"])

    def test_a_wav_file_cut_off_by_anything_is_valid(self):
        """The probe records into a WAV file until it is cut off: killed
        (its header has been kept current), Ctrl+C to its process group, or
        the tool killed (both leave the with block, which completes it)."""
        def kill_probe(probe):
            os.kill(probe.process.pid, signal.SIGKILL)

        def ctrl_c(probe):
            signal_group(probe.process, signal.SIGINT)

        def kill_tool(probe):
            tools = children_of(probe.process.pid)
            self.assertEqual(1, len(tools), tools)
            os.kill(tools[0], signal.SIGKILL)

        cases = [("killed", kill_probe, -signal.SIGKILL, False),
                 ("ctrl-c", ctrl_c, -signal.SIGINT, True),
                 ("tool killed", kill_tool, 1, True)]
        for name, cut, probe_status, complete in cases:
            with self.subTest(cut_off=name):
                path = os.path.join(self.work, "cut-off-%s.wav" % name.replace(" ", "-"))
                probe = RunningProbe(self, ["cut_off", self.tree_a.pid, path])
                probe.wait_for("written", lambda written: written >= 2.5 * BYTES_PER_SECOND)
                cut(probe)
                status, lines = probe.finish()
                self.assertEqual(probe_status, status, b"".join(probe.stderr)[-2000:])
                written = max(line["written"] for line in lines if "written" in line)
                with wave.open(path, "rb") as wav:
                    frames = wav.readframes(wav.getnframes())
                    self.assertEqual((2, 2, 48000), (wav.getnchannels(), wav.getsampwidth(),
                                                     wav.getframerate()))
                size = os.path.getsize(path)
                print("%s: %d bytes written, the header states %d, the file holds %d"
                      % (name, written, len(frames), size - 44))
                self.assertLessEqual(44 + len(frames), size)
                if complete:
                    self.assertEqual(size - 44, len(frames), "the header was not completed")
                self.assertGreaterEqual(len(frames), written - BYTES_PER_SECOND)
                self.assertPcmOfTreeA(frames, "include", 1.5)

    def test_fill_gaps_follows_the_clock_across_a_pause(self):
        """One player tree plays a tone, pauses 1.5 s and plays another,
        logging the clock before each; two captures of it, one filling gaps
        and one not, each measure where the second tone landed after the
        first, and how long the stream that fills gaps is against the clock."""
        times = os.path.join(self.work, "play-times")
        # The shell's builtins read the clock (the system's uptime, in 10 ms
        # steps), so that no program's start-up comes between it and pw-play.
        log = "read now _ < /proc/uptime; echo $now >> %s" % times
        tone = self.tone(700, 1.0)
        script = "\n".join([PlayerTree.PAUSE, log, play("native", tone), "sleep 1.5", log,
                            play("native", tone), "wait"])
        tree = self.player_tree(script=script)
        seconds = 5.0
        probes = {}
        for fill in ("1", "0"):
            pcm_path = os.path.join(self.work, "timeline-%s.pcm" % fill)
            probes[fill] = (RunningProbe(self, ["timeline", tree.pid, fill, seconds, pcm_path]),
                            pcm_path)
        for probe, _ in probes.values():
            probe.wait_for("started")
        tree.trigger()
        measured = {}
        for fill, (probe, pcm_path) in probes.items():
            status, lines = probe.finish()
            self.assertEqual(0, status, b"".join(probe.stderr)[-2000:])
            answer = lines[-1]
            self.assertEqual(0, answer["returncode"])
            with open(pcm_path, "rb") as f:
                pcm = Pcm(f.read())
            runs = pcm.sound_runs()
            self.assertEqual(2, len(runs), "expected two tones, heard %s" % runs)
            measured[fill] = (answer, runs)
        with open(times) as f:
            played = [float(line) for line in f]
        self.assertEqual(2, len(played), played)
        between = played[1] - played[0]

        answer, runs = measured["1"]
        landed = (runs[1][0] - runs[0][0]) / RATE
        # The capture's clock starts between the probe's two readings.
        shortest = answer["stop"] - answer["start_after"]
        longest = answer["stop"] - answer["start_before"]
        length = answer["bytes"] / BYTES_PER_SECOND
        print("fill_gaps: the second tone landed %.1f ms from where it played; the stream is "
              "%.1f s, %.1f ms from the clock (%.1f ms between the clock's readings)"
              % (1000 * (landed - between), length, 1000 * max(0, shortest - length,
                                                              length - longest),
                 1000 * (longest - shortest)))
        period = MAX_PERIOD / RATE
        # Both times are differences of two readings in 10 ms steps: the
        # clock's (/proc/uptime) and the stream's (sound_runs' blocks).
        steps = 2 * 0.01
        self.assertLessEqual(abs(landed - between), period + steps)
        self.assertGreaterEqual(length, shortest - period)
        self.assertLessEqual(length, longest + period)

        _, runs = measured["0"]
        back_to_back = (runs[1][0] - runs[0][0]) / RATE
        print("without fill_gaps: %.1f ms from where it played" % (1000 * (back_to_back - between)))
        self.assertLess(back_to_back, between - 1.0, "the pause was not left out without fill_gaps")

    def test_list_streams_returns_typed_rows(self):
        answer = self.probe("list_streams")
        self.assertTrue(answer["typed"])
        self.assertListsTreeA(answer["rows"])

    def test_list_streams_leaves_out_fields_it_does_not_know(self):
        """A lister that writes more (or less) than this package knows."""
        known = {"pid": 41, "root": 40, "state": "active", "name": "player", "application": None,
                 "playing": ["Tab"]}
        rows = {"newer": dict(known, colour="blue", devices=[{"id": 3}], since=1.5),
                "no root": {key: value for key, value in known.items() if key != "root"},
                "not a row": "[1, 2]"}
        for case, row in rows.items():
            with self.subTest(case=case):
                lister = os.path.join(self.work, "lister-%s" % case.replace(" ", "-"))
                with open(lister, "w") as f:
                    f.write("#!/bin/sh\ncat <<'EOF'\n%s\nEOF\n"
                            % (row if isinstance(row, str) else json.dumps(row)))
                os.chmod(lister, 0o755)
                answer = self.probe("list_streams", env=dict(self.server.env,
                                                             HARKWELL_LIST_BINARY=lister))
                if case == "newer":
                    self.assertEqual({"typed": True, "rows": [known]}, answer)
                else:
                    self.assertTrue(answer.get("harkwell_error"), answer)
                    self.assertIn({"no root": "harkwell-list --json wrote a row without root",
                                   "not a row": "harkwell-list --json wrote a line that is not a "
                                                "JSON object"}[case], answer["message"])

    def test_a_users_typed_script_passes_mypy_strict(self):
        """The public API is annotated: a user's typed script passes
        mypy --strict against the installed package, and plain mypy rejects
        a mode that is not "include" or "exclude"."""
        cache = make_temp_dir("harkwell-mypy-")
        self.addCleanup(remove_temp_dir, cache)
        wrong = os.path.join(self.venv, "wrong_mode.py")
        with open(wrong, "w") as f:
            f.write("import harkwell\n\nharkwell.capture(1, \"foo\")\n")
        mypy = MYPY + ["--python-executable", self.venv_bin("python"), "--cache-dir", cache]
        cases = [("typed script", ["--strict", os.path.join(HERE, "python", "typed_usage.py")],
                  0, "Success: no issues found in 1 source file"),
                 ("the package", ["--strict", "-p", "harkwell"], 0, "Success: no issues found"),
                 ("a mode of no kind", [wrong], 1,
                  'wrong_mode.py:3: error: Argument 2 to "capture" has incompatible type '
                  '"Literal[\'foo\']"; expected "Literal[\'include\', \'exclude\']"')]
        for case, args, status, words in cases:
            with self.subTest(case=case):
                checked = run(mypy + args, cwd=self.venv, env=self.server.env)
                output = checked.stdout.decode()
                self.assertEqual(status, checked.returncode, output + checked.stderr.decode())
                self.assertIn(words, output)

    def test_the_examples_it_shows_run_as_written(self):
        """Every example of the description (the wheel's METADATA, as PyPI
        shows it), verbatim, and examples/python, each run by the venv's
        Python with the pid of a tree that plays tree A's tone in one stream
        for as long as they run; the package's docstring shows the first."""
        tree = self.player_tree(now=[play_stream(TREE_A_HZ, 60 * RATE)])
        self.wait_for_streams([tree], 1)
        shown = run([self.venv_bin("python"), "-c",
                     "import json, importlib.metadata, harkwell; print(json.dumps("
                     "[importlib.metadata.metadata('harkwell').get_payload(), harkwell.__doc__]))"],
                    env=self.server.env)
        self.assertRun(shown, "reading the description")
        description, docstring = json.loads(shown.stdout)
        blocks = python_blocks(description)
        self.assertEqual(3, len(blocks), "the description's examples changed: %s" % blocks)
        self.assertIn(textwrap.indent(blocks[0], "    "), docstring)
        example = os.path.join(ROOT, "examples", "python", "record_wav.py")
        with open(example) as f:
            blocks.append(f.read())
        for index, code in enumerate(blocks):
            with self.subTest(example=index):
                folder = make_temp_dir("harkwell-example-")
                self.addCleanup(remove_temp_dir, folder)
                script = os.path.join(folder, "example.py")
                with open(script, "w") as f:
                    f.write(code)
                wav = os.path.join(folder, "app.wav")
                args = [str(tree.pid)]
                if code is blocks[-1]:
                    args += ["include", str(SECONDS), wav]
                completed = run([self.venv_bin("python"), script] + args, cwd=folder,
                                env=self.server.env,
                                timeout=DESCRIPTION_EXAMPLE_SECONDS + STOP_TIMEOUT)
                self.assertRun(completed, "example %d" % index)
                self.assertEqual(b"", completed.stderr)
                if "app.wav" in code or code is blocks[-1]:
                    self.assertWavOfTreeA(wav, "include", SECONDS if code is blocks[-1]
                                          else DESCRIPTION_EXAMPLE_SECONDS)
                else:
                    printed = completed.stdout.decode().split()
                    self.assertTrue(set(map(str, tree.pids())) & set(printed), printed)
                if "fill_gaps=True" in code:
                    recorded = float(re.search(rb"recorded ([\d.]+) s", completed.stdout).group(1))
                    self.assertAlmostEqual(DESCRIPTION_EXAMPLE_SECONDS, recorded, delta=0.1)

    def test_help_documents_every_argument_of_capture(self):
        shown = run([self.venv_bin("python"), "-c",
                     "import inspect, json, pydoc, harkwell; print(json.dumps(["
                     "list(inspect.signature(harkwell.capture).parameters),"
                     "pydoc.render_doc(harkwell.capture, renderer=pydoc.plaintext)]))"],
                    env=self.server.env)
        self.assertRun(shown, "help(harkwell.capture)")
        parameters, text = json.loads(shown.stdout)
        self.assertEqual(["pid", "mode", "stop_timeout", "binary", "fill_gaps"], parameters)
        for name in parameters:
            self.assertRegex(text, r"\n +%s: \S" % name, "help(capture) does not explain %s" % name)

    def test_the_metadata_names_the_project_home(self):
        shown = run([self.venv_bin("python"), "-c",
                     "import json, importlib.metadata; m = importlib.metadata.metadata('harkwell');"
                     "print(json.dumps([m.get_all('Project-URL'), m['Author-email']]))"],
                    env=self.server.env)
        self.assertRun(shown, "reading the metadata")
        self.assertEqual([["Homepage, " + REPOSITORY, "Source, " + REPOSITORY,
                           "Issues, %s/issues" % REPOSITORY],
                          "Harkwell developers <developers@harkwell.invalid>"],
                         json.loads(shown.stdout))

    def test_console_scripts_run_the_executables(self):
        listed = run([self.venv_bin("harkwell-list"), "--json"], env=self.server.env)
        self.assertRun(listed, "harkwell-list --json")
        self.assertListsTreeA([json.loads(line) for line in listed.stdout.decode().splitlines()])

        usage = run([self.venv_bin("harkwell"), "1"], env=self.server.env)
        self.assertEqual((2, b"usage: harkwell <pid> <include|exclude>\n"),
                         (usage.returncode, usage.stderr))

        capture = Capture(self.server.env, [self.tree_a.pid, "include"],
                          program=[self.venv_bin("harkwell")])
        self.addCleanup(capture.kill)
        self.assertTrue(capture.wait_for_sound(SECONDS), "nothing recorded through the script")
        result = capture.stop()
        self.assertEqual((0, b""), (result.status, result.stderr))
        self.assertPcmOfTreeA(result.stdout, "include")

    def test_an_override_that_names_nothing_is_reported(self):
        answer = self.probe("start_error", env=dict(self.server.env,
                                                    HARKWELL_BINARY="/nonexistent"))
        self.assertEqual("HARKWELL_BINARY names /nonexistent, which does not exist",
                         answer["message"])


if __name__ == "__main__":
    unittest.main()
