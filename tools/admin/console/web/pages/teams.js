// Teams: list, create, repair (with the passphrase), rename.
import { api, askDialog, busy, field, h, messageArea } from '../util.js';

const roleNames = { 'team:admin': 'Administrator', 'team:member': 'Member', 'team:guest': 'Guest' };
const teamStatus = { active: 'Active', nokeys: 'Keys missing: repair them', inactive: 'Inactive', suspended: 'Suspended' };

export async function teamsPage(view, ctx) {
  view.append(h('h1', {}, 'Teams'));
  const listArea = messageArea();
  const table = h('table', {}, h('caption', { class: 'muted caption' }, 'Your teams'),
    h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Team'), h('th', { scope: 'col' }, 'Your role'),
      h('th', { scope: 'col' }, 'Status'), h('th', { scope: 'col' }, 'Actions'))));
  const body = h('tbody', {});
  table.append(body);
  view.append(h('div', { class: 'card' }, table, listArea));

  async function load() {
    const answer = await api('GET', '/teams');
    const teams = answer.teams || [];
    body.replaceChildren();
    if (!teams.length) body.append(h('tr', {}, h('td', { colspan: 4 }, 'You administer no team yet. Create one below.')));
    for (const team of teams) {
      const area = messageArea();
      const rename = h('button', { type: 'button', class: 'plain' }, 'Rename');
      rename.addEventListener('click', async () => {
        const values = await askDialog(`Rename ${team.teamName}`,
          field('New name', h('input', { name: 'name', value: team.teamName, required: true })), 'Rename');
        if (!values) return;
        busy(rename, area, async () => {
          await api('POST', '/teams/rename', { teamID: team.teamID, name: values.name.trim() });
          await load();
        });
      });
      const actions = [h('a', { href: `#/team/${encodeURIComponent(team.teamID)}` }, 'Members'), ' ', rename];
      if (team.status === 'nokeys') {
        const repair = h('button', { type: 'button' }, 'Repair keys');
        repair.addEventListener('click', async () => {
          const values = await askDialog(`Repair the keys of ${team.teamName}`,
            field('Your key backup passphrase', h('input', { name: 'passphrase', type: 'password', required: true, autocomplete: 'current-password' })),
            'Repair', 'The team lacks its keys. The console creates them with your keys.');
          if (!values) return;
          busy(repair, area, async () => {
            await api('POST', '/teams/repair', { teamID: team.teamID, passphrase: values.passphrase });
            values.passphrase = '';
            await load();
          });
        });
        actions.push(' ', repair);
      }
      body.append(h('tr', {},
        h('td', {}, h('a', { href: `#/team/${encodeURIComponent(team.teamID)}` }, team.teamName || team.teamID)),
        h('td', {}, roleNames[team.role] || team.role || ''),
        h('td', {}, teamStatus[team.status] || team.status || ''),
        h('td', { class: 'actions' }, actions, area)));
    }
  }

  const name = h('input', { name: 'name', required: true });
  const pass = h('input', { name: 'passphrase', type: 'password', required: true, autocomplete: 'current-password' });
  const create = h('button', { type: 'submit' }, 'Create team');
  const area = messageArea();
  const form = h('form', { class: 'stack' }, field('Team name', name), field('Your key backup passphrase', pass), create, area);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(create, area, async () => {
      await api('POST', '/teams/create', { name: name.value.trim(), passphrase: pass.value });
      area.ok(`The team ${name.value.trim()} was created.`);
      name.value = '';
      await load();
    }).finally(() => { pass.value = ''; });
  });
  view.append(h('div', { class: 'card' }, h('h2', {}, 'Create a team'), form));
  try { await load(); } catch (err) { listArea.error(err); }
}
