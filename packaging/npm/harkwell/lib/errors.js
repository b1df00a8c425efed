'use strict';
// The errors of a run of the executables, worded once for the API and the
// commands.

// The dynamic loader's words when a shared library the executable needs is
// not installed (Linux), and its exit status then.
const MISSING_LIBRARY = /error while loading shared libraries: ([^:\s]+)/;
const LOADER_STATUS = 127;

// What harkwell's status 1 without a message means on each platform: the
// capture was running and the audio system ended it.
const SILENT_FAILURE = {
  linux: 'the PipeWire server went away or could not be reached, or it removed the capture ' +
    'stream',
  win32: 'the audio system failed during the capture',
};

/**
 * Every failure of this package: an executable that is missing or ended with a
 * failure, or a capture that cannot start.
 */
class HarkwellError extends Error {
  constructor(message, { status = null, signal = null, toolMessage = '' } = {}) {
    super(message);
    this.name = 'HarkwellError';
    this.status = status; // the exit status, 1 or 2 (null when killed)
    this.signal = signal; // the signal that ended it, if one did
    this.toolMessage = toolMessage; // the line the executable wrote on stderr
  }
}

/**
 * The error of an executable that ended with `status` (or `signal`); `platform`
 * words the tool's status 1 that comes without a message.
 */
function exitFailure(program, status, signal, stderr, platform = process.platform) {
  const toolMessage = stderr.trim();
  const library = status === LOADER_STATUS && MISSING_LIBRARY.exec(toolMessage);
  if (library) {
    return new HarkwellError(`${program} cannot start: the shared library ${library[1]} is ` +
      'missing. It needs the PipeWire client library (Debian, Ubuntu: apt install ' +
      'libpipewire-0.3-0) and a running PipeWire server.',
    { status, toolMessage });
  }
  const how = signal ? `was killed by ${signal}` : `exited with status ${status}`;
  const meaning = toolMessage ||
    (program === 'harkwell' && status === 1 && SILENT_FAILURE[platform]) || '';
  return new HarkwellError(`${program} ${how}${meaning ? `: ${meaning}` : ''}`,
    { status, signal, toolMessage });
}

/** The error of an executable that could not be started at all. */
function startFailure(path, cause) {
  const error = new HarkwellError(`cannot start ${path}: ${cause.message}`);
  error.code = cause.code;
  return error;
}

module.exports = { HarkwellError, exitFailure, startFailure };
