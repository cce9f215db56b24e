// Live Feed: every capture the program reported, newest first.
import { setView } from '../frame.js';
import { FEED_MAX, S } from '../state.js';
import { captureControl, feedTable, newestFirst, panel } from './widgets.js';

export function buildFeed() {
  setView(captureControl(), [
    panel('Live Capture Feed', feedTable(newestFirst(S.feed, FEED_MAX)), { flush: true, key: 'live-feed' }),
  ]);
}
