#!/usr/bin/env python3
"""What keeping a WAV file's header current costs: the Python package's
wav_writer (the header's sizes rewritten after every second of audio) against
the wave module writing the same audio without touching the header until the
end (writeframesraw) and rewriting it after every chunk (writeframes).

    python3 bench/python/wav_header_cost.py [--seconds 600] [--rounds 7]
        [--chunk 4096] [--folder /tmp]

Each writer writes `seconds` of audio in chunks of `chunk` bytes (4096: a
buffer of the graph's 1024-frame period on Linux) into a new file in
`folder` and closes it; the CPU time this process spends (user and system,
so that other programs' load counts little) is taken from opening to
closing. The writers take turns, `rounds` times, and the median is reported
per second of audio, with the extra cost against the writer that never
touches the header.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "packaging", "python"))

import harkwell  # noqa: E402

BYTES_PER_SECOND = harkwell.SAMPLE_RATE * harkwell.CHANNELS * harkwell.SAMPLE_WIDTH


def plain_wave(path):
    writer = wave.open(path, "wb")
    writer.setnchannels(harkwell.CHANNELS)
    writer.setsampwidth(harkwell.SAMPLE_WIDTH)
    writer.setframerate(harkwell.SAMPLE_RATE)
    return writer


WRITERS = {
    "wave writeframesraw (header at the end only)": (plain_wave, "writeframesraw"),
    "wave writeframes (header after every chunk)": (plain_wave, "writeframes"),
    "harkwell.wav_writer (header after every second)": (harkwell.wav_writer, "writeframes"),
}


def write(make, method, path, chunk, count):
    started = time.process_time()
    with make(path) as writer:
        write_chunk = getattr(writer, method)
        for _ in range(count):
            write_chunk(chunk)
    elapsed = time.process_time() - started
    os.remove(path)
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--chunk", type=int, default=4096)
    parser.add_argument("--folder", default=tempfile.gettempdir())
    args = parser.parse_args()
    chunk = bytes(range(256)) * (args.chunk // 256) + bytes(args.chunk % 256)
    count = int(args.seconds * BYTES_PER_SECOND / args.chunk)
    seconds = count * args.chunk / BYTES_PER_SECOND
    times = {name: [] for name in WRITERS}
    for _ in range(args.rounds):
        for name, (make, method) in WRITERS.items():
            path = os.path.join(args.folder, "harkwell-wav-bench-%d.wav" % os.getpid())
            times[name].append(write(make, method, path, chunk, count))
    base = statistics.median(times[next(iter(WRITERS))]) / seconds
    print("%.0f s of audio in %d-byte chunks into %s, median of %d rounds; load average at "
          "the end %.2f %.2f %.2f" % ((seconds, args.chunk, args.folder, args.rounds)
                                      + os.getloadavg()))
    print("| Writer | CPU µs per second of audio | Extra against the first |")
    print("| --- | ---: | ---: |")
    for name in WRITERS:
        per_second = statistics.median(times[name]) / seconds
        print("| %s | %.1f | %+.1f |" % (name, 1e6 * per_second, 1e6 * (per_second - base)))


if __name__ == "__main__":
    main()
