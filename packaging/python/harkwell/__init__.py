"""Record the audio one process tree plays, or everything else, as raw PCM.

Five seconds of what a process tree plays, into a WAV file:

    import sys
    import threading

    import harkwell

    pid = int(sys.argv[1])
    with harkwell.capture(pid, "include") as cap, harkwell.wav_writer("app.wav") as wav:
        threading.Timer(5, cap.stop).start()  # closes the tool's stdin after five seconds
        for chunk in cap:  # bytes, as they arrive; the loop ends when the tool has stopped
            wav.writeframes(chunk)

The audio is signed 16-bit little-endian, 2 channels, 48000 Hz (SAMPLE_RATE,
CHANNELS, SAMPLE_WIDTH), with no header; nothing arrives while the target
plays nothing, unless capture(..., fill_gaps=True) fills those gaps with
silence. Every failure raises HarkwellError. See help(harkwell.capture).
"""

from ._binary import binary_path
from ._capture import Capture, capture
from ._errors import HarkwellError
from ._format import CHANNELS, SAMPLE_RATE, SAMPLE_WIDTH
from ._listing import PlayingProcess, list_streams
from ._wav import WavWriter, wav_writer

__all__ = ["CHANNELS", "SAMPLE_RATE", "SAMPLE_WIDTH", "Capture", "HarkwellError",
           "PlayingProcess", "WavWriter", "binary_path", "capture", "list_streams", "wav_writer"]
