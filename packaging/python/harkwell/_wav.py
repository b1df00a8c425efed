"""A WAV file of harkwell's audio whose header keeps up with what was
written, so that a file cut off by anything reads as a valid WAV file."""

from __future__ import annotations

import os
import struct
import wave
from typing import TYPE_CHECKING, Union

from ._errors import FileError
from ._format import BYTES_PER_SECOND, CHANNELS, SAMPLE_RATE, SAMPLE_WIDTH

# Where the canonical 44-byte PCM header that the wave module writes holds
# the RIFF chunk's size (the file's size less 8) and the data chunk's size.
_RIFF_SIZE_AT = 4
_DATA_SIZE_AT = 40
_HEADER_BYTES = 44
_MAX_DATA_BYTES = 0xFFFFFFFF - (_HEADER_BYTES - 8)  # what a 32-bit RIFF size can state
# The header is brought up to date each time this much audio has been
# written since it was last, and at the end.
HEADER_UPDATE_BYTES = BYTES_PER_SECOND

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer


class WavWriter(wave.Wave_write):
    """A wave.Wave_write set to harkwell's format, on a file of its own.

    The header is written at once (stating no audio), and its sizes are
    brought up to date once per second of audio written and at close(), so
    that a file cut off at any moment (an exception, Ctrl+C, the process
    killed) reads as a valid WAV file holding all but at most the last second
    of what was written. writeframes() and writeframesraw() do the same here.
    Failures to write raise harkwell.HarkwellError (also an OSError).
    """

    def __init__(self, path: Union[str, os.PathLike[str]]) -> None:
        try:
            self._out = open(path, "wb")
        except OSError as error:
            raise FileError("cannot create the WAV file %s: %s"
                            % (os.fspath(path), error.strerror or error)) from error
        self._data_bytes = 0  # audio bytes written
        self._stated_bytes = 0  # audio bytes the header states
        super().__init__(self._out)
        self.setnchannels(CHANNELS)
        self.setsampwidth(SAMPLE_WIDTH)
        self.setframerate(SAMPLE_RATE)
        self.writeframesraw(b"")  # the header, stating no audio yet

    def writeframesraw(self, data: ReadableBuffer) -> None:
        size = memoryview(data).nbytes
        if self._data_bytes + size > _MAX_DATA_BYTES:
            raise FileError("a WAV file holds at most 4 GiB of audio (6 h 12 min of harkwell's "
                            "format); start a new file")
        try:
            super().writeframesraw(data)
            self._data_bytes += size
            if self._data_bytes - self._stated_bytes >= HEADER_UPDATE_BYTES:
                self._state_size()
        except OSError as error:
            raise FileError("cannot write the WAV file: %s" % (error.strerror or error)) from error

    def writeframes(self, data: ReadableBuffer) -> None:
        self.writeframesraw(data)

    def _state_size(self) -> None:
        """Writes the sizes of what was written into the header. Seeking
        first hands the buffered audio to the system, so the header never
        states more than the file holds."""
        end = self._out.tell()
        self._out.seek(_RIFF_SIZE_AT)
        self._out.write(struct.pack("<I", _HEADER_BYTES - 8 + self._data_bytes))
        self._out.seek(_DATA_SIZE_AT)
        self._out.write(struct.pack("<I", self._data_bytes))
        self._out.seek(end)
        self._stated_bytes = self._data_bytes

    def close(self) -> None:
        """Completes the header and closes the file."""
        out = getattr(self, "_out", None)
        if out is None:
            return  # the file could not be created
        try:
            super().close()
        except OSError as error:
            raise FileError("cannot complete the WAV file: %s"
                            % (error.strerror or error)) from error
        finally:
            out.close()


def wav_writer(path: Union[str, os.PathLike[str]]) -> WavWriter:
    """A WAV file at `path` in harkwell's format, to write a capture's bytes
    into with writeframes(chunk); use it in a with block, or close() it.

    Its header is kept current as it is written (once per second of audio),
    so a file cut off by anything still reads as a valid WAV file. Raises
    HarkwellError (also an OSError) when the file cannot be created or written.
    """
    return WavWriter(path)
