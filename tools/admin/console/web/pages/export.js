// Export: one member, several or all; a span of local dates; attachments on
// or off; live progress, Cancel, and each member's result with its folder,
// counts and verification.
import { api, busy, field, fullName, h, messageArea } from '../util.js';
import { teamPicker } from './common.js';
import { verificationView } from './verify.js';

const stateNames = { waiting: 'Waiting', running: 'Exporting', done: 'Done', failed: 'Failed', cancelled: 'Cancelled', skipped: 'Skipped' };

function localMidnightIso(text) {
  const [y, m, d] = text.split('-').map(Number);
  return new Date(y, m - 1, d).toISOString();
}

function mib(bytes) { return `${(Number(bytes || 0) / 1048576).toFixed(1)} MiB`; }

let poller = null;

export async function exportPage(view, ctx) {
  if (poller) { clearTimeout(poller); poller = null; }
  view.append(h('h1', {}, 'Export'));
  const picker = await teamPicker(ctx.route.params.get('team'));
  const everyone = h('input', { type: 'radio', name: 'who', value: 'all', checked: true });
  const some = h('input', { type: 'radio', name: 'who', value: 'some' });
  const list = h('fieldset', { class: 'memberlist', disabled: true }, h('legend', {}, 'Members to export'));
  const folder = h('input', { name: 'path', required: true, size: 50, class: 'path' });
  const start = h('input', { name: 'start', type: 'date' });
  const end = h('input', { name: 'end', type: 'date' });
  const shares = h('input', { name: 'exportShares', type: 'checkbox', checked: true });
  const pass = h('input', { name: 'passphrase', type: 'password', required: true, autocomplete: 'current-password' });
  const go = h('button', { type: 'submit' }, 'Start export');
  const area = messageArea();

  async function loadMembers() {
    const answer = await api('POST', '/members', { teamID: picker.select.value });
    list.replaceChildren(h('legend', {}, 'Members to export'), ...(answer.members || []).filter((m) => m.status !== 'invited').map((m) =>
      h('label', { class: 'check' }, h('input', { type: 'checkbox', name: 'member', value: m.userID }),
        `${fullName(m.firstname, m.lastname)} (${m.email || m.userID})`)));
  }
  picker.select.addEventListener('change', () => loadMembers().catch((err) => area.error(err)));
  for (const r of [everyone, some]) r.addEventListener('change', () => { list.disabled = everyone.checked; });

  const form = h('form', { class: 'stack', id: 'export-form' }, picker.label,
    h('fieldset', {}, h('legend', {}, 'Whom to export'),
      h('label', { class: 'check' }, everyone, 'Every member of the team'),
      h('label', { class: 'check' }, some, 'The members I pick')),
    list,
    field('Export into the folder', folder, 'A folder on this computer; each member gets a new folder inside it.'),
    h('div', { class: 'toolbar' }, field('From (local date, optional)', start), field('To (local date, optional)', end)),
    h('label', { class: 'check' }, shares, 'Include attachments'),
    field('Your key backup passphrase', pass), go, area);

  const progressBar = h('progress', { max: 1, value: 0, 'aria-label': 'Export progress' });
  const progressText = h('p', { role: 'status', 'aria-live': 'polite' });
  const cancel = h('button', { type: 'button', class: 'danger' }, 'Cancel export');
  const cancelArea = messageArea();
  const results = h('div', { id: 'export-results', role: 'region', 'aria-label': 'Results of the export', tabindex: 0 });
  const running = h('div', { class: 'card', id: 'export-run', hidden: true }, h('h2', {}, 'Progress'), progressBar, progressText, cancel, cancelArea, results);

  function showState(s) {
    running.hidden = !(s.members && s.members.length) && !s.running;
    cancel.hidden = !s.running;
    go.disabled = s.running;
    const members = s.members || [];
    const current = members.find((m) => m.state === 'running');
    const finished = members.filter((m) => !['waiting', 'running'].includes(m.state)).length;
    const p = s.progress;
    let fraction = members.length ? finished / members.length : 0;
    if (p && p.conversationsTotal > 0 && members.length) fraction += (p.conversationsDone / p.conversationsTotal) / members.length;
    if (!s.running && members.length) fraction = 1;
    progressBar.value = fraction;
    progressBar.setAttribute('aria-valuetext', `${Math.round(fraction * 100)} percent`);
    if (s.running && current) {
      progressText.textContent = p
        ? `Exporting ${current.name}: ${p.conversationsDone} of ${p.conversationsTotal} conversations, ${p.messagesWritten} messages, ${p.attachmentsWritten} attachments, ${mib(p.bytesWritten)}${p.cancelling ? ', cancelling' : ''}`
        : `Exporting ${current.name}: opening the keys…`;
    } else if (s.running) {
      progressText.textContent = 'Starting…';
    } else if (members.length) {
      progressText.textContent = s.cancelled ? 'The export was cancelled.' : 'The export has ended.';
    }
    results.replaceChildren(h('table', {},
      h('thead', {}, h('tr', {}, ['Member', 'Result', 'Folder', 'Messages written', 'Skipped', 'Attachments', 'Verification'].map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, members.map((m) => h('tr', { 'data-state': m.state },
        h('td', {}, m.name || m.userID), h('td', {}, stateNames[m.state] || m.state, m.error ? h('div', { class: 'muted' }, m.error) : null),
        h('td', { class: 'path' }, m.folder || ''),
        h('td', {}, m.counts ? m.counts.messagesWritten : ''), h('td', {}, m.counts ? m.counts.messagesSkipped : ''),
        h('td', {}, m.counts ? m.counts.attachments : ''),
        h('td', {}, m.verification ? verificationView(m.verification) : ''))))));
  }

  async function poll() {
    try {
      const s = await api('GET', '/export');
      if (!document.body.contains(running)) return;
      showState(s);
      if (s.running) poller = setTimeout(poll, 500);
    } catch (err) {
      cancelArea.error(err);
      poller = setTimeout(poll, 2000);
    }
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(go, area, async () => {
      const body = { teamID: picker.select.value, path: folder.value.trim(), exportShares: shares.checked, passphrase: pass.value };
      if (some.checked) {
        body.userIDs = [...list.querySelectorAll('input[name=member]:checked')].map((i) => i.value);
        if (!body.userIDs.length) throw new Error('Pick at least one member.');
      }
      if (start.value) body.start = localMidnightIso(start.value);
      if (end.value) body.end = new Date(new Date(localMidnightIso(end.value)).getTime() + 86400000).toISOString();
      if (start.value && end.value && start.value > end.value) throw new Error('The first date lies after the last one.');
      pass.value = '';
      const s = await api('POST', '/export', body);
      body.passphrase = '';
      showState(s);
      poll();
    }).finally(() => { pass.value = ''; });
  });
  cancel.addEventListener('click', () => busy(cancel, cancelArea, async () => {
    await api('POST', '/export/cancel', {});
    cancelArea.note('Cancelling: the service stops the export and removes its folder.');
  }));

  view.append(h('div', { class: 'grid2' }, h('div', { class: 'card' }, form), h('div', {}, running)));
  await loadMembers().catch((err) => area.error(err));
  const s = await api('GET', '/export');
  showState(s);
  if (s.running) poll();
}
