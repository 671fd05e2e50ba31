// Small helpers shared by the pages: building elements (text is always set
// as text, never as markup), calling the console's API, local times.

export function h(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'class') node.className = value;
    else if (value === true) node.setAttribute(key, '');
    else node.setAttribute(key, String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

let uniqueCount = 0;
export function uid(prefix) {
  uniqueCount += 1;
  return `${prefix}-${uniqueCount}`;
}

// A labelled input (or select / textarea given as `control`), with an
// optional hint that describes it.
export function field(label, control, hint) {
  if (!control.id) control.id = uid('f');
  let hintNode = null;
  if (hint) {
    hintNode = h('span', { class: 'muted hint', id: uid('hint') }, hint);
    control.setAttribute('aria-describedby', hintNode.id);
  }
  return h('div', { class: 'field' }, h('label', { for: control.id }, label), control, hintNode);
}

export class ApiError extends Error {
  constructor(status, message, data) {
    super(message);
    this.status = status;
    this.data = data || {};
  }
}

const listeners = { down: [], loggedOut: [], noSession: [] };
export function on(event, fn) { listeners[event].push(fn); }
function emit(event, detail) { for (const fn of listeners[event]) fn(detail); }

// Calls the console's API. Fails with an ApiError whose message is a
// sentence for people.
export async function api(method, path, body) {
  const init = { method, headers: { 'X-Quork-Console': '1' }, credentials: 'same-origin', cache: 'no-store' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch('/api' + path, init);
  } catch {
    throw new ApiError(0, 'The console is not answering. Is "quork-admin console" still running?');
  }
  let data = {};
  const text = await response.text();
  if (text) {
    try { data = JSON.parse(text); } catch { data = {}; }
  }
  if (response.ok) return data;
  if (response.status === 401 && data.loggedIn === false) emit('loggedOut');
  else if (response.status === 401) emit('noSession');
  if (data.service === 'down') emit('down');
  throw new ApiError(response.status, data.error || 'The console could not do this.', data);
}

// A Date from RFC 3339 text or from nanoseconds since 1970 (as text).
export function toDate(value) {
  if (value === undefined || value === null || value === '') return null;
  if (typeof value === 'string' && /^\d+$/.test(value)) return new Date(Number(value.slice(0, -6) || '0'));
  if (typeof value === 'number') return new Date(value > 1e14 ? value / 1e6 : value * 1000);
  const d = new Date(value);
  return Number.isNaN(d.getTime()) || d.getFullYear() < 1971 ? null : d;
}

export function localTime(value) {
  const d = toDate(value);
  return d ? d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }) : '';
}

export function localDate(value) {
  const d = toDate(value);
  return d ? d.toLocaleDateString(undefined, { dateStyle: 'medium' }) : '';
}

// A message area beside an action: error() and ok() replace its text.
export function messageArea() {
  const node = h('div', { role: 'status', 'aria-live': 'polite' });
  node.error = (err) => { node.replaceChildren(h('p', { class: 'error' }, err.message || String(err))); };
  node.ok = (text) => { node.replaceChildren(h('p', { class: 'ok' }, text)); };
  node.note = (text) => { node.replaceChildren(h('p', { class: 'note' }, text)); };
  node.clear = () => node.replaceChildren();
  return node;
}

// Runs `work` with the button disabled; its error goes to `area`.
export async function busy(button, area, work) {
  button.disabled = true;
  area.clear();
  try {
    return await work();
  } catch (err) {
    area.error(err);
    return undefined;
  } finally {
    button.disabled = false;
  }
}

export function fullName(first, last) { return [first, last].filter(Boolean).join(' '); }

// A modal dialog with a form; resolves with the form's values or null.
export function askDialog(title, controls, submitText, description) {
  return new Promise((resolve) => {
    const titleId = uid('dlg');
    const form = h('form', { method: 'dialog', class: 'stack' },
      h('h2', { id: titleId }, title),
      description ? h('p', {}, description) : null,
      controls,
      h('div', { class: 'toolbar' },
        h('button', { type: 'submit', value: 'ok' }, submitText),
        h('button', { type: 'button', class: 'plain', onclick: () => dialog.close('cancel') }, 'Cancel')));
    const dialog = h('dialog', { 'aria-labelledby': titleId }, form);
    document.body.append(dialog);
    dialog.addEventListener('close', () => {
      const values = {};
      for (const input of form.querySelectorAll('input, select')) values[input.name] = input.type === 'checkbox' ? input.checked : input.value;
      const ok = dialog.returnValue === 'ok';
      for (const input of form.querySelectorAll('input[type=password]')) input.value = '';
      dialog.remove();
      resolve(ok ? values : null);
    });
    dialog.showModal();
  });
}

export function download(name, text, type = 'text/csv') {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = h('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
