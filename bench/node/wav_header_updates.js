#!/usr/bin/env node
// What createWavFile's header updates (the sizes rewritten after every second
// of audio) cost: the npm package's createWavFile against the same writer with
// the sizes written once, at the end, each storing the same PCM from memory as
// fast as the disk takes it, in chunks of one graph period (2048 frames).
//
//   node bench/node/wav_header_updates.js [--seconds 600] [--rounds 7] [--dir /tmp]
//
// Prints each writer's median CPU time (user + system, of this process) and
// wall time per round, per hour of audio, and the differences. Rounds of the
// two writers alternate.

'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Readable, Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { performance } = require('node:perf_hooks');
const { createWavFile, wavHeader, FORMAT } = require('../../packaging/npm/harkwell/lib/index.js');

const CHUNK_BYTES = 2048 * FORMAT.bytesPerFrame;

function option(name, fallback) {
  const index = process.argv.indexOf(`--${name}`);
  return index === -1 ? fallback : process.argv[index + 1];
}

// The writer as it was before the header followed the data: sizes at the end only.
function sizesAtTheEnd(file) {
  let handle = null;
  let dataBytes = 0;
  return new Writable({
    construct(callback) {
      fs.promises.open(file, 'w').then(async (opened) => {
        handle = opened;
        await handle.write(wavHeader(0));
      }).then(() => callback(), callback);
    },
    write(chunk, _encoding, callback) {
      handle.write(chunk).then(() => { dataBytes += chunk.length; callback(); }, callback);
    },
    final(callback) {
      handle.write(wavHeader(dataBytes), 0, 44, 0).then(() => callback(), callback);
    },
    destroy(error, callback) {
      (handle ? handle.close() : Promise.resolve()).then(() => callback(error));
    },
  });
}

function chunks(seconds) {
  const total = seconds * FORMAT.sampleRate * FORMAT.bytesPerFrame;
  const chunk = Buffer.alloc(CHUNK_BYTES, 7);
  let sent = 0;
  return Readable.from((function* generate() {
    for (; sent < total; sent += CHUNK_BYTES) yield chunk;
  })());
}

// The CPU and wall time of one writer storing `seconds` of audio, in ms.
async function round(writer, file, seconds) {
  const started = performance.now();
  const cpu = process.cpuUsage();
  await pipeline(chunks(seconds), writer(file));
  const used = process.cpuUsage(cpu);
  const wall = performance.now() - started;
  const stated = fs.readFileSync(file).readUInt32LE(40);
  if (stated !== fs.statSync(file).size - 44) throw new Error(`${file}: header ${stated}`);
  return { cpu: (used.user + used.system) / 1000, wall };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function main() {
  const seconds = Number(option('seconds', 600));
  const rounds = Number(option('rounds', 7));
  const dir = fs.mkdtempSync(path.join(option('dir', os.tmpdir()), 'harkwell-wav-bench-'));
  const writers = { 'createWavFile (sizes every second)': createWavFile,
    'sizes at the end only': sizesAtTheEnd };
  const times = Object.fromEntries(Object.keys(writers).map((name) => [name, []]));
  try {
    for (let number = 0; number < rounds; number += 1) {
      for (const [name, writer] of Object.entries(writers)) { // interleaved rounds
        times[name].push(await round(writer, path.join(dir, 'bench.wav'), seconds));
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(`${seconds} s of audio (${seconds * 192000} bytes) in ${CHUNK_BYTES}-byte ` +
    `chunks, ${rounds} rounds each, medians:`);
  const medians = {};
  for (const [name, values] of Object.entries(times)) {
    medians[name] = { cpu: median(values.map((value) => value.cpu)),
      wall: median(values.map((value) => value.wall)) };
    console.log(`  ${name}: CPU ${medians[name].cpu.toFixed(0)} ms ` +
      `(${(medians[name].cpu * 3600 / seconds).toFixed(0)} ms per hour of audio), ` +
      `wall ${medians[name].wall.toFixed(0)} ms`);
  }
  const [updating, once] = Object.values(medians);
  for (const kind of ['cpu', 'wall']) {
    console.log(`  difference in ${kind === 'cpu' ? 'CPU' : 'wall'} time: ` +
      `${(updating[kind] - once[kind]).toFixed(1)} ms, ` +
      `${((updating[kind] - once[kind]) * 1000 / seconds).toFixed(1)} µs per second of audio`);
  }
}

main().catch((error) => { console.error(error); process.exitCode = 1; });
