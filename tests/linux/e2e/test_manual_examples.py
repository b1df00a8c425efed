"""The examples of the manual pages (packaging/debian/*.1.in), read from the
pages' source and run as they are written, with harkwell and harkwell-list
on PATH, against a private PipeWire playing two trees. Only a page's example
pid is replaced, by the root of the tree that plays tree A's tone; output the
page shows must have the form the lister's real output has. The Debian
package's test runs the installed pages' examples the same way
(ExampleRuns)."""

import json
import os
import re
import subprocess
import unittest

from harness import STOP_TIMEOUT, TOOL, TWO_TREES_A_HZ, TWO_TREES_B_HZ, TwoTreesTestCase
from pcm import Pcm
from private_server import client_folder
from test_examples import wav_data

PAGES_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                          "..", "..", "..", "packaging", "debian"))
PAGES = ("harkwell.1.in", "harkwell-list.1.in")
LISTER = os.environ.get("HARKWELL_LINUX_LIST_BIN", "")
AMPLITUDE = 0.3
# How long a command that the page leaves running (a capture that stops when
# its standard input ends, as when its user types Ctrl+D) is left to run.
INTERACTIVE_SECONDS = 3.0
# The roff escapes an example may use, and what they print.
ESCAPES = {"\\-": "-", "\\e": "\\", "\\&": "", "\\(aq": "'", "\\(dq": '"'}
# A capture in an example: its pid and mode.
CAPTURE = re.compile(r"\bharkwell (\d+) (include|exclude)\b")
# A table row as the lister prints it: PID, ROOT and STATE padded to widths,
# then NAME, APPLICATION and PLAYING, each but the last padded to 15.
ROW = re.compile(r"^(\d+) +(\d+) +(active|inactive) +(\S.*)$")


def unescaped(line):
    text = line
    for escape, shown in ESCAPES.items():
        text = text.replace(escape, shown)
    if "\\" in text.replace(ESCAPES["\\e"], ""):
        raise AssertionError("an escape the test does not know in %r" % line)
    return text


def example_blocks(source, page):
    """The no-fill blocks (.nf to .fi) of the EXAMPLES section of a page's
    roff source, each a list of lines as the page shows them."""
    section = re.search(r"^\.SH EXAMPLES\n(.*?)(?=^\.SH )", source, re.M | re.S)
    if section is None:
        raise AssertionError("%s has no EXAMPLES section" % page)
    blocks = re.findall(r"^\.nf\n(.*?)^\.fi$", section.group(1), re.M | re.S)
    return [[unescaped(line) for line in block.splitlines()] for block in blocks]


def commands_of(block):
    """[(command, shown output lines)]: a block with `$ ` prompts is commands
    and what each prints; one without is a single script."""
    if not any(line.startswith("$ ") for line in block):
        return [("\n".join(block), [])]
    commands = []
    for line in block:
        if line.startswith("$ "):
            commands.append((line[2:], []))
        elif line.strip():
            commands[-1][1].append(line)
    return commands


def table_row(pid, root, state, name, application, playing):
    """A row laid out as the lister lays it out."""
    cells = [name, application, playing]
    while len(cells) > 1 and not cells[-1]:
        cells.pop()
    last = " ".join(["%-15s" % cell for cell in cells[:-1]] + [cells[-1]])
    return "%-6s %-6s %-9s %s" % (pid, root, state, last)


def shown_cells(header, line):
    """NAME, APPLICATION and PLAYING of a row a page shows, cut where the
    header's columns start (the pages' values fit their columns)."""
    starts = [header.index(title) for title in ("NAME", "APPLICATION", "PLAYING")]
    return [line[start:end].strip() for start, end in zip(starts, starts[1:] + [len(line)])]


def seconds_of(pipeline):
    """How long a pipeline runs: its `sleep`s, or as long as the test lets a
    command run that has no end of its own."""
    return sum(int(n) for n in re.findall(r"\bsleep (\d+)", pipeline)) or INTERACTIVE_SECONDS


def captures_of(script):
    """{file: (mode, seconds)} of the captures a script writes to files, one
    per pipeline (lines ending in '|' go on in the next)."""
    written = {}
    for pipeline in script.replace("|\n", "| ").splitlines():
        capture = CAPTURE.search(pipeline)
        files = re.findall(r"(\S+\.(?:pcm|wav))\b", pipeline)
        if capture and files:
            written[files[-1]] = (capture.group(2), seconds_of(pipeline))
    return written


class ExampleRuns:
    """For a TwoTreesTestCase: runs the examples of manual pages."""

    def run_example(self, command, folder, bin_folder):
        """Runs the command in bash, its pid replaced, with bin_folder (if
        any) first on PATH; (status, stdout, stderr)."""
        command = CAPTURE.sub(lambda match: "harkwell %d %s" % (self.tree_a.pid, match.group(2)),
                              command)
        env = dict(self.server.env)
        if bin_folder:
            env["PATH"] = bin_folder + os.pathsep + os.environ["PATH"]
        process = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", command], cwd=folder,
                                   env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            try:
                # A capture with no end of its own stops when its input ends.
                process.wait(sum(seconds for _, seconds in captures_of(command).values()) +
                             INTERACTIVE_SECONDS)
            except subprocess.TimeoutExpired:
                pass
            stdout, stderr = process.communicate(timeout=STOP_TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        return process.returncode, stdout, stderr

    def assertRecordingOf(self, path, mode, seconds):
        with open(path, "rb") as f:
            data = f.read()
        if path.endswith(".wav"):
            data = wav_data(data)
        heard, other = ((TWO_TREES_A_HZ, TWO_TREES_B_HZ) if mode == "include"
                        else (TWO_TREES_B_HZ, TWO_TREES_A_HZ))
        pcm = Pcm(data)
        self.assertHears(pcm, heard, seconds - 1.0, AMPLITUDE)
        self.assertDoesNotHear(pcm, other, AMPLITUDE)

    def assertShownAsPrinted(self, command, shown, stdout):
        """The output a page shows has the form of what the command printed."""
        printed = stdout.decode().splitlines()
        if command.split() == ["harkwell-list"]:
            self.assertEqual(printed[0], shown[0], "the header")
            for line in shown[1:]:
                row = ROW.match(line)
                self.assertIsNotNone(row, line)
                self.assertEqual(table_row(*row.groups()[:3], *shown_cells(shown[0], line)),
                                 line)
        elif command.split() == ["harkwell-list", "--json"]:
            keys = list(json.loads(printed[0]))
            for line in shown:
                self.assertEqual(keys, list(json.loads(line)), line)
        else:
            self.fail("output shown for a command the test cannot judge: %s" % command)

    def assertExamplesRun(self, sources, work, bin_folder=None):
        """Every example of the pages ({page: roff source}) runs as written,
        in folders under `work`."""
        for page, source in sources.items():
            blocks = example_blocks(source, page)
            self.assertTrue(blocks, "%s shows no example" % page)
            for number, block in enumerate(blocks, 1):
                folder = os.path.join(work, "%s-%d" % (page, number))
                os.mkdir(folder)
                for command, shown in commands_of(block):
                    with self.subTest(page=page, command=command):
                        status, stdout, stderr = self.run_example(command, folder, bin_folder)
                        self.assertEqual((0, b""), (status, stderr), command)
                        if shown:
                            self.assertShownAsPrinted(command, shown, stdout)
                        for name, (mode, seconds) in captures_of(command).items():
                            self.assertRecordingOf(os.path.join(folder, name), mode, seconds)
                        self.assertIsNone(self.server.dump().node_named("harkwell"))


class ManualExamples(ExampleRuns, TwoTreesTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The programs by the names the pages use, run as a user of this
        # server runs them.
        programs = {"harkwell": TOOL, "harkwell-list": LISTER}
        if not all(path and os.access(path, os.X_OK) for path in programs.values()):
            raise AssertionError("HARKWELL_LINUX_BIN and HARKWELL_LINUX_LIST_BIN must name the "
                                 "executables")
        cls.bin = client_folder(cls.server.env, os.path.join(cls.work, "bin"), programs)

    def test_every_example_runs_as_written(self):
        sources = {}
        for page in PAGES:
            with open(os.path.join(PAGES_DIR, page)) as f:
                sources[page] = f.read()
        self.assertExamplesRun(sources, self.work, self.bin)


if __name__ == "__main__":
    unittest.main()
