// A viewer on a lossy network: the Reader in headless Chromium, in a network
// namespace of its own that drops 2 % of the UDP packets each way at random.
// Lost video packets are asked for again (NACK) and resent on the rtx format,
// so the picture keeps moving instead of standing still until the next key
// frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  dropUdpInNamespace, kViewerSkip, openReader, startHost, startService, startStream, startTestWindow,
  viewerNamespace, watchVideo,
} from './harness.js';

const kSkip = kViewerSkip;

// Guard against hangs only; every wait below ends on an event.
const kStep = 30_000;
const kLossPercent = 2;
const kWatchMs = 15_000;
// The window repaints a time code faster than the capture takes frames, so
// every captured frame differs from the one before and each is worth a packet
// or two, as in a game or a video.
const kWindow = { title: 'E2E Loss', geometry: '1280x720+0+0', timecode: 250 };
const kCapture = { encoder: 0, frameRate: 30, maxDimension: 1280 };

test(`a viewer losing ${kLossPercent} % of UDP packets each way sees a smooth picture`, { skip: kSkip, timeout: 180_000 }, async (t) => {
  const namespace = await viewerNamespace(t);
  const loss = await dropUdpInNamespace(t, namespace, kLossPercent);
  const service = await startService(t, { bindHost: `${namespace.hostAddress},127.0.0.1` });
  const window = await startTestWindow(t, kWindow);
  const host = await startHost(t, service, { videoCaptureOptions: kCapture });
  const { page, pageErrors } = await openReader(t, service, { namespace });

  await startStream(page, host, window, kStep);
  await page.locator('#rtc-state[data-state="connected"]').waitFor({ timeout: kStep });
  // The element learns its size from the first decoded frame.
  await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, { timeout: kStep });

  const seen = await watchVideo(page, kWatchMs);
  const dropped = await loss.dropped();
  const report = JSON.stringify({ ...seen, droppedByTheNetwork: dropped });
  t.diagnostic(report);

  // The network did lose video, and the viewer noticed and asked for it.
  assert.ok(dropped.inbound > 0, report);
  assert.ok(seen.nackCount > 0, `no NACK sent: ${report}`);
  // Chromium counts what arrives on the rtx format, and only that.
  assert.ok((seen.retransmittedPacketsReceived ?? 0) > 0, `nothing retransmitted: ${report}`);
  // The picture kept moving.
  assert.ok(seen.framesDecoded > 0, report);
  assert.ok(seen.longestGapMs <= 500, `a gap of ${Math.round(seen.longestGapMs)} ms between decoded frames: ${report}`);
  assert.ok(seen.totalFreezesDuration < 1, `${seen.totalFreezesDuration.toFixed(2)} s frozen: ${report}`);
  // The sender's reports reach the viewer (its round trip and clock mapping).
  assert.ok(seen.senderReports > 0, report);
  assert.deepEqual(pageErrors, []);
});
