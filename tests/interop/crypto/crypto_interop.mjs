// Interop of our ciphers (through crypto_interop_helper) with independent
// implementations: the npm Saltpack package (it writes and reads version 2
// only) and Node's own crypto module for the sealed buffer, PBKDF2 and the
// identity package. Run by run.sh, which installs the npm packages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import tweetnacl from 'tweetnacl';
import { encrypt, decrypt } from '@samuelthomas2774/saltpack';

const helper = process.env.QUORK_CRYPTO_HELPER;
assert.ok(helper, 'QUORK_CRYPTO_HELPER must name the helper program');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quork-crypto-interop-'));
process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));

const C = 1 << 20;
const hex = (b) => Buffer.from(b).toString('hex');
let fileCounter = 0;
const tmpFile = (data) => {
  const p = path.join(tmp, `f${fileCounter++}`);
  if (data !== undefined) fs.writeFileSync(p, data);
  return p;
};

// Runs the helper; returns {ok, stdout, stderr}.
function run(...args) {
  const r = spawnSync(helper, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.error) throw r.error;
  return { ok: r.status === 0, stdout: r.stdout.trim(), stderr: r.stderr.trim() };
}
function mustRun(...args) {
  const r = run(...args);
  assert.ok(r.ok, `helper ${args[0]} failed: ${r.stderr}`);
  return r.stdout;
}

function pattern(size, seed) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
}

// ---- Saltpack ----

const sender = tweetnacl.box.keyPair();
const recipients = [tweetnacl.box.keyPair(), tweetnacl.box.keyPair(), tweetnacl.box.keyPair()];
const sizes = [1, 1000, C - 1, C, C + 1, 2 * C + 5];

test('our decryptor opens what the npm package writes, for every recipient', async () => {
  for (const size of sizes) {
    const plain = pattern(size, size & 0xff);
    const message = await encrypt(plain, sender, recipients.map((r) => r.publicKey));
    const inFile = tmpFile(message);
    recipients.forEach((r, index) => {
      const outFile = tmpFile();
      const info = JSON.parse(mustRun('open', hex(r.secretKey), inFile, outFile));
      assert.equal(info.version, 2);
      assert.equal(info.index, index, `size ${size}`);
      assert.equal(info.sender, hex(sender.publicKey), `size ${size}`);
      assert.ok(fs.readFileSync(outFile).equals(plain), `plaintext of size ${size}, recipient ${index}`);
    });
    const stranger = tweetnacl.box.keyPair();
    const refused = run('open', hex(stranger.secretKey), inFile, tmpFile());
    assert.equal(refused.ok, false);
    assert.match(refused.stderr, /not addressed to this key/);
  }
});

test('the npm package writes no payload packet for an empty message, which we refuse as truncated', async () => {
  const message = await encrypt(Buffer.alloc(0), sender, [recipients[0].publicKey]);
  const r = run('open', hex(recipients[0].secretKey), tmpFile(message), tmpFile());
  assert.equal(r.ok, false);
  assert.match(r.stderr, /truncated: no final packet/);
});

test('the npm package opens our version 2 messages and sees our sender', async () => {
  for (const size of [0, ...sizes]) {
    const plain = pattern(size, 7);
    const outFile = tmpFile();
    mustRun('seal', '2', hex(sender.secretKey), recipients.map((r) => hex(r.publicKey)).join(','), tmpFile(plain),
            outFile);
    const message = fs.readFileSync(outFile);
    for (const r of recipients) {
      const opened = await decrypt(message, r, sender.publicKey);
      assert.ok(Buffer.from(opened).equals(plain), `size ${size}`);
      assert.equal(hex(opened.sender_public_key), hex(sender.publicKey));
    }
  }
});

// ---- sealed buffer (AES-256-CBC + HMAC-SHA-256) with Node's crypto ----

function nodeSeal(key, plain) {
  const iv = crypto.randomBytes(16);
  const c = crypto.createCipheriv('aes-256-cbc', key.subarray(0, 32), iv);  // PKCS#7 by default
  const body = Buffer.concat([iv, c.update(plain), c.final()]);
  const tag = crypto.createHmac('sha256', key.subarray(32)).update(body).digest();
  return Buffer.concat([body, tag]);
}

function nodeOpen(key, sealed) {
  const body = sealed.subarray(0, sealed.length - 32);
  const tag = crypto.createHmac('sha256', key.subarray(32)).update(body).digest();
  assert.ok(crypto.timingSafeEqual(tag, sealed.subarray(sealed.length - 32)), 'tag');
  const d = crypto.createDecipheriv('aes-256-cbc', key.subarray(0, 32), body.subarray(0, 16));
  return Buffer.concat([d.update(body.subarray(16)), d.final()]);
}

test('sealed buffers cross between Node and us, whole and streamed', () => {
  const key = crypto.randomBytes(64);
  for (const size of [0, 1, 15, 16, 17, 100 * 16 - 1, 200 * 16, 300001]) {
    const plain = pattern(size, 3);
    const theirs = tmpFile(nodeSeal(key, plain));
    for (const cmd of ['cbc-open', 'cbc-stream']) {
      const out = tmpFile();
      mustRun(cmd, hex(key), theirs, out);
      assert.ok(fs.readFileSync(out).equals(plain), `${cmd} of ${size} bytes`);
    }
    const ours = tmpFile();
    mustRun('cbc-seal', hex(key), tmpFile(plain), ours);
    const sealed = fs.readFileSync(ours);
    assert.equal(sealed.length, 16 + (Math.floor(size / 16) + 1) * 16 + 32);
    assert.ok(nodeOpen(key, sealed).equals(plain), `node opens our ${size} bytes`);
  }
  const damaged = nodeSeal(key, pattern(5000, 1));
  damaged[damaged.length - 1] ^= 1;
  const f = tmpFile(damaged);
  assert.match(run('cbc-open', hex(key), f, tmpFile()).stderr, /^authentication failed$/);
  assert.match(run('cbc-stream', hex(key), f, tmpFile()).stderr, /^tag invalid$/);
});

// ---- PBKDF2, HMAC and the identity package with Node's crypto ----

test('PBKDF2 and HMAC agree with Node', () => {
  const cases = [
    ['correct horse battery staple', crypto.randomBytes(64), 50000, 64, 'sha512'],
    ['pässwörd ✓', crypto.randomBytes(16), 1000, 32, 'sha256'],
    ['', Buffer.from('salt'), 1, 64, 'sha512'],
  ];
  for (const [pass, salt, iter, len, hash] of cases) {
    assert.equal(mustRun('pbkdf2', pass, hex(salt), String(iter), String(len), hash),
                 hex(crypto.pbkdf2Sync(Buffer.from(pass, 'utf8'), salt, iter, len, hash)));
  }
  assert.equal(mustRun('hmac', 'secret ✓', 'message'),
               crypto.createHmac('sha256', 'secret ✓').update('message').digest('base64'));
});

const keyring = {
  Keys: ['IdentitySigning', 'IdentityEncryption', 'MessagingEncryption'].map((usage, i) => ({
    KeyID: crypto.createHash('sha256').update(String(i)).digest('base64'),
    Encoding: 'base64',
    Description: `${usage}PrivateKey`,
    Subject: 'uid:admin',
    Fingerprint: '',
    Protocol: usage === 'IdentitySigning' ? 'TavernixEd25519' : 'Saltpack',
    Usage: usage,
    CreatedAt: '2024-05-06T07:08:09.123456789Z',
    ExpiresAt: '0001-01-01T00:00:00Z',
    Key: crypto.randomBytes(usage === 'IdentitySigning' ? 64 : 32).toString('base64'),
  })),
};

test('identity packages written by Node open here', () => {
  const pass = 'Zebra stripes 42!';
  const salt = crypto.randomBytes(64);
  const key = crypto.pbkdf2Sync(pass, salt, 50000, 64, 'sha512');
  const pkg = {
    ipv: '1.0',
    s: salt.toString('base64'),
    kr: nodeSeal(key, Buffer.from(JSON.stringify(keyring))).toString('base64'),
    uid: nodeSeal(key, Buffer.from('uid:admin')).toString('base64'),
  };
  const text = Buffer.from(JSON.stringify(pkg)).toString('base64');
  const opened = JSON.parse(mustRun('idpkg-open', pass, tmpFile(text)));
  assert.equal(opened.uid, 'uid:admin');
  assert.deepEqual(opened.keyring, keyring);
  const wrong = run('idpkg-open', 'zebra stripes 42!', tmpFile(text));
  assert.equal(wrong.ok, false);
  assert.equal(wrong.stderr, 'authentication failed');
  const newer = Buffer.from(JSON.stringify({ ...pkg, ipv: '2.0' })).toString('base64');
  assert.equal(run('idpkg-open', pass, tmpFile(newer)).stderr, 'incorrect version');
});

test('identity packages written here open in Node', () => {
  const pass = 'Zebra stripes 42!';
  const text = mustRun('idpkg-seal', pass, 'uid:admin', tmpFile(JSON.stringify(keyring)));
  const json = Buffer.from(text, 'base64').toString('utf8');
  const pkg = JSON.parse(json);
  assert.deepEqual(Object.keys(pkg), ['ipv', 's', 'kr', 'uid']);
  assert.equal(pkg.ipv, '1.0');
  const salt = Buffer.from(pkg.s, 'base64');
  assert.equal(salt.length, 64);
  const key = crypto.pbkdf2Sync(pass, salt, 50000, 64, 'sha512');
  assert.equal(nodeOpen(key, Buffer.from(pkg.uid, 'base64')).toString('utf8'), 'uid:admin');
  const ring = nodeOpen(key, Buffer.from(pkg.kr, 'base64')).toString('utf8');
  assert.deepEqual(JSON.parse(ring), keyring);
  // Members are written in field order, every one of them.
  assert.deepEqual(Object.keys(JSON.parse(ring).Keys[0]), Object.keys(keyring.Keys[0]));
});
