'use strict';
// WAV files and streams of harkwell's PCM.

const fs = require('node:fs');
const { Transform, Writable } = require('node:stream');
const { FORMAT } = require('./format.js');

const HEADER_BYTES = 44;
const MAX_CHUNK = 0xffffffff;

/**
 * The 44-byte header of a PCM WAV file of harkwell's format holding
 * `dataBytes` of audio. Without a length (a stream whose end is not known
 * yet), the sizes are the largest a WAV file can state.
 */
function wavHeader(dataBytes = MAX_CHUNK - (HEADER_BYTES - 8)) {
  const header = Buffer.alloc(HEADER_BYTES);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(Math.min(MAX_CHUNK, dataBytes + HEADER_BYTES - 8), 4);
  header.write('WAVE', 8, 'ascii');
  header.write('fmt ', 12, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // integer PCM
  header.writeUInt16LE(FORMAT.channels, 22);
  header.writeUInt32LE(FORMAT.sampleRate, 24);
  header.writeUInt32LE(FORMAT.sampleRate * FORMAT.bytesPerFrame, 28);
  header.writeUInt16LE(FORMAT.bytesPerFrame, 32);
  header.writeUInt16LE(FORMAT.bitsPerSample, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(Math.min(MAX_CHUNK, dataBytes), 40);
  return header;
}

// How much audio createWavFile writes between two updates of the header's
// sizes: a file cut off at any moment (the process killed) states all but at
// most this much of what it holds.
const SIZES_EVERY_BYTES = FORMAT.sampleRate * FORMAT.bytesPerFrame;

/**
 * A Writable that stores the PCM written to it as a WAV file at `path`. The
 * header's sizes follow the data: they are rewritten after every second of
 * audio, when the stream finishes and when it is destroyed (an aborted
 * pipeline, a failed capture), so that a file cut off by anything is a valid
 * WAV file holding all but at most the last second of what was written.
 */
function createWavFile(path) {
  let file = null;
  let dataBytes = 0; // written to the file
  let statedBytes = 0; // what the header on disk says
  let writing = Promise.resolve(); // the write of the latest chunk
  const writeSizes = () => {
    const header = wavHeader(dataBytes - (dataBytes % FORMAT.bytesPerFrame));
    statedBytes = dataBytes;
    return file.write(header, 0, HEADER_BYTES, 0);
  };
  return new Writable({
    construct(callback) {
      fs.promises.open(path, 'w').then(async (handle) => {
        file = handle;
        await file.write(wavHeader(0));
      }).then(() => callback(), callback);
    },
    write(chunk, _encoding, callback) {
      writing = file.write(chunk).then(() => {
        dataBytes += chunk.length;
        if (dataBytes - statedBytes >= SIZES_EVERY_BYTES) return writeSizes();
        return undefined;
      });
      writing.then(() => callback(), callback);
    },
    final(callback) {
      writeSizes().then(() => callback(), callback);
    },
    destroy(error, callback) {
      if (file === null) {
        callback(error);
        return;
      }
      // A stream destroyed while a chunk is being written (an aborted
      // pipeline) states that chunk too.
      const sizes = writing.then(() => (dataBytes === statedBytes ? undefined : writeSizes()));
      sizes.catch(() => {}).then(() => file.close()).then(() => callback(error),
        (closeError) => callback(error || closeError));
    },
  });
}

/**
 * A Transform from PCM to a WAV stream (to a socket or a pipe, which cannot be
 * rewound): the header comes first and states the largest sizes.
 */
function toWav() {
  let headerSent = false;
  return new Transform({
    transform(chunk, _encoding, callback) {
      if (!headerSent) {
        headerSent = true;
        this.push(wavHeader());
      }
      callback(null, chunk);
    },
    flush(callback) {
      if (!headerSent) this.push(wavHeader());
      callback();
    },
  });
}

module.exports = { wavHeader, createWavFile, toWav };
