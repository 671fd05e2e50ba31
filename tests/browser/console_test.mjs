// The management console in a real browser (Debian's Chromium, headless,
// driven by playwright-core) against the real service and the simulator's
// demo organisation: the flows an administrator goes through, an
// accessibility check of every page (axe-core), and the screenshots of the
// documentation.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { buildDir, startStage, stop } from './console_stage.mjs';

const sourceDir = path.resolve(process.env.STEWARD_SOURCE_DIR || '.');
const axeSource = readFileSync(path.resolve('node_modules/axe-core/axe.min.js'), 'utf8');
const shotsDir = path.join(buildDir, 'console-screenshots');
const stage = await startStage({ env: { TZ: 'Europe/Berlin' } });
const { home, env, demo, sim, servicePort } = stage;

let service = await stage.startService();
const { child: console_, launch, origin } = await stage.startConsole();
const browser = await stage.launchBrowser();
const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 860 }, locale: 'en-GB', timezoneId: 'Europe/Berlin' });
// Generous but bounded waits: CI runs this beside other tests on a busy machine.
context.setDefaultTimeout(60000);
const page = await context.newPage();
const problems = [];
page.on('console', (m) => { if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) problems.push(m.text()); });
page.on('pageerror', (e) => problems.push(String(e)));
page.on('request', (r) => { if (!r.url().startsWith(origin) && !r.url().startsWith('blob:') && !r.url().startsWith('data:')) problems.push(`request to another host: ${r.url()}`); });

const checked = new Set();
async function accessible(name) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`), [], `accessibility of ${name}`);
  checked.add(name);
}
async function shot(name) {
  mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`), fullPage: true });
}
const step = (text) => console.log(`- ${text}`);
const exportsDir = path.join(home, 'exports');
mkdirSync(exportsDir);

try {
  step('launch: the token gives a cookie and leaves the address bar');
  await page.goto(launch);
  await page.getByLabel('E-mail address').waitFor();
  assert.equal(page.url(), `${origin}/#/login?next=%2Fteams`);
  await accessible('login');
  await shot('console-login');

  step('log in with a wrong password: the sentence beside the form');
  await page.getByLabel('E-mail address').fill(demo.username);
  await page.getByLabel('Password').fill('wrong password');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByText('The e-mail address or the password is wrong.').waitFor();
  await page.getByLabel('Password').fill(demo.password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('heading', { name: 'Teams' }).waitFor();
  await page.getByText('Logged in as').waitFor();
  await accessible('teams');

  step('the demo members are listed');
  await page.getByRole('link', { name: 'Quork Demo Team' }).first().click();
  const table = page.locator('#members');
  await table.getByText('Ann').first().waitFor();
  for (const name of ['Ann', 'Ben', 'Cleo']) assert.ok(await table.getByText(name, { exact: false }).count() > 0, name);
  await accessible('members');

  step('invite one and see them');
  await page.locator('#invite').getByLabel('E-mail address').fill('new.person@example.com');
  await page.locator('#invite').getByLabel('First name').fill('Nora');
  await page.locator('#invite').getByLabel('Last name').fill('New');
  await page.locator('#invite').getByRole('button', { name: 'Invite' }).click();
  await page.getByText('Nora New was invited.').waitFor();
  await table.getByText('new.person@example.com').waitFor();

  step('no key material reaches the page, not even public keys');
  const listed = await page.evaluate(() => fetch('/api/members', { method: 'POST', headers: { 'X-Quork-Console': '1', 'Content-Type': 'application/json' },
    body: JSON.stringify({ teamID: 'tid:quork-demo-team' }) }).then((r) => r.text()));
  assert.match(listed, /uid:quork-demo-ann/);
  assert.doesNotMatch(listed, /key_ring|keyRing|IdentitySigning/);

  step('search and the status filter');
  await page.getByLabel('Search').fill('nora');
  await page.getByText('1 of 5 members shown').waitFor();
  await page.getByLabel('Search').fill('');
  await page.getByLabel('Status').selectOption('invited');
  await page.getByText('1 of 5 members shown').waitFor();
  await page.getByLabel('Status').selectOption('');
  await shot('console-members');

  step('a CSV of three rows with a bad one: two invited, one refused with its reason');
  const csvFile = path.join(home, 'people.csv');
  writeFileSync(csvFile, 'email,first name,last name\nomar@example.com,Omar,One\nnot-an-address,Bad,Row\npia@example.com,Pia,Two\n');
  await page.locator('#invite-csv').getByLabel('CSV file').setInputFiles(csvFile);
  await page.getByRole('button', { name: 'Invite everyone in the file' }).click();
  await page.getByText('2 invited, 0 already invited, 1 refused.').waitFor();
  assert.equal(await page.locator('#csv-results tr[data-result=invited]').count(), 2);
  assert.match(await page.locator('#csv-results tr[data-result=refused]').innerText(), /not-an-address.*Refused.*is not an e-mail address/s);
  step('the same file again: rows already invited are reported as such');
  await page.getByRole('button', { name: 'Invite everyone in the file' }).click();
  await page.getByText('0 invited, 2 already invited, 1 refused.').waitFor();

  step('member actions: correct a name, archive (a wrong password first), revoke, a data-key restoration');
  const row = (name) => table.locator('[role=row]', { hasText: name });
  const dialog = page.getByRole('dialog');
  await row('Ben Okafor').getByRole('button', { name: 'Correct name' }).click();
  await dialog.getByLabel('First name').fill('Benjamin');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await row('Benjamin Okafor').getByText('The name was corrected.').waitFor();
  await row('Cleo Park').getByRole('button', { name: 'Archive' }).click();
  await dialog.getByLabel('Your account password').fill('not my password');
  await dialog.getByRole('button', { name: 'Archive member' }).click();
  await row('Cleo Park').getByText('The password is wrong.').waitFor();
  await row('Cleo Park').getByRole('button', { name: 'Archive' }).click();
  await dialog.getByLabel('Your account password').fill(demo.password);
  await dialog.getByRole('button', { name: 'Archive member' }).click();
  await row('Cleo Park').getByText('The member was archived.').waitFor();
  assert.match(await row('Cleo Park').innerText(), /Archived/);
  await row('Nora New').getByRole('button', { name: 'Revoke invitation' }).click();
  await dialog.getByRole('button', { name: 'Revoke' }).click();
  await row('Nora New').waitFor({ state: 'detached' });
  await fetch(`${sim}/__sim/keyRestoration`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ team_id: demo.team_id, user_id: demo.members[0] }) });
  await page.reload();
  await row('Ann Lee').getByText('asks for data-key restoration').waitFor();
  await row('Ann Lee').getByRole('button', { name: 'Restore data key' }).click();
  await dialog.getByLabel('Your key backup passphrase').fill(demo.passphrase);
  await dialog.getByRole('button', { name: 'Restore' }).click();
  await row('Ann Lee').getByText('The data key was restored.').waitFor();

  step('the audit log, read whole, and its CSV');
  await page.getByRole('link', { name: 'Audit log' }).click();
  await page.getByRole('button', { name: 'Show events' }).click();
  await page.getByText(/\d+ events, newest first/).waitFor();
  // Newest first: the restoration done last heads the list.
  assert.match(await page.locator('#audit tbody tr').first().innerText(), /Key Restored/);
  assert.match(await page.locator('#audit tbody').innerText(), /Member invited\tuser email: pia@example\.com/);
  await accessible('audit');
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download as CSV' }).click()]);
  const csv = readFileSync(await download.path(), 'utf8');
  assert.match(csv, /^time,created,event,subject,author_id,author_name,author_email,details\r?\n/);
  assert.match(csv, /new\.person@example\.com/);

  step("Ann's export with attachments: progress to the end, the folder verified whole");
  await page.getByRole('link', { name: 'Export' }).click();
  await page.getByLabel('The members I pick').check();
  await page.getByLabel(/^Ann /).check();
  await page.getByLabel('Include attachments').check();
  await page.getByLabel('Export into the folder').fill('exports');
  await page.getByLabel('Your key backup passphrase').fill(demo.passphrase);
  await page.getByRole('button', { name: 'Start export' }).click();
  await page.getByText("Give the export folder's full path").waitFor();
  await page.getByLabel('Export into the folder').fill(exportsDir);
  await page.getByLabel('Your key backup passphrase').fill(demo.passphrase);
  await accessible('export');
  await page.getByRole('button', { name: 'Start export' }).click();
  await page.locator('#export-results tr[data-state=done]').waitFor({ timeout: 120000 });
  assert.equal(await page.locator('progress').evaluate((p) => p.value), 1);
  const done = await page.locator('#export-results tr[data-state=done]').innerText();
  assert.match(done, /Whole export, \d+ files verified; signed by Dana Admin \(uid:quork-demo-admin\), key SHA256:/);
  const folders = readdirSync(exportsDir);
  assert.equal(folders.length, 1);
  assert.ok(done.includes(folders[0]), 'the folder is shown');
  const info = JSON.parse(readFileSync(path.join(exportsDir, folders[0], 'export.json'), 'utf8'));
  assert.ok(info.counts.attachments > 0, 'attachments exported');
  assert.ok(done.includes(String(info.counts.messagesWritten)), 'the counts are shown');

  step('verify an existing folder');
  await page.getByRole('link', { name: 'Verify' }).click();
  await page.getByLabel('Export folder').fill(path.join(exportsDir, folders[0]));
  await page.getByRole('button', { name: 'Verify' }).click();
  await page.getByText(/Whole export, \d+ files verified; signed by Dana Admin \(uid:quork-demo-admin\), key SHA256:/).waitFor();
  await accessible('verify');

  step('a slowed export cancelled: no folder left');
  await fetch(`${sim}/__sim/faults`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: '/teams/archive/messages/list', delay_ms: 6000, times: 0 }) });
  const slowDir = path.join(home, 'slow');
  mkdirSync(slowDir);
  await page.getByRole('link', { name: 'Export' }).click();
  await page.getByLabel('The members I pick').check();
  await page.getByLabel(/^Ann /).check();
  await page.getByLabel('Export into the folder').fill(slowDir);
  await page.getByLabel('Your key backup passphrase').fill(demo.passphrase);
  await page.getByRole('button', { name: 'Start export' }).click();
  // The backend holds each message list for 6 s: the export is still running when Cancel is pressed.
  await page.getByText(/Exporting Ann .*: \d+ of \d+ conversations/).waitFor();
  await shot('console-export');
  await page.getByRole('button', { name: 'Cancel export' }).click();
  await accessible('export in progress');
  await page.locator('#export-results tr[data-state=cancelled]').waitFor({ timeout: 120000 });
  await page.getByText('The export was cancelled.').waitFor();
  await fetch(`${sim}/__sim/faults`, { method: 'DELETE' });
  assert.deepEqual(readdirSync(slowDir), []);

  step('settings: the proxy password is write-only');
  await page.getByRole('link', { name: 'Settings' }).click();
  await page.getByLabel('Proxy type').selectOption('none');
  await page.getByLabel('Password', { exact: true }).fill('proxy secret');
  await page.getByRole('button', { name: 'Save proxy' }).click();
  await page.getByText('The proxy settings were saved.').waitFor();
  await page.getByText('A password is set.').waitFor();
  assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), '');
  assert.ok(!(await page.content()).includes('proxy secret'));
  await accessible('settings');

  step('the service stopped and started again while the page is open');
  await page.getByRole('link', { name: 'Teams' }).click();
  await page.getByRole('heading', { name: 'Teams' }).waitFor();
  await stop(service);
  await page.getByRole('link', { name: 'Audit log' }).click();
  await page.getByText('The Quork Steward service is not running.').first().waitFor();
  service = await stage.startService();
  await page.locator('#banner').waitFor({ state: 'hidden' });
  // A restarted service has no session: the login form, and back to the page.
  if (await page.getByRole('button', { name: 'Log in' }).count()) {
    await page.getByLabel('E-mail address').fill(demo.username);
    await page.getByLabel('Password').fill(demo.password);
    await page.getByRole('button', { name: 'Log in' }).click();
  }
  await page.getByRole('heading', { name: 'Audit log' }).waitFor();

  step('a session ended elsewhere: the login form, then back to the page');
  await page.getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Settings' }).waitFor();
  execFileSync(path.join(buildDir, 'quork-admin'), ['--port', String(servicePort), 'logout'], { env, stdio: 'ignore' });
  await page.getByRole('link', { name: 'Verify' }).click();
  await page.getByRole('button', { name: 'Log in' }).waitFor();
  assert.match(page.url(), /#\/login\?next=%2Fverify$/);
  await page.getByLabel('E-mail address').fill(demo.username);
  await page.getByLabel('Password').fill(demo.password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('heading', { name: 'Verify an export' }).waitFor();

  step('error reports off; a team created and renamed');
  await page.getByRole('link', { name: 'Settings' }).click();
  await page.getByLabel('Send error reports to the makers of Quork Steward').uncheck();
  await page.locator('#error-reports').getByRole('button', { name: 'Save' }).click();
  await page.getByText('Error reports are off.').waitFor();
  await page.getByRole('link', { name: 'Teams' }).click();
  await page.getByLabel('Team name').fill('Second Team');
  await page.getByLabel('Your key backup passphrase').fill(demo.passphrase);
  await page.getByRole('button', { name: 'Create team' }).click();
  await page.getByText('The team Second Team was created.').waitFor();
  await page.getByRole('row', { name: /Second Team/ }).getByRole('button', { name: 'Rename' }).click();
  await page.getByRole('dialog').getByLabel('New name').fill('Renamed Team');
  await page.getByRole('dialog').getByRole('button', { name: 'Rename' }).click();
  await page.getByRole('link', { name: 'Renamed Team' }).waitFor();

  step('log out');
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.getByRole('button', { name: 'Log in' }).waitFor();

  step('an account without keys: the key-backup form after the login');
  await fetch(`${sim}/__sim/users`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'fresh@example.com', password: 'Fresh-Account-1', firstname: 'Fay', lastname: 'Fresh' }) });
  await page.getByLabel('E-mail address').fill('fresh@example.com');
  await page.getByLabel('Password').fill('Fresh-Account-1');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('heading', { name: 'Back up your keys' }).waitFor();
  await accessible('key backup');
  await page.getByLabel('Key backup passphrase').fill('a fresh passphrase');
  await page.getByLabel('The passphrase again').fill('a fresh passphrase');
  await page.getByRole('button', { name: 'Create and back up my keys' }).click();
  await page.getByRole('heading', { name: 'Teams' }).waitFor();
  await page.getByText('Fay Fresh').waitFor();

  step('Ctrl-C stops the console');
  await stop(console_, 'SIGINT');
  assert.equal(console_.exitCode, 0, console_.err);

  assert.deepEqual(problems, [], 'no script error, CSP violation or foreign request');
  for (const secret of [demo.password, demo.passphrase, 'proxy secret', 'a fresh passphrase', new URL(launch).searchParams.get('token')]) {
    assert.ok(!console_.out.slice(launch.length).includes(secret) && !console_.err.includes(secret), 'no secret in the console output');
  }
  if (process.env.QUORK_UPDATE_SCREENSHOTS === '1') {
    for (const name of ['console-login', 'console-members', 'console-export']) {
      writeFileSync(path.join(sourceDir, 'docs', 'images', `${name}.png`), readFileSync(path.join(shotsDir, `${name}.png`)));
    }
  }
  console.log(`console browser tests: ok (accessibility checked: ${[...checked].join(', ')})`);
} finally {
  await stage.close();
}
