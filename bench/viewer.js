// Opens a rendered profile page in headless Chromium and measures, in the
// same page, JSON.parse of the page's document against the page's first
// complete draw and one zoom redraw.
//
//   node bench/viewer.js PAGE.html [RUNS]
//
// Needs tests/browser's node_modules (npm ci there) and /usr/bin/chromium.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require(path.join(__dirname, "..", "tests", "browser", "node_modules", "playwright-core"));

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Each printed figure is also appended to the file BENCH_RESULTS names, one
// JSON object per line, the way bench/figures.py writes them for bench/run.
function record(figure, ratio, target) {
  if (!process.env.BENCH_RESULTS) return;
  const entry = { benchmark: "viewer", figure, ratio, unit: "x", baseline: "JSON.parse of the document",
                  target: null, met: null, rss: null };
  if (target) {
    entry.target = `<= ${target}x`;
    entry.met = ratio <= target;
  }
  fs.appendFileSync(process.env.BENCH_RESULTS, JSON.stringify(entry) + "\n");
}

async function main() {
  const page_file = path.resolve(process.argv[2]);
  const runs = Number(process.argv[3] || 5);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zuv-viewer-bench-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--no-first-run"],
    viewport: { width: 1400, height: 900 },
  });
  const first = [], zoom = [], parse = [], loaded = [], evaluated = [];
  try {
    for (let run = 0; run < runs; ++run) {
      const page = await context.newPage();
      await page.goto("file://" + page_file);
      await page.waitForFunction(() => window.__viewerReady === true, null, { timeout: 120000 });
      const timings = await page.evaluate(() => window.__viewerTimings);
      first.push(timings.firstDraw);
      evaluated.push(timings.scriptStart);
      loaded.push(await page.evaluate(() => performance.getEntriesByType("navigation")[0].responseEnd));
      parse.push(await page.evaluate(() => {
        const text = JSON.stringify(DATA);  // the document the page holds
        const start = performance.now();
        JSON.parse(text);
        return performance.now() - start;
      }));
      const before = await page.evaluate(() => window.__viewerTimings.redraws);
      await page.keyboard.press("+");
      await page.waitForFunction((count) => window.__viewerTimings.redraws > count, before);
      zoom.push(await page.evaluate(() => window.__viewerTimings.lastRedraw));
      await page.close();
    }
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  const p = median(parse), f = median(first), z = median(zoom);
  console.log(`JSON.parse of the document: median ${p.toFixed(1)} ms`);
  console.log(`first complete draw:        median ${f.toFixed(1)} ms  ratio ${(f / p).toFixed(2)}x JSON.parse (target <= 8x)`);
  // Where the first draw's time goes: the page's file arriving, the browser
  // evaluating the document's literal (the script's first statement), and
  // the page's own decoding and drawing after it.
  const l = median(loaded), e = median(evaluated);
  console.log(`  file loaded by             median ${l.toFixed(1)} ms  ${(l / p).toFixed(2)}x`);
  console.log(`  DATA evaluated by          median ${e.toFixed(1)} ms  ${(e / p).toFixed(2)}x`);
  console.log(`  the page's own work        median ${(f - e).toFixed(1)} ms  ${((f - e) / p).toFixed(2)}x`);
  console.log(`zoom redraw:                median ${z.toFixed(1)} ms  ratio ${(z / p).toFixed(2)}x JSON.parse (target <= 1x)`);
  record("first complete draw, median", f / p, 8);
  record("first draw: file loaded by", l / p);
  record("first draw: DATA evaluated by", e / p);
  record("first draw: the page's own work", (f - e) / p);
  record("zoom redraw, median", z / p, 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
