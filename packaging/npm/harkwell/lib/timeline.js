'use strict';
// The gap filling of capture({ fillGaps: true }): silence in place of the
// time the captured processes played nothing, from a monotonic clock, so that
// the stream's length follows the wall clock. The rules, which the Python
// package shares, are in the README (fillGaps).

const { performance } = require('node:perf_hooks');
const { FORMAT } = require('./format.js');

// A chunk may arrive this late without silence before it: on Linux a chunk
// is one buffer of the graph's period, at most 2048 frames (42.7 ms, PipeWire's
// default max-quantum), and it arrives up to about a period after its sound
// played; on Windows packets are about 10 ms. Two such periods (4096 frames,
// 85.3 ms) are ordinary jitter, the same tolerance as the Python package's.
const TOLERANCE_BYTES = 4096 * FORMAT.bytesPerFrame;
// Silence goes out in pieces of at most one second.
const SILENCE_PIECE_BYTES = FORMAT.sampleRate * FORMAT.bytesPerFrame;

function silence(bytes) {
  const pieces = [];
  for (let left = bytes; left > 0; left -= SILENCE_PIECE_BYTES) {
    pieces.push(Buffer.alloc(Math.min(left, SILENCE_PIECE_BYTES)));
  }
  return pieces;
}

class Timeline {
  /** Counts from now; `now` is a monotonic clock in milliseconds. */
  constructor(now = () => performance.now()) {
    this._now = now;
    this._startMs = now();
    this._stopMs = Infinity; // nothing after the stop is filled
    this._written = 0; // bytes the stream has been given
  }

  /** The bytes the stream should hold `atMs` into the capture: whole frames. */
  _expected(atMs) {
    const elapsed = Math.max(0, Math.min(atMs, this._stopMs) - this._startMs);
    return Math.floor(elapsed * FORMAT.sampleRate / 1000) * FORMAT.bytesPerFrame;
  }

  /** The buffers to give the stream for `chunk`, arriving now: silence before it after a gap. */
  place(chunk) {
    const pieces = [];
    let rest = chunk;
    const partial = this._written % FORMAT.bytesPerFrame;
    if (partial !== 0) { // silence goes between frames: finish the one begun
      const head = Math.min(FORMAT.bytesPerFrame - partial, rest.length);
      pieces.push(rest.subarray(0, head));
      rest = rest.subarray(head);
      this._written += head;
    }
    if (rest.length === 0) return pieces;
    const behind = this._expected(this._now()) - rest.length - this._written;
    if (behind > TOLERANCE_BYTES) {
      const gap = behind - (behind % FORMAT.bytesPerFrame);
      pieces.push(...silence(gap));
      this._written += gap;
    }
    pieces.push(rest);
    this._written += rest.length;
    return pieces;
  }

  /** Ends the timeline now: the stream is due what was not given up to this moment. */
  stop() {
    if (this._stopMs === Infinity) this._stopMs = this._now();
  }

  /** The silence that brings the stream up to the stop time, once the tool has ended. */
  tail() {
    this.stop();
    const behind = this._expected(this._stopMs) - this._written;
    if (behind <= 0 || this._written % FORMAT.bytesPerFrame !== 0) return [];
    this._written += behind;
    return silence(behind);
  }
}

module.exports = { Timeline, TOLERANCE_BYTES };
