// Verify any export folder, as "quork-admin verify" does.
import { api, busy, field, h, messageArea } from '../util.js';

export function verificationView(v) {
  const parts = [h('p', { class: v.good ? 'ok' : 'error' }, v.sentence)];
  for (const [key, label] of [['missing', 'Missing'], ['changed', 'Changed'], ['extra', 'Not listed']]) {
    if (v[key] && v[key].length) {
      parts.push(h('p', {}, `${label} (${v[key + 'Count']}):`), h('ul', {}, v[key].map((n) => h('li', { class: 'path' }, n))));
    }
  }
  return h('div', { class: 'verification' }, parts);
}

export async function verifyPage(view) {
  const folder = h('input', { name: 'folder', required: true, size: 60, class: 'path' });
  const check = h('button', { type: 'submit' }, 'Verify');
  const area = messageArea();
  const result = h('div', { id: 'verify-result' });
  const form = h('form', { class: 'stack' },
    field('Export folder', folder, 'The folder of one export on this computer (it holds export.json and SHA256SUMS).'), check, area, result);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    result.replaceChildren();
    busy(check, area, async () => {
      const v = await api('POST', '/verify', { folder: folder.value.trim() });
      result.replaceChildren(verificationView(v));
    });
  });
  view.append(h('h1', {}, 'Verify an export'), h('div', { class: 'card' }, form));
}
