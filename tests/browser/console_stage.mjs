// The management console's stage, shared by the browser test
// (console_test.mjs) and the benchmark (bench/console_bench.mjs): a temporary
// home, the simulator with its demo organisation, the service on a free
// loopback port, `quork-admin console --no-open` with its launch address, and
// Debian's Chromium (headless). close() stops every program it started and
// removes the home; a stage whose program fails to come up closes itself.
//
//   const stage = await startStage({ env: { TZ: 'Europe/Berlin' } });
//   try { await stage.startService(); const { launch } = await stage.startConsole(); ... }
//   finally { await stage.close(); }
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const buildDir = path.resolve(process.env.STEWARD_BUILD_DIR || 'build');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

// The first truthy value of `fn`, polled every 50 ms; an error after `ms`.
export async function until(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Ends a child with `signal`, and with SIGKILL when it has not ended ten seconds later.
export async function stop(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill(signal);
  await Promise.race([ended, sleep(10000)]);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

// The simulator (demo organisation) in a fresh home. `name` starts the home's
// folder name, `env` adds to the programs' environment, `wait` bounds each wait
// for a program (ms).
export async function startStage({ name = 'quork-console-', env: extra = {}, wait = 60000 } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), name));
  const env = { ...process.env, APPDATA: path.join(home, 'appdata'), QUORK_CREDENTIALS_DIR: path.join(home, 'cred'), ...extra };
  const children = [];
  const browsers = [];

  // A program of the build folder, its output collected in child.out and child.err.
  function start(program, args) {
    const child = spawn(path.join(buildDir, program), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.out = '';
    child.err = '';
    child.stdout.on('data', (d) => { child.out += d; });
    child.stderr.on('data', (d) => { child.err += d; });
    children.push(child);
    return child;
  }

  let closed = false;
  // `fn`, closing the stage when it fails.
  const closing = (fn) => async (...args) => {
    try {
      return await fn(...args);
    } catch (e) {
      await stage.close();
      throw e;
    }
  };

  const stage = {
    home, env, start,
    until: (what, fn, ms = wait) => until(what, fn, ms),

    // The service on stage.servicePort, pointed at the simulator; resolves once it answers.
    startService: closing(async () => {
      const service = start('quork-steward', ['-port', String(stage.servicePort), '-apiURL', stage.sim]);
      await stage.until('the service', async () => {
        try { await fetch(`http://127.0.0.1:${stage.servicePort}/`); return true; } catch { return false; }
      });
      return service;
    }),

    // `quork-admin console --no-open` and the launch address it prints.
    startConsole: closing(async () => {
      const child = start('quork-admin', ['--port', String(stage.servicePort), 'console', '--no-open']);
      const launch = await stage.until('the launch address',
        () => (child.out.match(/^http:\/\/127\.0\.0\.1:\d+\/launch\?token=[0-9a-f]{64}$/m) || [])[0]);
      return { child, launch, origin: new URL(launch).origin };
    }),

    // Debian's Chromium, headless (QUORK_CHROMIUM names another build of it).
    launchBrowser: closing(async () => {
      const browser = await chromium.launch({
        executablePath: process.env.QUORK_CHROMIUM || '/usr/bin/chromium',
        args: [...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []), '--disable-background-networking',
          '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-gpu', '--disable-quic'],
      });
      browsers.push(browser);
      return browser;
    }),

    async close() {
      if (closed) return;
      closed = true;
      for (const browser of browsers) await browser.close().catch(() => {});
      for (const child of children.reverse()) await stop(child);
      rmSync(home, { recursive: true, force: true });
    },
  };

  await closing(async () => {
    stage.simPort = await freePort();
    stage.servicePort = await freePort();
    const readyFile = path.join(home, 'sim-ready.json');
    start('quork-backend-sim', ['--port', String(stage.simPort), '--demo', '--ready-file', readyFile]);
    await stage.until('the simulator', () => existsSync(readyFile));
    stage.demo = JSON.parse(readFileSync(readyFile, 'utf8')).demo;
    stage.sim = `http://127.0.0.1:${stage.simPort}`;
  })();
  return stage;
}
