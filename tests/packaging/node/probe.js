'use strict';
// Drives the installed harkwell package through its public API, one case per
// command, and prints what it saw as one JSON line. Run from the folder of a
// project that installed the package:
//
//   node probe.js <command> [arguments...]

const fs = require('node:fs');
const { createRequire } = require('node:module');
const { performance } = require('node:perf_hooks');
const { pipeline } = require('node:stream/promises');
const harkwell = require('harkwell');

function describeError(error) {
  return { name: error.name, message: error.message, status: error.status,
    toolMessage: error.toolMessage };
}

// Resolves once the capture's tool has started (bounded).
async function startOf(recording) {
  for (let waited = 0; recording.toolPid === undefined; waited += 10) {
    if (waited > 20000) throw new Error('the tool did not start within 20 s');
    await new Promise((resolve) => { setTimeout(resolve, 10); });
  }
}

const commands = {
  // Records for `seconds`, stopped by stop(), into a WAV file.
  async record(pid, mode, seconds, wavPath) {
    const recording = harkwell.capture({ pid: Number(pid), mode });
    const stopped = new Promise((resolve) => {
      setTimeout(() => resolve(recording.stop()), Number(seconds) * 1000);
    });
    await pipeline(recording, harkwell.createWavFile(wavPath));
    await recording.done;
    return { status: await stopped, format: recording.format };
  },

  // Reads with for await until an aborted signal stops the capture; the PCM
  // goes into a file.
  async abort(pid, mode, seconds, pcmPath) {
    const controller = new AbortController();
    setTimeout(() => controller.abort(), Number(seconds) * 1000);
    const recording = harkwell.capture({ pid: Number(pid), mode, signal: controller.signal });
    const chunks = [];
    for await (const chunk of recording) chunks.push(chunk);
    await recording.done;
    fs.writeFileSync(pcmPath, Buffer.concat(chunks));
    return { aborted: controller.signal.aborted, chunksAreBuffers: chunks.every(Buffer.isBuffer) };
  },

  // The error of each bad argument, thrown before anything starts.
  async badArguments() {
    const cases = [{ pid: 'abc' }, { pid: 0 }, { pid: 1.5 }, { pid: 2 ** 31 },
      { pid: 1, mode: 'sideways' }];
    return cases.map((options) => {
      try {
        harkwell.capture(options).stop();
        return { started: options };
      } catch (error) {
        return describeError(error);
      }
    });
  },

  // A capture that fails (the tool, or before it starts): capture() returns,
  // `done` rejects, and the stream reports the same error.
  async failure(pid, mode = 'include') {
    let recording;
    try {
      recording = harkwell.capture({ pid: Number(pid), mode });
    } catch (error) {
      return { threw: describeError(error) };
    }
    const streamError = new Promise((resolve) => recording.once('error', resolve));
    recording.resume();
    const error = await recording.done.then(() => null, (rejected) => rejected);
    if (error === null) return { resolved: true };
    return { ...describeError(error), isHarkwellError: error instanceof harkwell.HarkwellError,
      streamReportsIt: (await streamError) === error,
      toolStarted: recording.toolPid !== undefined };
  },

  // Pipes a capture into a WAV file until `how` ends it: "abort" aborts the
  // pipeline's signal after `seconds` (not the capture's), "never" runs until
  // the process is killed or the capture fails.
  async wav(how, pid, seconds, wavPath) {
    const controller = new AbortController();
    if (how === 'abort') setTimeout(() => controller.abort(), Number(seconds) * 1000);
    const recording = harkwell.capture({ pid: Number(pid) });
    const error = await pipeline(recording, harkwell.createWavFile(wavPath),
      { signal: controller.signal }).then(() => null, (rejected) => rejected);
    return error && { ...describeError(error),
      isHarkwellError: error instanceof harkwell.HarkwellError };
  },

  // The same process tree captured twice at once until `seconds` have passed,
  // with and without fillGaps, each into a file of raw PCM; how long after
  // each call of capture() the signal stopped it, on this process's
  // monotonic clock.
  async gaps(pid, seconds, plainPath, filledPath) {
    const signal = AbortSignal.timeout(Number(seconds) * 1000);
    let stoppedAt = null;
    signal.addEventListener('abort', () => { stoppedAt = performance.now(); });
    const read = async (options, path) => {
      const calledAt = performance.now();
      const recording = harkwell.capture({ pid: Number(pid), signal, ...options });
      const chunks = [];
      for await (const chunk of recording) chunks.push(chunk);
      fs.writeFileSync(path, Buffer.concat(chunks));
      return () => stoppedAt - calledAt;
    };
    const [plainMs, filledMs] = await Promise.all([read({}, plainPath),
      read({ fillGaps: true }, filledPath)]);
    return { plainMs: plainMs(), filledMs: filledMs() };
  },

  // A tool that does not end when its stdin closes is killed after the time given.
  async stuck(timeoutMs) {
    const recording = harkwell.capture({ pid: 1 });
    recording.on('error', () => {});
    recording.resume();
    await startOf(recording);
    const status = await recording.stop(Number(timeoutMs));
    const error = await recording.done.then(() => null, (rejected) => rejected);
    return { status, ...describeError(error) };
  },

  // A capture stopped before its tool started (by stop(), or by a signal
  // aborted already): it never runs the tool, and ends empty and well.
  async stopAtOnce(pid) {
    const answers = [];
    for (const how of ['stop', 'signal']) {
      const recording = harkwell.capture({ pid: Number(pid),
        signal: how === 'signal' ? AbortSignal.abort() : undefined });
      const status = await recording.stop();
      const chunks = await recording.toArray();
      await recording.done;
      answers.push({ how, status, chunks: chunks.length,
        toolStarted: recording.toolPid !== undefined });
    }
    return answers;
  },

  // listStreams()'s rows, or how it failed: it never throws.
  async list() {
    let listed;
    try {
      listed = harkwell.listStreams();
    } catch (error) {
      return { threw: describeError(error) };
    }
    return listed.then((rows) => ({ rows }), (error) => ({ error: describeError(error),
      isHarkwellError: error instanceof harkwell.HarkwellError }));
  },

  // Whether a process exists, asked as `platform` asks; on Windows tasklist
  // is injected and answers `stdout` and `stderr` (or fails).
  async exists(platform, pid, stdout = '', stderr = '', fails = '') {
    const packageRequire = createRequire(require.resolve('harkwell'));
    const { processExists } = packageRequire('./processes.js');
    const asked = [];
    const host = { platform, env: { SystemRoot: 'C:\\WINDOWS' },
      execFile: (file, args, options, callback) => {
        asked.push([file, ...args]);
        callback(fails ? new Error('spawn failed') : null, stdout, stderr);
      } };
    return { exists: await processExists(Number(pid), host), asked };
  },

  // The executables the package finds for another platform, injected.
  async resolve(platform, arch, libc) {
    const packageRequire = createRequire(require.resolve('harkwell'));
    const { binaryPath } = packageRequire('./binary.js');
    const host = { platform, arch, libc: libc || null, env: {},
      resolve: (request) => packageRequire.resolve(request) };
    try {
      return { tool: binaryPath('tool', host), lister: binaryPath('lister', host) };
    } catch (error) {
      return describeError(error);
    }
  },
};

const [name, ...args] = process.argv.slice(2);
commands[name](...args).then(
  (result) => { console.log(JSON.stringify(result)); },
  (error) => { console.log(JSON.stringify({ unexpected: error.stack })); process.exitCode = 1; },
);
