#!/usr/bin/env python3
"""Builds a platform wheel of the Python package harkwell with the standard
library alone: the package's modules, the platform's two executables in
harkwell/bin, and the metadata, console scripts and RECORD of a wheel.

    build_wheel.py linux|windows VERSION BIN_DIR DIST_DIR

The Linux wheel's tag is manylinux_2_N_x86_64, N the newest glibc symbol
version the executables need, read from their ELF version tables.
"""

import base64
import hashlib
import os
import re
import struct
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_DIR = os.path.join(HERE, "harkwell")
LICENSE = os.path.join(HERE, "..", "..", "LICENSE")
EXECUTABLES = {"linux": ["harkwell", "harkwell-list"],
               "windows": ["Harkwell.exe", "Harkwell-list.exe"]}
CONSOLE_SCRIPTS = {"harkwell": "harkwell._cli:tool", "harkwell-list": "harkwell._cli:lister"}
# A fixed time for every member, so that a wheel depends on its contents alone.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)

# The project's home is its repository; the addresses are placeholders in the
# reserved .invalid domain, as the Debian package's maintainer address is.
REPOSITORY = "https://git.harkwell.invalid/harkwell"
AUTHOR = "Harkwell developers <developers@harkwell.invalid>"
PROJECT_URLS = [("Homepage", REPOSITORY), ("Source", REPOSITORY),
                ("Issues", REPOSITORY + "/issues")]
SUMMARY = "Record the audio one process tree plays (or everything else) as raw PCM"
DESCRIPTION = """\
# harkwell

Record the audio one process tree plays (or everything except that tree) as raw PCM: signed 16-bit
little-endian, 2 channels, 48 kHz, no header.

Five seconds of what a process tree plays, into a WAV file (`python record.py <pid>`):

```python
import sys
import threading

import harkwell

pid = int(sys.argv[1])
with harkwell.capture(pid, "include") as cap, harkwell.wav_writer("app.wav") as wav:
    threading.Timer(5, cap.stop).start()  # closes the tool's stdin after five seconds
    for chunk in cap:  # bytes, as they arrive; the loop ends when the tool has stopped
        wav.writeframes(chunk)
```

The same without `with`, on a timeline that follows the clock (silence where nothing plays), with
the failure reported:

```python
import sys
import threading

import harkwell

pid = int(sys.argv[1])
cap = harkwell.capture(pid, "include", fill_gaps=True)
timer = threading.Timer(5, cap.stop)
try:
    with harkwell.wav_writer("app.wav") as wav:
        timer.start()
        for chunk in cap:  # starts the capture; raises HarkwellError if the tool fails
            wav.writeframes(chunk)
except harkwell.HarkwellError as error:
    sys.exit("recording failed: %s" % error)
finally:
    timer.cancel()
    cap.close()  # stops the tool and waits for it; nothing to do after the loop's end
print("recorded %.2f s" % (wav.getnframes() / harkwell.SAMPLE_RATE))
```

Which processes play now, and the root pid to pass to `capture()`:

```python
import harkwell

for row in harkwell.list_streams():
    print(row.root, row.pid, row.state, row.name, row.application or "")
```

## The API

- `harkwell.capture(pid, mode="include", stop_timeout=10.0, binary=None, fill_gaps=False)`: a
  `Capture`. `mode` is `"include"` (that tree) or `"exclude"` (everything else). It starts when a
  `with` block is entered, at `start()`, or at the first iteration or `read()`. Iterating yields
  `bytes` as they arrive and ends when the tool has ended; `read(n)` reads `n` bytes (fewer only at
  the end); `stop()`, from any thread, closes the tool's stdin, which stops it; `close()` (leaving
  the block) stops it and waits up to `stop_timeout` seconds for it to end, then kills it.
- Read continuously: a reader that pauses makes the tool wait to write, and the audio system drops
  what it cannot hold, with no marker in the stream (with `fill_gaps=True` the capture reads on a
  thread of its own and holds what you have not taken yet in memory).
- `harkwell.wav_writer(path)`: a `wave.Wave_write` in harkwell's format. Its header is written at
  once and its sizes are brought up to date after every second of audio and at `close()`, so a file
  cut off by anything (an exception, Ctrl+C, a failing tool, the process killed) is a valid WAV file
  holding all but at most the last second of what was written. `writeframes()` and
  `writeframesraw()` do the same.
- `harkwell.list_streams()`: the processes that play now, as `PlayingProcess` rows (`pid`, `root`,
  `state`, `name`, `application`, `playing`: what its streams play, such as a tab's title). Fields
  that a newer `harkwell-list` adds are left out.
- Console scripts: `harkwell <pid> <include|exclude>` and `harkwell-list [--json]`.
- Typed (`py.typed`): `mode` is `Literal["include", "exclude"]`, so a type checker rejects any
  other string; a script using the package passes `mypy --strict`.
- No dependencies beyond the standard library.

## Errors

Every failure raises `harkwell.HarkwellError`, with `status` (the tool's exit status; negative:
killed by that signal; `None` when nothing ran) and `tool_message` (the line the tool wrote on
stderr):

- bad arguments, at once (also a `ValueError`); a `pid` that no process has, at start: the
  command-line tool records nothing from such a pid and succeeds, the API refuses it. It asks the
  system without touching the process: `/proc` on Linux; on Windows it opens the process for
  limited query and reads its exit code (access denied counts as existing);
- the executable missing or unable to start, PipeWire's client library missing (Linux);
- the tool failing: status 1 with its message, or, when it wrote none, what that means on the
  platform (on Linux: the PipeWire server went away or could not be reached any more, or removed
  the capture's stream; on Windows: the audio system failed during the capture); status 2: usage;
- the tool not ending within `stop_timeout` of its input closing (it is killed);
- `harkwell-list` failing or writing what is not a row;
- a WAV file that cannot be created or written (also an `OSError`).

A capture raises its failure once: when the iteration ends, or at `close()` (leaving the block),
whichever comes first.

## A timeline that follows the clock: `fill_gaps=True`

Harkwell writes nothing while the captured processes play nothing, so by default a recording with
pauses is shorter than the time it took, and what played after a pause comes early. With
`fill_gaps=True` the stream fills those gaps with silence (zero bytes) from a monotonic clock
(`time.monotonic()`), so that its length follows the clock and sound after a gap lands where it
played:

- The clock counts from the moment the capture starts (the tool is started).
- `t` seconds after that, `floor(t * 48000)` frames are expected: `floor(t * 48000) * 4` bytes
  (192,000 bytes a second).
- Each chunk of the tool's output is timed when it arrives, on a thread that reads it whatever your
  pace. Before a chunk that arrives at `t` is yielded: if what was yielded so far is behind
  `expected(t) - len(chunk)` by more than the tolerance, zero bytes fill it up to exactly
  `expected(t) - len(chunk)`, so that the chunk ends at its arrival time (its sound played up to
  about one period before).
- The tolerance is 4096 frames (16,384 bytes, 85.3 ms): two periods of 2048 frames, the longest
  buffer PipeWire's graph delivers by default (on Windows packets are about 10 ms). Ordinary jitter
  (a chunk a period late, a period that grows) inserts nothing; what a shorter gap leaves missing
  is filled at the next longer gap or at the stop.
- At the stop, zero bytes fill the stream up to `expected(stop time)`. The stop time is that of the
  first `stop()` (also from leaving the block or a timer), or the time the tool's output ended when
  it ended by itself; chunks that arrive after `stop()` count as arriving at the stop time.
- Silence is inserted in whole frames, in pieces of at most a second; audio is never dropped, so
  the stream runs ahead of the clock only if the audio device's clock runs faster than the
  system's.

## Platforms

**On Linux** the executables need PipeWire's client library, which a wheel cannot declare: install
it from your distribution (Debian, Ubuntu: `apt install libpipewire-0.3-0`), and have a PipeWire
server running (with a session manager such as WirePlumber). Without the library or the server the
API raises `HarkwellError` saying which is missing. **On Windows** they need Windows 10 build 20348
or later.

`HARKWELL_BINARY` and `HARKWELL_LIST_BINARY` name executables of your own build in place of the
wheel's.
"""

ELF_CLASS_64 = 2
ELF_LITTLE_ENDIAN = 1
SHT_GNU_VERNEED = 0x6FFFFFFE


def elf_needed_versions(path):
    """{library: {version names}} from an ELF file's version-needs table
    (.gnu.version_r), as the dynamic loader will check them."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != ELF_CLASS_64 or data[5] != ELF_LITTLE_ENDIAN:
        raise ValueError("%s is not a 64-bit little-endian ELF file" % path)
    section_offset, = struct.unpack_from("<Q", data, 0x28)
    entry_size, count = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, section_offset + i * entry_size)
                for i in range(count)]

    def string(table, offset):
        start = sections[table][4] + offset
        return data[start:data.index(b"\0", start)].decode()

    needed = {}
    for _name, kind, _flags, _addr, offset, _size, link, info, _align, _entsize in sections:
        if kind != SHT_GNU_VERNEED:
            continue
        entry = offset
        for _ in range(info):  # sh_info: the number of Verneed entries
            _version, aux_count, file_name, aux, following = struct.unpack_from("<HHIII", data,
                                                                                 entry)
            versions = needed.setdefault(string(link, file_name), set())
            at = entry + aux
            for _ in range(aux_count):
                _hash, _flags, _other, name, next_aux = struct.unpack_from("<IHHII", data, at)
                versions.add(string(link, name))
                at += next_aux
            entry += following
    return needed


def glibc_minor(paths):
    """The newest GLIBC_2.N any of the executables needs: its N."""
    minors = [int(match.group(1)) for path in paths
              for versions in elf_needed_versions(path).values() for version in versions
              for match in [re.fullmatch(r"GLIBC_2\.(\d+)(?:\.\d+)?", version)] if match]
    if not minors:
        raise ValueError("no glibc symbol versions in %s" % paths)
    return max(minors)


def platform_tag(platform, executables):
    if platform == "windows":
        return "win_amd64"
    return "manylinux_2_%d_x86_64" % glibc_minor(executables)


def metadata(version):
    headers = [("Metadata-Version", "2.1"), ("Name", "harkwell"), ("Version", version),
               ("Summary", SUMMARY), ("Author-email", AUTHOR), ("License", "MIT"),
               ("Requires-Python", ">=3.8"),
               ("Keywords", "audio,capture,record,loopback,pcm,wav,pipewire"),
               ("Classifier", "License :: OSI Approved :: MIT License"),
               ("Classifier", "Operating System :: Microsoft :: Windows :: Windows 10"),
               ("Classifier", "Operating System :: Microsoft :: Windows :: Windows 11"),
               ("Classifier", "Operating System :: POSIX :: Linux"),
               ("Classifier", "Programming Language :: Python :: 3"),
               ("Classifier", "Topic :: Multimedia :: Sound/Audio :: Capture/Recording"),
               ("Description-Content-Type", "text/markdown")]
    headers += [("Project-URL", "%s, %s" % pair) for pair in PROJECT_URLS]
    return "".join("%s: %s\n" % pair for pair in headers) + "\n" + DESCRIPTION


def record_line(name, content):
    digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (name, digest, len(content))


def build(platform, version, bin_dir, dist_dir):
    executables = [os.path.join(bin_dir, name) for name in EXECUTABLES[platform]]
    tag = "py3-none-" + platform_tag(platform, executables)
    dist_info = "harkwell-%s.dist-info" % version
    members = []  # (name, content, executable)
    for name in sorted(os.listdir(PACKAGE_DIR)):
        if name.endswith(".py") or name == "py.typed":
            with open(os.path.join(PACKAGE_DIR, name), "rb") as f:
                members.append(("harkwell/" + name, f.read(), False))
    for path in executables:
        with open(path, "rb") as f:
            members.append(("harkwell/bin/" + os.path.basename(path), f.read(), True))
    with open(LICENSE, "rb") as f:
        members.append((dist_info + "/LICENSE", f.read(), False))
    members.append((dist_info + "/METADATA", metadata(version).encode(), False))
    members.append((dist_info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: harkwell build_wheel"
                                           "\nRoot-Is-Purelib: false\nTag: %s\n" % tag).encode(),
                    False))
    members.append((dist_info + "/entry_points.txt",
                    ("[console_scripts]\n" + "".join("%s = %s\n" % item
                                                     for item in CONSOLE_SCRIPTS.items())).encode(),
                    False))
    record = "".join(record_line(name, content) for name, content, _ in members)
    members.append((dist_info + "/RECORD", (record + dist_info + "/RECORD,,\n").encode(), False))

    os.makedirs(dist_dir, exist_ok=True)
    wheel = os.path.join(dist_dir, "harkwell-%s-%s.whl" % (version, tag))
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content, executable in members:
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            archive.writestr(info, content)
    return wheel


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[1] not in EXECUTABLES:
        sys.exit(__doc__)
    print(build(*sys.argv[1:]))
