// A team: its members (status filter, search), invitations one by one or
// from a CSV file, reinvite, revoke, names, archiving, data-key restoration
// requests, seats and subscription.
import { api, askDialog, busy, field, fullName, h, localDate, localTime, messageArea } from '../util.js';

const statusNames = { active: 'Active', invited: 'Invited', archived: 'Archived' };
const roleNames = { 'team:admin': 'Administrator', 'team:member': 'Member', 'team:guest': 'Guest' };

function facts(pairs) {
  return h('dl', { class: 'facts' }, pairs.filter(([, v]) => v !== undefined && v !== null && v !== '')
    .map(([k, v]) => [h('dt', {}, k), h('dd', {}, String(v))]));
}

export async function membersPage(view, ctx) {
  const teamID = ctx.route.parts[1];
  const title = h('h1', {}, 'Members');
  view.append(h('p', {}, h('a', { href: '#/teams' }, '← Teams')), title);
  api('POST', '/team', { teamID }).then((team) => {
    if (team.teamName) {
      title.textContent = `Members of ${team.teamName}`;
      document.title = `${team.teamName} · Quork Steward console`;
    }
  }).catch(() => {});

  // Seats and subscription.
  const seats = h('div', { class: 'card' }, h('h2', {}, 'Seats'), h('p', { class: 'muted' }, 'Loading…'));
  const subscription = h('div', { class: 'card' }, h('h2', {}, 'Subscription'), h('p', { class: 'muted' }, 'Loading…'));
  api('POST', '/team/seats', { teamID }).then((s) => {
    seats.replaceChildren(h('h2', {}, 'Seats'), facts([['Total seats', s.totalSeats], ['Free seats', s.freeSeats],
      ['Taken', s.totalSeats !== undefined && s.freeSeats !== undefined ? s.totalSeats - s.freeSeats : '']]));
  }).catch((err) => seats.replaceChildren(h('h2', {}, 'Seats'), h('p', { class: 'error' }, err.message)));
  api('POST', '/team/subscription', { teamID }).then((s) => {
    const product = (s.product_info && s.product_info.name) || s.product;
    subscription.replaceChildren(h('h2', {}, 'Subscription'), facts([
      ['Product', product], ['Status', s.status], ['Payment', s.payment_status], ['Billed', s.periodicity],
      ['Paid until', s.paid_until ? localDate(s.paid_until) : ''], ['Renews by itself', s.auto_renew === undefined ? '' : (s.auto_renew ? 'Yes' : 'No')],
      ['Seats', s.total_seats]]));
  }).catch((err) => subscription.replaceChildren(h('h2', {}, 'Subscription'), h('p', { class: 'error' }, err.message)));

  // The member list.
  const filter = h('select', { name: 'status' },
    h('option', { value: '' }, 'All statuses'), h('option', { value: 'active' }, 'Active'),
    h('option', { value: 'invited' }, 'Invited'), h('option', { value: 'archived' }, 'Archived'),
    h('option', { value: 'restore' }, 'Asking for data-key restoration'));
  const search = h('input', { name: 'search', type: 'search', placeholder: 'Name or e-mail' });
  const count = h('p', { class: 'muted', role: 'status', 'aria-live': 'polite' });
  const listArea = messageArea();
  const body = h('tbody', {});
  const table = h('table', { id: 'members' },
    h('thead', {}, h('tr', {}, ['Name', 'E-mail address', 'Role', 'Status', 'Actions'].map((t) => h('th', { scope: 'col' }, t)))),
    body);
  let rows = [];

  function applyFilter() {
    const status = filter.value;
    const words = search.value.trim().toLowerCase();
    let shown = 0;
    for (const row of rows) {
      const visible = (!status || (status === 'restore' ? row.member.hasPendingKeyRestoreRequest : row.member.status === status)) &&
        (!words || row.text.includes(words));
      row.node.hidden = !visible;
      if (visible) shown += 1;
    }
    count.textContent = `${shown} of ${rows.length} members shown`;
  }
  filter.addEventListener('change', applyFilter);
  search.addEventListener('input', applyFilter);

  function actionsFor(m, area) {
    const out = [];
    const call = (button, path, extra = {}, done = 'Done.') => busy(button, area, async () => {
      await api('POST', path, { teamID, userID: m.userID, ...extra });
      await load();
      const again = rows.find((r) => r.member.userID === m.userID);
      if (again) again.area.ok(done);
    });
    if (m.status === 'invited') {
      const re = h('button', { type: 'button', class: 'plain' }, 'Send invitation again');
      re.addEventListener('click', () => call(re, '/members/reinvite', {}, 'The invitation was sent again.'));
      const revoke = h('button', { type: 'button', class: 'danger' }, 'Revoke invitation');
      revoke.addEventListener('click', async () => {
        const ok = await askDialog('Revoke the invitation', [], 'Revoke', `${fullName(m.firstname, m.lastname)} (${m.email}) will no longer be able to join.`);
        if (ok) call(revoke, '/members/revoke', {}, 'The invitation was revoked.');
      });
      out.push(re, revoke);
    }
    if (m.status !== 'archived') {
      const rename = h('button', { type: 'button', class: 'plain' }, 'Correct name');
      rename.addEventListener('click', async () => {
        const v = await askDialog(`Correct the name of ${fullName(m.firstname, m.lastname)}`, [
          field('First name', h('input', { name: 'firstname', value: m.firstname || '', required: true })),
          field('Last name', h('input', { name: 'lastname', value: m.lastname || '', required: true }))], 'Save');
        if (v) call(rename, '/members/rename', { firstname: v.firstname.trim(), lastname: v.lastname.trim() }, 'The name was corrected.');
      });
      out.push(rename);
    }
    if (m.status === 'active' && m.role !== 'team:admin') {
      const archive = h('button', { type: 'button', class: 'danger' }, 'Archive');
      archive.addEventListener('click', async () => {
        const v = await askDialog(`Archive ${fullName(m.firstname, m.lastname)}`,
          field('Your account password', h('input', { name: 'password', type: 'password', required: true, autocomplete: 'current-password' })),
          'Archive member', 'The member leaves the team; their messages stay available for export. Confirm with your password.');
        if (v) call(archive, '/members/archive', { password: v.password }, 'The member was archived.');
      });
      out.push(archive);
    }
    if (m.hasPendingKeyRestoreRequest) {
      const restore = h('button', { type: 'button' }, 'Restore data key');
      restore.addEventListener('click', async () => {
        const v = await askDialog(`Restore the data key of ${fullName(m.firstname, m.lastname)}`,
          field('Your key backup passphrase', h('input', { name: 'passphrase', type: 'password', required: true, autocomplete: 'current-password' })),
          'Restore', 'The member asked for their data key to be restored on a new device.');
        if (v) call(restore, '/members/restore-key', { passphrase: v.passphrase }, 'The data key was restored.');
      });
      const decline = h('button', { type: 'button', class: 'danger' }, 'Decline request');
      decline.addEventListener('click', () => call(decline, '/members/reject-restore', {}, 'The request was declined.'));
      out.push(restore, decline);
    }
    return out;
  }

  async function load() {
    const answer = await api('POST', '/members', { teamID });
    const members = answer.members || [];
    const fragment = document.createDocumentFragment();
    rows = members.map((m) => {
      const area = messageArea();
      const name = fullName(m.firstname, m.lastname);
      const status = [h('span', { class: `badge ${m.status}` }, statusNames[m.status] || m.status)];
      if (m.status === 'archived' && m.archivedAt) status.push(' ', h('span', { class: 'muted' }, `since ${localTime(m.archivedAt)}`));
      if (m.hasPendingKeyRestoreRequest) status.push(' ', h('span', { class: 'badge invited' }, 'asks for data-key restoration'));
      const node = h('tr', { 'data-user': m.userID },
        h('td', {}, name), h('td', {}, m.email || ''), h('td', {}, roleNames[m.role] || m.role || ''),
        h('td', {}, status), h('td', { class: 'actions' }, actionsFor(m, area), area));
      fragment.append(node);
      return { member: m, node, area, text: `${name} ${m.email || ''}`.toLowerCase() };
    });
    body.replaceChildren(fragment);
    applyFilter();
  }

  view.append(h('div', { class: 'grid2' }, seats, subscription));
  view.append(h('div', { class: 'card' }, h('h2', {}, 'Members'),
    h('div', { class: 'toolbar' }, field('Status', filter), field('Search', search)), count, table, listArea));

  // Invite one.
  const email = h('input', { name: 'email', type: 'email', required: true, autocomplete: 'off' });
  const first = h('input', { name: 'firstName', required: true, autocomplete: 'off' });
  const last = h('input', { name: 'lastName', required: true, autocomplete: 'off' });
  const role = h('select', { name: 'role' }, h('option', { value: 'team:member' }, 'Member'), h('option', { value: 'team:guest' }, 'Guest'));
  const invite = h('button', { type: 'submit' }, 'Invite');
  const inviteArea = messageArea();
  const inviteForm = h('form', { class: 'stack', id: 'invite' }, field('E-mail address', email), field('First name', first),
    field('Last name', last), field('Role', role), invite, inviteArea);
  inviteForm.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(invite, inviteArea, async () => {
      const m = await api('POST', '/members/invite', { teamID, email: email.value.trim().toLowerCase(), firstName: first.value.trim(), lastName: last.value.trim(), role: role.value });
      inviteArea.ok(`${fullName(m.firstname, m.lastname) || email.value} was invited.`);
      email.value = ''; first.value = ''; last.value = '';
      await load();
    });
  });

  // Invite many from a CSV file.
  const file = h('input', { name: 'csv', type: 'file', accept: '.csv,text/csv', required: true });
  const send = h('button', { type: 'submit' }, 'Invite everyone in the file');
  const csvArea = messageArea();
  const results = h('div', { id: 'csv-results' });
  const csvForm = h('form', { class: 'stack', id: 'invite-csv' },
    field('CSV file', file, 'Columns: e-mail address, first name, last name, and optionally role and language; a header row may name them.'),
    send, csvArea, results);
  csvForm.addEventListener('submit', (event) => {
    event.preventDefault();
    if (!file.files.length) return;
    busy(send, csvArea, async () => {
      const text = await file.files[0].text();
      const answer = await api('POST', '/members/invite-csv', { teamID, csv: text });
      const words = { invited: 'Invited', already: 'Already invited', refused: 'Refused' };
      const tally = { invited: 0, already: 0, refused: 0 };
      for (const r of answer.rows) tally[r.result] += 1;
      csvArea[tally.refused ? 'note' : 'ok'](`${tally.invited} invited, ${tally.already} already invited, ${tally.refused} refused.`);
      results.replaceChildren(h('table', {},
        h('thead', {}, h('tr', {}, ['Row', 'E-mail address', 'Result', 'Reason'].map((t) => h('th', { scope: 'col' }, t)))),
        h('tbody', {}, answer.rows.map((r) => h('tr', { 'data-result': r.result },
          h('td', {}, r.row), h('td', {}, r.email), h('td', {}, words[r.result]), h('td', {}, r.error || ''))))));
      await load();
    });
  });
  view.append(h('div', { class: 'grid2' },
    h('div', { class: 'card' }, h('h2', {}, 'Invite someone'), inviteForm),
    h('div', { class: 'card' }, h('h2', {}, 'Invite from a CSV file'), csvForm)));

  try { await load(); } catch (err) { listArea.error(err); }
}
