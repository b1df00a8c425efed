"""Silence for the gaps of a capture, so that its length follows a clock.

The tool writes nothing while the captured processes play nothing. A
Timeline counts from the moment the capture started: by a time t seconds
later, floor(t * 48000) frames (192000 bytes a second) are expected. Before
a chunk that arrives at t is passed on, silence fills the stream up to what
is expected less that chunk's length, when the stream is behind that by more
than TOLERANCE_BYTES; at the stop, silence fills it up to the stop time.
"""

from __future__ import annotations

from typing import Iterator

from ._format import BYTES_PER_SECOND, FRAME_BYTES, SAMPLE_RATE

# On Linux a chunk is one buffer of the graph's period, at most 2048 frames
# (42.7 ms) with PipeWire's defaults, and it arrives up to about a period
# after its sound played, later again when the period grows while the
# capture runs; on Windows packets are about 10 ms. A stream behind the
# clock by up to two such periods (4096 frames, 85.3 ms) is ordinary jitter,
# not a gap: nothing is inserted for it, and what is missing then is filled
# at the next longer gap or at the stop.
TOLERANCE_FRAMES = 4096
TOLERANCE_BYTES = TOLERANCE_FRAMES * FRAME_BYTES

_SECOND_OF_SILENCE = bytes(BYTES_PER_SECOND)


def silence(size: int) -> Iterator[bytes]:
    """`size` bytes of zeros, in pieces of at most a second."""
    while size > 0:
        piece = min(size, len(_SECOND_OF_SILENCE))
        yield _SECOND_OF_SILENCE if piece == len(_SECOND_OF_SILENCE) else bytes(piece)
        size -= piece


class Timeline:
    """What a capture that started at `start` (time.monotonic()) has passed
    on, and the silence that keeps it following the clock."""

    def __init__(self, start: float) -> None:
        self.start = start
        self.passed_on = 0  # bytes of audio and silence passed on

    def expected(self, at: float) -> int:
        """Bytes that `at` seconds of the clock hold: whole frames since the start."""
        return max(0, int((at - self.start) * SAMPLE_RATE)) * FRAME_BYTES

    def before_chunk(self, size: int, at: float) -> int:
        """Bytes of silence to pass on before a chunk of `size` bytes that
        arrived at `at`; counts both as passed on."""
        behind = self.expected(at) - size - self.passed_on
        behind -= behind % FRAME_BYTES  # the last chunk of a cut-off tool may end mid-frame
        fill = behind if behind > TOLERANCE_BYTES and self.passed_on % FRAME_BYTES == 0 else 0
        self.passed_on += fill + size
        return fill

    def at_stop(self, at: float) -> int:
        """Bytes of silence to pass on at the end of a capture stopped at `at`."""
        behind = self.expected(at) - self.passed_on
        fill = behind if behind > 0 and self.passed_on % FRAME_BYTES == 0 else 0
        self.passed_on += fill
        return fill
