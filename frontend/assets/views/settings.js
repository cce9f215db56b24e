// Settings: what syncs to the account, the capture adapter and its
// diagnostics, the server regions, the window and tray, the configuration file.
import { h } from '../dom.js';
import { errorText, fmtCount, fmtTime, list, num, str } from '../format.js';
import { drawView, drawViewIf, setView } from '../frame.js';
import { accountRow } from '../signin.js';
import { S, call, quietly, webUI } from '../state.js';
import { regionsPanel, unknownServers } from './regions.js';
import { tag } from './widgets.js';

const UPLOAD_SWITCHES = [
  ['uploadTrades', 'Trades', 'Your instant buys/sells and filled market orders.'],
  ['uploadMails', 'Marketplace mails', 'Sold/bought results from your marketplace mailbox.'],
  ['uploadGathering', 'Gathering & fishing', 'Resources & fish you gather, with session value.'],
  ['uploadCombat', 'Dungeon', 'Fame, silver and loot summaries from your dungeon runs.'],
  ['uploadLoot', 'Loot', 'Items looted by you and nearby players.'],
  ['uploadParty', 'Party', 'Your current party members.'],
  ['uploadSpecs', 'Character specs', 'Your crafting/gathering/combat mastery & specialization levels (sent on login).'],
];
const TRAY_SWITCHES = [
  ['startInTray', 'Start minimized in the system tray'],
  ['closeToTray', 'Closing the window hides to tray (keeps running in the background)'],
];
// The keys the settings view edits; every other key passes through.
const EDITED_KEYS = UPLOAD_SWITCHES.map((s) => s[0]).concat(['captureDevice'], TRAY_SWITCHES.map((s) => s[0]));

// The edits of the keys above, from the held configuration.
function draft() {
  if (!S.draft && S.config) {
    S.draft = {};
    for (const k of EDITED_KEYS) S.draft[k] = k === 'captureDevice' ? str(S.config[k]) : !!S.config[k];
  }
  return S.draft;
}

function checkbox(key, title, desc) {
  const d = draft();
  return h('label', { class: 'check', key: `check-${key}` },
    h('input', {
      type: 'checkbox', id: `set-${key}`, name: key, checked: !!d[key],
      onchange() { d[key] = this.checked; },
    }),
    h('span', null,
      h('span', { class: 'check-title', text: title }),
      desc ? h('span', { class: 'check-desc', text: desc }) : null));
}

function save() {
  const d = draft();
  if (!d) return;
  const sent = Object.assign({}, S.config);
  for (const k of EDITED_KEYS) sent[k] = d[k];
  call('SaveConfig', sent).then((text) => {
    const err = str(text);
    S.config = sent;
    S.saveMessage = err !== '' ? `Error: ${err}` : 'Saved.';
    S.saveTone = err !== '' ? 'bad' : 'good';
    drawViewIf('settings');
  }, (e) => {
    S.saveMessage = `Error: ${errorText(e)}`;
    S.saveTone = 'bad';
    drawViewIf('settings');
  });
}

// Adapters that never carry the game's traffic: Bluetooth and USB
// monitors, the netfilter log and queue, intermediate functional blocks,
// D-Bus. Their failures to open are no fault of the capture.
const PSEUDO_ADAPTER_RE = /^(bluetooth|usbmon|nflog|nfqueue|ifb|dbus)/i;
function pseudoAdapter(d) {
  return PSEUDO_ADAPTER_RE.test(str(d.device)) && d.open !== true && num(d.gameDatagrams) === 0;
}

// One row per capture device of the current (or last) capture run; the
// adapters that can't carry game traffic only under "Show all adapters".
function diagnosticsPanel() {
  const all = list(S.live.capture).filter((d) => d && typeof d === 'object');
  const hidden = all.filter(pseudoAdapter).length;
  const devices = S.showAllAdapters ? all : all.filter((d) => !pseudoAdapter(d));
  const showAll = hidden === 0 ? null : h('label', { class: 'check inline', key: 'diag-all' },
    h('input', {
      type: 'checkbox', id: 'show-all-adapters', checked: S.showAllAdapters,
      onchange() { S.showAllAdapters = this.checked; drawView(); },
    }),
    h('span', { class: 'check-title', text: `Show all adapters (${fmtCount(hidden)} more that can't carry game traffic)` }));
  const body = devices.length === 0
    ? h('p', { class: 'hint', key: 'diag-none', text: 'No adapter captured yet: start capture to see what each one receives.' })
    : h('ul', { class: 'diag-list', key: 'diag-list' }, devices.map((d) => {
      const name = str(d.device);
      const desc = str(d.description);
      const open = d.open === true;
      const pseudo = pseudoAdapter(d);
      const error = pseudo ? '' : str(d.error);
      const active = d.active === true;
      const tone = open ? 'good' : (error !== '' ? 'bad' : '');
      const count = (label, value) => h('span', { class: 'diag-count' },
        h('span', { class: 'diag-label', text: label }), h('span', { class: 'diag-value', text: value }));
      return h('li', { class: active ? 'diag-row active' : 'diag-row', key: `diag-${name}` },
        h('div', { class: 'diag-head' },
          h('span', { class: `dot${open ? ' green' : (error !== '' ? ' red' : '')}`, 'aria-hidden': 'true' }),
          h('span', { class: 'diag-name', text: desc || name }),
          desc !== '' ? h('span', { class: 'diag-device', text: name }) : null,
          active ? tag('active', 'accent') : null),
        h('div', {
          class: `diag-state${tone ? ` ${tone}` : ''}`,
          text: open ? 'open' : (pseudo ? "not used: can't carry game traffic" : (error || 'closed')),
        }),
        h('div', { class: 'diag-counts' },
          count('Frames', fmtCount(d.frames)),
          count('Game datagrams', fmtCount(d.gameDatagrams)),
          count('Last game at', fmtTime(d.lastGameAt) || '—')));
    }));
  return h('section', { class: 'panel', key: 'capture-diagnostics' },
    h('h2', { class: 'panel-title', text: 'Capture diagnostics' }),
    h('div', { class: 'panel-body' }, unknownServers(), body, showAll));
}

export function buildSettings() {
  if (!S.config) {
    setView([], [h('p', { class: 'note', key: 'loading', text: 'Loading settings…' })]);
    return;
  }
  const d = draft();
  const devices = S.devices.slice();
  // A configured adapter that is not listed now stays selectable, so that
  // saving other settings does not silently reset it.
  if (d.captureDevice !== '' && !devices.includes(d.captureDevice)) devices.push(d.captureDevice);
  const select = h('select', {
    id: 'set-captureDevice', name: 'captureDevice', value: d.captureDevice,
    onchange() { d.captureDevice = this.value; },
  },
  h('option', { value: '' }, 'All adapters'),
  devices.map((name) => h('option', { value: name, key: `dev-${name}` }, name)));

  setView([], [h('div', { class: 'settings', key: 'settings' },
    h('div', { class: 'settings-col' },
      h('section', { class: 'panel' },
        h('h2', { class: 'panel-title', text: 'Your data sync' }),
        h('div', { class: 'panel-body' },
          accountRow(),
          h('p', { class: 'explain', text: 'Choose which of your own captured data syncs to your Orvane Market account. Only uploads while signed in — it powers your history, portfolio & stats on the website. Market prices everyone benefits from are always shared separately.' }),
          UPLOAD_SWITCHES.map(([key, title, desc]) => checkbox(key, title, desc)))),
      regionsPanel()),
    h('div', { class: 'settings-col' },
      h('section', { class: 'panel' },
        h('h2', { class: 'panel-title', text: 'Network adapter' }),
        h('div', { class: 'panel-body' },
          h('label', { class: 'field-label', for: 'set-captureDevice', text: "Leave on All unless capture isn't working — then pick the adapter you play on." }),
          select)),
      diagnosticsPanel(),
      // The web UI has no window and no tray.
      webUI() ? null : h('section', { class: 'panel', key: 'tray' },
        h('h2', { class: 'panel-title', text: 'Window & tray' }),
        h('div', { class: 'panel-body' }, TRAY_SWITCHES.map(([key, title]) => checkbox(key, title)))),
      h('section', { class: 'panel', key: 'config-file' },
        h('h2', { class: 'panel-title', text: 'Configuration file' }),
        h('div', { class: 'panel-body' },
          h('p', { class: 'hint', text: 'Everything here is kept in config.json, with the local database in the folder data beside it. Edit the file while the program is stopped.' }),
          h('button', {
            class: 'btn secondary small spaced', type: 'button', id: 'open-config-folder',
            onclick: () => quietly(call('OpenConfigFolder')),
          }, 'Open configuration folder'))),
      h('div', { class: 'save-row' },
        h('button', { class: 'btn', type: 'button', id: 'save-settings', onclick: save }, 'Save Settings'),
        h('span', { class: `save-msg ${S.saveTone}`, role: 'status', text: S.saveMessage }))))]);
}
