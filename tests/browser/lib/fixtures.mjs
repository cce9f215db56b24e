// Replies for the stand-in bridge: a session in full swing.

export const T0 = Date.UTC(2025, 5, 14, 18, 30, 5);  // 18:30:05 UTC

export function iso(ms, nanos = '') {
  return new Date(ms).toISOString().replace('.000Z', `${nanos ? `.${nanos}` : ''}Z`).replace(/\.(\d{3})Z$/, '.$1Z');
}

export const config = {
  ingestBaseUrl: 'https://api.orvane-market.example',
  authBaseUrl: 'https://api.orvane-market.example',
  requirePow: true,
  packetFilter: 'udp port 5056',
  startInTray: false,
  closeToTray: true,
  uploadTrades: true,
  uploadMails: true,
  uploadGathering: true,
  uploadCombat: false,
  uploadLoot: true,
  uploadParty: true,
  uploadSpecs: true,
  itemsUrl: '',
  achievementsUrl: 'https://example.org/achievements.xml',
  captureDevice: '',
  marketOrdersTopic: 'marketorders.ingest',
  marketHistoriesTopic: 'markethistories.ingest',
  goldPricesTopic: 'goldprices.ingest',
  networkStartDelaySecs: 3,
  idleMinutes: 20,
  idleCheckMinutes: 5,
  servers: [
    { id: 1, name: 'Americas', hostIps: ['5.188.125', '5.45.187'] },
    { id: 2, name: 'Asia', hostIps: ['5.45.189'] },
    { id: 3, name: 'Europe', hostIps: ['193.169.238'] },
  ],
};

export const snapshot = {
  serverId: 3, serverName: 'Europe', locationId: '3005', locationName: 'Caerleon Market',
  playerName: 'Aldric', inGame: true, hasEncryptedData: false, lastPacket: iso(T0), listening: true,
};

const FEED_KINDS = [
  ['offers', 'T4_BAG sell orders at Caerleon Market', 50],
  ['requests', 'T5_PLANKS buy orders at Caerleon Market', 12],
  ['history', 'T6_ORE price history (daily)', 28],
  ['gold', 'Gold prices', 24],
  ['emv', 'Estimated values', 7],
  ['mail', 'Marketplace mail: sold 10 × T4_BAG', 1],
  ['trade', 'Bought 5 × T5_PLANKS for 1,250 silver', 5],
  ['session', 'Joined Caerleon Market', 1],
  ['party', 'Party: Brann joined', 4],
  ['gather', 'Harvested T5_WOOD', 3],
  ['dungeon', 'Dungeon run: 12,840 fame, 3,210 silver', 1],
  ['loot', 'Aldric looted T6_POTION_HEAL', 2],
];

export function feed(n, startMs = T0 - n * 1000) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const [kind, detail, count] = FEED_KINDS[i % FEED_KINDS.length];
    out.push({ time: iso(startMs + i * 1000, '123456789'), kind, detail: `${detail} #${i + 1}`, count });
  }
  return out;
}

export function logs(n, startMs = T0 - n * 1000) {
  const texts = [
    'Orvane Market Data Client started.',
    'Listening on 2 device(s).',
    'Uploaded 50 orders (marketorders.ingest).',
    'Synced 2 trade(s) to your account.',
    'Upload failed (goldprices.ingest): status 503',
  ];
  const out = [];
  for (let i = 0; i < n; i++) out.push({ time: iso(startMs + i * 1000), text: `${texts[i % texts.length]} (${i + 1})` });
  return out;
}

export const trades = [
  { id: '5d3f5a8e-0b0e-4c1e-9d44-0a9b7f1e2c01', orvaneServerId: 3, amount: 5, dateTime: iso(T0 - 60000, '5'), deleted: false, itemId: 'T5_PLANKS', itemName: "Journeyman's Planks", locationId: 3005, operation: 0, playerName: 'Aldric', qualityLevel: 1, rawLocationId: '3005', salesTaxesPercent: 0, type: 0, unitSilver: 249.5 },
  { id: '5d3f5a8e-0b0e-4c1e-9d44-0a9b7f1e2c02', orvaneServerId: 3, amount: 10, dateTime: iso(T0 - 120000), deleted: false, itemId: 'T4_BAG', itemName: "Adept's Bag", locationId: 3005, operation: 1, playerName: 'Aldric', qualityLevel: 0, rawLocationId: '3005', salesTaxesPercent: 0, type: 1, unitSilver: 12345.67 },
];

export const mails = [
  { id: 900002, orvaneServerId: 3, auctionType: 1, deleted: false, isSet: true, itemId: 'T4_BAG', itemName: "Adept's Bag", locationId: 3005, rawLocationId: '3005', playerName: 'Aldric', partialAmount: 10, totalAmount: 10, received: iso(T0 - 180000), taxesPercent: 0, totalSilver: 123456, totalTaxes: 0, type: 1, unitSilver: 12345.6 },
  { id: 900001, orvaneServerId: 3, auctionType: 2, deleted: false, isSet: false, itemId: '', itemName: '', locationId: 3005, rawLocationId: '3005', playerName: 'Aldric', partialAmount: 3, totalAmount: 20, received: iso(T0 - 240000), taxesPercent: 0, totalSilver: 0, totalTaxes: 0, type: 2, unitSilver: 0 },
];

export const characters = [
  { name: 'Aldric', fame: 1234567.6, serverId: 3, serverName: 'Europe', at: iso(T0) },
  { name: 'Mirelle', fame: 890, serverId: 0, serverName: '', at: iso(T0 - 5000) },
];

// Three adapters: the one with the game's traffic, one with other traffic
// only, and a tunnel that could not be opened.
export const captureDiagnostics = [
  { device: 'wlan0', description: '', open: true, error: '', frames: 48210, gameDatagrams: 48102, lastGameAt: iso(T0 - 2000, '250000000'), active: true },
  { device: 'eth0', description: 'Wired', open: true, error: '', frames: 1523, gameDatagrams: 0, lastGameAt: '', active: false },
  { device: 'tun0', description: 'WireGuard <b>tunnel</b>', open: false, error: "tun0: You don't have permission to capture on that device", frames: 0, gameDatagrams: 0, lastGameAt: '', active: false },
];

export const stats = { queued: 2, marketOrders: 1234, marketHistory: 56, goldPrices: 7, emv: 8901, failed: 0 };
export const userStats = { trades: 12, mails: 30, gathering: 4, dungeon: 2, loot: 9, party: 1, specs: 1 };

// Replies of a signed-in user with a full session; `over` replaces some.
export function replies(over = {}) {
  return Object.assign({
    GetSnapshot: snapshot,
    GetStats: stats,
    GetFeed: feed(40),
    GetLogs: logs(60),
    GetConfig: config,
    GetDevices: ['eth0', 'lo', 'wlan0'],
    GetCaptureDiagnostics: captureDiagnostics,
    AuthEnabled: true,
    GetUser: { id: '123456789012345678', username: 'aldric', avatar: 'a_0123456789abcdef' },
    GetUserStats: userStats,
    GetSessions: { gathering: 0, dungeon: 0, loot: 0 },
    GetTrades: trades,
    GetMails: mails,
    GetDetectedCharacters: characters,
    Login: '',
    SaveConfig: '',
  }, over);
}

// The live views (not among the default replies: pass them as `over`).
export const party = {
  members: [
    { objectId: 4201, name: 'Aldric', isLocal: true },
    { objectId: 4310, name: 'Brann', isLocal: false },
    { objectId: 0, name: 'Mirelle', isLocal: false },
  ],
};

export const combat = {
  encounters: [
    {
      number: 2, durationSeconds: 84, active: true, fame: 12840.4, silver: 3210,
      zone: 'Cave of Echoes', startedAt: iso(T0 - 84000),
      participants: [
        { name: 'Brann', damageDealt: 18000, healingDone: 0, dps: 428.57, isParty: true },
        { name: 'entity:4201', damageDealt: 24000, healingDone: 1500, dps: 571.43, isParty: true },
        { name: 'Cave Troll', damageDealt: 6000, healingDone: 0, dps: 142.86, isParty: false },
        { name: 'Mirelle', damageDealt: 0, healingDone: 4500, dps: 0, isParty: true },
      ],
    },
    {
      number: 1, durationSeconds: 9, active: false, fame: 400, silver: 0,
      zone: 'Cave of Echoes', startedAt: iso(T0 - 600000),
      participants: [{ name: 'Brann', damageDealt: 900, healingDone: 0, dps: 100, isParty: true }],
    },
  ],
};

export const gathering = {
  active: true, elapsedSeconds: 1800, totalAmount: 163, totalValue: 1000, silverPerHour: 2000,
  items: [
    { itemId: 401, name: 'Pine Log', amount: 120, value: 240, source: 'gathering' },
    { itemId: 955, name: 'Greenriver Eel', amount: 3, value: 660, source: 'fishing' },
    { itemId: 402, name: 'Birch Log', amount: 40, value: 100, source: 'gathering' },
  ],
};

export const loot = {
  records: [
    { time: iso(T0 - 5000, '25'), player: 'Brann', item: 'Healing Potion', amount: 2, value: 1540, source: 'Cave Troll' },
    { time: iso(T0 - 20000), player: 'Aldric', item: 'Adept\'s Bag', amount: 1, value: 12345, source: 'party chest' },
    { time: iso(T0 - 60000), player: 'Bramble', item: 'Rugged Hide', amount: 7, value: 0, source: '' },
  ],
};

// 50 encounters of 100 participants each, newest first.
export function bigCombat(encounters = 50, participants = 100) {
  const out = [];
  for (let e = encounters; e >= 1; e--) {
    const parts = [];
    for (let p = 0; p < participants; p++) {
      const dmg = (participants - p) * 1000 + e;
      parts.push({ name: `Fighter ${p + 1}`, damageDealt: dmg, healingDone: p % 4 === 0 ? dmg / 2 : 0, dps: dmg / 60, isParty: p < 5 });
    }
    out.push({ number: e, durationSeconds: 60, active: e === encounters, fame: e * 100, silver: e * 10, participants: parts });
  }
  return { encounters: out };
}
