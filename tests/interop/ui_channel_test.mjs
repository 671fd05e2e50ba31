// An independent management UI written against the channel's published rules
// only: tweetnacl for the box, Node's crypto for the HMAC, fetch for HTTP.
// It starts the real quork-steward, reads the key file of the credential
// store, registers, sends a signed and encrypted request and opens the answer.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

const buildDir = process.env.STEWARD_BUILD_DIR || 'build';

function loadTweetnacl() {
  const dir = path.resolve(buildDir, 'node-interop', 'ui_channel');
  if (!existsSync(path.join(dir, 'node_modules', 'tweetnacl'))) {
    mkdirSync(dir, { recursive: true });
    execFileSync('npm', ['install', '--no-audit', '--no-fund', '--silent', '--prefix', dir, 'tweetnacl@1.0.3'],
                 { stdio: 'inherit' });
  }
  return createRequire(path.join(dir, 'index.js'))('tweetnacl');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitReady(base, child) {
  for (let i = 0; i < 500; i++) {
    if (child.exitCode !== null) throw new Error(`quork-steward ended with ${child.exitCode}`);
    try {
      await fetch(base + '/');
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  throw new Error('quork-steward did not start listening');
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');

function sign(key, method, resource, date) {
  const text = `Method: ${method}\nResource: ${resource}\nX-Tavernix-Date: ${date}\n`;
  return createHmac('sha256', key).update(text).digest('hex');
}

async function main() {
  const nacl = loadTweetnacl();
  const home = mkdtempSync(path.join(tmpdir(), 'quork-interop-'));
  const credentials = path.join(home, 'credentials');
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = spawn(path.resolve(buildDir, 'quork-steward'),
                      ['-port', String(port), '-apiURL', 'http://127.0.0.1:9'],
                      { env: { ...process.env, APPDATA: path.join(home, 'appdata'), QUORK_CREDENTIALS_DIR: credentials },
                        stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  try {
    await waitReady(base, child);

    const keyText = readFileSync(path.join(credentials, 'Quork%20background%20service%2FQuork'), 'latin1');
    assert.match(keyText, /^[0-9a-f]{64}$/);
    const servicePk = Buffer.from(keyText, 'hex');
    const ui = nacl.box.keyPair();

    const send = async (method, resource, body, { mac } = {}) => {
      const date = new Date().toUTCString();
      const headers = { 'X-Tavernix-Date': date, Authorization: mac ?? sign(servicePk, method, resource, date) };
      const res = await fetch(base + resource, { method, headers, body });
      return { status: res.status, text: await res.text() };
    };
    const seal = (plain) => {
      const nonce = nacl.randomBytes(nacl.box.nonceLength);
      return hex(nonce) + hex(nacl.box(Buffer.from(plain, 'utf8'), nonce, servicePk, ui.secretKey));
    };
    const open = (text) => {
      const raw = Buffer.from(text, 'hex');
      assert.equal(raw.length * 2, text.length, 'answer is hexadecimal');
      const plain = nacl.box.open(raw.subarray(24), raw.subarray(0, 24), servicePk, ui.secretKey);
      assert.ok(plain, 'answer opens with the UI key');
      return Buffer.from(plain).toString('utf8');
    };

    assert.equal((await send('GET', '/config', undefined, { mac: '0'.repeat(64) })).status, 401);

    const reg = await send('POST', '/session/register', JSON.stringify({ pub: hex(ui.publicKey) }));
    assert.deepEqual(reg, { status: 200, text: '' });

    const stored = await send('POST', '/config', seal(JSON.stringify({ ui: 'node', n: 1 })));
    assert.deepEqual(stored, { status: 204, text: '' });

    const got = await send('GET', '/config');
    assert.equal(got.status, 200);
    assert.equal(got.text.length, 2 * (40 + open(got.text).length));
    assert.deepEqual(JSON.parse(open(got.text)), { n: 1, ui: 'node' });

    assert.ok(!log.includes(keyText), 'the service key is never logged');
    console.log('ui_channel interop: ok');
  } finally {
    child.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
