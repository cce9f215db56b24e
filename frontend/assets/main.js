// Orvane Market — Data Client: the page's start.
//
// A thin view over the program's bound methods and events (window.orv, from
// bridge.js): it loads what the program holds, follows its events, redraws
// what each event changes (REDRAWS) and reads the shown view's live data
// once a second.
import { num, str } from './format.js';
import { buildShell, drawNav, drawSidebar, drawView, redraw } from './frame.js';
import { askUnknown, captureWorks, considerUpdate, drawNotices, drawSuggestions, onKey } from './notices.js';
import {
  ACTIVITY_WINDOW_MS, FEED_MAX, KIND_IDS, KIND_OF_FEED, LOG_MAX, S, SUGGESTION_TTL_MS, SUGGEST_AT, applySessions, call,
  emptySnapshot, emptyUser, refreshLive, sameData, sessionRunning,
} from './state.js';
import { startMini } from './views/mini.js';
import { sessionsNeeded } from './views/sessions.js';

let seq = 0;  // stamps feed entries and log lines with a row key

// The dashboard's live data (the party) changes only with game traffic:
// the timer reads it while the game sends and once more after (a change
// may land just after the read), and not at all while the game is quiet.
let liveReadInGame = false;
function liveNeeded() {
  if (S.view !== 'dashboard') return true;
  const inGame = S.snapshot.inGame === true;
  const needed = inGame || liveReadInGame;
  liveReadInGame = inGame;
  return needed;
}

// The one-second timer.
function tick() {
  askUnknown();
  const sessions = sessionsNeeded(Date.now()) ? call('GetSessions').then(applySessions, () => {}) : Promise.resolve();
  sessions.then(() => {
    const now = Date.now();
    let changed = false;
    for (const kind of KIND_IDS) {
      const s = S.sessions[kind];
      s.activity = s.activity.filter((t) => now - t < ACTIVITY_WINDOW_MS);
      if (s.raisedAt !== 0 && now - s.raisedAt > SUGGESTION_TTL_MS) {
        s.raisedAt = 0;
        s.dismissed = true;
        changed = true;
      }
      const running = sessionRunning(kind);
      if (running && s.raisedAt !== 0) {
        s.raisedAt = 0;
        changed = true;
      }
      if (s.activity.length >= SUGGEST_AT && !running && s.raisedAt === 0 && !s.dismissed) {
        s.raisedAt = now;
        changed = true;
      }
    }
    if (changed) drawSuggestions();
    if (!liveNeeded()) return undefined;
    const view = S.view;
    // The dashboard shows no clock: it is redrawn only when its live data changed.
    const before = view === 'dashboard' ? JSON.stringify(S.live) : null;
    return refreshLive().then(() => {
      if (S.view !== view || (before !== null && JSON.stringify(S.live) === before)) return;
      redraw(REDRAWS.tick);
    });
  });
}

// Entries that arrive while their list is being loaded; merged after.
const arriving = { feed: null, logs: null };

// A feed entry or log line from the program, kept in S[key] (the newest `max`).
function addEntry(key, max, x) {
  if (!x || typeof x !== 'object') return;
  x.__seq = ++seq;
  S[key].push(x);
  if (S[key].length > max) S[key].splice(0, S[key].length - max);
  if (arriving[key]) arriving[key].push(x);
}

// Counters sent by the program merged into S[key]; whether they changed.
function mergeCounters(key, counters) {
  if (!counters || typeof counters !== 'object') return false;
  const next = Object.assign({}, S[key], counters);
  if (sameData(next, S[key])) return false;
  S[key] = next;
  return true;
}

// What each event of the program changes in S. A handler that returns
// false changed nothing, and nothing is redrawn.
const HANDLERS = {
  state(snap) {
    if (!snap || typeof snap !== 'object') return false;
    const next = Object.assign(emptySnapshot(), snap);
    if (sameData(next, S.snapshot)) return false;
    const started = next.listening && !S.snapshot.listening;
    const unknownNow = num(next.serverId) === 0 && next.lastPacket !== S.snapshot.lastPacket;
    S.snapshot = next;
    // Game traffic while the server is of no region: which network is it?
    if (unknownNow || (num(next.serverId) !== 0 && S.unknownServers.length)) askUnknown();
    if (started && S.captureNotice && S.captureNotice.type === 'permission' && !S.retrying) captureWorks();
    return true;
  },
  stats(st) { return mergeCounters('stats', st); },
  userstats(us) { return mergeCounters('userStats', us); },
  feed(e) {
    addEntry('feed', FEED_MAX, e);
    const kind = e && KIND_OF_FEED[e.kind];
    if (kind) S.sessions[kind].activity.push(Date.now());
    return true;
  },
  log(l) {
    addEntry('logs', LOG_MAX, l);
    return true;
  },
  auth(user) {
    S.user = user && typeof user === 'object' ? Object.assign(emptyUser(), user) : emptyUser();
    S.pending = false;
    S.userCode = '';
    S.authUrl = '';
    S.authError = '';
    return true;
  },
  authPending(p) {
    const o = p && typeof p === 'object' ? p : {};
    S.userCode = str(o.userCode);
    S.authUrl = str(o.url);
    return S.pending;  // a sign-in cancelled meanwhile shows nothing of it
  },
  authError(text) {
    S.pending = false;
    S.userCode = '';
    S.authUrl = '';
    S.authError = str(text) || 'Login failed';
    return true;
  },
  update(u) { return considerUpdate(u); },
  npcapMissing(text) {
    S.captureNotice = { type: 'npcap', error: str(text), program: '' };
    S.updateOnTop = false;
    return true;
  },
  capturePermission(p) {
    const o = p && typeof p === 'object' ? p : { error: str(p) };
    S.captureNotice = { type: 'permission', error: str(o.error), program: str(o.program) };
    // A notice closed to its banner stays closed; a retry says its own result.
    S.updateOnTop = false;
    return true;
  },
};

// What each event redraws: parts of the frame ("sidebar", "signin",
// "banners", "notices") and views, of which only the shown one is drawn.
// "tick" is the one-second timer's read of the shown view's live data.
const REDRAWS = {
  state: ['sidebar', 'dashboard', 'feed'],
  stats: ['dashboard'],
  userstats: ['dashboard'],
  feed: ['dashboard', 'feed', 'dungeon', 'gathering', 'loot'],
  log: ['logs'],
  auth: ['signin', 'dashboard', 'verification', 'settings'],
  authPending: ['signin', 'settings'],
  authError: ['signin', 'settings'],
  update: ['notices'],
  npcapMissing: ['notices'],
  capturePermission: ['notices', 'banners'],
  tick: ['dashboard', 'dungeon', 'gathering', 'loot', 'verification', 'settings'],
};

function subscribe() {
  const orv = window.orv;
  if (!orv || typeof orv.on !== 'function') return;
  // Events missed while the stream was broken: everything is loaded again.
  orv.on('orv:reconnected', () => { reload(true); });
  for (const name of Object.keys(HANDLERS)) {
    orv.on(name, (payload) => {
      try {
        if (HANDLERS[name](payload) !== false) redraw(REDRAWS[name]);
      } catch (e) {
        // One bad payload must not stop the page from following events.
        if (window.console) console.error(`orvane: ${name} event:`, e);
      }
    });
  }
}

function sameEntry(a, b) {
  return a.time === b.time && a.kind === b.kind && a.detail === b.detail && a.count === b.count && a.text === b.text;
}
// The loaded list, then whatever arrived as events during the call and is
// not already in it.
function mergeLoaded(list, during, max) {
  const out = Array.isArray(list) ? list.filter((x) => x && typeof x === 'object') : [];
  for (const x of out) x.__seq = ++seq;
  const tail = out.slice(Math.max(0, out.length - during.length - 16));
  for (const x of during) if (!tail.some((y) => sameEntry(x, y))) out.push(x);
  return out.length > max ? out.slice(out.length - max) : out;
}

// again: a reload after a break of the event stream, which keeps the
// settings being edited.
async function load(again) {
  try {
    const snap = await call('GetSnapshot');
    if (snap && typeof snap === 'object') S.snapshot = Object.assign(emptySnapshot(), snap);
    const st = await call('GetStats');
    if (st && typeof st === 'object') S.stats = Object.assign({}, S.stats, st);

    arriving.feed = [];
    const feed = await call('GetFeed');
    S.feed = mergeLoaded(feed, arriving.feed, FEED_MAX);
    arriving.feed = null;

    arriving.logs = [];
    const logs = await call('GetLogs');
    S.logs = mergeLoaded(logs, arriving.logs, LOG_MAX);
    arriving.logs = null;

    const cfg = await call('GetConfig');
    if (cfg && typeof cfg === 'object') {
      S.config = cfg;
      if (!again) S.draft = null;
    }
    const devices = await call('GetDevices');
    S.devices = Array.isArray(devices) ? devices.map(str) : [];
    S.authEnabled = (await call('AuthEnabled')) === true;
    const user = await call('GetUser');
    if (user && typeof user === 'object') S.user = Object.assign(emptyUser(), user);
    const us = await call('GetUserStats');
    if (us && typeof us === 'object') S.userStats = Object.assign({}, S.userStats, us);
    applySessions(await call('GetSessions'));
  } catch (e) {
    // Loading stops at the first failure and keeps what it has.
    if (e && e.status === 401) {
      S.accessRefused = true;
      drawNotices();
    }
  } finally {
    arriving.feed = null;
    arriving.logs = null;
  }
}

// Loads everything and redraws; one load at a time, in order. For the
// tests, the page's element counts the loads done in data-test-loads.
let loads = Promise.resolve();
let loadsDone = 0;
function reload(again) {
  loads = loads.then(() => load(again)).then(() => {
    drawNav();
    drawSidebar();
    drawView();
    drawSuggestions();
    askUnknown();
    document.documentElement.setAttribute('data-test-loads', String(++loadsDone));
  });
  return loads;
}

function start() {
  if (location.hash === '#mini') {
    startMini();
    return;
  }
  buildShell();
  drawNav();
  drawSidebar();
  drawView();
  subscribe();
  document.addEventListener('keydown', onKey);
  reload().then(() => {
    // For the tests: the first load is drawn.
    document.documentElement.setAttribute('data-test-loaded', '');
    setInterval(tick, 1000);
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
