'use strict';
// The processes that play audio now, from `harkwell-list --json`.

const { execFile } = require('node:child_process');
const { binaryPath } = require('./binary.js');
const { HarkwellError, exitFailure, startFailure } = require('./errors.js');

// The lister answers or gives up within 10 seconds of its own.
const LIST_TIMEOUT_MS = 30000;

// The fields of a row that this version knows; a newer lister's others are
// left out, so that it never changes what an older package returns.
const FIELDS = ['pid', 'root', 'state', 'name', 'application', 'playing'];

function parseRows(stdout) {
  return stdout.split('\n').filter((line) => line.trim() !== '').map((line) => {
    const row = JSON.parse(line);
    return Object.fromEntries(FIELDS.filter((field) => field in row)
      .map((field) => [field, row[field]]));
  });
}

/**
 * Resolves to one row per process that plays now: { pid, root, state, name,
 * application, playing } (application and playing on Linux only). Pass `root` to capture(). Every
 * failure rejects with a HarkwellError.
 */
function listStreams({ binary } = {}) {
  return new Promise((resolve, reject) => {
    const path = binary || binaryPath('lister');
    execFile(path, ['--json'], { windowsHide: true, timeout: LIST_TIMEOUT_MS,
      killSignal: 'SIGKILL', maxBuffer: 16 * 1024 * 1024 },
    (error, stdout, stderr) => {
      if (error && typeof error.code === 'string') {
        reject(startFailure(path, error));
      } else if (error) {
        reject(exitFailure('harkwell-list', error.code, error.signal, stderr));
      } else {
        try {
          resolve(parseRows(stdout));
        } catch (parseError) {
          reject(new HarkwellError(`harkwell-list --json wrote a line that is not JSON ` +
            `(${parseError.message})`));
        }
      }
    });
  });
}

module.exports = { listStreams };
