'use strict';
// Whether a process exists, asked the way each platform answers it without
// touching the process: Linux lists processes in /proc, and Windows answers
// through tasklist, which only reads the system's process list. Sending a
// signal is no question on Windows: Node's process.kill opens the process
// with the right to end it, and Python's os.kill(pid, 0) ends it.

const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// tasklist answers within a second; a system too busy for it is not asked to
// decide whether a capture may start.
const TASKLIST_TIMEOUT_MS = 10000;

// Asked at once, not on the thread pool, which a loaded machine can take a
// tenth of a second to answer first: the capture starts without waiting.
function existsInProc(pid) {
  try {
    fs.statSync(`/proc/${pid}`);
    return true;
  } catch (error) {
    return error.code === 'ENOENT' ? false : null;
  }
}

// tasklist from the system folder, never one found first on PATH or in the
// working folder.
function tasklistPath(env) {
  return path.win32.join(env.SystemRoot || 'C:\\Windows', 'System32', 'tasklist.exe');
}

// tasklist prints one CSV row, "name","pid",..., per process that matches the
// filter; when none does, one line in the system's language. Saying nothing
// at all (as Wine's tasklist does) answers nothing.
function existsInTasklist(pid, host) {
  return new Promise((resolve) => {
    host.execFile(tasklistPath(host.env), ['/FI', `PID eq ${pid}`, '/FO', 'CSV', '/NH'],
      { windowsHide: true, timeout: TASKLIST_TIMEOUT_MS },
      (error, stdout, stderr) => {
        const lines = `${stdout}\n${stderr}`.split(/\r?\n/).filter((line) => line.trim() !== '');
        if (error || lines.length === 0) {
          resolve(null);
          return;
        }
        resolve(lines.some((line) => {
          const fields = /^"[^"]*","(\d+)"/.exec(line);
          return fields !== null && Number(fields[1]) === pid;
        }));
      });
  });
}

/**
 * Resolves to true when process `pid` exists, false when it does not, and
 * null when the platform could not tell (no /proc; tasklist missing, failing
 * or silent). `host` lets tests ask as another platform does.
 */
function processExists(pid, host = { platform: process.platform, env: process.env, execFile }) {
  if (host.platform === 'linux') return Promise.resolve(existsInProc(pid));
  if (host.platform === 'win32') return existsInTasklist(pid, host);
  return Promise.resolve(null);
}

module.exports = { processExists };
