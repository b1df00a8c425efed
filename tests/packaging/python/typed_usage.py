"""A user's typed script: it must pass mypy --strict against the installed
package (it is checked, not run)."""

import threading
from typing import List, Optional

import harkwell


def record(pid: int, seconds: float, path: str) -> int:
    cap: harkwell.Capture = harkwell.capture(pid, "exclude", stop_timeout=5.0, fill_gaps=True)
    timer = threading.Timer(seconds, cap.stop)
    with cap, harkwell.wav_writer(path) as wav:
        timer.start()
        for chunk in cap:
            wav.writeframes(chunk)
    frames: int = wav.getnframes()
    status: Optional[int] = cap.returncode
    return frames if status == 0 else -1


def first_second(pid: int) -> bytes:
    cap = harkwell.capture(pid, binary=harkwell.binary_path("tool")).start()
    try:
        return cap.read(harkwell.SAMPLE_RATE * harkwell.CHANNELS * harkwell.SAMPLE_WIDTH)
    finally:
        cap.close()


def roots() -> List[int]:
    rows: List[harkwell.PlayingProcess] = harkwell.list_streams()
    return [row.root for row in rows if row.state == "active" and row.application != "x"]


def describe(error: harkwell.HarkwellError) -> str:
    status: Optional[int] = error.status
    message: str = error.tool_message
    return "%s (%s): %s" % (error, status, message)


if __name__ == "__main__":
    try:
        print(record(roots()[0], 1.0, "out.wav"), len(first_second(roots()[0])))
    except harkwell.HarkwellError as error:
        print(describe(error))
