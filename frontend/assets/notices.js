// What shows over the views: the banners under the top bar, the one notice
// at a time (access refused, capture permission or Npcap, update) and the
// suggestions to start an activity session.
import { h, render } from './dom.js';
import { errorText, list, num, parseTime, str } from './format.js';
import { drawViewIf, els, showView } from './frame.js';
import { KIND_IDS, S, call, quietly, sameData } from './state.js';
import { PREFIX_RE, offerPrefix } from './views/regions.js';
import { startSession } from './views/sessions.js';

// Lines over every view for what keeps data from being recorded: game
// traffic from a server network of no region, and a capture notice closed
// while capture still can't start.
export function drawBanners() {
  const kids = [];
  if (num(S.snapshot.serverId) === 0) {
    for (const u of S.unknownServers) {
      const prefix = str(u.prefix);
      kids.push(h('div', { class: 'banner warn', role: 'status', key: `unknown-${prefix}` },
        h('span', { class: 'dot amber', 'aria-hidden': 'true' }),
        h('span', { class: 'banner-text', text: `Game traffic from ${prefix}.x matches no region: market orders, item histories and mails are not recorded or uploaded, and characters can't be verified.` }),
        h('button', { class: 'btn small', type: 'button', onclick: () => addToRegion(prefix) }, 'Add to a region…')));
    }
  }
  if (S.captureNotice && S.noticeClosed && S.captureNotice.type === 'permission') {
    kids.push(h('div', { class: 'banner bad', role: 'status', key: 'permission' },
      h('span', { class: 'dot red', 'aria-hidden': 'true' }),
      h('span', { class: 'banner-text', text: "Capture can't start: the program lacks the right to read network traffic." }),
      h('button', {
        class: 'btn small', type: 'button',
        onclick: () => { S.noticeClosed = false; drawBanners(); drawNotices(); },
      }, 'Show how to fix')));
  }
  render(els.banners, kids);
}

function addToRegion(prefix) {
  showView('settings');
  offerPrefix(prefix);
}

// One question at a time: state events come with every packet.
let askingUnknown = null;
export function askUnknown() {
  if (!askingUnknown) askingUnknown = refreshUnknown().then(() => { askingUnknown = null; });
}

// The game servers of no region, read while the server is unknown and
// game traffic has been seen.
function refreshUnknown() {
  const s = S.snapshot;
  if (num(s.serverId) !== 0 || Number.isNaN(parseTime(s.lastPacket))) {
    if (S.unknownServers.length) { S.unknownServers = []; drawBanners(); }
    return Promise.resolve();
  }
  return call('GetUnknownServers').then((v) => {
    const next = list(v).filter((u) => u && typeof u === 'object' && PREFIX_RE.test(str(u.prefix)));
    if (sameData(next.map((u) => u.prefix), S.unknownServers.map((u) => u.prefix))) return;
    S.unknownServers = next;
    drawBanners();
    drawViewIf('verification');
  }, () => {});
}

// ---- notices

function shellQuote(s) {
  return /^[A-Za-z0-9_./+:@%=-]+$/.test(s) ? s : `'${s.replace(/'/g, "'\\''")}'`;
}
function setcapCommand(program) {
  return `sudo setcap cap_net_raw+ep ${shellQuote(program || 'orvane-capture')}`;
}
// The package's helper captures for the members of one group; a helper
// of a build of one's own needs the right granted to the file.
const kCaptureGroup = 'orvane-capture';
const kJoinCommand = `sudo usermod -aG ${kCaptureGroup} $USER`;
function installedHelper(program) {
  return program === '/usr/lib/orvane-dataclient/orvane-capture';
}

function copyText(text, feedback) {
  const done = () => { feedback.textContent = 'Command copied.'; };
  const fallback = () => {
    // Without the clipboard interface: select the command and copy that.
    const cmd = els.notices.querySelector('.command');
    const sel = window.getSelection();
    if (cmd && sel) {
      const range = document.createRange();
      range.selectNodeContents(cmd);
      sel.removeAllRanges();
      sel.addRange(range);
    }
    let ok = false;
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    feedback.textContent = ok ? 'Command copied.' : 'Select the command and copy it.';
  };
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    navigator.clipboard.writeText(text).then(done, fallback);
  } else {
    fallback();
  }
}

function modal(id, title, body, buttons) {
  return h('div', { class: 'modal-backdrop', key: id },
    h('div', { class: 'modal', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': `${id}-title`, id },
      h('h2', { class: 'modal-title', id: `${id}-title`, text: title }),
      body,
      h('div', { class: 'modal-buttons' }, buttons)));
}

// The web UI answers only a page that was opened with a one-time address of
// the running program; without one nothing can load, so say how to get in.
function accessNotice() {
  return modal('access-notice', 'Open a fresh address', [
    h('p', { text: "This page can't reach the data client: it was opened without an address of the running program, or with one that was used already or has expired (each opens the page once)." }),
    h('p', { class: 'dimmed', text: 'Start the program again to print a fresh "Web UI:" line, and open that address here. In the app window of Windows, close it and open it again with "Show Orvane Market" in the tray menu.' }),
  ], [
    h('button', { class: 'btn', type: 'button', onclick: () => location.reload() }, 'Reload'),
  ]);
}

// "Retry" on the permission notice keeps it and says at once whether
// capture runs now.
function retryPermission() {
  if (S.retrying) return;
  S.retrying = true;
  S.retryMessage = 'Retrying…';
  drawNotices();
  call('RetryCapture').then(() => call('IsCapturing')).then((running) => {
    S.retrying = false;
    if (running === true) {
      captureWorks();
      return;
    }
    S.retryMessage = "Capture still can't start: the right is still missing. Run the command above, then click Retry.";
    drawNotices();
  }, (e) => {
    S.retrying = false;
    S.retryMessage = `Error: ${errorText(e)}`;
    drawNotices();
  });
}
export function captureWorks() {
  S.captureNotice = null;
  S.noticeClosed = false;
  S.retryMessage = '';
  drawNotices();
  drawBanners();
}
function closeNotice() {
  S.noticeClosed = true;
  drawNotices();
  drawBanners();
}

function captureNotice() {
  const n = S.captureNotice;
  if (n.type === 'npcap') {
    const retry = h('button', {
      class: 'btn', type: 'button',
      onclick: () => { S.captureNotice = null; drawNotices(); quietly(call('RetryCapture')); },
    }, 'Retry');
    return modal('npcap-notice', 'Npcap required', [
      h('p', { text: "Packet capture couldn't start because Npcap isn't installed. The client needs it to read Orvane's network traffic." }),
      h('p', { class: 'dimmed', text: 'Install Npcap (keep the default "WinPcap API-compatible Mode" checked), then click Retry.' }),
    ], [
      retry,
      h('button', { class: 'btn secondary', type: 'button', onclick: () => quietly(call('OpenNpcapDownload')) }, 'Download Npcap'),
    ]);
  }
  const program = str(n.program);
  const group = installedHelper(program);
  const command = group ? kJoinCommand : setcapCommand(program);
  const feedback = h('span', { class: 'feedback', role: 'status' });
  const retry = h('button', { class: 'btn', type: 'button', disabled: S.retrying, onclick: retryPermission }, 'Retry');
  return modal('permission-notice', 'Capture permission required', [
    group
      ? h('p', { text: `Packet capture couldn't start: only members of the group ${kCaptureGroup} may capture network traffic. Join it with this command, log out and back in (the membership takes effect at the next login), then click Retry.` })
      : h('p', { text: "Packet capture couldn't start: capturing needs the rights to read network traffic, which the program doesn't have yet. Grant them with this command (again after each rebuild that relinks the helper), then click Retry." }),
    h('code', { class: 'command', id: 'setcap-command', text: command }),
    n.error ? h('p', { class: 'dimmed', text: str(n.error) }) : null,
    S.retryMessage !== '' ? h('p', { class: 'retry-msg', id: 'retry-message', role: 'status', text: S.retryMessage }) : null,
  ], [
    feedback,
    retry,
    h('button', { class: 'btn secondary', type: 'button', onclick: () => copyText(command, feedback) }, 'Copy command'),
    h('button', { class: 'btn secondary', type: 'button', title: 'Close (Esc): a line over the page stays until capture works', onclick: closeNotice }, 'Close'),
  ]);
}

function updateNotice() {
  const u = S.update;
  const required = !!u.updateRequired;
  const buttons = [];
  if (!required) {
    buttons.push(h('button', {
      class: 'btn secondary', type: 'button',
      onclick: () => {
        // The program remembers it, so that a restart does not ask again.
        S.laterVersion = str(u.latest);
        S.update = null;
        drawNotices();
        quietly(call('PutOffUpdate', str(u.latest)));
      },
    }, 'Later'));
  }
  buttons.push(h('button', { class: 'btn', type: 'button', onclick: () => quietly(call('OpenUpdateDownload')) }, 'Download'));
  return modal('update-notice', required ? 'Update required' : 'Update available', [
    h('p', {
      text: required
        ? `Your version (${str(u.current)}) is no longer supported. Please update to keep using the client.`
        : `A newer version (${str(u.latest)}) is available — you're on ${str(u.current)}.`,
    }),
    str(u.notes) !== '' ? h('p', { class: 'dimmed notes', text: str(u.notes) }) : null,
  ], buttons);
}

// One notice shows at a time: the latest of the capture and update notices
// replaces the other, which shows again once the latest is closed.
export function drawNotices() {
  const hadFocusInside = els.notices.contains(document.activeElement);
  let shown = null;
  if (S.accessRefused) shown = accessNotice();
  else if (S.update && (S.updateOnTop || !S.captureNotice)) shown = updateNotice();
  else if (S.captureNotice && !(S.noticeClosed && S.captureNotice.type === 'permission')) shown = captureNotice();
  const before = els.notices.firstElementChild;
  render(els.notices, shown);
  const after = els.notices.firstElementChild;
  if (after) {
    els.shell.setAttribute('inert', '');
    els.suggestions.setAttribute('inert', '');
    if (after !== before || !hadFocusInside) {
      const first = after.querySelector('button');
      if (first) first.focus();
    }
  } else {
    els.shell.removeAttribute('inert');
    els.suggestions.removeAttribute('inert');
  }
}

// Takes an update result from the program; whether it is one to show (a
// required update, or a newer version that was not put off).
export function considerUpdate(u) {
  if (!u || typeof u !== 'object') return false;
  if (!(u.updateRequired || (u.available && !u.upToDate))) return false;
  if (!u.updateRequired && str(u.latest) === S.laterVersion && S.laterVersion !== '') return false;
  S.update = u;
  S.updateOnTop = true;
  return true;
}

// ---- suggestions

export function drawSuggestions() {
  const cards = [];
  for (const kind of KIND_IDS) {
    if (S.sessions[kind].raisedAt === 0) continue;
    cards.push(h('div', { class: 'suggestion', role: 'dialog', 'aria-label': `Lots of ${kind} activity`, key: kind },
      h('h2', { class: 'suggestion-title', text: `Lots of ${kind} activity` }),
      h('p', { text: `Start a ${kind} session to sync it to your account?` }),
      h('div', { class: 'modal-buttons' },
        h('button', { class: 'btn small', type: 'button', onclick: () => startSession(kind) }, 'Start session'),
        h('button', {
          class: 'btn secondary small', type: 'button',
          onclick: () => {
            S.sessions[kind].raisedAt = 0;
            S.sessions[kind].dismissed = true;
            drawSuggestions();
          },
        }, 'Not now'))));
  }
  render(els.suggestions, cards);
}

// Escape closes the permission notice to its banner.
export function onKey(ev) {
  if (ev.key !== 'Escape') return;
  const shown = els.notices.querySelector('#permission-notice');
  if (shown) {
    ev.preventDefault();
    closeNotice();
  }
}
