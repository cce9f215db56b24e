// Verification: the characters the program detected, each with a button
// that verifies it to the signed-in account.
import { h } from '../dom.js';
import { errorText, fmtCount, num, round, str } from '../format.js';
import { drawViewIf, fetchThen, setView } from '../frame.js';
import { S, call, signedIn } from '../state.js';
import { table } from './widgets.js';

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

export function buildVerification(gen) {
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
