// A team: its members (status filter, search), invitations one by one or
// from a CSV file, reinvite, revoke, names, archiving, data-key restoration
// requests, seats and subscription.
import { api, askDialog, busy, field, fullName, h, localDate, localTime, messageArea } from '../util.js';

const statusNames = { active: 'Active', invited: 'Invited', archived: 'Archived' };
const roleNames = { 'team:admin': 'Administrator', 'team:member': 'Member', 'team:guest': 'Guest' };

// A backend word ("paid", "yearly") as a person writes it.
function words(text) { return text ? String(text).charAt(0).toUpperCase() + String(text).slice(1).replace(/_/g, ' ') : ''; }

function facts(pairs) {
  return h('dl', { class: 'facts' }, pairs.filter(([, v]) => v !== undefined && v !== null && v !== '')
    .map(([k, v]) => [h('dt', {}, k), h('dd', {}, String(v))]));
}

export async function membersPage(view, ctx) {
  const teamID = ctx.route.parts[1];
  // The list is asked for first: it is what the page is for.
  let firstAnswer = api('POST', '/members', { teamID });
  firstAnswer.catch(() => {});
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
      ['Product', product], ['Status', words(s.status)], ['Payment', words(s.payment_status)], ['Billed', words(s.periodicity)],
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
  // A table in ARIA roles on a grid of rows: a row off screen is neither laid
  // out nor painted (content-visibility), which keeps a team of thousands fast.
  const body = h('div', { role: 'rowgroup', class: 'rows' });
  const table = h('div', { id: 'members', role: 'table', 'aria-label': 'Members', class: 'gridtable' },
    h('div', { role: 'rowgroup' }, h('div', { role: 'row', class: 'head' },
      ['Name', 'E-mail address', 'Role', 'Status', 'Actions'].map((t) => h('div', { role: 'columnheader' }, t)))),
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

  // The actions of a member's row, by its status; one listener on the table
  // handles them all.
  function actionsFor(m) {
    const out = [];
    const button = (action, text, cls = 'plain') => h('button', { type: 'button', class: cls, 'data-action': action }, text);
    if (m.status === 'invited') out.push(button('reinvite', 'Send invitation again'), button('revoke', 'Revoke invitation', 'danger'));
    if (m.status !== 'archived') out.push(button('rename', 'Correct name'));
    if (m.status === 'active' && m.role !== 'team:admin') out.push(button('archive', 'Archive', 'danger'));
    if (m.hasPendingKeyRestoreRequest) out.push(button('restore', 'Restore data key', ''), button('decline', 'Decline request', 'danger'));
    return out;
  }

  function areaOf(row) {
    if (!row.area) {
      row.area = messageArea();
      row.node.lastChild.append(row.area);
    }
    return row.area;
  }

  async function act(button, row) {
    const m = row.member;
    const area = areaOf(row);
    const name = fullName(m.firstname, m.lastname);
    const call = (path, extra, done) => busy(button, area, async () => {
      await api('POST', path, { teamID, userID: m.userID, ...extra });
      await load();
      const again = rows.find((r) => r.member.userID === m.userID);
      if (again) areaOf(again).ok(done);
    });
    switch (button.dataset.action) {
      case 'reinvite': return call('/members/reinvite', {}, 'The invitation was sent again.');
      case 'revoke': {
        const ok = await askDialog('Revoke the invitation', [], 'Revoke', `${name} (${m.email}) will no longer be able to join.`);
        return ok && call('/members/revoke', {}, 'The invitation was revoked.');
      }
      case 'rename': {
        const v = await askDialog(`Correct the name of ${name}`, [
          field('First name', h('input', { name: 'firstname', value: m.firstname || '', required: true })),
          field('Last name', h('input', { name: 'lastname', value: m.lastname || '', required: true }))], 'Save');
        return v && call('/members/rename', { firstname: v.firstname.trim(), lastname: v.lastname.trim() }, 'The name was corrected.');
      }
      case 'archive': {
        const v = await askDialog(`Archive ${name}`,
          field('Your account password', h('input', { name: 'password', type: 'password', required: true, autocomplete: 'current-password' })),
          'Archive member', 'The member leaves the team; their messages stay available for export. Confirm with your password.');
        return v && call('/members/archive', { password: v.password }, 'The member was archived.');
      }
      case 'restore': {
        const v = await askDialog(`Restore the data key of ${name}`,
          field('Your key backup passphrase', h('input', { name: 'passphrase', type: 'password', required: true, autocomplete: 'current-password' })),
          'Restore', 'The member asked for their data key to be restored on a new device.');
        return v && call('/members/restore-key', { passphrase: v.passphrase }, 'The data key was restored.');
      }
      case 'decline': return call('/members/reject-restore', {}, 'The request was declined.');
      default: return undefined;
    }
  }
  body.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-action]');
    if (!button) return;
    const row = rows.find((r) => r.node === button.closest('[role=row]'));
    if (row) act(button, row);
  });

  async function load() {
    const pending = firstAnswer || api('POST', '/members', { teamID });
    firstAnswer = null;
    const answer = await pending;
    performance.mark('members-data');
    const members = answer.members || [];
    const fragment = document.createDocumentFragment();
    rows = members.map((m) => {
      const name = fullName(m.firstname, m.lastname);
      const status = [h('span', { class: `badge ${m.status}` }, statusNames[m.status] || m.status)];
      if (m.status === 'archived' && m.archivedAt) status.push(' ', h('span', { class: 'muted' }, `since ${localTime(m.archivedAt)}`));
      if (m.hasPendingKeyRestoreRequest) status.push(' ', h('span', { class: 'badge invited' }, 'asks for data-key restoration'));
      const node = h('div', { role: 'row', 'data-user': m.userID },
        h('div', { role: 'cell' }, name), h('div', { role: 'cell' }, m.email || ''),
        h('div', { role: 'cell' }, roleNames[m.role] || m.role || ''),
        h('div', { role: 'cell' }, status), h('div', { role: 'cell', class: 'actions' }, actionsFor(m)));
      fragment.append(node);
      return { member: m, node, area: null, text: `${name} ${m.email || ''}`.toLowerCase() };
    });
    body.replaceChildren(fragment);
    applyFilter();
    // For the benchmarks: the list is in the page, and after the next frame on screen.
    performance.mark('members-listed');
    requestAnimationFrame(() => setTimeout(() => performance.mark('members-shown'), 0));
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
