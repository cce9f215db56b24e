// Orvane Market — Data Client: the page.
//
// A thin view over the program's bound methods and events (window.orv, from
// bridge.js). It keeps in memory only what the program sent it and redraws
// whole views from that. Every text that comes from data is set with
// textContent; nothing is ever parsed as markup.
//
// Redrawing builds a fresh element tree for the view and then patches the
// live tree to match it (patch()), so that elements that did not change stay
// in place: a button under the pointer keeps its click, focus and scroll
// positions survive the several redraws a second that the status events
// cause, and long immutable lists (feed, log) only touch the rows that came
// or went. Long lists whose figures change (the combat meter) keep their row
// elements and update them in place (rowList()).
(function () {
  'use strict';

  // ---------------------------------------------------------------- limits

  const FEED_MAX = 500;          // feed entries kept, as in the program
  const LOG_MAX = 1000;          // log lines kept, as in the program
  const TABLE_MAX = 300;         // rows in the log and capture-log tables
  const RECENT_MAX = 12;         // feed rows on the dashboard
  const ACTIVITY_WINDOW_MS = 60 * 1000;
  const SUGGESTION_TTL_MS = 5 * 60 * 1000;
  const SUGGEST_AT = 5;          // activity entries within the window

  const VIEWS = [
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
  const KINDS = {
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
  const KIND_IDS = ['gathering', 'dungeon', 'loot'];
  const KIND_OF_FEED = { gather: 'gathering', dungeon: 'dungeon', loot: 'loot' };

  const TAG_TONES = {
    offers: 'red', sell: 'red', dungeon: 'red',
    requests: 'green', buy: 'green', gather: 'green',
    gold: 'amber', mail: 'amber',
    history: 'accent', session: 'accent', trade: 'accent', party: 'accent',
    emv: 'violet', loot: 'violet',
  };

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

  // ---------------------------------------------------------------- state

  function emptySnapshot() {
    return {
      serverId: 0, serverName: '', locationId: '', locationName: '', playerName: '',
      inGame: false, hasEncryptedData: false, lastPacket: '', listening: false,
    };
  }
  function emptyUser() { return { id: '', username: '', avatar: '' }; }

  const S = {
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

  let seq = 0;            // stamps feed entries and log lines with a row key
  let drawGeneration = 0; // drops replies of fetches made for an older draw

  // ---------------------------------------------------------------- bridge

  function call(method, ...args) {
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
  function quietly(p) { p.catch(() => {}); }
  function errorText(e) {
    if (e == null) return '';
    if (typeof e === 'string') return e;
    return String(e.message || e);
  }

  // ---------------------------------------------------------------- elements

  // h('tag', {class, text, key, onclick, checked, value, ...attributes}, ...children)
  // Children are nodes, strings (as text), arrays of them, or null.
  function h(tag, props, ...kids) {
    const el = document.createElement(tag);
    let value, checked;
    if (props) {
      for (const name of Object.keys(props)) {
        const v = props[name];
        if (v === undefined || v === null || v === false) continue;
        if (name === 'class') el.className = v;
        else if (name === 'text') el.textContent = String(v);
        else if (name === 'key') el.setAttribute('data-key', String(v));
        else if (name === 'value') value = v;
        else if (name === 'checked') checked = v;
        else if (name.startsWith('on')) on(el, name.slice(2), v);
        else el.setAttribute(name, v === true ? '' : String(v));
      }
    }
    append(el, kids);
    if (value !== undefined) el.value = value;
    if (checked !== undefined) el.checked = checked;
    return el;
  }
  function append(el, kids) {
    for (const k of kids) {
      if (k === null || k === undefined || k === false) continue;
      if (Array.isArray(k)) append(el, k);
      else if (typeof k === 'string' || typeof k === 'number') el.appendChild(document.createTextNode(String(k)));
      else el.appendChild(k);
    }
  }

  // Event handlers live in el.__on so that a patch can swap them for the
  // handlers of the freshly built element.
  function dispatchHandler(ev) {
    const fn = this.__on && this.__on[ev.type];
    if (fn) fn.call(this, ev);
  }
  function on(el, type, fn) {
    if (!el.__on) el.__on = Object.create(null);
    if (!(type in el.__on)) el.addEventListener(type, dispatchHandler);
    el.__on[type] = fn;
  }

  // A list whose rows never change once built (feed entries, log lines):
  // rows are matched by key and only missing ones are built.
  function keyedList(tag, props, items, keyOf, build) {
    const el = h(tag, props);
    el.__keyed = { items, keyOf, build };
    return el;
  }
  // A list whose rows are built once and then updated in place (the combat
  // meter, where another encounter changes every figure of every row, and
  // its encounter selector): build() makes an empty row, update(row, item, i)
  // changes only what differs, so a redraw writes a few text nodes and
  // attributes per row instead of building and comparing the row's
  // elements. A select's `value` is applied once its options are there.
  function rowList(tag, props, items, build, update) {
    const el = h(tag, props);
    const value = props && props.value !== undefined ? String(props.value) : undefined;
    el.__rows = { items, build, update, value };
    return el;
  }
  function patchRows(cur, spec) {
    const { items, build, update } = spec;
    let row = cur.firstChild;
    for (let i = 0; i < items.length; i++) {
      if (!row || row.__build !== build) {
        const fresh = build();
        fresh.__build = build;
        if (row) cur.replaceChild(fresh, row);
        else cur.appendChild(fresh);
        row = fresh;
      }
      update(row, items[i], i);
      row = row.nextSibling;
    }
    while (row) {
      const nextRow = row.nextSibling;
      cur.removeChild(row);
      row = nextRow;
    }
    if (spec.value !== undefined && cur.value !== spec.value) cur.value = spec.value;
  }
  // Sets the text of an element that holds one text node or none.
  function setText(el, text) {
    const t = el.firstChild;
    if (t) {
      if (t.data !== text) t.data = text;
    } else if (text !== '') {
      el.appendChild(document.createTextNode(text));
    }
  }

  function materialize(root) {
    if (root.nodeType !== 1) return;
    if (root.__rows) {
      const spec = root.__rows;
      root.__rows = null;
      patchRows(root, spec);
      return;
    }
    if (root.__keyed) {
      const { items, keyOf, build } = root.__keyed;
      for (const item of items) {
        const row = build(item);
        row.setAttribute('data-key', String(keyOf(item)));
        materialize(row);
        root.appendChild(row);
      }
      return;
    }
    for (let c = root.firstElementChild; c; c = c.nextElementSibling) materialize(c);
  }

  function sameKind(a, b) {
    if (a.nodeType !== b.nodeType) return false;
    if (a.nodeType !== 1) return true;
    return a.nodeName === b.nodeName && a.getAttribute('data-key') === b.getAttribute('data-key');
  }

  // Makes the live element `cur` look like the new element `next` (same
  // tag), keeping `cur` and every child that can be kept.
  function patch(cur, next) {
    if (cur.nodeType === 3 || cur.nodeType === 8) {
      if (cur.data !== next.data) cur.data = next.data;
      return;
    }
    const na = next.attributes;
    let styled = false;
    for (let i = cur.attributes.length - 1; i >= 0; i--) {
      const name = cur.attributes[i].name;
      if (name === 'style') styled = true;
      else if (name === 'src' && next.getAttribute('data-src') === cur.getAttribute('src')) continue;
      else if (!next.hasAttribute(name)) cur.removeAttribute(name);
    }
    for (let i = 0; i < na.length; i++) {
      const a = na[i];
      if (a.name === 'style') styled = true;
      else if (cur.getAttribute(a.name) !== a.value) cur.setAttribute(a.name, a.value);
    }
    // Inline style goes through the CSSOM: the content security policy
    // blocks a style attribute set with setAttribute.
    if (styled && cur.style.cssText !== next.style.cssText) cur.style.cssText = next.style.cssText;
    if (next.__on) for (const t of Object.keys(next.__on)) on(cur, t, next.__on[t]);
    if (cur.__on) for (const t of Object.keys(cur.__on)) if (!next.__on || !(t in next.__on)) cur.__on[t] = null;

    if (next.__keyed) {
      patchKeyed(cur, next.__keyed);
    } else if (next.__rows) {
      patchRows(cur, next.__rows);
    } else {
      let c = cur.firstChild;
      let n = next.firstChild;
      while (n) {
        const nextN = n.nextSibling;
        if (c && sameKind(c, n)) {
          patch(c, n);
          c = c.nextSibling;
        } else {
          materialize(n);
          cur.insertBefore(n, c);
        }
        n = nextN;
      }
      while (c) {
        const nextC = c.nextSibling;
        cur.removeChild(c);
        c = nextC;
      }
    }
    if (cur.nodeName === 'INPUT') {
      if (cur.checked !== next.checked) cur.checked = next.checked;
      if (cur.type !== 'checkbox' && cur.value !== next.value) cur.value = next.value;
    } else if (cur.nodeName === 'SELECT' && !next.__rows) {
      if (cur.value !== next.value) cur.value = next.value;
    }
  }
  function patchKeyed(cur, spec) {
    const old = new Map();
    for (let c = cur.firstElementChild; c; c = c.nextElementSibling) old.set(c.getAttribute('data-key'), c);
    let at = cur.firstChild;
    for (const item of spec.items) {
      const key = String(spec.keyOf(item));
      let row = old.get(key);
      if (row) {
        old.delete(key);
      } else {
        row = spec.build(item);
        row.setAttribute('data-key', key);
        materialize(row);
      }
      if (row === at) at = at.nextSibling;
      else cur.insertBefore(row, at);
    }
    while (at) {
      const nextAt = at.nextSibling;
      cur.removeChild(at);
      at = nextAt;
    }
    cur.__keyed = spec;
  }
  // Replaces the children of `host` with `kids`, patching what is there.
  function render(host, kids) {
    const next = host.cloneNode(false);
    if (host.__on) next.__on = host.__on;
    append(next, [kids]);
    patch(host, next);
  }

  // ---------------------------------------------------------------- formatting

  const numberFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
  const decimalFormat = new Intl.NumberFormat(undefined, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const percentFormat = new Intl.NumberFormat(undefined, { style: 'percent', minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });

  function num(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }
  // Rounds half away from zero.
  function round(v) {
    const n = num(v);
    return n < 0 ? -Math.round(-n) : Math.round(n);
  }
  function fmtCount(v) { return numberFormat.format(round(v)); }

  const TIME_RE = /^(\d{4,})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?([Zz]|[+-]\d{2}:\d{2})$/;
  // Milliseconds since the epoch of an RFC 3339 time, or NaN. The zero time
  // (year 1), which the program sends for "never", is not a time.
  function parseTime(text) {
    if (typeof text !== 'string') return NaN;
    const m = TIME_RE.exec(text);
    if (!m || Number(m[1]) <= 1) return NaN;
    const ms = ((m[7] || '') + '000').slice(0, 3);
    const zone = m[8] === 'z' ? 'Z' : m[8];
    return Date.parse(`${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}:${m[6]}.${ms}${zone}`);
  }
  function fmtTime(text) {
    const t = parseTime(text);
    return Number.isNaN(t) ? '' : timeFormat.format(new Date(t));
  }
  // A time of day for today, the date and the time for another day (so that
  // a trade of yesterday does not read as one of this morning).
  const dayFormat = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
  function fmtWhen(text) {
    const t = parseTime(text);
    if (Number.isNaN(t)) return '';
    const d = new Date(t);
    const now = new Date(Date.now());
    const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
    return today ? timeFormat.format(d) : `${dayFormat.format(d)} ${timeFormat.format(d)}`;
  }
  // Rates from less than a minute of data swing wildly (silver per hour
  // after a few seconds): they show this until a minute has passed.
  const ESTIMATE_AFTER_S = 60;
  const ESTIMATING = 'estimating…';

  function fmtClock(ms) {
    const total = Math.max(0, Math.floor(ms / 1000));
    const two = (n) => String(n).padStart(2, '0');
    return `${two(Math.floor(total / 3600))}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
  }
  function str(v) { return v === null || v === undefined ? '' : String(v); }

  // ---------------------------------------------------------------- shell

  let els = null;

  function buildShell() {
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

  function drawNav() {
    for (const b of els.nav) {
      const active = b.getAttribute('data-view') === S.view;
      b.classList.toggle('active', active);
      if (active) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
  }

  function drawSidebar() {
    drawStatus();
    drawSignin();
    drawBanners();
  }

  // Whether the page runs in the web UI (a browser tab) rather than the window.
  function webUI() { return !!(window.orv && window.orv.transport === 'web'); }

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

  // ---------------------------------------------------------------- banners

  // Lines over every view for what keeps data from being recorded: game
  // traffic from a server network of no region, and a capture notice closed
  // while capture still can't start.
  function drawBanners() {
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
  function askUnknown() {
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

  // ---------------------------------------------------------------- sign-in

  function signedIn() { return str(S.user.id) !== ''; }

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

  function drawSignin() {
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

  // ---------------------------------------------------------------- views

  function showView(id) {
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

  function drawView() {
    drawGeneration++;
    const view = VIEWS.find((v) => v.id === S.view);
    if (els.title.textContent !== view.label) els.title.textContent = view.label;
    els.content.classList.toggle('fill', S.view === 'logs');
    const builder = BUILDERS[S.view];
    builder(drawGeneration);
  }

  function setView(actions, content) {
    render(els.actions, actions);
    render(els.content, content);
  }

  // A view whose data is fetched on every draw: draws when the reply comes,
  // unless another draw started meanwhile.
  function fetchThen(gen, method, args, drawFn) {
    call(method, ...args).then((v) => {
      if (gen === drawGeneration) drawFn(v, null);
    }, (e) => {
      if (gen === drawGeneration) drawFn(null, e);
    });
  }

  function panel(title, body, opts) {
    const o = opts || {};
    return h('section', { class: `panel${o.grow ? ' grow' : ''}`, key: o.key },
      h('h2', { class: 'panel-title', text: title }),
      h('div', { class: `panel-body${o.flush ? ' flush' : ''}` }, body));
  }
  function empty(text) { return h('p', { class: 'empty', text }); }
  function tag(text, tone) { return h('span', { class: `tag${tone ? ` ${tone}` : ''}`, text }); }

  // A small table (the detected characters).
  function table(key, columns, rows) {
    return h('table', { class: 'table', key },
      h('thead', null, h('tr', null, columns.map((c) => h('th', { class: c.cls, scope: 'col', text: c.title })))),
      rows);
  }

  // A long list as a table of rows (with the roles of a table), each row a
  // grid of the list's columns (the `layout` class), so that the browser
  // skips the rows that are out of view. `columns`: {title, cls}.
  function rowTable(key, layout, columns, body) {
    return h('div', { class: `rows ${layout}`, role: 'table', key },
      h('div', { class: 'row head', role: 'row' },
        columns.map((c) => h('div', { class: c.cls, role: 'columnheader', text: c.title }))),
      body);
  }
  function row(odd, cells) {
    return h('div', { class: odd ? 'row odd' : 'row', role: 'row' }, cells);
  }
  function cell(cls, text, kid) {
    return h('div', { class: cls, role: 'cell', text }, kid);
  }
  // Rows that never change once built (feed entries, log lines) are kept
  // and matched by key on redraw.
  function keyedRows(items, build) {
    return keyedList('div', { class: 'row-group', role: 'rowgroup' }, items, (e) => e.__seq, build);
  }

  // Feed rows, newest first.
  function feedTable(entries, emptyText) {
    if (entries.length === 0) return empty(emptyText || 'No captures yet. Start Orvane Online (with capture running) to see market data flow in.');
    return rowTable('feed', 'cols-feed', [
      { title: 'Time', cls: 'time' }, { title: 'Kind' }, { title: 'Detail' }, { title: 'Count', cls: 'num' },
    ], keyedRows(entries, (e) => row(e.__seq % 2, [
      cell('time', fmtTime(e.time)),
      cell(null, null, tag(str(e.kind), TAG_TONES[e.kind])),
      feedDetail(e),
      cell('num', fmtCount(e.count))])));
  }
  // A feed entry's detail. An entry about one item ("itemId", its code) names
  // the item last: by the catalog's name ("itemName"), also where the detail
  // was written before the catalog knew it, with the code small beside it.
  function feedDetail(e) {
    const detail = str(e.detail);
    const code = str(e.itemId);
    if (!code) return h('div', { role: 'cell', text: detail, title: detail });
    const name = str(e.itemName);
    const shown = name && detail.endsWith(code) ? detail.slice(0, detail.length - code.length) + name : detail;
    return h('div', { role: 'cell', class: 'item', title: `${shown} (${code})` },
      h('span', { class: 'item-name', text: shown }),
      shown.endsWith(code) ? null : h('span', { class: 'item-code', text: code }));
  }
  function newestFirst(list, max) {
    const out = [];
    for (let i = list.length - 1; i >= 0 && out.length < max; i--) out.push(list[i]);
    return out;
  }

  function captureControl() {
    const listening = !!S.snapshot.listening;
    return [
      listening ? h('span', { class: 'live', key: 'live' },
        h('span', { class: 'dot green pulse', 'aria-hidden': 'true' }), 'Capture running') : null,
      h('button', {
        class: `btn${listening ? ' danger' : ''}`, type: 'button', key: 'capture',
        onclick: () => quietly(call('ToggleCapture', !listening)),
      }, listening ? 'Stop Capture' : 'Start Capture'),
    ];
  }

  function statCard(label, value, tone) {
    return h('div', { class: 'card' },
      h('div', { class: 'card-label', text: label }),
      h('div', { class: `card-value${tone ? ` ${tone}` : ''}`, text: fmtCount(value) }));
  }

  function buildDashboard() {
    const st = S.stats;
    const us = S.userStats;
    setView(captureControl(), [
      h('div', { class: 'grid', key: 'upload-cards' },
        statCard('Market Orders', st.marketOrders, 'accent'),
        statCard('Item History', st.marketHistory),
        statCard('Gold Prices', st.goldPrices, 'good'),
        statCard('Est. Values', st.emv),
        statCard('Queued', st.queued),
        statCard('Failed', st.failed, num(st.failed) !== 0 ? 'bad' : '')),
      h('h2', { class: 'section-heading', key: 'synced-heading' }, 'Your data synced',
        signedIn() ? null : h('span', { class: 'muted', text: '(sign in to sync)' })),
      h('div', { class: 'grid', key: 'sync-cards' },
        statCard('Trades', us.trades),
        statCard('Mails', us.mails),
        statCard('Gathering', us.gathering),
        statCard('Dungeon', us.dungeon),
        statCard('Loot', us.loot),
        statCard('Party', us.party),
        statCard('Specs', us.specs)),
      partyCard(),
      panel('Recent Captures', feedTable(newestFirst(S.feed, RECENT_MAX)), { flush: true, key: 'recent' }),
    ]);
  }

  function buildFeed() {
    setView(captureControl(), [
      panel('Live Capture Feed', feedTable(newestFirst(S.feed, FEED_MAX)), { flush: true, key: 'live-feed' }),
    ]);
  }

  // ---- trades and mails: sorting, search, totals

  // A column header that sorts its table: a click sorts by it (time and
  // figures highest first, item names A to Z), a second click reverses.
  function sortHeader(view, c) {
    if (!c.sort) return h('div', { class: c.cls, role: 'columnheader', text: c.title });
    const cur = S.sort[view];
    const on = cur.key === c.sort;
    return h('div', { class: c.cls, role: 'columnheader', 'aria-sort': on ? (cur.dir > 0 ? 'ascending' : 'descending') : 'none' },
      h('button', {
        class: `sort${on ? ' on' : ''}`, type: 'button', 'data-sort': c.sort,
        onclick: () => {
          S.sort[view] = on ? { key: c.sort, dir: -cur.dir } : { key: c.sort, dir: c.sort === 'item' ? 1 : -1 };
          drawView();
        },
      }, c.title, on ? (cur.dir > 0 ? ' ▲' : ' ▼') : ''));
  }
  function sortedTable(view, key, layout, columns, body) {
    return h('div', { class: `rows ${layout}`, role: 'table', key },
      h('div', { class: 'row head', role: 'row' }, columns.map((c) => sortHeader(view, c))),
      body);
  }
  // Sorts rows by the view's column; `keys` gives each sortable value of a row.
  function sortRows(view, rows, keys) {
    const { key, dir } = S.sort[view];
    const get = keys[key] || keys.time;
    return rows.map((r, i) => ({ r, i, v: get(r) })).sort((a, b) => {
      let d;
      if (typeof a.v === 'string' || typeof b.v === 'string') d = str(a.v).localeCompare(str(b.v));
      else d = (Number.isNaN(a.v) ? -Infinity : a.v) - (Number.isNaN(b.v) ? -Infinity : b.v);
      return d !== 0 ? d * dir : a.i - b.i;
    }).map((x) => x.r);
  }
  function searchBox(view, label) {
    return h('input', {
      id: `${view}-search`, type: 'search', placeholder: 'Search items', value: S.search[view], autocomplete: 'off',
      'aria-label': label,
      oninput: (ev) => { S.search[view] = ev.target.value; drawView(); },
    });
  }
  function itemMatches(view, code, name) {
    const needle = S.search[view].trim().toLowerCase();
    return needle === '' || code.toLowerCase().includes(needle) || name.toLowerCase().includes(needle);
  }
  // An item by its catalog name, with its code small beside it (and on hover).
  function itemCell(code, name) {
    const shown = name || code;
    return h('div', { role: 'cell', class: 'item', title: code || shown },
      h('span', { class: 'item-name', text: shown || '—' }),
      name && code && name !== code ? h('span', { class: 'item-code', text: code }) : null);
  }
  // Bought, sold, tax and net of the rows shown.
  function totalsBar(key, t, count) {
    return h('div', { class: 'totals', key, role: 'group', 'aria-label': 'Totals of the rows shown' },
      h('span', { class: 'totals-label', text: `Totals of ${fmtCount(count)} shown` }),
      miniTotal('Bought', t.bought, 'good'),
      miniTotal('Sold', t.sold, 'bad'),
      miniTotal('Tax', t.tax),
      miniTotal('Net', t.sold - t.tax - t.bought, t.sold - t.tax - t.bought < 0 ? 'bad' : 'good'));
  }
  function miniTotal(label, value, tone) {
    return h('span', { class: 'total' },
      h('span', { class: 'total-label', text: label }),
      h('span', { class: `total-value${tone ? ` ${tone}` : ''}`, text: fmtCount(value) }));
  }

  function buildTrades(gen) {
    if (!els.content.firstChild) setView([], [panel('Trades', empty('Loading…'), { key: 'trades' })]);
    fetchThen(gen, 'GetTrades', [], (got) => {
      const trades = Array.isArray(got) ? got.filter((t) => t && typeof t === 'object') : [];
      const shown = sortRows('trades', trades.filter((t) => itemMatches('trades', str(t.itemId), str(t.itemName))), {
        time: (t) => parseTime(t.dateTime),
        item: (t) => str(t.itemName) || str(t.itemId),
        amount: (t) => num(t.amount),
        silver: (t) => num(t.amount) * num(t.unitSilver),
      });
      const totals = { bought: 0, sold: 0, tax: 0 };
      for (const t of shown) {
        const value = num(t.amount) * num(t.unitSilver);
        if (num(t.operation) === 0) totals.bought += value;
        else {
          totals.sold += value;
          totals.tax += value * num(t.salesTaxesPercent) / 100;
        }
      }
      let body;
      if (trades.length === 0) body = empty('No trades captured yet. Instant buys/sells and filled market orders (from mail) appear here.');
      else if (shown.length === 0) body = empty('No trade matches the search.');
      else {
        body = [totalsBar('trade-totals', totals, shown.length), sortedTable('trades', 'trades', 'cols-trades', [
          { title: 'Time', cls: 'time', sort: 'time' }, { title: 'Op' }, { title: 'Type' },
          { title: 'Item', sort: 'item' }, { title: 'Qty', cls: 'num', sort: 'amount' },
          { title: 'Unit (silver)', cls: 'num' }, { title: 'Total (silver)', cls: 'num', sort: 'silver' },
        ], h('div', { class: 'row-group', role: 'rowgroup' }, shown.map((t, i) => row(i % 2, [
          cell('time', fmtWhen(t.dateTime)),
          cell(null, null, num(t.operation) === 0 ? tag('BUY', 'green') : tag('SELL', 'red')),
          cell(null, num(t.type) === 0 ? 'Instant' : 'Order'),
          itemCell(str(t.itemId), str(t.itemName)),
          cell('num', fmtCount(t.amount)),
          cell('num', fmtCount(t.unitSilver)),
          cell('num', fmtCount(num(t.amount) * num(t.unitSilver)))]))))];
      }
      setView([exportMessage(), trades.length ? searchBox('trades', 'Search trades') : null, exportButton('trades')],
        [panel('Trades', body, { flush: true, key: 'trades' })]);
    });
  }

  function buildMails(gen) {
    if (!els.content.firstChild) setView([], [panel('Marketplace Mails', empty('Loading…'), { key: 'mails' })]);
    fetchThen(gen, 'GetMails', [], (got) => {
      const mails = Array.isArray(got) ? got.filter((m) => m && typeof m === 'object') : [];
      const shown = sortRows('mails', mails.filter((m) => itemMatches('mails', str(m.itemId), str(m.itemName))), {
        time: (m) => parseTime(m.received),
        item: (m) => str(m.itemName) || str(m.itemId),
        amount: (m) => (m.isSet === false ? NaN : num(m.partialAmount)),
        silver: (m) => (m.isSet === false ? NaN : num(m.totalSilver)),
      });
      const totals = { bought: 0, sold: 0, tax: 0 };
      for (const m of shown) {
        if (m.isSet === false) continue;
        if (num(m.auctionType) === 1) {
          totals.sold += num(m.totalSilver);
          totals.tax += num(m.totalTaxes);
        } else totals.bought += num(m.totalSilver);
      }
      let body;
      if (mails.length === 0) body = empty('No mails captured yet. Open your in-game marketplace mailbox to collect sold/bought summaries.');
      else if (shown.length === 0) body = empty('No mail matches the search.');
      else {
        body = [totalsBar('mail-totals', totals, shown.length), sortedTable('mails', 'mails', 'cols-mails', [
          { title: 'Received', cls: 'time', sort: 'time' }, { title: 'Side' }, { title: 'Item', sort: 'item' },
          { title: 'Filled', cls: 'num', sort: 'amount' }, { title: 'Unit (silver)', cls: 'num' },
          { title: 'Total (silver)', cls: 'num', sort: 'silver' },
        ], h('div', { class: 'row-group', role: 'rowgroup' }, shown.map((m, i) => row(i % 2, [
          cell('time', fmtWhen(m.received)),
          cell(null, null, num(m.auctionType) === 1 ? tag('Sold', 'red') : tag('Bought', 'green')),
          itemCell(str(m.itemId), str(m.itemName)),
          // A mail whose contents the game has not sent yet (it was never opened).
          ...(m.isSet === false ? [h('div', { role: 'cell', class: 'unread', text: 'not read yet' })] : [
            cell('num', `${fmtCount(m.partialAmount)}/${fmtCount(m.totalAmount)}`),
            cell('num', fmtCount(m.unitSilver)),
            cell('num', fmtCount(m.totalSilver))])]))))];
      }
      setView([exportMessage(), mails.length ? searchBox('mails', 'Search mails') : null, exportButton('mails')],
        [panel('Marketplace Mails', body, { flush: true, key: 'mails' })]);
    });
  }

  // ---- activity sessions

  function sessionRunning(kind) { return num(S.sessions[kind].start) > 0; }

  function startSession(kind) {
    const s = S.sessions[kind];
    quietly(call('StartSession', kind));
    s.start = Date.now();
    s.dismissed = true;
    s.raisedAt = 0;
    drawSuggestions();
    drawView();
  }
  function stopSession(kind) {
    quietly(call('StopSession', kind));
    S.sessions[kind].start = 0;
    drawSuggestions();
    drawView();
  }

  function buildSession(kind) {
    const info = KINDS[kind];
    const running = sessionRunning(kind);
    const elapsed = running ? Date.now() - num(S.sessions[kind].start) : 0;
    const entries = [];
    for (let i = S.feed.length - 1; i >= 0 && entries.length < TABLE_MAX; i--) {
      if (S.feed[i].kind === info.feedKind) entries.push(S.feed[i]);
    }
    const log = entries.length === 0 ? empty(info.empty) : rowTable('capture-log', 'cols-capture', [
      { title: 'Time', cls: 'time' }, { title: 'Captured' }, { title: 'Qty', cls: 'num' },
    ], keyedRows(entries, (e) => row(e.__seq % 2, [
      cell('time', fmtTime(e.time)),
      feedDetail(e),
      cell('num', fmtCount(e.count))])));
    setView([
      exportMessage(),
      kind === 'dungeon' ? miniLink() : null,
      kind === 'gathering' ? null : exportButton(kind === 'dungeon' ? 'encounter' : kind, 0),
      h('button', {
        class: `btn${running ? ' danger' : ''}`, type: 'button', key: 'session',
        onclick: () => (running ? stopSession(kind) : startSession(kind)),
      }, running ? 'Stop Session' : 'Start Session'),
    ], [
      LIVE_PANELS[kind](),
      kind === 'dungeon' ? historyPanel() : null,
      h('div', { class: 'card session-card', key: 'session-card' },
        h('div', { class: 'card-label' }, `${info.label} session`,
          running ? h('span', { class: 'running-mark' },
            h('span', { class: 'dot green pulse', 'aria-hidden': 'true' }), 'running') : null),
        h('div', { class: 'card-value', 'aria-live': 'off', text: fmtClock(elapsed) })),
      // The loot log above lists every pick-up already.
      kind === 'loot' ? null : panel(`${info.label} capture log`, log, { flush: true, key: 'capture-log' }),
      h('p', { class: 'note', key: 'note' },
        'Detailed stats, totals and value are shown on the ',
        h('strong', null, 'Orvane Market'),
        ' website — this client captures the data and syncs it to your account.'),
    ]);
  }

  // ---- live views: combat meter, gathering run, loot log, party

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
  function refreshLive() {
    const view = S.view;
    const methods = LIVE_CALLS[view];
    if (!methods) return Promise.resolve(false);
    return Promise.all(methods.map((m) => call(m).then((v) => { S.live[LIVE_SLOT[m]] = v; }, () => {})))
      .then(() => S.view === view);
  }
  function afterCall(method) {
    call(method).catch(() => {}).then(() => refreshLive()).then((same) => { if (same) drawView(); });
  }

  function liveEmpty(text) { return h('p', { class: 'live-empty', text }); }
  function list(v) { return Array.isArray(v) ? v : []; }

  // Redraws one panel of the shown view, found by its key, and nothing else.
  function redrawPanel(key, build) {
    const cur = els.content.querySelector(`:scope > [data-key="${key}"]`);
    if (cur) patch(cur, build());
    else drawView();
  }
  function livePanel(key, title, tools, body) {
    return h('section', { class: 'panel', key },
      h('div', { class: 'panel-head' }, h('h2', { class: 'live-title', text: title }), h('div', { class: 'panel-tools' }, tools)),
      h('div', { class: 'panel-body flush' }, body));
  }
  function miniCard(label, value, tone) {
    return h('div', { class: 'card mini' },
      h('div', { class: 'card-label', text: label }),
      h('div', { class: `card-value${tone ? ` ${tone}` : ''}`, text: value }));
  }

  function partyMembers() {
    const members = list(S.live.party && S.live.party.members).slice();
    members.sort((a, b) => (b.isLocal ? 1 : 0) - (a.isLocal ? 1 : 0));
    return members;
  }
  function partyCard() {
    const members = partyMembers();
    return h('section', { class: 'panel party-card', key: 'party' },
      h('h2', { class: 'live-title', text: 'Party' }),
      h('div', { class: 'panel-body' }, members.length === 0
        ? h('p', { class: 'live-empty', text: 'No party yet. Your party appears here once you enter a zone.' })
        : h('ul', { class: 'roster' }, members.map((m) => h('li', { class: m.isLocal ? 'member local' : 'member' },
          h('span', { class: 'dot green', 'aria-hidden': 'true' }),
          h('span', { class: 'member-name', text: str(m.name) }),
          m.isLocal ? tag('you', 'accent') : null)))));
  }

  // The meter names the player's own entity "entity:<object id>"; the party
  // roster (`local`: its local member) knows that object id with the
  // player's name.
  // Another entity the meter could not name is "Unknown #<id>".
  function playerLabel(name, local) {
    const n = str(name);
    if (!n.startsWith('entity:')) return n;
    const own = local && str(local.name) !== '' && n === `entity:${str(local.objectId)}`;
    if (own) return str(local.name);
    return `Unknown #${n.slice('entity:'.length)}`;
  }
  // The party's rows and the player's own: what the meter shows unless "All".
  function ownSide(p, local) {
    if (p.isParty) return true;
    if (!local || str(local.name) === '') return false;
    const n = str(p.name);
    return n === str(local.name) || n === `entity:${str(local.objectId)}`;
  }

  // A meter row: rank and name, the bar (a role="meter" track with a fill
  // moved left by the part it leaves out, set through the CSSOM: the
  // content security policy refuses style attributes), amount, DPS and
  // share. An update compares with the row's last item and writes only what
  // changed.
  function meterRow() {
    const q = {
      rank: h('span', { class: 'rank' }),
      who: h('span', { class: 'who' }),
      bar: h('div', { class: 'bar', role: 'meter', 'aria-valuemin': '0' }),
      fill: h('div', { class: 'fill' }),
      amount: h('div', { class: 'num amount', role: 'cell' }),
      dps: h('div', { role: 'cell' }),
      share: h('div', { class: 'num share', role: 'cell' }),
      last: {},
    };
    q.name = h('div', { class: 'meter-name', role: 'cell' }, q.rank, q.who);
    q.bar.appendChild(q.fill);
    const row = h('div', { class: 'meter-row', role: 'row' },
      q.name, h('div', { class: 'meter-bar', role: 'cell' }, q.bar), q.amount, q.dps, q.share);
    row.__parts = q;
    return row;
  }
  function updateMeterRow(row, it) {
    const q = row.__parts;
    const was = q.last;
    q.last = it;
    if (was.party !== it.party) row.classList.toggle('party', it.party);
    if (was.rank !== it.rank) setText(q.rank, it.rank);
    if (was.name !== it.name) {
      setText(q.who, it.name);
      q.name.title = it.name;
      q.bar.setAttribute('aria-label', it.name);
    }
    if (was.value !== it.value) q.bar.setAttribute('aria-valuenow', it.value);
    if (was.top !== it.top) q.bar.setAttribute('aria-valuemax', it.top);
    if (was.filled !== it.filled) q.fill.style.translate = `${(it.filled - 1) * 100}%`;
    if (was.amount !== it.amount) setText(q.amount, it.amount);
    if (was.dps !== it.dps) {
      if (it.dps === null) q.dps.removeAttribute('class');
      else if (typeof was.dps !== 'string') q.dps.className = 'num dps';
      setText(q.dps, it.dps === null ? '' : it.dps);
    }
    if (was.share !== it.share) setText(q.share, it.share);
  }
  function meterRows(rows, field, total, heal, estimating) {
    const top = rows.length ? Math.max(1, num(rows[0][field])) : 1;
    const local = partyMembers().find((m) => m.isLocal);
    return rowList('div', { class: `meter${heal ? ' heal' : ''}`, role: 'table' }, rows.map((p, i) => {
      const v = num(p[field]);
      return {
        rank: `${i + 1}`,
        name: playerLabel(p.name, local),
        party: !!p.isParty,
        value: String(v),
        top: String(top),
        filled: Math.min(1, Math.max(0, v / top)),
        amount: fmtCount(v),
        dps: heal ? null : (estimating ? ESTIMATING : decimalFormat.format(num(p.dps))),
        share: percentFormat.format(total > 0 ? v / total : 0),
      };
    }), meterRow, updateMeterRow);
  }
  function meterHead(first, heal) {
    return h('div', { class: `meter-row head${heal ? ' heal' : ''}`, role: 'row' },
      h('div', { role: 'columnheader', text: first }), h('div', { role: 'columnheader' }),
      h('div', { class: 'num', role: 'columnheader', text: heal ? 'Healing' : 'Damage' }),
      h('div', { class: 'num', role: 'columnheader', text: heal ? '' : 'DPS' }),
      h('div', { class: 'num', role: 'columnheader', text: 'Share' }));
  }

  function encounterOption() { return h('option'); }
  function updateEncounterOption(o, it) {
    if (o.value !== it.value) o.value = it.value;
    setText(o, it.text);
  }

  // An erasing button asks first: a click turns it into "Erase …?" with
  // the confirming button and "Cancel".
  function eraseButton(key, label, question, onYes) {
    if (S.confirming !== key) {
      return h('button', {
        class: 'btn small ghost', type: 'button', key,
        onclick: () => { S.confirming = key; drawView(); },
      }, label);
    }
    return h('span', { class: 'confirm', key: `${key}-confirm`, role: 'group', 'aria-label': question },
      h('span', { class: 'confirm-text', text: question }),
      h('button', {
        class: 'btn small danger', type: 'button',
        onclick: () => { S.confirming = ''; onYes(); },
      }, label),
      h('button', {
        class: 'btn small ghost', type: 'button',
        onclick: () => { S.confirming = ''; drawView(); },
      }, 'Cancel'));
  }

  function encounterText(e, i) {
    const zone = str(e.zone);
    const started = parseTime(e.startedAt);
    return [`Encounter ${fmtCount(e.number)}${e.active ? ' (current)' : ''}`,
      zone, Number.isNaN(started) ? '' : fmtWhen(e.startedAt),
      fmtClock(num(e.durationSeconds) * 1000)].filter((x) => x !== '').join(' · ');
  }

  function buildCombat() {
    const encs = list(S.live.combat && S.live.combat.encounters);
    const reset = eraseButton('reset-combat', 'Reset', 'Erase every encounter of the meter?',
      () => { S.encounter = 0; afterCall('ResetCombat'); });
    if (encs.length === 0) {
      return livePanel('meter', 'Combat meter', reset,
        liveEmpty('No combat recorded yet. Damage and healing of every fight appear here.'));
    }
    const enc = encs.find((e) => num(e.number) === S.encounter) || encs[0];
    const select = rowList('select', {
      id: 'encounter', value: String(enc === encs[0] ? 0 : num(enc.number)),
      onchange: (ev) => { S.encounter = Number(ev.target.value); redrawPanel('meter', buildCombat); },
    }, encs.map((e, i) => ({
      value: String(i === 0 ? 0 : num(e.number)),
      text: encounterText(e, i),
    })), encounterOption, updateEncounterOption);
    return livePanel('meter', 'Combat meter', [
      partySwitch(),
      h('label', { class: 'inline-label', for: 'encounter', text: 'Encounter' }), select, reset,
    ], meterBody(enc));
  }

  // "Party" (the party and the player) or "All" (enemies and strangers too).
  function partySwitch() {
    const choice = (all, label) => h('button', {
      class: `seg${S.meterAll === all ? ' on' : ''}`, type: 'button', 'aria-pressed': S.meterAll === all ? 'true' : 'false',
      onclick: () => { S.meterAll = all; drawView(); },
    }, label);
    return h('span', { class: 'segmented', role: 'group', 'aria-label': 'Whose rows' }, choice(false, 'Party'), choice(true, 'All'));
  }

  // An encounter's cards and its damage and healing rows, live or stored.
  function meterBody(enc) {
    const local = partyMembers().find((m) => m.isLocal);
    const everyone = list(enc.participants);
    const parts = S.meterAll ? everyone : everyone.filter((p) => ownSide(p, local));
    // The rates of a running fight shorter than a minute are not yet worth a figure.
    const estimating = !!enc.active && num(enc.durationSeconds) < ESTIMATE_AFTER_S;
    const byDamage = parts.filter((p) => num(p.damageDealt) > 0).sort((a, b) => num(b.damageDealt) - num(a.damageDealt));
    const byHealing = parts.filter((p) => num(p.healingDone) > 0).sort((a, b) => num(b.healingDone) - num(a.healingDone));
    const damage = byDamage.reduce((t, p) => t + num(p.damageDealt), 0);
    const healing = byHealing.reduce((t, p) => t + num(p.healingDone), 0);
    // The rows' DPS use the encounter's exact duration; the total is their sum.
    const dps = byDamage.reduce((t, p) => t + num(p.dps), 0);
    return [
      h('div', { class: 'mini-grid' },
        miniCard('Duration', fmtClock(num(enc.durationSeconds) * 1000)),
        miniCard('Damage', fmtCount(damage), 'accent'),
        miniCard('DPS', estimating ? ESTIMATING : decimalFormat.format(dps)),
        miniCard('Fame', fmtCount(enc.fame), 'good'),
        miniCard('Silver', fmtCount(enc.silver))),
      byDamage.length === 0 ? liveEmpty(!S.meterAll && everyone.some((p) => num(p.damageDealt) > 0)
        ? 'No damage by your party in this encounter. "All" shows everyone.' : 'No damage in this encounter.')
        : h('div', { class: 'meter-block', key: 'damage' }, meterHead('Damage dealt'), meterRows(byDamage, 'damageDealt', damage, false, estimating)),
      byHealing.length === 0 ? null
        : h('div', { class: 'meter-block', key: 'healing' }, meterHead('Healing done', true), meterRows(byHealing, 'healingDone', healing, true)),
    ];
  }

  function buildGathering() {
    const g = S.live.gathering || {};
    const items = list(g.items).slice().sort((a, b) => num(b.value) - num(a.value) || num(b.amount) - num(a.amount));
    const reset = eraseButton('reset-gathering', 'Reset', 'Erase this gathering run?', () => afterCall('ResetGathering'));
    return livePanel('run', 'Gathering run', reset, [
      h('div', { class: 'mini-grid' },
        miniCard('Run time', fmtClock(num(g.elapsedSeconds) * 1000)),
        miniCard('Gathered', fmtCount(g.totalAmount)),
        miniCard('Value (silver)', fmtCount(g.totalValue), 'accent'),
        miniCard('Silver / hour', g.active && num(g.elapsedSeconds) < ESTIMATE_AFTER_S ? ESTIMATING : fmtCount(g.silverPerHour), 'good')),
      items.length === 0 ? liveEmpty('Nothing gathered in this run yet.') : rowTable('gather-items', 'cols-gather', [
        { title: 'Item' }, { title: 'Source' }, { title: 'Amount', cls: 'num' }, { title: 'Value (silver)', cls: 'num' },
      ], h('div', { class: 'row-group', role: 'rowgroup' }, items.map((it, i) => row(i % 2, [
        itemCell(str(it.itemCode), str(it.name)),
        cell(null, null, tag(str(it.source), it.source === 'fishing' ? 'accent' : 'green')),
        cell('num', fmtCount(it.amount)),
        cell('num', fmtCount(it.value))])))),
    ]);
  }

  // A value of 0 means the item's price is not known (no estimate seen yet).
  function lootValue(v) { return num(v) > 0 ? fmtCount(v) : 'no price'; }

  function buildLoot() {
    const records = list(S.live.loot && S.live.loot.records).filter((r) => r && typeof r === 'object');
    const needle = S.lootFilter.trim().toLowerCase();
    const filtered = needle === '' ? records : records.filter((r) => str(r.player).toLowerCase().includes(needle));
    const shown = sortRows('loot', filtered, {
      time: (r) => parseTime(r.time),
      item: (r) => str(r.item),
      amount: (r) => num(r.amount),
      silver: (r) => num(r.value),
    });
    const tools = [
      h('label', { class: 'inline-label', for: 'loot-filter', text: 'Looter' }),
      h('input', {
        id: 'loot-filter', type: 'search', placeholder: 'Filter by name', value: S.lootFilter, autocomplete: 'off',
        oninput: (ev) => { S.lootFilter = ev.target.value; drawView(); },
      }),
      eraseButton('clear-loot', 'Clear', 'Erase the loot log?', () => afterCall('ClearLoot')),
    ];
    let body;
    if (records.length === 0) body = liveEmpty('The loot log is empty.');
    else if (shown.length === 0) body = liveEmpty('No loot by a matching looter.');
    else {
      body = [looterTotals(shown), sortedTable('loot', 'loot-log', 'cols-loot', [
        { title: 'Time', cls: 'time', sort: 'time' }, { title: 'Who' }, { title: 'Item', sort: 'item' },
        { title: 'Amount', cls: 'num', sort: 'amount' }, { title: 'Value (silver)', cls: 'num', sort: 'silver' }, { title: 'From' },
      ], h('div', { class: 'row-group', role: 'rowgroup' }, shown.map((r, i) => row(i % 2, [
        cell('time', fmtWhen(r.time)),
        h('div', { role: 'cell', text: str(r.player), title: str(r.player) }),
        itemCell(str(r.itemCode), str(r.item)),
        cell('num', fmtCount(r.amount)),
        cell(num(r.value) > 0 ? 'num' : 'num dim', lootValue(r.value)),
        h('div', { role: 'cell', class: 'dim', text: str(r.source), title: str(r.source) })]))))];
    }
    return livePanel('loot-table', 'Loot log', tools, body);
  }

  // Per looter: items picked up, their value and how many had no price, for
  // splitting the loot.
  function looterTotals(records) {
    const by = new Map();
    for (const r of records) {
      const who = str(r.player) || '—';
      const t = by.get(who) || { who, amount: 0, value: 0, unpriced: 0 };
      t.amount += num(r.amount);
      t.value += num(r.value);
      if (num(r.value) <= 0) t.unpriced += 1;
      by.set(who, t);
    }
    const rows = Array.from(by.values()).sort((a, b) => b.value - a.value || b.amount - a.amount);
    return h('div', { class: 'looters', key: 'looters' },
      h('h3', { class: 'looters-title', text: 'Per looter' }),
      rowTable('looter-totals', 'cols-looters', [
        { title: 'Looter' }, { title: 'Items', cls: 'num' }, { title: 'Value (silver)', cls: 'num' }, { title: 'No price', cls: 'num' },
      ], h('div', { class: 'row-group', role: 'rowgroup' }, rows.map((t, i) => row(i % 2, [
        h('div', { role: 'cell', text: t.who, title: t.who }),
        cell('num', fmtCount(t.amount)),
        cell('num', fmtCount(t.value)),
        cell('num', t.unpriced ? fmtCount(t.unpriced) : '—')])))));
  }

  // ---- encounter history and export

  const HISTORY_PAGE = 20;

  // Loads the shown page of the history; `seen` is the live meter's newest
  // encounter number, so that the list is read again once a fight has ended.
  function loadHistory() {
    const hs = S.history;
    const encs = list(S.live.combat && S.live.combat.encounters);
    hs.seen = encs.length ? num(encs[0].number) : 0;
    const asked = { filter: hs.filter, offset: hs.offset };
    return call('GetEncounterHistory', hs.offset, HISTORY_PAGE, hs.filter).then((page) => {
      if (asked.filter !== hs.filter || asked.offset !== hs.offset) return;
      hs.page = page && typeof page === 'object' ? page : { total: 0, items: [] };
      hs.error = '';
    }, (e) => { hs.error = errorText(e); hs.page = hs.page || { total: 0, items: [] }; })
      .then(() => drawViewIf('dungeon'));
  }
  function openStored(id) {
    call('GetStoredEncounter', id).then((enc) => {
      S.history.open = enc && typeof enc === 'object' ? enc : null;
      drawViewIf('dungeon');
    }, (e) => { S.history.error = errorText(e); drawViewIf('dungeon'); });
  }
  function deleteStored(id) {
    call('DeleteStoredEncounter', id).then(() => {
      if (S.history.open && num(S.history.open.id) === id) S.history.open = null;
      return loadHistory();
    }, (e) => { S.history.error = errorText(e); drawViewIf('dungeon'); });
  }

  // The meter of one stored encounter, drawn as the live one.
  function storedMeter(enc) {
    const id = num(enc.id);
    return h('div', { class: 'stored-meter', key: `stored-${id}` },
      h('div', { class: 'stored-head' },
        h('span', { class: 'stored-title', text: `${str(enc.zone) || 'Unknown zone'} · ${fmtDate(enc.startedAt)}` }),
        partySwitch(),
        h('button', { class: 'btn small ghost', type: 'button', onclick: () => exportCsv('encounter', id) }, 'Export CSV'),
        h('button', { class: 'btn small danger', type: 'button', onclick: () => deleteStored(id) }, 'Delete'),
        h('button', { class: 'btn small ghost', type: 'button', onclick: () => { S.history.open = null; drawView(); } }, 'Close')),
      ...meterBody(enc));
  }

  function fmtDate(text) {
    const ms = parseTime(text);
    if (ms === null) return '';
    return dateFormat.format(new Date(ms));
  }
  const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

  function historyPanel() {
    const hs = S.history;
    const encs = list(S.live.combat && S.live.combat.encounters);
    const newest = encs.length ? num(encs[0].number) : 0;
    if (hs.page === null || hs.seen !== newest) {
      hs.seen = newest;
      quietly(loadHistory());
    }
    const page = hs.page || { total: 0, items: [] };
    const items = list(page.items);
    const total = num(page.total);
    const tools = [
      h('input', {
        id: 'history-filter', type: 'search', placeholder: 'Filter by zone or name', value: hs.filter, autocomplete: 'off',
        'aria-label': 'Filter the history',
        oninput: (ev) => { hs.filter = ev.target.value; hs.offset = 0; quietly(loadHistory()); },
      }),
    ];
    let body;
    const none = (text) => h('p', { class: 'history-empty', text });
    if (hs.page === null) body = none('Loading…');
    else if (items.length === 0) {
      body = none(hs.filter.trim() !== '' ? 'No stored encounter matches.'
        : 'No finished encounters yet. Every fight is kept here once it ends.');
    } else {
      body = rowTable('history', 'cols-history', [
        { title: 'Started', cls: 'time' }, { title: 'Zone' }, { title: 'Duration', cls: 'num' },
        { title: 'Damage', cls: 'num' }, { title: 'Fame', cls: 'num' }, { title: 'Silver', cls: 'num' }, { title: 'Top' },
      ], h('div', { class: 'row-group', role: 'rowgroup' }, items.map((it, i) => h('div', {
        class: `row${i % 2 ? ' odd' : ''}${hs.open && num(hs.open.id) === num(it.id) ? ' selected' : ''} clickable`,
        role: 'row', tabindex: '0', key: `h${num(it.id)}`,
        onclick: () => openStored(num(it.id)),
        onkeydown: (ev) => { if (ev.key === 'Enter') openStored(num(it.id)); },
      }, [
        cell('time', fmtDate(it.startedAt)),
        h('div', { role: 'cell', text: str(it.zone) || '—', title: str(it.zone) }),
        cell('num', fmtClock(num(it.durationSeconds) * 1000)),
        cell('num', fmtCount(it.damage)),
        cell('num', fmtCount(it.fame)),
        cell('num', fmtCount(it.silver)),
        h('div', { role: 'cell', text: str(it.top) || '—', title: str(it.top) })]))));
    }
    const pager = total > HISTORY_PAGE ? h('div', { class: 'pager' },
      h('button', {
        class: 'btn small ghost', type: 'button', disabled: hs.offset === 0,
        onclick: () => { hs.offset = Math.max(0, hs.offset - HISTORY_PAGE); quietly(loadHistory()); },
      }, 'Newer'),
      h('span', { class: 'dim', text: `${fmtCount(hs.offset + 1)}–${fmtCount(Math.min(total, hs.offset + HISTORY_PAGE))} of ${fmtCount(total)}` }),
      h('button', {
        class: 'btn small ghost', type: 'button', disabled: hs.offset + HISTORY_PAGE >= total,
        onclick: () => { hs.offset += HISTORY_PAGE; quietly(loadHistory()); },
      }, 'Older')) : null;
    return livePanel('history', 'History', tools, [
      hs.error ? h('p', { class: 'error-text', text: hs.error }) : null,
      hs.open ? storedMeter(hs.open) : null,
      body,
      pager,
    ]);
  }

  // "Export CSV": the program writes the file into the download folder and
  // says where; the message stays on the view that asked.
  function exportCsv(kind, id) {
    const view = S.view;
    call('ExportCsv', kind, id || 0).then((r) => {
      S.exported = { view, text: `Saved to ${str(r && r.path)}`, tone: 'good' };
    }, (e) => {
      S.exported = { view, text: `Error: ${errorText(e)}`, tone: 'bad' };
    }).then(() => drawViewIf(view));
  }
  function exportButton(kind, id) {
    return h('button', { class: 'btn ghost', type: 'button', key: `export-${kind}`, onclick: () => exportCsv(kind, id) }, 'Export CSV');
  }
  function exportMessage() {
    const m = S.exported;
    if (m.view !== S.view || m.text === '') return null;
    return h('span', { class: `export-msg ${m.tone}`, key: 'export-msg', role: 'status', text: m.text, title: m.text });
  }

  const LIVE_PANELS = { dungeon: buildCombat, gathering: buildGathering, loot: buildLoot };

  // ---- verification

  function characterKey(c) { return `${num(c.serverId)}/${str(c.name)}`; }

  function verify(c) {
    const key = characterKey(c);
    if (S.verifying.has(key)) return;
    S.verifying.add(key);
    S.verifyMessage = 'Verifying…';
    S.verifyTone = 'neutral';
    drawViewIf('verification');
    call('SubmitVerification', num(c.serverId), str(c.name), round(c.fame)).then((r) => {
      const res = r && typeof r === 'object' ? r : {};
      const status = str(res.status);
      S.verifyMessage = str(res.message) || 'Done.';
      if (status === 'verified' || status === 'already_verified') S.verifyTone = 'good';
      else if (status !== '' && status !== 'error') S.verifyTone = 'bad';
      else S.verifyTone = 'neutral';
    }, (e) => {
      S.verifyMessage = errorText(e) || 'Done.';
      S.verifyTone = 'neutral';
    }).then(() => {
      S.verifying.delete(key);
      drawViewIf('verification');
    });
  }

  function buildVerification(gen) {
    if (!S.authEnabled || !signedIn()) {
      setView([], [h('p', { class: 'note', key: 'signin-hint', text: 'Sign in with Discord (sidebar) to verify your character to your Orvane Market account.' })]);
      return;
    }
    fetchThen(gen, 'GetDetectedCharacters', [], (list) => {
      const chars = Array.isArray(list) ? list : [];
      const body = chars.length === 0
        ? h('p', { class: 'empty', key: 'none', text: 'No character detected yet — log into Orvane (or travel between zones) and your character appears here.' })
        : table('characters', [
          { title: 'Detected character' }, { title: 'Server' }, { title: 'Fame', cls: 'num' }, { title: '', cls: 'shrink' },
        ], h('tbody', null, chars.map((c, i) => {
          const busy = S.verifying.has(characterKey(c));
          // A character of an unknown server region can't be verified:
          // the account would not know which server it plays on.
          const unknown = num(c.serverId) === 0;
          return h('tr', { key: characterKey(c), class: i % 2 ? 'odd' : null },
            h('td', { text: str(c.name) }),
            h('td', { text: str(c.serverName) || '—' }),
            h('td', { class: 'num', text: `${fmtCount(c.fame)} fame` }),
            h('td', { class: 'shrink' }, unknown
              ? h('span', { class: 'dim', title: 'Add the game server to a region (Settings) to verify this character.', text: 'Server unknown' })
              : h('button', {
                class: 'btn small', type: 'button', disabled: busy, onclick: () => verify(c),
              }, busy ? 'Verifying…' : 'Verify')));
        })));
      setView([], [h('section', { class: 'panel', key: 'verify' },
        h('h2', { class: 'panel-title', text: 'Verify a character' }),
        h('div', { class: 'panel-body' },
          h('p', { class: 'explain', text: "We detect your in-game character straight from the game's login packet — proving you actually play it. Click Verify to send it to your Orvane Market account; the result shows below." }),
          h('div', { class: 'table-wrap' }, body),
          h('p', { class: `message tone-${S.verifyTone}`, role: 'status', text: S.verifyMessage })))]);
    });
  }

  // ---- logs

  function buildLogs() {
    const host = els.content;
    const before = host.querySelector('.panel-body');
    const atEnd = !before || before.scrollHeight - before.scrollTop - before.clientHeight < 24;
    const lines = S.logs.length > TABLE_MAX ? S.logs.slice(S.logs.length - TABLE_MAX) : S.logs;
    const body = lines.length === 0 ? empty('No log output yet.')
      : keyedList('div', { class: 'log', role: 'log' }, lines, (l) => l.__seq,
        (l) => h('div', { class: 'log-line', text: `${fmtTime(l.time)}  ${str(l.text)}` }));
    setView([], [panel('Logs', body, { grow: true, flush: true, key: 'logs' })]);
    const after = host.querySelector('.panel-body');
    if (after && atEnd) after.scrollTop = after.scrollHeight;
  }

  // ---- settings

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

  function accountRow() {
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

  // ---- server regions

  const PREFIX_RE = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$/;

  function regionsDraft() {
    if (!S.regions) {
      S.regions = list(S.config && S.config.servers).map((r) => ({
        id: num(r.id), name: str(r.name), hostIps: list(r.hostIps).map(str), adding: '',
      }));
    }
    return S.regions;
  }
  function nextRegionId() {
    return regionsDraft().reduce((m, r) => Math.max(m, num(r.id)), 0) + 1;
  }
  function addPrefix(region, text) {
    const p = str(text).trim();
    if (p === '') return;
    if (!region.hostIps.includes(p)) region.hostIps.push(p);
    region.adding = '';
    S.regionMessage = '';
  }
  // Offered by the diagnostics: the editor opens with the prefix filled in.
  function offerPrefix(prefix) {
    S.regionAdd = prefix;
    const regions = regionsDraft();
    S.regionAddTo = regions.length ? num(regions[0].id) : 0;
    drawViewIf('settings');
    const el = document.getElementById('region-add-to');
    if (el) {
      el.scrollIntoView({ block: 'center' });
      el.focus();
    }
  }
  function saveRegions() {
    const regions = regionsDraft();
    const bad = [];
    for (const r of regions) for (const p of r.hostIps) if (!PREFIX_RE.test(p)) bad.push(p);
    if (bad.length) {
      S.regionMessage = `Error: ${bad.join(', ')} is not an address prefix (three numbers 0-255 with dots, like 100.64.9)`;
      S.regionTone = 'bad';
      drawViewIf('settings');
      return;
    }
    const servers = regions.map((r) => ({ id: num(r.id), name: str(r.name).trim(), hostIps: r.hostIps.slice() }));
    const sent = Object.assign({}, S.config, { servers });
    call('SaveConfig', sent).then((text) => {
      const err = str(text);
      if (err === '') S.config = Object.assign({}, S.config, { servers });
      S.regionMessage = err !== '' ? `Error: ${err}` : 'Saved. New regions apply to the next datagram.';
      S.regionTone = err !== '' ? 'bad' : 'good';
      drawViewIf('settings');
      // A prefix that has a region now is no longer offered.
      if (err === '') refreshLive().then((same) => { if (same) drawViewIf('settings'); });
    }, (e) => {
      S.regionMessage = `Error: ${errorText(e)}`;
      S.regionTone = 'bad';
      drawViewIf('settings');
    });
  }

  function regionRow(r, i) {
    const regions = regionsDraft();
    return h('li', { class: 'region', key: `region-${i}` },
      h('div', { class: 'region-head' },
        h('input', {
          class: 'region-id', type: 'number', min: '1', step: '1', value: String(r.id), 'aria-label': 'Region number',
          oninput: (ev) => { r.id = Number(ev.target.value) || 0; },
        }),
        h('input', {
          class: 'region-name', type: 'text', value: r.name, placeholder: 'Region name', 'aria-label': 'Region name',
          oninput: (ev) => { r.name = ev.target.value; },
        }),
        h('button', {
          class: 'btn small danger', type: 'button', title: 'Remove this region',
          onclick: () => { regions.splice(i, 1); drawView(); },
        }, 'Remove')),
      h('div', { class: 'prefixes' },
        r.hostIps.length === 0 ? h('span', { class: 'hint', text: 'No prefix yet.' }) : null,
        r.hostIps.map((p, j) => h('span', { class: `prefix${PREFIX_RE.test(p) ? '' : ' bad'}`, key: `p-${p}` },
          h('span', { text: `${p}.x` }),
          h('button', {
            class: 'chip-x', type: 'button', 'aria-label': `Remove ${p}`, title: 'Remove',
            onclick: () => { r.hostIps.splice(j, 1); drawView(); },
          }, '×'))),
        h('input', {
          class: 'prefix-input', type: 'text', value: r.adding, placeholder: '100.64.9', 'aria-label': 'New prefix',
          oninput: (ev) => { r.adding = ev.target.value; },
          onkeydown: (ev) => { if (ev.key === 'Enter') { addPrefix(r, r.adding); drawView(); } },
        }),
        h('button', { class: 'btn small ghost', type: 'button', onclick: () => { addPrefix(r, r.adding); drawView(); } }, 'Add prefix')));
  }

  function regionsPanel() {
    const regions = regionsDraft();
    const offer = S.regionAdd !== '' ? h('div', { class: 'region-offer', key: 'region-offer' },
      h('label', { for: 'region-add-to', text: `Add ${S.regionAdd}.x to` }),
      h('select', {
        id: 'region-add-to', value: String(S.regionAddTo),
        onchange: (ev) => { S.regionAddTo = Number(ev.target.value); },
      }, regions.map((r) => h('option', { value: String(num(r.id)), key: `o-${num(r.id)}` }, str(r.name) || `Region ${num(r.id)}`)),
      h('option', { value: '0', key: 'o-new' }, 'A new region')),
      h('button', {
        class: 'btn small', type: 'button', id: 'region-add-confirm',
        onclick: () => {
          let r = regions.find((x) => num(x.id) === S.regionAddTo);
          if (!r) {
            r = { id: nextRegionId(), name: 'New region', hostIps: [], adding: '' };
            regions.push(r);
          }
          addPrefix(r, S.regionAdd);
          S.regionAdd = '';
          drawView();
        },
      }, 'Add'),
      h('button', { class: 'btn small ghost', type: 'button', onclick: () => { S.regionAdd = ''; drawView(); } }, 'Cancel')) : null;
    return h('section', { class: 'panel', key: 'regions', id: 'regions' },
      h('h2', { class: 'panel-title', text: 'Server regions' }),
      h('div', { class: 'panel-body' },
        h('p', { class: 'hint', text: 'The game region is known from the address of its servers: the first three numbers of it.' }),
        offer,
        h('ul', { class: 'region-list' }, regions.map(regionRow)),
        h('div', { class: 'save-row' },
          h('button', {
            class: 'btn small ghost', type: 'button',
            onclick: () => { regions.push({ id: nextRegionId(), name: '', hostIps: [], adding: '' }); drawView(); },
          }, 'Add region'),
          h('button', { class: 'btn', type: 'button', id: 'save-regions', onclick: saveRegions }, 'Save regions'),
          h('span', { class: `region-msg ${S.regionTone}`, role: 'status', text: S.regionMessage }))));
  }

  // Game servers of no region, as the diagnostics show them.
  function unknownServers() {
    const items = list(S.live.unknown).filter((u) => u && typeof u === 'object' && PREFIX_RE.test(str(u.prefix)));
    if (items.length === 0) return null;
    return h('ul', { class: 'unknown-list', key: 'unknown' }, items.map((u) => h('li', { class: 'unknown', key: `u-${str(u.prefix)}` },
      h('span', { class: 'dot amber', 'aria-hidden': 'true' }),
      h('span', { class: 'unknown-body' },
        h('span', { class: 'unknown-text', text: `Game traffic from ${str(u.prefix)}.x matches no region` }),
        h('span', { class: 'unknown-count', text: `${fmtCount(u.datagrams)} datagrams, last at ${fmtTime(u.lastAt) || '—'}` })),
      h('button', { class: 'btn small', type: 'button', onclick: () => offerPrefix(str(u.prefix)) }, 'Add to a region…'))));
  }

  function buildSettings() {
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

  function drawViewIf(...ids) {
    if (ids.includes(S.view)) drawView();
  }

  // ---------------------------------------------------------------- notices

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

  // The web UI answers only a page that carries the key of this start in its
  // address; without it nothing can load, so say how to get in.
  function accessNotice() {
    return modal('access-notice', 'Open the address with its key', [
      h('p', { text: "This page can't reach the data client: its address lacks the access key of the running program, or carries the key of an earlier start." }),
      h('p', { class: 'dimmed', text: 'Open the address on the "Web UI:" line that the program printed when it started (starting it again prints the line once more); the key is the part after #.' }),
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
  function captureWorks() {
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
  function drawNotices() {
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

  function considerUpdate(u) {
    if (!u || typeof u !== 'object') return;
    if (!(u.updateRequired || (u.available && !u.upToDate))) return;
    if (!u.updateRequired && str(u.latest) === S.laterVersion && S.laterVersion !== '') return;
    S.update = u;
    S.updateOnTop = true;
    drawNotices();
  }

  // ---------------------------------------------------------------- suggestions

  function drawSuggestions() {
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

  function applySessions(map) {
    const m = map && typeof map === 'object' ? map : {};
    for (const kind of KIND_IDS) S.sessions[kind].start = num(m[kind]);
  }

  // Whether this second's work reads the sessions' start times: a session
  // view shows its clock, and a kind with recent activity or a raised
  // suggestion is checked against its running session. An idle dashboard
  // needs none of that, so the timer skips the call there.
  function sessionsNeeded(now) {
    if (KIND_IDS.includes(S.view)) return true;
    return KIND_IDS.some((kind) => {
      const s = S.sessions[kind];
      return s.raisedAt !== 0 || s.activity.some((t) => now - t < ACTIVITY_WINDOW_MS);
    });
  }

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
        drawViewIf('dashboard', 'dungeon', 'gathering', 'loot', 'verification', 'settings');
      });
    });
  }

  // ---------------------------------------------------------------- events

  // Entries that arrive while their list is being loaded; merged after.
  const arriving = { feed: null, logs: null };

  function addFeed(e) {
    if (!e || typeof e !== 'object') return;
    e.__seq = ++seq;
    S.feed.push(e);
    if (S.feed.length > FEED_MAX) S.feed.splice(0, S.feed.length - FEED_MAX);
    if (arriving.feed) arriving.feed.push(e);
  }
  function addLog(l) {
    if (!l || typeof l !== 'object') return;
    l.__seq = ++seq;
    S.logs.push(l);
    if (S.logs.length > LOG_MAX) S.logs.splice(0, S.logs.length - LOG_MAX);
    if (arriving.logs) arriving.logs.push(l);
  }

  // The program sends the state and both sets of counters when they change;
  // one that brings what the page holds already (the state's change and the
  // status loop may both send it) redraws nothing.
  function sameData(a, b) { return JSON.stringify(a) === JSON.stringify(b); }

  const HANDLERS = {
    state(snap) {
      if (!snap || typeof snap !== 'object') return;
      const next = Object.assign(emptySnapshot(), snap);
      if (sameData(next, S.snapshot)) return;
      const started = next.listening && !S.snapshot.listening;
      const unknownNow = num(next.serverId) === 0 && next.lastPacket !== S.snapshot.lastPacket;
      S.snapshot = next;
      // Game traffic while the server is of no region: which network is it?
      if (unknownNow || (num(next.serverId) !== 0 && S.unknownServers.length)) askUnknown();
      if (started && S.captureNotice && S.captureNotice.type === 'permission' && !S.retrying) captureWorks();
      drawSidebar();
      drawViewIf('dashboard', 'feed');
    },
    stats(st) {
      if (!st || typeof st !== 'object') return;
      const next = Object.assign({}, S.stats, st);
      if (sameData(next, S.stats)) return;
      S.stats = next;
      drawViewIf('dashboard');
    },
    userstats(us) {
      if (!us || typeof us !== 'object') return;
      const next = Object.assign({}, S.userStats, us);
      if (sameData(next, S.userStats)) return;
      S.userStats = next;
      drawViewIf('dashboard');
    },
    feed(e) {
      addFeed(e);
      const kind = e && KIND_OF_FEED[e.kind];
      if (kind) S.sessions[kind].activity.push(Date.now());
      drawViewIf('feed', 'dashboard', 'dungeon', 'gathering', 'loot');
    },
    log(l) {
      addLog(l);
      drawViewIf('logs');
    },
    auth(user) {
      S.user = user && typeof user === 'object' ? Object.assign(emptyUser(), user) : emptyUser();
      S.pending = false;
      S.userCode = '';
      S.authUrl = '';
      S.authError = '';
      drawSignin();
      drawViewIf('settings', 'verification', 'dashboard');
    },
    authPending(p) {
      const o = p && typeof p === 'object' ? p : {};
      S.userCode = str(o.userCode);
      S.authUrl = str(o.url);
      if (S.pending) {
        drawSignin();
        drawViewIf('settings');
      }
    },
    authError(text) {
      S.pending = false;
      S.userCode = '';
      S.authUrl = '';
      S.authError = str(text) || 'Login failed';
      drawSignin();
      drawViewIf('settings');
    },
    update(u) { considerUpdate(u); },
    npcapMissing(text) {
      S.captureNotice = { type: 'npcap', error: str(text), program: '' };
      S.updateOnTop = false;
      drawNotices();
    },
    capturePermission(p) {
      const o = p && typeof p === 'object' ? p : { error: str(p) };
      S.captureNotice = { type: 'permission', error: str(o.error), program: str(o.program) };
      // A notice closed to its banner stays closed; a retry says its own result.
      S.updateOnTop = false;
      drawNotices();
      drawBanners();
    },
  };

  function subscribe() {
    const orv = window.orv;
    if (!orv || typeof orv.on !== 'function') return;
    // Events missed while the stream was broken: everything is loaded again.
    orv.on('orv:reconnected', () => { reload(true); });
    for (const name of Object.keys(HANDLERS)) {
      orv.on(name, (payload) => {
        try {
          HANDLERS[name](payload);
        } catch (e) {
          // One bad payload must not stop the page from following events.
          if (window.console) console.error(`orvane: ${name} event:`, e);
        }
      });
    }
  }

  // ---------------------------------------------------------------- start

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

  // Loads everything and redraws; one load at a time, in order. The page's
  // element counts the loads done in data-loads.
  let loads = Promise.resolve();
  let loadsDone = 0;
  function reload(again) {
    loads = loads.then(() => load(again)).then(() => {
      drawNav();
      drawSidebar();
      drawView();
      drawSuggestions();
      askUnknown();
      document.documentElement.setAttribute('data-loads', String(++loadsDone));
    });
    return loads;
  }

  // ---------------------------------------------------------------- mini meter

  // The page at "#mini": the current encounter's top rows, its duration and
  // DPS, small enough to sit over the game (readable at 320×240). It reads
  // the meter once a second and keeps nothing else.
  const MINI_ROWS = 8;
  function openMiniMeter(ev) {
    if (window.orv && window.orv.transport === 'window') {
      if (ev) ev.preventDefault();
      quietly(call('OpenMiniMeter'));
      return;
    }
    const w = window.open('#mini', 'orvane-mini', 'popup,width=360,height=300');
    if (w && ev) ev.preventDefault();  // else the link opens it
  }
  function miniLink() {
    const web = !(window.orv && window.orv.transport === 'window');
    return web
      ? h('a', { class: 'btn ghost', href: '#mini', target: 'orvane-mini', key: 'mini', onclick: openMiniMeter }, 'Mini meter')
      : h('button', { class: 'btn ghost', type: 'button', key: 'mini', onclick: openMiniMeter }, 'Mini meter');
  }
  function drawMini(root) {
    const encs = list(S.live.combat && S.live.combat.encounters);
    const enc = encs[0];
    if (!enc) {
      render(root, [h('div', { class: 'mini-empty', key: 'empty', text: 'No fight yet. The meter fills as soon as damage is dealt.' })]);
      return;
    }
    const local = partyMembers().find((m) => m.isLocal);
    const byDamage = list(enc.participants).filter((p) => num(p.damageDealt) > 0 && ownSide(p, local))
      .sort((a, b) => num(b.damageDealt) - num(a.damageDealt));
    const damage = byDamage.reduce((t, p) => t + num(p.damageDealt), 0);
    const dps = byDamage.reduce((t, p) => t + num(p.dps), 0);
    const estimating = !!enc.active && num(enc.durationSeconds) < ESTIMATE_AFTER_S;
    render(root, [
      h('div', { class: 'mini-head', key: 'head' },
        h('span', { class: 'mini-title', text: `Encounter ${fmtCount(enc.number)}${enc.active ? '' : ' (ended)'}` }),
        h('span', { class: 'mini-figure', title: 'Duration', text: fmtClock(num(enc.durationSeconds) * 1000) }),
        h('span', { class: 'mini-figure accent', title: 'DPS', text: estimating ? `DPS ${ESTIMATING}` : `${decimalFormat.format(dps)} DPS` })),
      byDamage.length === 0 ? h('div', { class: 'mini-empty', key: 'none', text: 'No damage by your party in this encounter.' })
        : h('div', { class: 'meter-block', key: 'damage' }, meterRows(byDamage.slice(0, MINI_ROWS), 'damageDealt', damage, false, estimating)),
    ]);
  }
  function startMini() {
    document.documentElement.classList.add('mini');
    document.title = 'Orvane — Mini meter';
    const root = document.getElementById('app');
    root.classList.add('mini-root');
    const refresh = () => Promise.all([
      call('GetCombat').then((v) => { S.live.combat = v; }, () => {}),
      call('GetParty').then((v) => { S.live.party = v; }, () => {}),
    ]).then(() => {
      drawMini(root);
      document.documentElement.setAttribute('data-loaded', '');
    });
    refresh().then(() => setInterval(refresh, 1000));
  }

  function onKey(ev) {
    if (ev.key !== 'Escape') return;
    const shown = els.notices.querySelector('#permission-notice');
    if (shown) {
      ev.preventDefault();
      closeNotice();
    }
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
      document.documentElement.setAttribute('data-loaded', '');
      setInterval(tick, 1000);
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
}());
