// The audit log: a span of local dates, read whole (page by page), newest
// first, and downloadable as CSV.
import { api, busy, download, field, fullName, h, localTime, messageArea } from '../util.js';
import { teamPicker } from './common.js';

const eventNames = {
  'event.teams.TeamCreated': 'Team created',
  'event.teams.TeamMemberInvitedEvent': 'Member invited',
  'event.teams.TeamMemberJoinedEvent': 'Member joined',
  'event.teams.TeamMemberRemovedEvent': 'Member removed',
  'event.teams.TeamMemberArchivedEvent': 'Member archived',
  'event.teams.TeamRenamed': 'Team renamed',
};

function eventName(kind) {
  if (eventNames[kind]) return eventNames[kind];
  const last = String(kind || '').split('.').pop().replace(/Event$/, '');
  return last.replace(/([a-z])([A-Z])/g, '$1 $2');
}

function author(a) {
  const who = (a && (a.user || a.member || a)) || {};
  return fullName(who.first_name, who.last_name) || who.email || who.identity || '';
}

function details(e) {
  return (Array.isArray(e.payload) ? e.payload : []).map((p) => `${String(p.key).toLowerCase().replace(/_/g, ' ')}: ${p.value}`).join(', ');
}

// Local midnight of a yyyy-mm-dd date, in milliseconds.
function localMidnight(text) {
  const [y, m, d] = text.split('-').map(Number);
  return new Date(y, m - 1, d).getTime();
}

function isoDate(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export async function auditPage(view, ctx) {
  view.append(h('h1', {}, 'Audit log'));
  const picker = await teamPicker(ctx.route.params.get('team'));
  const today = new Date();
  const monthAgo = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 30);
  const from = h('input', { name: 'from', type: 'date', value: isoDate(monthAgo) });
  const to = h('input', { name: 'to', type: 'date', value: isoDate(today) });
  const show = h('button', { type: 'submit' }, 'Show events');
  const csv = h('button', { type: 'button', class: 'plain', disabled: true }, 'Download as CSV');
  const area = messageArea();
  const count = h('p', { class: 'muted', role: 'status', 'aria-live': 'polite' });
  const body = h('tbody', {});
  const table = h('table', { id: 'audit' },
    h('thead', {}, h('tr', {}, ['Time', 'By', 'Event', 'Details'].map((t) => h('th', { scope: 'col' }, t)))), body);
  let lastQuery = null;

  function query() {
    const q = { teamID: picker.select.value };
    if (from.value) q.fromMs = localMidnight(from.value);
    if (to.value) q.toMs = localMidnight(to.value) + 86400000 - 1;  // the whole last day
    return q;
  }

  const form = h('form', { class: 'row' }, picker.label, field('From (local date)', from), field('To (local date)', to), show, csv);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(show, area, async () => {
      if (from.value && to.value && from.value > to.value) throw new Error('The first date lies after the last one.');
      lastQuery = query();
      count.textContent = 'Reading the audit log…';
      const answer = await api('POST', '/audit', lastQuery);
      body.replaceChildren(...answer.events.map((e) => h('tr', {},
        h('td', {}, localTime(e.created)), h('td', {}, author(e.author)), h('td', {}, eventName(e.kind)), h('td', {}, details(e)))));
      count.textContent = answer.events.length ? `${answer.events.length} events, newest first` : 'No events in this span.';
      csv.disabled = !answer.events.length;
    });
  });
  csv.addEventListener('click', () => busy(csv, area, async () => {
    const answer = await api('POST', '/audit', { ...lastQuery, csv: true });
    const team = picker.teams.find((t) => t.teamID === lastQuery.teamID);
    download(`audit-${(team && team.teamName ? team.teamName : 'team').replace(/[^A-Za-z0-9_-]+/g, '_')}-${from.value || 'start'}-${to.value || 'now'}.csv`, answer.csv);
  }));
  view.append(h('div', { class: 'card' }, form, area), h('div', { class: 'card' }, count, table));
}
