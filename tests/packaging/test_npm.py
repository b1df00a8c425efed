"""The npm packages, installed as a user installs them: published to a private
registry on 127.0.0.1 (verdaccio, no uplink), installed with npm into fresh
projects, and driven through the public API and the commands against a
private PipeWire with real players.

verdaccio and TypeScript come from tools/install-deps.sh, in
HARKWELL_NPM_TOOLS (default ~/.cache/harkwell/npm-tools).
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import time
import unittest
import urllib.request
import wave

from package_harness import (LINUX_RELEASE, MISSING_LIBRARY_WORDS, README_EXAMPLE_SECONDS, ROOT,
                             SECONDS, STOP_TIMEOUT, TREE_A_HZ, VERSION, WAIT_TIMEOUT,
                             InstalledPackageTestCase, artifact, make_temp_dir, remove_temp_dir,
                             run, substitute_executables, wait_until)
from harness import (MAX_PERIOD, Capture, PlayerTree, descendants_of,  # noqa: E402
                     play)
from pcm import Pcm  # noqa: E402
from private_server import SINK  # noqa: E402
from process_groups import end_group, spawn, wait_leader  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
NPM_TOOLS = os.environ.get("HARKWELL_NPM_TOOLS") or \
    os.path.expanduser("~/.cache/harkwell/npm-tools")
TOOL_BIN = os.path.join(NPM_TOOLS, "node_modules", ".bin")
REGISTRY_START_TIMEOUT = 60.0
BYTES_PER_SECOND = 48000 * 4
# fillGaps lets a chunk arrive this many frames late before it inserts silence.
FILL_GAPS_TOLERANCE_FRAMES = 4096

VERDACCIO_CONFIG = """\
storage: %(storage)s
auth:
  htpasswd:
    file: %(htpasswd)s
uplinks: {}
packages:
  '**':
    access: $all
    publish: $authenticated
server:
  keepAliveTimeout: 0
log: { type: file, path: %(log)s, level: warn }
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PrivateRegistry:
    """verdaccio on 127.0.0.1 with no uplink: it serves what is published to
    it and nothing else."""

    def __init__(self, env):
        self.root = make_temp_dir("harkwell-registry-")
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        self.log = os.path.join(self.root, "verdaccio.log")
        config = os.path.join(self.root, "config.yaml")
        with open(config, "w") as f:
            f.write(VERDACCIO_CONFIG % {"storage": os.path.join(self.root, "storage"),
                                        "htpasswd": os.path.join(self.root, "htpasswd"),
                                        "log": self.log})
        verdaccio = os.path.join(TOOL_BIN, "verdaccio")
        if not os.access(verdaccio, os.X_OK):
            raise AssertionError("%s is missing: run tools/install-deps.sh" % verdaccio)
        self.process = spawn([verdaccio, "--config", config,
                              "--listen", "127.0.0.1:%d" % self.port], env, cwd=self.root)
        try:
            self._wait_ready()
            self.npmrc = os.path.join(self.root, "npmrc")
            with open(self.npmrc, "w") as f:
                f.write("registry=%s\n//127.0.0.1:%d/:_authToken=%s\n"
                        % (self.url, self.port, self._add_user()))
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self):
        def answers():
            try:
                with urllib.request.urlopen(self.url + "-/ping", timeout=2) as response:
                    return response.status == 200
            except OSError:
                return False
        if not wait_until(answers, REGISTRY_START_TIMEOUT, interval=0.2):
            raise AssertionError("verdaccio did not answer on %s within %.0f s"
                                 % (self.url, REGISTRY_START_TIMEOUT))

    def _add_user(self):
        """Registers a user (verdaccio's htpasswd accepts new ones) and
        returns its token, with which npm publishes."""
        body = json.dumps({"name": "harkwell-test", "password": "harkwell-test"}).encode()
        request = urllib.request.Request(self.url + "-/user/org.couchdb.user:harkwell-test",
                                         data=body, method="PUT",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=WAIT_TIMEOUT) as response:
            return json.load(response)["token"]

    def stop(self):
        end_group(self.process)
        remove_temp_dir(self.root)


class NpmPackages(InstalledPackageTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.registry = PrivateRegistry(cls.server.env)
        cls.addClassCleanup(cls.registry.stop)
        cls.npm_cache = make_temp_dir("harkwell-npm-cache-")
        cls.addClassCleanup(remove_temp_dir, cls.npm_cache)
        for kind in ("npm-linux", "npm-windows", "npm"):
            completed = run(["npm", "publish", artifact(kind)], env=cls.npm_env())
            if completed.returncode != 0:
                raise AssertionError("npm publish %s failed: %s"
                                     % (artifact(kind), completed.stderr.decode()[-2000:]))
        cls.project = cls.install_project()

    @classmethod
    def npm_env(cls, **extra):
        return dict(cls.server.env, npm_config_userconfig=cls.registry.npmrc,
                    npm_config_cache=cls.npm_cache, npm_config_audit="false",
                    npm_config_fund="false", npm_config_update_notifier="false", **extra)

    @classmethod
    def install_project(cls, *options):
        """A fresh project that ran `npm install harkwell` with these options."""
        project = make_temp_dir("harkwell-npm-project-")
        cls.addClassCleanup(remove_temp_dir, project)
        with open(os.path.join(project, "package.json"), "w") as f:
            json.dump({"name": "recorder", "version": "1.0.0", "private": True}, f)
        completed = run(["npm", "install", "harkwell@" + VERSION] + list(options),
                        cwd=project, env=cls.npm_env())
        if completed.returncode != 0:
            raise AssertionError("npm install harkwell %s failed: %s"
                                 % (" ".join(options), completed.stderr.decode()[-2000:]))
        shutil.copy(os.path.join(HERE, "node", "probe.js"), project)
        return project

    def probe(self, *args, project=None, env=None):
        """Runs one command of probe.js in a project; its JSON answer."""
        completed = run(["node", "probe.js"] + [str(arg) for arg in args],
                        cwd=project or self.project, env=env or self.server.env,
                        timeout=WAIT_TIMEOUT + STOP_TIMEOUT)
        self.assertRun(completed, "probe.js %s" % " ".join(map(str, args)))
        answer = json.loads(completed.stdout.decode().strip().splitlines()[-1])
        self.assertNotIn("unexpected", answer)
        return answer

    def installed(self, project, relative):
        return os.path.join(project, "node_modules", relative)

    def test_installs_the_main_package_and_this_platforms_executables(self):
        self.assertTrue(os.path.isdir(self.installed(self.project, "harkwell")))
        self.assertFalse(os.path.exists(self.installed(self.project, "@harkwell/win32-x64")))
        for name in ("harkwell", "harkwell-list"):
            path = self.installed(self.project, "@harkwell/linux-x64/bin/" + name)
            self.assertReleaseExecutable(path, name)

    def test_records_a_player_tree_in_both_modes_and_stops(self):
        for mode in ("include", "exclude"):
            with self.subTest(mode=mode):
                wav = os.path.join(self.work, "npm-%s.wav" % mode)
                answer = self.probe("record", self.tree_a.pid, mode, SECONDS, wav)
                self.assertEqual(0, answer["status"])
                self.assertEqual({"encoding": "s16le", "sampleRate": 48000, "channels": 2,
                                  "bitsPerSample": 16, "bytesPerFrame": 4}, answer["format"])
                self.assertWavOfTreeA(wav, mode)

    def test_the_readme_example_records_five_seconds(self):
        self.assertReadmeExampleRecords("js", "node", self.project)

    def test_the_package_readme_example_records_five_seconds(self):
        # The example as the installed package's README shows it, run as a file
        # of its own in a project that installed the package.
        with open(self.installed(self.project, "harkwell/README.md")) as f:
            readme = f.read()
        start = readme.index("```js\n") + len("```js\n")
        script = os.path.join(self.project, "record.js")
        with open(script, "w") as f:
            f.write(readme[start:readme.index("```", start)])
        wav = os.path.join(self.project, "app.wav")
        if os.path.exists(wav):
            os.remove(wav)
        completed = run(["node", script, str(self.example_player().pid)], cwd=self.project,
                        env=self.server.env, timeout=README_EXAMPLE_SECONDS + STOP_TIMEOUT)
        self.assertRun(completed, "the package README's example")
        self.assertWavOfTreeA(wav, "include", README_EXAMPLE_SECONDS)

    def test_the_node_example_records_a_wav_file(self):
        shutil.copy(os.path.join(ROOT, "examples", "node", "record-wav.js"), self.project)
        wav = os.path.join(self.work, "example.wav")
        completed = run(["node", "record-wav.js", str(self.tree_a.pid), "include", str(SECONDS),
                         wav], cwd=self.project, env=self.server.env,
                        timeout=SECONDS + STOP_TIMEOUT)
        self.assertRun(completed, "examples/node/record-wav.js")
        self.assertIn(b"wrote", completed.stdout)
        self.assertWavOfTreeA(wav, "include")

    def test_an_aborted_signal_stops_the_capture(self):
        pcm = os.path.join(self.work, "npm-abort.pcm")
        answer = self.probe("abort", self.tree_a.pid, "include", SECONDS, pcm)
        self.assertEqual({"aborted": True, "chunksAreBuffers": True}, answer)
        with open(pcm, "rb") as f:
            self.assertPcmOfTreeA(f.read(), "include")

    def test_a_capture_stopped_before_its_tool_started_ends_empty(self):
        self.assertEqual([{"how": how, "status": None, "chunks": 0, "toolStarted": False}
                          for how in ("stop", "signal")],
                         self.probe("stopAtOnce", self.tree_a.pid))

    def test_bad_arguments_are_refused_before_anything_starts(self):
        self.assertArgumentsRefused(self.probe("badArguments"), "RangeError", bad_pids=4)

    def test_no_server_rejects_done_with_the_status_and_message(self):
        answer = self.probe("failure", self.tree_a.pid, env=self.no_server_env())
        self.assertEqual(1, answer["status"])
        self.assertTrue(answer["isHarkwellError"])
        self.assertTrue(answer["streamReportsIt"])
        self.assertTrue(answer["toolMessage"].startswith(
            "activate failed: 0x80070070: no PipeWire server to connect to"), answer)
        self.assertIn(answer["toolMessage"], answer["message"])

    def test_a_missing_library_and_a_tool_that_does_not_end(self):
        substitutes = substitute_executables(self.work)
        answer = self.probe("failure", self.tree_a.pid, env=dict(
            self.server.env, HARKWELL_BINARY=substitutes["no-pipewire"]))
        self.assertEqual(127, answer["status"])
        self.assertIn(MISSING_LIBRARY_WORDS, answer["message"])

        answer = self.probe("stuck", 300, env=dict(self.server.env,
                                                   HARKWELL_BINARY=substitutes["stuck"]))
        self.assertEqual((None, "harkwell was killed by SIGKILL"),
                         (answer["status"], answer["message"]))

    def wav_sizes(self, path):
        """(bytes of data the header states, bytes of data the file holds);
        the header must be one that a WAV reader accepts, stating whole frames
        that the file holds."""
        with wave.open(path, "rb") as wav:
            self.assertEqual((2, 2, 48000), (wav.getnchannels(), wav.getsampwidth(),
                                             wav.getframerate()))
            stated = wav.getnframes() * 4
            self.assertPcmOfTreeA(wav.readframes(wav.getnframes()), "include", 1)
        with open(path, "rb") as f:
            riff = int.from_bytes(f.read(8)[4:], "little")
        self.assertEqual(stated + 36, riff, "the RIFF size does not follow the data size")
        return stated, os.path.getsize(path) - 44

    def test_a_wav_file_cut_off_by_anything_is_valid(self):
        # Killed (as by the system, or Ctrl+C, whose default ends Node at
        # once): the header lags at most one second behind the data.
        for sig in (signal.SIGKILL, signal.SIGINT):
            with self.subTest(signal=sig.name):
                wav = os.path.join(self.work, "killed-%s.wav" % sig.name)
                probe = spawn(["node", "probe.js", "wav", "never", str(self.tree_a.pid), "0", wav],
                              self.server.env, cwd=self.project)
                self.addCleanup(end_group, probe)
                self.assertTrue(wait_until(lambda: os.path.exists(wav) and os.path.getsize(wav)
                                           >= 44 + 2.5 * BYTES_PER_SECOND, WAIT_TIMEOUT),
                                "the WAV file did not grow")
                os.kill(probe.pid, sig)
                self.assertTrue(wait_leader(probe, STOP_TIMEOUT))
                end_group(probe)
                stated, held = self.wav_sizes(wav)
                print("%s: the header states %d of %d bytes" % (sig.name, stated, held))
                self.assertLessEqual(stated, held)
                self.assertGreater(stated, held - BYTES_PER_SECOND)
        # Aborted through pipeline()'s own signal, not the capture's: exact.
        wav = os.path.join(self.work, "aborted.wav")
        answer = self.probe("wav", "abort", self.tree_a.pid, 2, wav)
        self.assertEqual("AbortError", answer.get("name"), answer)
        stated, held = self.wav_sizes(wav)
        self.assertEqual(held - held % 4, stated)
        self.assertGreater(stated, BYTES_PER_SECOND / 2)

    def test_a_server_that_goes_away_fails_the_capture_with_words_and_a_whole_wav(self):
        server = self.private_server()
        tree = PlayerTree(server, now=["while :; do %s; done"
                                       % play("native", self.tone(TREE_A_HZ, 30))],
                          workdir=self.work)
        self.addCleanup(tree.stop)
        self.wait_for_streams([tree], 1, server=server)
        wav = os.path.join(self.work, "server-gone.wav")
        probe = spawn(["node", "probe.js", "wav", "never", str(tree.pid), "0", wav], server.env,
                      stdout=subprocess.PIPE, cwd=self.project)
        self.addCleanup(end_group, probe)
        self.assertTrue(wait_until(lambda: os.path.exists(wav) and os.path.getsize(wav)
                                   >= 44 + 1.5 * BYTES_PER_SECOND, WAIT_TIMEOUT),
                        "the WAV file did not grow")
        server.stop()
        try:
            output = probe.communicate(timeout=STOP_TIMEOUT)[0]
        except subprocess.TimeoutExpired:
            self.fail("the capture did not end when the server went away")
        answer = json.loads(output.decode().strip().splitlines()[-1])
        self.assertEqual({"name": "HarkwellError", "status": 1, "toolMessage": "",
                          "isHarkwellError": True,
                          "message": "harkwell exited with status 1: the PipeWire server went "
                                     "away or could not be reached, or it removed the capture "
                                     "stream"}, answer)
        stated, held = self.wav_sizes(wav)
        self.assertEqual(held - held % 4, stated)

    def test_a_pid_that_no_process_has_is_refused_before_the_tool_starts(self):
        with open("/proc/sys/kernel/pid_max") as f:
            absent = int(f.read())  # pids are below it
        for mode in ("include", "exclude"):
            with self.subTest(mode=mode):
                answer = self.probe("failure", absent, mode)
                self.assertEqual(
                    {"name": "HarkwellError", "status": None, "toolMessage": "",
                     "isHarkwellError": True, "streamReportsIt": True, "toolStarted": False,
                     "message": "no process with pid %d is running: capture() records a "
                                "process that exists (listStreams() names those that play)"
                                % absent}, answer)

    def test_whether_a_process_exists_on_each_platform(self):
        # Linux reads /proc; Windows asks tasklist from the system folder, whose
        # answers are given here in the forms it prints them.
        asked = ["C:\\WINDOWS\\System32\\tasklist.exe", "/FI", "PID eq 4242", "/FO", "CSV",
                 "/NH"]
        row = '"player.exe","4242","Console","1","52,148 K"\r\n'
        none = "INFO: No tasks are running which match the specified criteria.\r\n"
        cases = [
            (("linux", self.tree_a.pid), True),
            (("linux", 2 ** 31 - 1), False),
            (("win32", 4242, row), True),
            (("win32", 4242, '"player.exe","42420","Console","1","9 K"\r\n'), False),
            (("win32", 4242, none), False),
            (("win32", 4242, "", none), False),
            (("win32", 4242, ""), None),  # as Wine's tasklist: no answer
            (("win32", 4242, "", "", "fails"), None),
        ]
        for args, exists in cases:
            with self.subTest(args=args):
                answer = self.probe("exists", *args)
                self.assertEqual(exists, answer["exists"], answer)
                self.assertEqual([asked] if args[0] == "win32" else [], answer["asked"])

    def test_fill_gaps_follows_the_clock_through_a_players_pauses(self):
        # A player that plays, pauses 1.5 s, plays again and pauses 1 s, on a
        # server of its own whose sink's monitor (a continuous timeline of the
        # sink) says where each stretch played.
        server = self.private_server()
        tone = self.tone(TREE_A_HZ, 1)
        tree = PlayerTree(server, script="%s\n%s\nsleep 1.5\n%s\nsleep 1\nwait" % (
            PlayerTree.PAUSE, play("native", tone), play("native", tone)), workdir=self.work)
        self.addCleanup(tree.stop)
        tree.wait_paused()
        monitor = Capture(server.env, [], program=server.recorder(
            "--target", SINK, "-P", "{ stream.capture.sink = true }"))
        self.addCleanup(monitor.kill)
        seconds = 6
        paths = [os.path.join(self.work, name) for name in ("plain.pcm", "filled.pcm")]
        probe = spawn(["node", "probe.js", "gaps", str(tree.pid), str(seconds)] + paths, server.env,
                      stdout=subprocess.PIPE, cwd=self.project)
        self.addCleanup(end_group, probe)
        # Both captures are in the graph, a while before the player starts: that
        # first gap is filled too.
        if not wait_until(lambda: len(server.dump().nodes_of(descendants_of(probe.pid))) == 2):
            self.fail("the two captures never showed in the graph")
        time.sleep(0.5)
        tree.trigger()
        try:
            output = probe.communicate(timeout=seconds + STOP_TIMEOUT)[0]
        except subprocess.TimeoutExpired:
            self.fail("the captures did not end")
        answer = json.loads(output.decode().strip().splitlines()[-1])
        self.assertNotIn("unexpected", answer)
        os.kill(monitor.pid, signal.SIGINT)
        reference = monitor.wait_exit().pcm()
        with open(paths[0], "rb") as f:
            plain = Pcm(f.read())
        with open(paths[1], "rb") as f:
            filled = Pcm(f.read())

        # The stream is as long as the capture ran, padded up to the stop; the
        # default is unchanged: no more than what played.
        stop_frames = answer["filledMs"] * 48
        print("fillGaps: %d frames for a stop at %.0f frames; plain: %d frames for %.0f"
              % (filled.frames, stop_frames, plain.frames, answer["plainMs"] * 48))
        self.assertLessEqual(abs(filled.frames - stop_frames), 480)  # the two clocks' readings
        self.assertLess(plain.frames, stop_frames - 2 * 48000)

        # The second stretch lands where it played, against the first: the
        # silence between them is as long as in the sink.
        runs = {name: pcm.sound_runs() for name, pcm in (("monitor", reference),
                                                          ("filled", filled), ("plain", plain))}
        print("fillGaps: sound runs %s" % runs)
        for name, found in runs.items():
            self.assertEqual(2, len(found), "%s: sound runs %s" % (name, found))
        played = runs["monitor"][1][0] - runs["monitor"][0][1]
        placed = runs["filled"][1][0] - runs["filled"][0][1]
        print("fillGaps: the second stretch began %d frames after the first ended in the sink, "
              "%d in the stream (error %+d frames, %+.1f ms)"
              % (played, placed, placed - played, (placed - played) / 48))
        self.assertLessEqual(abs(placed - played), FILL_GAPS_TOLERANCE_FRAMES + MAX_PERIOD)

    def test_list_streams_names_the_players(self):
        self.assertListsTreeA(self.probe("list")["rows"])

    def test_list_streams_keeps_the_fields_it_knows(self):
        # A newer lister's rows, with fields this package does not know.
        lister = os.path.join(self.work, "newer-lister")
        rows = [{"pid": 41, "root": 40, "state": "active", "name": "player", "application": None,
                 "playing": ["Tab"], "volume": 0.5, "sinks": ["speakers"]},
                {"pid": 52, "root": 52, "state": "inactive", "name": "other", "future": {}}]
        with open(lister, "w") as f:
            f.write("#!/bin/sh\ncat <<'EOF'\n%s\nEOF\n" % "\n".join(map(json.dumps, rows)))
        os.chmod(lister, 0o755)
        answer = self.probe("list", env=dict(self.server.env, HARKWELL_LIST_BINARY=lister))
        self.assertEqual([{"pid": 41, "root": 40, "state": "active", "name": "player",
                           "application": None, "playing": ["Tab"]},
                          {"pid": 52, "root": 52, "state": "inactive", "name": "other"}],
                         answer.get("rows"), answer)

    def test_commands_run_the_executables(self):
        listed = run(["npx", "harkwell-list", "--json"], cwd=self.project,
                     env=self.npm_env())
        self.assertRun(listed, "npx harkwell-list --json")
        self.assertListsTreeA([json.loads(line) for line in listed.stdout.decode().splitlines()])

        shim = self.installed(self.project, ".bin/harkwell")
        usage = run([shim, "1"], env=self.server.env)
        self.assertEqual((2, b"usage: harkwell <pid> <include|exclude>\n"),
                         (usage.returncode, usage.stderr))

        capture = Capture(self.server.env, [self.tree_a.pid, "include"], program=[shim])
        self.addCleanup(capture.kill)
        self.assertTrue(capture.wait_for_sound(SECONDS), "nothing recorded through the command")
        result = capture.stop()
        self.assertEqual((0, b""), (result.status, result.stderr))
        self.assertPcmOfTreeA(result.stdout, "include")

    def test_typescript_declarations_compile_a_users_program(self):
        # Against the oldest and the newest @types/node (tools/install-deps.sh),
        # each the only "node" types of a folder of its own.
        shutil.copy(os.path.join(HERE, "node", "usage.ts"), self.project)
        for which in ("oldest", "newest"):
            with self.subTest(types=which):
                types = os.path.join(NPM_TOOLS, "node_modules", "types-node-" + which)
                roots = os.path.join(self.work, "types-" + which)
                os.makedirs(roots, exist_ok=True)
                if not os.path.lexists(os.path.join(roots, "node")):
                    os.symlink(types, os.path.join(roots, "node"))
                completed = run([os.path.join(TOOL_BIN, "tsc"), "--noEmit", "--strict",
                                 "--target", "es2022", "--module", "commonjs",
                                 "--moduleResolution", "node", "--types", "node",
                                 "--typeRoots", roots, "usage.ts"],
                                cwd=self.project, env=self.server.env)
                with open(os.path.join(types, "package.json")) as f:
                    version = json.load(f)["version"]
                self.assertRun(completed, "tsc usage.ts with @types/node " + version)

    def test_without_the_optional_dependency_every_way_in_says_so(self):
        project = self.install_project("--omit=optional")
        self.assertFalse(os.path.exists(self.installed(project, "@harkwell/linux-x64")))
        words = ("needs the package @harkwell/linux-x64 for linux-x64 (glibc), and it is not "
                 "installed")
        # The API reports it as a HarkwellError where it reports results, never
        # as a throw.
        answer = self.probe("failure", 1, project=project)
        self.assertEqual((True, True, None, False), (answer.get("isHarkwellError"),
                         answer.get("streamReportsIt"), answer.get("status"),
                         answer.get("toolStarted")), answer)
        self.assertIn(words, answer["message"])
        self.assertIn("--omit=optional", answer["message"])
        listed = self.probe("list", project=project)
        self.assertTrue(listed.get("isHarkwellError"), listed)
        self.assertIn(words, listed["error"]["message"])
        for command in ("harkwell", "harkwell-list"):
            with self.subTest(command=command):
                completed = run([self.installed(project, ".bin/" + command)], env=self.server.env)
                self.assertEqual(1, completed.returncode)
                self.assertIn(words.encode(), completed.stderr)
        # The override variable names an executable in its place.
        shim = self.installed(project, ".bin/harkwell")
        overridden = run([shim, "1"], env=dict(self.server.env, HARKWELL_BINARY=os.path.join(
            LINUX_RELEASE, "harkwell")))
        self.assertEqual((2, b"usage: harkwell <pid> <include|exclude>\n"),
                         (overridden.returncode, overridden.stderr))
        missing = run([shim, "1"], env=dict(self.server.env, HARKWELL_BINARY="/nonexistent"))
        self.assertEqual((1, b"HARKWELL_BINARY names /nonexistent, which does not exist\n"),
                         (missing.returncode, missing.stderr))

    def test_platforms_injected_into_the_resolution(self):
        windows_project = self.install_project("--os=win32", "--cpu=x64")
        self.assertFalse(os.path.exists(self.installed(windows_project, "@harkwell/linux-x64")))
        found = self.probe("resolve", "win32", "x64", project=windows_project)
        for key, name in (("tool", "Harkwell.exe"), ("lister", "Harkwell-list.exe")):
            self.assertEqual(self.installed(windows_project, "@harkwell/win32-x64/bin/" + name),
                             found.get(key), found)
            self.assertReleaseExecutable(found[key], name)

        cases = [
            (windows_project, ("linux", "x64", "glibc"),
             "found @harkwell/win32-x64 but this machine is linux-x64 (glibc), which needs "
             "@harkwell/linux-x64"),
            (self.project, ("win32", "x64", ""),
             "found @harkwell/linux-x64 but this machine is win32-x64, which needs "
             "@harkwell/win32-x64"),
            (self.project, ("darwin", "arm64", ""),
             "harkwell has no executable for darwin-arm64; it ships for linux-x64 (glibc) and "
             "win32-x64"),
            (self.project, ("linux", "x64", "musl"), "no executable for linux-x64 (musl)"),
            (self.project, ("win32", "ia32", ""), "no executable for win32-ia32"),
        ]
        for project, host, words in cases:
            with self.subTest(host=host):
                answer = self.probe("resolve", *host, project=project)
                self.assertIn(words, answer.get("message", ""), answer)


if __name__ == "__main__":
    unittest.main()
