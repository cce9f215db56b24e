// Small assertion helpers for page state that settles asynchronously.
import assert from 'node:assert/strict';

// Retries `fn` (which throws while its condition does not hold) until it
// passes or the deadline is reached; the page settles within milliseconds,
// the deadline only bounds a failing test.
export async function eventually(fn, timeoutMs = 20000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await fn();
    } catch (e) {
      if (Date.now() > until) throw e;
      await new Promise((r) => setImmediate(r));
    }
  }
}

export async function textIs(locator, expected) {
  await eventually(async () => assert.equal((await locator.textContent())?.trim(), expected));
}

export async function visible(locator) {
  await locator.waitFor({ state: 'visible', timeout: 20000 });
}

export async function gone(locator) {
  await locator.waitFor({ state: 'detached', timeout: 20000 });
}

export { assert };
