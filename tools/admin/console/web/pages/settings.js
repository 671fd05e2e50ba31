// Settings: the outbound proxy (its password write-only) and error reports.
import { api, busy, field, h, messageArea } from '../util.js';

export async function settingsPage(view) {
  view.append(h('h1', {}, 'Settings'));
  const proxy = await api('GET', '/settings/proxy');
  const type = h('select', { name: 'type' }, [['none', 'No proxy'], ['http', 'HTTP proxy'], ['socks5', 'SOCKS5 proxy']]
    .map(([v, t]) => h('option', { value: v, selected: (proxy.type || 'none') === v }, t)));
  const host = h('input', { name: 'host', value: proxy.host || '' });
  const port = h('input', { name: 'port', type: 'number', min: 0, max: 65535, value: proxy.port || '' });
  const user = h('input', { name: 'username', value: proxy.username || '', autocomplete: 'off' });
  const password = h('input', { name: 'password', type: 'password', autocomplete: 'new-password',
    placeholder: proxy.passwordSet ? 'set' : 'not set' });
  const clear = h('input', { name: 'clearPassword', type: 'checkbox' });
  const save = h('button', { type: 'submit' }, 'Save proxy');
  const area = messageArea();
  const passwordState = h('span', { class: 'muted', id: 'proxy-password-state' }, proxy.passwordSet ? 'A password is set.' : 'No password is set.');
  const form = h('form', { class: 'stack', id: 'proxy' }, field('Proxy type', type), field('Host', host), field('Port', port),
    field('User name', user), field('Password', password, 'Leave empty to keep the stored one.'), passwordState,
    h('label', { class: 'check' }, clear, 'Remove the stored password'), save, area);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(save, area, async () => {
      const body = { type: type.value, host: host.value.trim(), port: Number(port.value || 0), username: user.value.trim() };
      if (password.value) body.password = password.value;
      if (clear.checked) body.clearPassword = true;
      await api('POST', '/settings/proxy', body);
      const now = await api('GET', '/settings/proxy');
      password.value = '';
      clear.checked = false;
      password.placeholder = now.passwordSet ? 'set' : 'not set';
      passwordState.textContent = now.passwordSet ? 'A password is set.' : 'No password is set.';
      area.ok('The proxy settings were saved.');
    }).finally(() => { password.value = ''; });
  });

  const reports = await api('GET', '/settings/error-reports');
  const send = h('input', { name: 'reports', type: 'checkbox', checked: !reports.disable });
  const saveReports = h('button', { type: 'submit' }, 'Save');
  const reportsArea = messageArea();
  const reportsForm = h('form', { class: 'stack', id: 'error-reports' },
    h('label', { class: 'check' }, send, 'Send error reports to the makers of Quork Steward'), saveReports, reportsArea);
  reportsForm.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(saveReports, reportsArea, async () => {
      await api('POST', '/settings/error-reports', { disable: !send.checked });
      reportsArea.ok(send.checked ? 'Error reports are on.' : 'Error reports are off.');
    });
  });
  view.append(h('div', { class: 'grid2' },
    h('div', { class: 'card' }, h('h2', {}, 'Outbound proxy'), form),
    h('div', { class: 'card' }, h('h2', {}, 'Error reports'), reportsForm)));
}
