// The sign-in card of the sidebar and the account row of the settings: the
// program's browser sign-in (Discord), its pending code, the signed-in user.
import { h, render } from './dom.js';
import { errorText, str } from './format.js';
import { drawView, els } from './frame.js';
import { S, call, emptyUser, quietly, signedIn } from './state.js';

// The image address of the user's avatar, or '' for the generated one.
function avatarUrl(user) {
  const avatar = str(user.avatar).trim();
  if (avatar === '') return '';
  if (avatar.startsWith('http://') || avatar.startsWith('https://')) return avatar;
  const id = str(user.id);
  if (/^[0-9]{16,20}$/.test(id)) {
    const ext = avatar.startsWith('a_') ? 'gif' : 'png';
    return `https://cdn.discordapp.com/avatars/${encodeURIComponent(id)}/${encodeURIComponent(avatar)}.${ext}?size=64`;
  }
  return '';
}
function generatedAvatar(user) {
  const first = Array.from(str(user.username).trim())[0] || '?';
  return h('span', { class: 'avatar avatar-generated', 'aria-hidden': 'true', text: first.toUpperCase() });
}
function avatar(user) {
  const url = avatarUrl(user);
  if (url === '' || S.failedAvatars.has(url)) return generatedAvatar(user);
  // The address goes in data-src: an image element loads as soon as it has
  // a src, even one built only to be compared with the card on screen.
  // drawSignin gives the card's own image its src, once.
  return h('img', {
    class: 'avatar', 'data-src': url, alt: '', width: 32, height: 32, referrerpolicy: 'no-referrer',
    onerror() {
      S.failedAvatars.add(url);
      if (this.parentNode) this.replaceWith(generatedAvatar(user));
    },
  });
}

function startLogin() {
  S.authError = '';
  S.userCode = '';
  S.authUrl = '';
  S.pending = true;
  drawSignin();
  if (S.view === 'settings') drawView();
  call('Login').then((text) => {
    // "auth not configured" and the like: the sign-in never started.
    if (typeof text === 'string' && text !== '' && S.pending) {
      S.pending = false;
      S.authError = text;
      drawSignin();
      if (S.view === 'settings') drawView();
    }
  }, (e) => {
    if (!S.pending) return;
    S.pending = false;
    S.authError = errorText(e) || 'Login failed';
    drawSignin();
    if (S.view === 'settings') drawView();
  });
}
function signOut() {
  quietly(call('Logout'));
  S.user = emptyUser();
  S.pending = false;
  drawSignin();
  if (S.view === 'settings' || S.view === 'verification' || S.view === 'dashboard') drawView();
}
function cancelLogin() {
  S.pending = false;
  drawSignin();
  if (S.view === 'settings') drawView();
}

function pendingLine() {
  return h('div', { class: 'pending-line' },
    h('span', { class: 'dot amber pulse', 'aria-hidden': 'true' }),
    h('span', { text: 'Waiting for browser sign-in…' }));
}
function authLink(url) {
  if (/^https?:\/\//i.test(url)) {
    return h('a', { href: url, target: '_blank', rel: 'noopener noreferrer', text: url });
  }
  return h('span', { text: url });
}

export function drawSignin() {
  const card = els.signin;
  if (!S.authEnabled) {
    card.hidden = true;
    card.replaceChildren();
    return;
  }
  card.hidden = false;
  let kids;
  if (signedIn()) {
    kids = [
      h('div', { class: 'signin-user' },
        avatar(S.user),
        h('div', { class: 'signin-who' },
          h('span', { class: 'signin-name', text: str(S.user.username) || 'Signed in' }),
          h('button', { class: 'link-button', type: 'button', key: 'signout', onclick: signOut }, 'Sign out'))),
    ];
  } else if (S.pending) {
    kids = [pendingLine()];
    if (S.userCode !== '' || S.authUrl !== '') {
      kids.push(h('p', { class: 'code-line' }, "If the browser didn't open, go to ", authLink(S.authUrl),
        h('br'), 'code ', h('span', { class: 'code', text: S.userCode })));
    }
    kids.push(h('button', {
      class: 'btn secondary small block spaced', type: 'button', key: 'cancel', onclick: cancelLogin,
    }, 'Cancel'));
  } else {
    kids = [
      h('button', { class: 'btn block', type: 'button', key: 'login', onclick: startLogin }, 'Login with Discord'),
      h('p', { class: 'hint', text: 'Attribute your uploads (optional)' }),
    ];
    if (S.authError !== '') kids.push(h('p', { class: 'error-text', role: 'alert', text: S.authError }));
  }
  render(card, kids);
  const img = card.querySelector('img[data-src]');
  if (img && img.getAttribute('src') !== img.getAttribute('data-src')) img.setAttribute('src', img.getAttribute('data-src'));
}

// The settings view's line about the account.
export function accountRow() {
  if (!S.authEnabled) return null;
  if (signedIn()) {
    return h('div', { class: 'account-row', key: 'account' },
      h('span', { class: 'who' }, h('span', { class: 'muted', text: 'Signed in as ' }), str(S.user.username) || '—'),
      h('button', { class: 'btn secondary small', type: 'button', onclick: signOut }, 'Sign out'));
  }
  if (S.pending) return h('div', { class: 'account-row', key: 'account' }, pendingLine());
  return h('div', { class: 'account-row', key: 'account' },
    h('button', { class: 'btn small', type: 'button', onclick: startLogin }, 'Login with Discord'));
}
