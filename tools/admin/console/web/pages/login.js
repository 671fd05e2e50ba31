// Log in, and the key-backup form when the login answer asks for one.
import { api, busy, field, h, messageArea } from '../util.js';

export async function loginPage(view, ctx) {
  const user = h('input', { name: 'username', type: 'email', autocomplete: 'username', required: true });
  const password = h('input', { name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const submit = h('button', { type: 'submit' }, 'Log in');
  const area = messageArea();
  const form = h('form', { class: 'stack', 'aria-labelledby': 'login-title' },
    field('E-mail address', user), field('Password', password), submit, area);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(submit, area, async () => {
      const answer = await api('POST', '/login', { username: user.value.trim(), password: password.value });
      password.value = '';
      if (answer.needKeyBackup) ctx.go('/key-backup');
      else ctx.go(ctx.route.params.get('next') || '/teams');
    }).finally(() => { password.value = ''; });
  });
  view.append(h('div', { class: 'card' }, h('h1', { id: 'login-title' }, 'Log in'),
    h('p', { class: 'muted' }, 'Log in with the account of a team administrator.'), form));
  user.focus();
}

export async function keyBackupPage(view, ctx) {
  const pass = h('input', { name: 'passphrase', type: 'password', autocomplete: 'new-password', required: true, minlength: 8 });
  const again = h('input', { name: 'again', type: 'password', autocomplete: 'new-password', required: true });
  const submit = h('button', { type: 'submit' }, 'Create and back up my keys');
  const area = messageArea();
  const form = h('form', { class: 'stack' },
    field('Key backup passphrase', pass, 'Without it your keys cannot be opened again: keep it safe.'),
    field('The passphrase again', again), submit, area);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (pass.value !== again.value) {
      area.error(new Error('The two passphrases differ.'));
      return;
    }
    busy(submit, area, async () => {
      await api('POST', '/key-backup', { passphrase: pass.value });
      pass.value = ''; again.value = '';
      await ctx.refreshStatus();
      ctx.go('/teams');
    }).finally(() => { pass.value = ''; again.value = ''; });
  });
  view.append(h('div', { class: 'card' }, h('h1', {}, 'Back up your keys'),
    h('p', {}, 'Your account has no keys yet. The console creates them and stores them at the backend, protected by a passphrase you choose.'),
    form));
}
