// The page's frame: the sidebar (navigation, sign-in and status cards), the
// top bar, the banners and the content area, which shows one view at a time.
import { h, patch, render } from './dom.js';
import { num, str } from './format.js';
import { drawBanners, drawNotices } from './notices.js';
import { drawSignin } from './signin.js';
import { KIND_IDS, S, VIEWS, applySessions, call, quietly, refreshLive, webUI } from './state.js';
import { buildDashboard } from './views/dashboard.js';
import { buildFeed } from './views/feed.js';
import { buildLogs } from './views/logs.js';
import { buildMails } from './views/mails.js';
import { buildSession } from './views/sessions.js';
import { buildSettings } from './views/settings.js';
import { buildTrades } from './views/trades.js';
import { buildVerification } from './views/verification.js';

let drawGeneration = 0; // drops replies of fetches made for an older draw

// The frame's elements, once built.
export let els = null;

export function buildShell() {
  const root = document.getElementById('app');
  const nav = VIEWS.map((v) => h('button', {
    class: 'nav-item', type: 'button', key: v.id, 'data-view': v.id,
    onclick: () => showView(v.id),
  }, v.label));
  const shell = h('div', { class: 'shell' },
    h('aside', { class: 'sidebar' },
      h('div', { class: 'brand' },
        h('img', { src: 'assets/logo.svg', alt: '', width: 36, height: 36 }),
        h('div', null,
          h('div', { class: 'brand-name', text: 'Orvane Market' }),
          h('div', { class: 'brand-sub', text: 'Data Client' }))),
      h('nav', { class: 'nav', 'aria-label': 'Views' }, nav),
      h('div', { class: 'side-cards' },
        h('section', { class: 'side-card signin', id: 'signin', 'aria-label': 'Sign-in', hidden: true }),
        h('section', { class: 'side-card status', id: 'status', 'aria-label': 'Status' }))),
    h('main', { class: 'main' },
      h('header', { class: 'topbar' },
        h('h1', { id: 'view-title' }),
        h('div', { class: 'actions', id: 'view-actions' }),
        // The web UI has no tray to hide to.
        webUI() ? null : h('button', {
          class: 'btn ghost', type: 'button', id: 'tray-button',
          title: 'Hide to system tray (keeps running in the background)',
          onclick: () => quietly(call('HideToTray')),
        }, '⤓ Tray')),
      h('div', { class: 'banners', id: 'banners', 'aria-live': 'polite' }),
      h('div', { class: 'content', id: 'content' })));
  const notices = h('div', { id: 'notices' });
  const suggestions = h('div', { class: 'suggestions', id: 'suggestions', 'aria-live': 'polite' });
  root.replaceChildren(shell, notices, suggestions);
  els = {
    shell, nav,
    signin: shell.querySelector('#signin'),
    status: shell.querySelector('#status'),
    title: shell.querySelector('#view-title'),
    actions: shell.querySelector('#view-actions'),
    content: shell.querySelector('#content'),
    banners: shell.querySelector('#banners'),
    notices, suggestions,
  };
}

export function drawNav() {
  for (const b of els.nav) {
    const active = b.getAttribute('data-view') === S.view;
    b.classList.toggle('active', active);
    if (active) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
}

export function drawSidebar() {
  drawStatus();
  drawSignin();
  drawBanners();
}

function statusRow(tone, text, pulse) {
  return h('div', { class: 'status-row' },
    h('span', { class: `dot ${tone}${pulse ? ' pulse' : ''}`, 'aria-hidden': 'true' }),
    h('span', { class: 'status-text', text }));
}
function drawStatus() {
  const s = S.snapshot;
  const location = str(s.locationName) || str(s.locationId);
  const server = num(s.serverId) !== 0 ? str(s.serverName) || `Region ${num(s.serverId)}` : '';
  render(els.status, [
    h('h2', { class: 'side-card-title', text: 'Status' }),
    statusRow(s.listening ? 'green' : 'amber', `Capture ${s.listening ? 'running' : 'stopped'}`, s.listening),
    statusRow(s.inGame ? 'green' : 'red', s.inGame ? 'Game traffic' : 'No game traffic'),
    statusRow(server !== '' ? 'green' : 'amber', server !== '' ? `Server: ${server}` : 'Server unknown'),
    statusRow(str(s.locationId) !== '' ? 'green' : 'amber', location !== '' ? `Location: ${location}` : 'Location unknown'),
    statusRow(s.hasEncryptedData ? 'red' : 'green', s.hasEncryptedData ? 'Encrypted (no orders)' : 'Data readable'),
  ]);
}

// ---- views

export function showView(id) {
  if (S.view !== id) {
    S.view = id;
    if (id === 'settings') { S.draft = null; S.regions = null; }  // edits start from the held configuration
    els.content.replaceChildren();
    els.content.scrollTop = 0;
    // A session view opened from a view that left the sessions unread
    // (the idle dashboard) reads them again with its live data.
    const sessions = KIND_IDS.includes(id) ? call('GetSessions').then(applySessions, () => {}) : null;
    Promise.all([refreshLive(), sessions]).then(([same]) => { if (same) drawView(); });
  }
  drawNav();
  drawSidebar();
  drawView();
}

export function drawView() {
  drawGeneration++;
  const view = VIEWS.find((v) => v.id === S.view);
  if (els.title.textContent !== view.label) els.title.textContent = view.label;
  els.content.classList.toggle('fill', S.view === 'logs');
  const builder = BUILDERS[S.view];
  builder(drawGeneration);
}

export function setView(actions, content) {
  render(els.actions, actions);
  render(els.content, content);
}

// A view whose data is fetched on every draw: draws when the reply comes,
// unless another draw started meanwhile.
export function fetchThen(gen, method, args, drawFn) {
  call(method, ...args).then((v) => {
    if (gen === drawGeneration) drawFn(v, null);
  }, (e) => {
    if (gen === drawGeneration) drawFn(null, e);
  });
}

// Redraws one panel of the shown view, found by its key, and nothing else.
export function redrawPanel(key, build) {
  const cur = els.content.querySelector(`:scope > [data-key="${key}"]`);
  if (cur) patch(cur, build());
  else drawView();
}

export function afterCall(method) {
  call(method).catch(() => {}).then(() => refreshLive()).then((same) => { if (same) drawView(); });
}

const BUILDERS = {
  dashboard: buildDashboard,
  feed: buildFeed,
  trades: buildTrades,
  mails: buildMails,
  dungeon: () => buildSession('dungeon'),
  gathering: () => buildSession('gathering'),
  loot: () => buildSession('loot'),
  verification: buildVerification,
  logs: buildLogs,
  settings: buildSettings,
};

// Redraws the shown view if it is one of these.
export function drawViewIf(...ids) {
  if (ids.includes(S.view)) drawView();
}

const PARTS = { sidebar: drawSidebar, signin: drawSignin, banners: drawBanners, notices: drawNotices };

// Redraws the named parts of the frame ("sidebar", "signin", "banners",
// "notices") in the order given, then the shown view if it is named.
export function redraw(parts) {
  for (const p of parts) if (p in PARTS) PARTS[p]();
  if (parts.includes(S.view)) drawView();
}
