// The console's page: a hash router over the pages, the logged-in bar, and
// the banner of a stopped service, which polls until the service is back.
import { api, h, on } from './util.js';
import { loginPage, keyBackupPage } from './pages/login.js';
import { teamsPage } from './pages/teams.js';
import { membersPage } from './pages/members.js';
import { auditPage } from './pages/audit.js';
import { exportPage } from './pages/export.js';
import { verifyPage } from './pages/verify.js';
import { settingsPage } from './pages/settings.js';

const state = { status: null, downTimer: null };
const main = document.getElementById('main');

function route() {
  const hash = location.hash.replace(/^#/, '') || '/teams';
  const [path, query = ''] = hash.split('?');
  return { path, parts: path.split('/').filter(Boolean).map(decodeURIComponent), params: new URLSearchParams(query) };
}

function go(path) { location.hash = '#' + path; }

const pages = {
  login: loginPage,
  'key-backup': keyBackupPage,
  teams: teamsPage,
  team: membersPage,
  audit: auditPage,
  export: exportPage,
  verify: verifyPage,
  settings: settingsPage,
};

const titles = {
  login: 'Log in', 'key-backup': 'Back up your keys', teams: 'Teams', team: 'Members', audit: 'Audit log',
  export: 'Export', verify: 'Verify an export', settings: 'Settings',
};

function renderWho() {
  const who = document.getElementById('who');
  const nav = document.getElementById('nav');
  const s = state.status;
  if (s && s.service === 'down') return;  // who was logged in stays shown while the service is away
  if (!s || !s.loggedIn) {
    who.replaceChildren();
    nav.hidden = true;
    return;
  }
  nav.hidden = false;
  const u = s.user || {};
  const name = [u.firstName, u.lastName].filter(Boolean).join(' ') || u.email || 'Administrator';
  who.replaceChildren(
    h('span', {}, 'Logged in as ', h('strong', {}, name), u.email && name !== u.email ? ` (${u.email})` : ''),
    h('button', { type: 'button', onclick: logout }, 'Log out'));
  const current = route().parts[0];
  for (const a of nav.querySelectorAll('a')) {
    const target = a.getAttribute('href').slice(2);
    if (target === current || (current === 'team' && target === 'teams')) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
}

async function logout() {
  try { await api('POST', '/logout'); } catch { /* the status below tells */ }
  state.status = null;
  go('/login');
}

function showBanner(text) {
  const banner = document.getElementById('banner');
  if (!text) { banner.hidden = true; banner.replaceChildren(); return; }
  banner.hidden = false;
  banner.replaceChildren(text);
}

async function refreshStatus() {
  try {
    state.status = await api('GET', '/status');
  } catch (err) {
    state.status = null;
    throw err;
  }
  return state.status;
}

// While the service is down: poll its status every two seconds, and render
// the page again once it answers.
function serviceDown() {
  showBanner('The Quork Steward service is not running. Start it again; this page reconnects by itself.');
  if (state.downTimer) return;
  state.downTimer = setInterval(async () => {
    try {
      const s = await refreshStatus();
      if (s.service === 'up') {
        clearInterval(state.downTimer);
        state.downTimer = null;
        showBanner(null);
        render();
      }
    } catch { /* still down */ }
  }, 2000);
}

on('down', serviceDown);
on('loggedOut', () => {
  const r = route();
  if (r.parts[0] === 'login') return;
  state.status = null;
  go('/login?next=' + encodeURIComponent(r.path + (r.params.toString() ? '?' + r.params : '')));
});
on('noSession', () => {
  main.replaceChildren(h('h1', {}, 'Open the console again'),
    h('p', {}, 'This page has no console session. Run "quork-admin console" and open the address it prints.'));
});

let renderCount = 0;
// The page to show for a status; null: the route's own.
function redirectFor(status, r) {
  const name = r.parts[0] || 'teams';
  if (!status.loggedIn && name !== 'login') return '/login?next=' + encodeURIComponent(r.path);
  if (status.loggedIn && name === 'login') return r.params.get('next') || '/teams';
  if (status.loggedIn && status.needKeyBackup && name !== 'key-backup') return '/key-backup';
  return null;
}

async function render() {
  const mine = ++renderCount;
  const r = route();
  let name = r.parts[0] || 'teams';
  if (!pages[name]) name = 'teams';
  // The status is asked for while the page already loads its data (a page
  // that needs a session fails with 401 anyway, which leads to the login).
  const statusAnswer = refreshStatus();
  const early = name !== 'login' && name !== 'key-backup';
  const view = h('div', {});
  const show = async (status) => {
    renderWho();
    document.title = `${titles[name]} · Quork Steward console`;
    const ctx = { state, status, route: r, go, refreshStatus, render };
    main.replaceChildren(view);
    try {
      await pages[name](view, ctx);
    } catch (err) {
      if (mine === renderCount && err.status !== 401 && err.data.service !== 'down') view.append(h('p', { class: 'error' }, err.message));
    }
  };
  let shown = null;
  if (early) shown = show(null);
  let status;
  try {
    status = await statusAnswer;
  } catch (err) {
    if (err.status === 401) return;  // no console session: shown already
    main.replaceChildren(h('p', { class: 'error' }, err.message));
    return;
  }
  if (mine !== renderCount) return;
  if (status.service === 'down') {
    serviceDown();
    renderWho();
    main.replaceChildren(h('h1', {}, 'Waiting for the service'),
      h('p', {}, 'The console is waiting for the Quork Steward service to start.'));
    return;
  }
  showBanner(null);
  const elsewhere = redirectFor(status, r);
  if (elsewhere) {
    go(elsewhere);
    return;
  }
  renderWho();
  if (!shown) shown = show(status);
  await shown;
  if (mine === renderCount) main.focus({ preventScroll: true });
}

window.addEventListener('hashchange', render);
render();
