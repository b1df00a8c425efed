"""Drives the installed harkwell package through its public API, one case per
command, and prints what it saw as one JSON line. Run with the Python of the
environment the wheel was installed into:

    python probe.py <command> [arguments...]
"""

import dataclasses
import json
import sys
import threading
import time

import harkwell


def describe(error):
    return {"name": type(error).__name__, "message": str(error),
            "status": getattr(error, "status", None),
            "tool_message": getattr(error, "tool_message", None),
            "harkwell_error": isinstance(error, harkwell.HarkwellError)}


def say(answer):
    """One JSON line on stdout at once, for a test that watches a run."""
    print(json.dumps(answer), flush=True)


def record(pid, mode, seconds, wav_path):
    """Iterates for `seconds`, stopped by stop() from a timer, into a WAV file."""
    with harkwell.capture(int(pid), mode) as cap, harkwell.wav_writer(wav_path) as wav:
        threading.Timer(float(seconds), cap.stop).start()
        chunks = [chunk for chunk in cap]
        for chunk in chunks:
            wav.writeframes(chunk)
    return {"returncode": cap.returncode, "all_bytes": all(type(c) is bytes for c in chunks)}


def read_exact(pid, mode, seconds, pcm_path):
    """read(n) returns n bytes while the capture runs; leaving the block stops it."""
    size = int(float(seconds) * harkwell.SAMPLE_RATE) * harkwell.CHANNELS * harkwell.SAMPLE_WIDTH
    started = time.monotonic()
    with harkwell.capture(int(pid), mode) as cap:
        data = cap.read(size)
    with open(pcm_path, "wb") as f:
        f.write(data)
    return {"returncode": cap.returncode, "bytes": len(data), "wanted": size,
            "seconds": time.monotonic() - started}


def failure(pid):
    """A capture the tool fails: leaving the block raises HarkwellError."""
    data = b""
    try:
        with harkwell.capture(int(pid)) as cap:
            data = cap.read()
    except harkwell.HarkwellError as error:
        return dict(describe(error), bytes=len(data))
    return {"raised": False}


def until_failure(pid):
    """Iterates until the capture fails, saying when the first audio came."""
    try:
        with harkwell.capture(int(pid)) as cap:
            for index, _ in enumerate(cap):
                if index == 0:
                    say({"first_chunk": True})
    except harkwell.HarkwellError as error:
        return describe(error)
    return {"raised": False}


def cut_off(pid, wav_path):
    """Records into a WAV file until something cuts the run off, saying
    after each chunk how many bytes were written."""
    with harkwell.capture(int(pid)) as cap, harkwell.wav_writer(wav_path) as wav:
        written = 0
        for chunk in cap:
            wav.writeframesraw(chunk)  # the header is kept current all the same
            written += len(chunk)
            say({"written": written})
    return {"ended": cap.returncode}


def timeline(pid, fill_gaps, seconds, pcm_path):
    """A capture that fills its gaps ("1") or not ("0"), stopped after
    `seconds`; says when it has started, then the clock's times around it."""
    stops = []

    def stop():
        stops.append(time.monotonic())
        cap.stop()

    before = time.monotonic()
    with harkwell.capture(int(pid), "include", fill_gaps=fill_gaps == "1") as cap:
        after = time.monotonic()
        say({"started": after})
        threading.Timer(float(seconds), stop).start()
        data = b"".join(cap)
    with open(pcm_path, "wb") as f:
        f.write(data)
    return {"start_before": before, "start_after": after, "stop": stops[0], "bytes": len(data),
            "returncode": cap.returncode}


def without_with(pid, seconds):
    """start(), read() and close() with no with block; iterating a capture
    that was never started starts it; a second start() is refused; one that
    fills gaps can be closed unread."""
    size = int(float(seconds) * harkwell.SAMPLE_RATE) * harkwell.CHANNELS * harkwell.SAMPLE_WIDTH
    started = harkwell.capture(int(pid))
    started.start()
    data = started.read(size)
    try:
        started.start()
        again = {"raised": False}
    except harkwell.HarkwellError as error:
        again = describe(error)
    started.close()
    iterated = harkwell.capture(int(pid))
    threading.Timer(float(seconds), iterated.stop).start()
    chunks = sum(len(chunk) for chunk in iterated)
    iterated.close()
    # Started, never read, closed: the tool's output is not left waiting.
    unread = harkwell.capture(int(pid), fill_gaps=True).start()
    time.sleep(float(seconds))
    unread.close()
    return {"read": len(data), "wanted": size, "read_status": started.returncode,
            "start_again": again, "iterated": chunks, "iterated_status": iterated.returncode,
            "unread_status": unread.returncode}


def missing_pid(pid):
    """A capture of a pid no process has, in both modes."""
    answers = {}
    for mode in ("include", "exclude"):
        try:
            with harkwell.capture(int(pid), mode):
                answers[mode] = {"raised": False}
        except harkwell.HarkwellError as error:
            answers[mode] = describe(error)
    return answers


def other_failures():
    """Failures outside a capture's run: each raised as HarkwellError."""
    cases = [("wav_writer", lambda: harkwell.wav_writer("/nonexistent-folder/out.wav")),
             ("binary_path", lambda: harkwell.binary_path("compiler")),
             ("stop_timeout", lambda: harkwell.capture(1, stop_timeout=-1))]
    answers = {}
    for name, call in cases:
        try:
            call()
            answers[name] = {"raised": False}
        except Exception as error:  # noqa: BLE001: the type is what is checked
            answers[name] = dict(describe(error), os_error=isinstance(error, OSError),
                                 value_error=isinstance(error, ValueError))
    return answers


def stuck(stop_timeout):
    """A tool that does not end when its stdin closes is killed after the
    time given, and leaving the block says so."""
    try:
        with harkwell.capture(1, stop_timeout=float(stop_timeout)):
            pass
    except harkwell.HarkwellError as error:
        return describe(error)
    return {"raised": False}


def bad_arguments():
    answers = []
    for args in [("abc",), (0,), (1.5,), (2 ** 31,), (True,), (1, "sideways")]:
        try:
            harkwell.capture(*args)
            answers.append({"accepted": repr(args)})
        except Exception as error:  # noqa: BLE001: the type is what is checked
            answers.append(describe(error))
    return answers


def start_error():
    try:
        with harkwell.capture(1):
            pass
    except harkwell.HarkwellError as error:
        return describe(error)
    return {"raised": False}


def list_streams():
    try:
        rows = harkwell.list_streams()
    except harkwell.HarkwellError as error:
        return describe(error)
    return {"typed": all(isinstance(row, harkwell.PlayingProcess) for row in rows),
            "rows": [dataclasses.asdict(row) for row in rows]}


COMMANDS = {"record": record, "read_exact": read_exact, "failure": failure,
            "until_failure": until_failure, "cut_off": cut_off, "timeline": timeline,
            "without_with": without_with, "missing_pid": missing_pid,
            "other_failures": other_failures, "stuck": stuck, "bad_arguments": bad_arguments,
            "start_error": start_error, "list_streams": list_streams}

if __name__ == "__main__":
    print(json.dumps(COMMANDS[sys.argv[1]](*sys.argv[2:])))
