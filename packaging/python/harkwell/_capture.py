"""A running harkwell, read like an input stream."""

from __future__ import annotations

import io
import queue
import subprocess
import threading
import time
from types import TracebackType
from typing import IO, Callable, Iterator, List, Optional, Tuple, Type, cast

from ._binary import Mode, binary_path
from ._errors import ArgumentError, HarkwellError, exit_failure, start_failure
from ._format import FRAME_BYTES
from ._process_check import process_exists
from ._timeline import Timeline, silence

MODES = ("include", "exclude")
MAX_PID = 2147483647
CHUNK_BYTES = 65536
STOP_TIMEOUT = 10.0  # seconds the tool gets to end once its stdin is closed


def _check_arguments(pid: object, mode: object, stop_timeout: object) -> None:
    if isinstance(pid, bool) or not isinstance(pid, int) or not 1 <= pid <= MAX_PID:
        raise ArgumentError("pid must be a process id, an integer from 1 to %d; got %r"
                            % (MAX_PID, pid))
    if mode not in MODES:
        raise ArgumentError('mode must be "include" or "exclude"; got %r' % (mode,))
    if isinstance(stop_timeout, bool) or not isinstance(stop_timeout, (int, float)) \
            or not stop_timeout > 0:
        raise ArgumentError("stop_timeout must be a number of seconds above 0; got %r"
                            % (stop_timeout,))


class Capture:
    """The audio of the process tree rooted at `pid` (mode "include") or of
    everything else ("exclude"), as PCM bytes; made by harkwell.capture().

    start() runs the tool; entering a with block, iterating or read() start
    it too. Iterating yields the bytes as they arrive and ends when the tool
    has ended, raising HarkwellError then unless it ended with status 0;
    read(n) reads n bytes (fewer at the end). stop(), from any thread, closes
    the tool's stdin, which stops it. close() (leaving the block) stops it,
    waits up to `stop_timeout` seconds for it to end (then kills it), and
    raises HarkwellError unless it ended with status 0. A failure is raised
    once, by whichever of them meets it first.
    """

    def __init__(self, pid: int, mode: Mode = "include", stop_timeout: float = STOP_TIMEOUT,
                 binary: Optional[str] = None, fill_gaps: bool = False) -> None:
        _check_arguments(pid, mode, stop_timeout)
        self.pid = pid
        self.mode = mode
        self.stop_timeout = float(stop_timeout)
        self.fill_gaps = bool(fill_gaps)
        self._path = binary or binary_path("tool")
        self._process: Optional[subprocess.Popen[bytes]] = None
        self._chunks: Iterator[bytes] = iter(())  # the stream, once started
        self._pending = b""  # the rest of a chunk that read() took part of
        self._finished = False  # the tool's status has been read
        self._threads: List[threading.Thread] = []  # stderr's reader, output's reader or drain
        # Written by the stderr reader thread, read once it has ended.
        self._stderr: List[bytes] = []
        # Written by stop() from any thread, read by the stream of a capture
        # that fills gaps: time.monotonic() of the first stop().
        self._stop_time: Optional[float] = None
        self._stop_lock = threading.Lock()

    @property
    def returncode(self) -> Optional[int]:
        """The tool's exit status once it has ended, else None."""
        return None if self._process is None else self._process.returncode

    def start(self) -> "Capture":
        """Runs the tool; raises HarkwellError when the pid names no
        process, or the tool cannot be started. A Capture starts once."""
        if self._process is not None:
            raise HarkwellError("this capture has already been started; a capture runs once: "
                                "make another with harkwell.capture()")
        if process_exists(self.pid) is False:
            raise ArgumentError("no process has the id %d (it has ended, or it never ran): "
                                "pass the pid of a running process, such as a root from "
                                "harkwell.list_streams()" % self.pid)
        try:
            self._process = subprocess.Popen([self._path, str(self.pid), self.mode],
                                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE)
        except OSError as error:
            raise start_failure(self._path, error) from error
        started = time.monotonic()
        stderr = self._pipe(self._process.stderr)
        # stderr is read on a thread of its own, so that it can never fill up.
        self._thread(lambda: self._stderr.append(stderr.read()))
        self._chunks = self._filled_chunks(started, self._time_output()) if self.fill_gaps \
            else self._read_chunks()
        return self

    @staticmethod
    def _pipe(pipe: Optional[IO[bytes]]) -> io.BufferedIOBase:
        """One of the tool's standard streams: Popen made each a buffered pipe."""
        return cast(io.BufferedIOBase, pipe)

    def _thread(self, target: Callable[[], object]) -> None:
        thread = threading.Thread(target=target, daemon=True)
        thread.start()
        self._threads.append(thread)

    def _read_chunks(self) -> Iterator[bytes]:
        assert self._process is not None
        stdout = self._pipe(self._process.stdout)
        while not self._finished:
            chunk = stdout.read1(CHUNK_BYTES)
            if not chunk:
                return
            yield chunk

    def _time_output(self) -> "queue.Queue[Optional[Tuple[float, bytes]]]":
        """Reads the tool's output on a thread of its own from the start,
        whatever the pace of the reader of the stream, and times each chunk
        as it arrives: (arrival time, whole frames), then (end time, the rest
        of a frame if any), then None."""
        assert self._process is not None
        stdout = self._pipe(self._process.stdout)
        # Written by the output reader thread, read by _filled_chunks.
        arrived: "queue.Queue[Optional[Tuple[float, bytes]]]" = queue.Queue()

        def read_output() -> None:
            rest = b""
            while True:
                data = stdout.read1(CHUNK_BYTES)
                at = time.monotonic()
                if not data:
                    arrived.put((at, rest))
                    arrived.put(None)
                    return
                data = rest + data
                whole = len(data) - len(data) % FRAME_BYTES
                rest = data[whole:]
                if whole:
                    arrived.put((at, data[:whole]))

        self._thread(read_output)
        return arrived

    def _filled_chunks(self, started: float,
                       arrived: "queue.Queue[Optional[Tuple[float, bytes]]]") -> Iterator[bytes]:
        """The tool's output as _time_output() timed it, with the silence of
        its gaps (see _timeline)."""
        timeline = Timeline(started)
        ended = started
        while True:
            item = arrived.get()
            if item is None:
                break
            ended, chunk = item
            yield from silence(timeline.before_chunk(len(chunk), self._until_stop(ended)))
            if chunk:
                yield chunk
        yield from silence(timeline.at_stop(self._until_stop(ended)))

    def _until_stop(self, at: float) -> float:
        """A time, or the stop time if it came first: what arrives after
        stop() counts as arriving at the stop."""
        stop_time = self._stop_time
        return at if stop_time is None else min(at, stop_time)

    def __enter__(self) -> "Capture":
        return self.start()

    def __iter__(self) -> Iterator[bytes]:
        if self._process is None:
            self.start()
        if self._pending:
            chunk, self._pending = self._pending, b""
            yield chunk
        yield from self._chunks
        self._finish()

    def read(self, size: int = -1) -> bytes:
        """Up to `size` bytes (all until the end when negative); fewer only at the end."""
        if self._process is None:
            self.start()
        parts, have = [self._pending], len(self._pending)
        while size < 0 or have < size:
            chunk = next(self._chunks, b"")
            if not chunk:
                break
            parts.append(chunk)
            have += len(chunk)
        data = b"".join(parts)
        cut = len(data) if size < 0 else size
        data, self._pending = data[:cut], data[cut:]
        return data

    def stop(self) -> None:
        """Closes the tool's stdin: the capture stops and the tool ends.
        Before start() it does nothing."""
        with self._stop_lock:
            if self._process is None:
                return
            if self._stop_time is None:
                self._stop_time = time.monotonic()
            stdin = self._pipe(self._process.stdin)
            if not stdin.closed:
                try:
                    stdin.close()
                except BrokenPipeError:
                    pass  # the tool had already ended

    def close(self) -> None:
        """Stops the tool and waits for it to end; raises HarkwellError
        unless it ended with status 0. Before start() it does nothing."""
        if self._process is None or self._finished:
            return
        self.stop()
        if not self.fill_gaps:
            # Audio nobody reads any more is drained, so that the tool is
            # never left waiting to write it (a capture that fills gaps
            # reads all of it on its own thread).
            stdout = self._pipe(self._process.stdout)
            self._thread(stdout.read)
        self._finish()

    def _finish(self) -> None:
        """Waits for the tool to end once its output has (or close() drains
        it), and raises HarkwellError unless it ended with status 0."""
        assert self._process is not None
        if self._finished:
            return
        self._finished = True
        self.stop()
        try:
            status = self._process.wait(self.stop_timeout)
        except subprocess.TimeoutExpired:
            self._process.kill()
            status = self._process.wait()
            raise HarkwellError("harkwell did not end within %g s of its input closing and was "
                                "killed" % self.stop_timeout, status) from None
        finally:
            for thread in self._threads:
                thread.join(self.stop_timeout)
        if status != 0:
            raise exit_failure("harkwell", status, b"".join(self._stderr))

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        if exc_type is None:
            self.close()
            return
        try:
            self.close()
        except HarkwellError:
            pass  # the block's own exception says more


def capture(pid: int, mode: Mode = "include", stop_timeout: float = STOP_TIMEOUT,
            binary: Optional[str] = None, fill_gaps: bool = False) -> Capture:
    """Records the audio a process tree plays, or everything else, as a
    Capture to use in a with block (or to start() and close()).

    pid: the root of the process tree, an int from 1 up; a pid no process
        has is refused at start with HarkwellError.
    mode: "include" records that tree, "exclude" everything except it.
    stop_timeout: seconds the tool gets to end once stopped before it is
        killed (and HarkwellError raised).
    binary: the path of a harkwell executable to run in place of the
        package's (as the HARKWELL_BINARY environment variable).
    fill_gaps: False (the default) passes on only what the processes play,
        back to back. True fills the stretches where they play nothing with
        silence, so that the stream follows the clock from the start: by t
        seconds, 48000 * t frames (see the package's description).

    The audio is signed 16-bit little-endian, 2 channels, 48000 Hz, no header.
    Every failure raises HarkwellError, bad arguments at once.
    """
    return Capture(pid, mode, stop_timeout, binary, fill_gaps)
