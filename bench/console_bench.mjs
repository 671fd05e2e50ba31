// The console's two benchmarks, in Debian's Chromium (headless), against the
// real service and simulator; run by scripts/run-bench through
// tests/browser/run.sh, rows appended to the summary table:
// - the first page load, cold (a fresh browser profile's cache), to the
//   demo team's members list on screen, by the browser's own clock from the
//   start of the navigation; next to `quork-admin members` in the same run;
// - a team of 1,000 members: listed on screen, and filtered by a search,
//   after its data has arrived.
import { execFileSync } from 'node:child_process';
import { appendFileSync } from 'node:fs';
import path from 'node:path';
// Beside this script in the folder tests/browser/run.sh runs it from.
import { buildDir, startStage } from './console_stage.mjs';

const rounds = Number(process.env.QUORK_CONSOLE_BENCH_ROUNDS || 7);
const stage = await startStage({ name: 'quork-console-bench-', wait: 20000 });
const { env, demo, sim, servicePort } = stage;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const admin = (...args) => execFileSync(path.join(buildDir, 'quork-admin'), ['--port', String(servicePort), ...args],
  { env, input: args.includes('--password-stdin') ? `${password}\n` : undefined, stdio: ['pipe', 'pipe', 'pipe'] });

await stage.startService();
let password = demo.password;
admin('login', demo.username, '--password-stdin');
const { launch, origin } = await stage.startConsole();
const browser = await stage.launchBrowser();
const rows = [];
try {
  // The launch once; its cookie then opens every fresh (cold) profile.
  const first = await browser.newContext();
  const p0 = await first.newPage();
  await p0.goto(launch);
  await p0.waitForFunction(() => document.title.startsWith('Teams'));
  const cookies = await first.cookies();
  await first.close();

  async function coldLoad(teamID) {
    const context = await browser.newContext();
    await context.addCookies(cookies);
    const page = await context.newPage();
    await page.goto(`${origin}/#/team/${encodeURIComponent(teamID)}`);
    await page.waitForFunction(() => performance.getEntriesByName('members-shown').length > 0, null, { timeout: 30000 });
    const marks = await page.evaluate(() => ({
      data: performance.getEntriesByName('members-data')[0].startTime,
      listed: performance.getEntriesByName('members-listed')[0].startTime,
      shown: performance.getEntriesByName('members-shown')[0].startTime,
    }));
    if (process.env.QUORK_CONSOLE_BENCH_DETAIL) {
      console.log(await page.evaluate(() => performance.getEntriesByType('resource').map((e) =>
        `${e.name.replace(location.origin, '')} ${e.startTime.toFixed(0)}-${e.responseEnd.toFixed(0)}`).join('\n')));
      console.log(JSON.stringify(marks));
    }
    return { context, page, marks };
  }

  const loads = [];
  for (let i = 0; i < rounds; i++) {
    const { context, marks } = await coldLoad(demo.team_id);
    loads.push(marks.shown);
    await context.close();
  }
  const cli = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    admin('members', demo.team_id);
    cli.push(performance.now() - t0);
  }
  const load = median(loads);
  const cliMs = median(cli);
  console.log(`console first load, cold, to the demo members: median ${load.toFixed(0)} ms of ${rounds} (${loads.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`quork-admin members of the demo team: median ${cliMs.toFixed(0)} ms`);
  rows.push(['console: first load (cold) to the members list', `${load.toFixed(0)} ms`, `quork-admin members ${cliMs.toFixed(0)} ms`,
    (load / cliMs).toFixed(2), '< 300 ms', load < 300 ? 'met' : 'MISSED']);

  // A team of 1,000 members.
  const members = Array.from({ length: 1000 }, (_, i) => ({ firstname: `Member${i}`, lastname: `Number${i % 97}` }));
  const org = await (await fetch(`${sim}/__sim/organisation`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'big-admin@example.com', password: 'Big-Org-2024', team_name: 'Big team', members, conversations: false }) })).json();
  admin('logout');
  password = 'Big-Org-2024';
  admin('login', 'big-admin@example.com', '--password-stdin');
  const listed = [];
  const built = [];
  const filtered = [];
  for (let i = 0; i < rounds; i++) {
    const { context, page, marks } = await coldLoad(org.team_id);
    const count = await page.locator('#members .rows [role=row]').count();
    if (count < 1000) throw new Error(`only ${count} members listed`);
    listed.push(marks.shown - marks.data);
    built.push(marks.listed - marks.data);
    filtered.push(await page.evaluate(() => new Promise((resolve) => {
      const search = document.querySelector('input[name=search]');
      const t0 = performance.now();
      search.value = 'member42';
      search.dispatchEvent(new Event('input'));
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
    })));
    await context.close();
  }
  const l = median(listed);
  const f = median(filtered);
  console.log(`1,000 members: listed ${l.toFixed(0)} ms after the data (the rows built in ${median(built).toFixed(0)} ms, the rest style, layout and paint), filtered in ${f.toFixed(0)} ms (medians of ${rounds})`);
  rows.push(['console: 1,000 members listed after the data', `${l.toFixed(0)} ms`, '-', '-1', '< 200 ms', l < 200 ? 'met' : 'MISSED']);
  rows.push(['console: 1,000 members filtered (search)', `${f.toFixed(0)} ms`, '-', '-1', '< 200 ms', f < 200 ? 'met' : 'MISSED']);
} finally {
  await stage.close();
}
console.log('\nSummary');
for (const r of rows) console.log(`  ${r[0].padEnd(48)} ${r[1].padStart(10)} ${r[2].padStart(30)} ${r[4].padStart(10)} ${r[5]}`);
if (process.env.QUORK_BENCH_SUMMARY) {
  for (const r of rows) appendFileSync(process.env.QUORK_BENCH_SUMMARY, `${r[0]}\t${r[1]}\t${r[2]}\t${r[3] === '-1' ? '-' : r[3]}\t${r[4]}\t${r[5]}\n`);
}
