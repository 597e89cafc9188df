// Smoothness of a stream on a lossy network: the Reader in Chromium runs in a
// network namespace of its own whose nftables rules drop a share of the UDP
// packets each way at random; for each share, the viewer's own statistics
// over the watch window tell how long the picture stood still and what the
// repair traffic was (NACKs sent, packets retransmitted, key frames asked for).
//   node bench/loss.js [--loss 0,2,5] [--seconds 15] [--warmup 3] [--json FILE]
// Needs DISPLAY (bench/loss starts a private Xvfb), root and nftables.
import { loadavg } from 'node:os';
import { writeFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import {
  dropUdpInNamespace, openReader, scope, startHost, startService, startStream, startTestWindow, viewerNamespace,
  watchVideo,
} from '../tests/e2e/harness.js';

const { values: opts } = parseArgs({
  options: {
    loss: { type: 'string', default: '0,2,5' },
    seconds: { type: 'string', default: '15' },
    warmup: { type: 'string', default: '3' },
    json: { type: 'string' },
    verbose: { type: 'boolean', default: false },
  },
});

// As in the end-to-end test: a 1280x720 window repainting a time code, so
// every captured frame differs from the one before.
const kWindow = { title: 'Loss', geometry: '1280x720+0+0', timecode: 250 };
const kCapture = { encoder: 0, frameRate: 30, maxDimension: 1280 };

async function measure(percent) {
  const owner = scope();
  try {
    const namespace = await viewerNamespace(owner);
    const loss = percent > 0 ? await dropUdpInNamespace(owner, namespace, percent) : null;
    const service = await startService(owner, { bindHost: `${namespace.hostAddress},127.0.0.1` });
    const win = await startTestWindow(owner, kWindow);
    const host = await startHost(owner, service, { videoCaptureOptions: kCapture, echo: opts.verbose });
    const { page } = await openReader(owner, service, { namespace });
    await startStream(page, host, win, 30_000);
    await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, { timeout: 30000 });
    await page.waitForTimeout(Number(opts.warmup) * 1000);
    const droppedBefore = loss ? await loss.dropped() : {};
    const seen = await watchVideo(page, Number(opts.seconds) * 1000);
    const droppedAfter = loss ? await loss.dropped() : {};
    const dropped = {
      toViewer: (droppedAfter.inbound ?? 0) - (droppedBefore.inbound ?? 0),
      fromViewer: (droppedAfter.outbound ?? 0) - (droppedBefore.outbound ?? 0),
    };
    await page.getByTestId('hang-up').click();
    return { percent, ...seen, dropped, load: loadavg() };
  } finally {
    await owner.close();
  }
}

const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const f2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');
const results = [];
console.log(`load average at the start: ${loadavg().map(f2).join(', ')}`);
for (const percent of opts.loss.split(',').map(Number)) {
  const r = await measure(percent);
  results.push(r);
  console.log(`\n== ${r.percent} % of UDP dropped each way, ${f1(r.seconds)} s watched (${r.samples} samples)`);
  console.log(`  dropped by the network: ${r.dropped.toViewer} packets to the viewer, ${r.dropped.fromViewer} from it; `
    + `video packets received ${r.packetsReceived}, counted lost ${r.packetsLost}`);
  console.log(`  frames decoded ${r.framesDecoded} (${f1(r.framesDecoded / r.seconds)} fps), dropped ${r.framesDropped}, `
    + `key frames ${r.keyFramesDecoded}`);
  console.log(`  longest gap between decoded frames ${Math.round(r.longestGapMs)} ms; `
    + `freezes ${r.freezeCount}, ${f2(r.totalFreezesDuration)} s in all`);
  console.log(`  repair: NACKs ${r.nackCount}, retransmitted packets received ${r.retransmittedPacketsReceived ?? '-'}, `
    + `PLIs ${r.pliCount}, FIRs ${r.firCount}; sender reports ${r.senderReports}`);
  console.log(`  load average at the end: ${r.load.map(f2).join(', ')}`);
}
if (opts.json) writeFileSync(opts.json, JSON.stringify(results, null, 2));
