// What the benchmarks share beyond the end-to-end harness.
import { execFileSync } from 'node:child_process';
import { loadavg } from 'node:os';

/** Median, 95th percentile and range of a list of numbers. */
export function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { n: sorted.length, median: at(0.5), p95: at(0.95), min: sorted[0], max: sorted[sorted.length - 1] };
}

/** The commit the figures belong to ("-dirty" with uncommitted changes). */
export function currentCommit() {
  try {
    return execFileSync('git', ['describe', '--always', '--dirty'], { encoding: 'utf8' }).trim();
  } catch {
    return 'unknown';
  }
}

/** The load average, as printed beside every figure. */
export const loadText = () => loadavg().map((l) => l.toFixed(2)).join(' ');
