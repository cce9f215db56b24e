// What the page holds: the program's data as last sent (S), the limits and
// the views, and the one way to call the program (call()).
//
// The page keeps in memory only what the program sent it and redraws whole
// views from that.
import { num, str } from './format.js';

export const FEED_MAX = 500;          // feed entries kept, as in the program
export const LOG_MAX = 1000;          // log lines kept, as in the program
export const TABLE_MAX = 300;         // rows in the log and capture-log tables
export const RECENT_MAX = 12;         // feed rows on the dashboard
export const ACTIVITY_WINDOW_MS = 60 * 1000;
export const SUGGESTION_TTL_MS = 5 * 60 * 1000;
export const SUGGEST_AT = 5;          // activity entries within the window

export const VIEWS = [
  { id: 'dashboard', label: 'Dashboard' },
  { id: 'feed', label: 'Live Feed' },
  { id: 'trades', label: 'Trades' },
  { id: 'mails', label: 'Mails' },
  { id: 'dungeon', label: 'Dungeon' },
  { id: 'gathering', label: 'Gathering' },
  { id: 'loot', label: 'Loot' },
  { id: 'verification', label: 'Verification' },
  { id: 'logs', label: 'Logs' },
  { id: 'settings', label: 'Settings' },
];

// Activity-session kinds: the view, the feed kind that counts as activity,
// and the empty text of the view's capture log.
export const KINDS = {
  dungeon: {
    label: 'Dungeon', feedKind: 'dungeon',
    empty: 'No dungeon activity captured yet. Fame and silver from dungeon runs appear here.',
  },
  gathering: {
    label: 'Gathering', feedKind: 'gather',
    empty: 'No gathering captured yet. Harvest or fish in-game and it appears here.',
  },
  loot: {
    label: 'Loot', feedKind: 'loot',
    empty: 'No loot captured yet. Items picked up by you and nearby players appear here.',
  },
};
export const KIND_IDS = ['gathering', 'dungeon', 'loot'];
export const KIND_OF_FEED = { gather: 'gathering', dungeon: 'dungeon', loot: 'loot' };

export function emptySnapshot() {
  return {
    serverId: 0, serverName: '', locationId: '', locationName: '', playerName: '',
    inGame: false, hasEncryptedData: false, lastPacket: '', listening: false,
  };
}
export function emptyUser() { return { id: '', username: '', avatar: '' }; }

export const S = {
  snapshot: emptySnapshot(),
  stats: { queued: 0, marketOrders: 0, marketHistory: 0, goldPrices: 0, emv: 0, failed: 0 },
  userStats: { trades: 0, mails: 0, gathering: 0, dungeon: 0, loot: 0, party: 0, specs: 0 },
  feed: [],
  logs: [],
  config: null,         // as loaded, then as last saved
  draft: null,          // the settings view's edits of the ten keys
  saveMessage: '',
  saveTone: '',
  devices: [],
  authEnabled: false,
  user: emptyUser(),
  pending: false,
  userCode: '',
  authUrl: '',
  authError: '',
  verifyMessage: '',
  verifyTone: 'neutral',
  verifying: new Set(),  // keys of characters whose verification runs
  sessions: {},          // kind -> {start, activity: [ms], raisedAt, dismissed}
  view: 'dashboard',
  update: null,          // the update result waiting to be shown
  laterVersion: '',
  captureNotice: null,   // {type: 'npcap'|'permission', error, program}
  updateOnTop: false,    // the update notice came after the capture notice
  accessRefused: false,  // the web UI refused the page's key
  failedAvatars: new Set(),
  // The live views, as last fetched while their view was shown.
  live: { combat: null, party: null, gathering: null, loot: null, capture: null, unknown: null },
  encounter: 0,          // the meter's encounter number; 0 follows the newest
  lootFilter: '',        // looter-name filter of the loot table
  history: { filter: '', offset: 0, page: null, seen: -1, open: null, error: '' },  // the encounter history
  exported: { view: '', text: '', tone: '' },  // the last export's message, on the view that made it
  regions: null,         // the region editor's draft: [{id, name, hostIps, adding}], null until edited
  regionAdd: '',         // a prefix offered by the diagnostics, waiting for its region
  regionAddTo: 0,        // the region it goes to
  regionMessage: '',
  regionTone: '',
  unknownServers: [],    // game servers of no region, while the server is unknown
  noticeClosed: false,   // the permission notice was closed to its banner
  retrying: false,       // "Retry" waits for the capture to start
  retryMessage: '',
  showAllAdapters: false,
  meterAll: false,       // the meter shows everyone, not only the party
  confirming: '',        // the erase ("reset-combat", "clear-loot", …) waiting for its confirmation
  sort: { trades: { key: 'time', dir: -1 }, mails: { key: 'time', dir: -1 }, loot: { key: 'time', dir: -1 } },
  search: { trades: '', mails: '' },
};
for (const k of KIND_IDS) S.sessions[k] = { start: 0, activity: [], raisedAt: 0, dismissed: false };

// A call of one of the program's methods through the bridge (window.orv).
export function call(method, ...args) {
  const orv = window.orv;
  if (!orv || typeof orv.call !== 'function') return Promise.reject(new Error('bridge unavailable'));
  // A refused key stays refused until the address changes (which reloads the page).
  if (S.accessRefused) return Promise.reject(Object.assign(new Error('access refused'), { status: 401 }));
  try {
    return Promise.resolve(orv.call(method, ...args));
  } catch (e) {
    return Promise.reject(e);
  }
}
// A call whose outcome the page does not wait for.
export function quietly(p) { p.catch(() => {}); }

// The program sends the state and both sets of counters when they change;
// one that brings what the page holds already (the state's change and the
// status loop may both send it) redraws nothing.
export function sameData(a, b) { return JSON.stringify(a) === JSON.stringify(b); }

// Whether the page runs in the web UI (a browser tab) rather than the window.
export function webUI() { return !!(window.orv && window.orv.transport === 'web'); }

export function signedIn() { return str(S.user.id) !== ''; }

// Whether an activity session of that kind runs.
export function sessionRunning(kind) { return num(S.sessions[kind].start) > 0; }

// The sessions' start times as the program sent them.
export function applySessions(map) {
  const m = map && typeof map === 'object' ? map : {};
  for (const kind of KIND_IDS) S.sessions[kind].start = num(m[kind]);
}

// What each view shows live, fetched on the one-second timer while the
// view is shown (and when it opens).
const LIVE_CALLS = {
  dashboard: ['GetParty'],
  dungeon: ['GetCombat', 'GetParty'],
  gathering: ['GetGathering'],
  loot: ['GetLoot'],
  settings: ['GetCaptureDiagnostics', 'GetUnknownServers'],
};
const LIVE_SLOT = {
  GetCombat: 'combat', GetParty: 'party', GetGathering: 'gathering', GetLoot: 'loot', GetCaptureDiagnostics: 'capture',
  GetUnknownServers: 'unknown',
};

// Resolves to whether the view that asked is still shown.
export function refreshLive() {
  const view = S.view;
  const methods = LIVE_CALLS[view];
  if (!methods) return Promise.resolve(false);
  return Promise.all(methods.map((m) => call(m).then((v) => { S.live[LIVE_SLOT[m]] = v; }, () => {})))
    .then(() => S.view === view);
}
