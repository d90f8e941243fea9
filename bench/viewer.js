// Opens rendered profile pages in headless Chromium and measures, in the
// same page, JSON.parse of the page's document against the page's own
// work: its first complete draw, the longest main-thread task after the
// document's literal was evaluated, one zoom redraw, and Search
// keystrokes; then each page's memory once it is drawn.
//
//   node bench/viewer.js PAGE.html [DISTINCT.html] [RUNS]
//
// DISTINCT.html is the same profile with every sample its own step
// (bench/distinct_page.js writes it): its first complete draw and memory
// are measured against PAGE.html's.
//
// Needs tests/browser's node_modules (npm ci there) and /usr/bin/chromium.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require(path.join(__dirname, "..", "tests", "browser", "node_modules", "playwright-core"));

const ARGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
  "--disable-sync", "--no-first-run"];
const VIEWPORT = { width: 1400, height: 900 };
// Typed one key at a time, each after the page has drawn the last: texts
// that match all, many and few samples, then taken back.
const TYPED = "layer1";

const LONG_TASK_MS = 50;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Each printed figure is also appended to the file BENCH_RESULTS names, one
// JSON object per line, the way bench/figures.py writes them for bench/run.
function record(figure, ratio, { target = null, baseline = "JSON.parse of the document", unit = "x", rss = null } = {}) {
  if (!process.env.BENCH_RESULTS) return;
  const entry = { benchmark: "viewer", figure, ratio, unit, baseline, target: null, met: null, rss };
  if (target !== null) {
    entry.target = `<= ${target}${unit}`;
    entry.met = ratio <= target;
  }
  fs.appendFileSync(process.env.BENCH_RESULTS, JSON.stringify(entry) + "\n");
}

// Long tasks from the start, before the page's script runs.
function observeLongTasks() {
  const tasks = [];
  Object.defineProperty(window, "__longTasks", { value: tasks });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) tasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: "longtask", buffered: true });
}

async function waitForRedraw(page, count) {
  await page.waitForFunction((n) => window.__viewerTimings.redraws > n && window.__viewerTimings.pending === 0, count,
    { polling: 5, timeout: 60000 });
  return page.evaluate(() => window.__viewerTimings.lastRedraw);
}

// One load of the page: every timing of it, in ms.
async function measureLoad(context, file) {
  const page = await context.newPage();
  await page.goto(`file://${file}`);
  await page.waitForFunction(() => window.__viewerReady === true, null, { timeout: 300000 });
  const timings = await page.evaluate(() => window.__viewerTimings);
  // Tasks that ran after DATA was evaluated, counted from that moment (the
  // one that evaluated it too); the browser reports only those of 50 ms or
  // more, so LONG_TASK_MS stands for "shorter than that".
  const longest = await page.evaluate(({ start, least }) => Math.max(least, ...window.__longTasks
    .filter((t) => t.start + t.duration > start)
    .map((t) => t.start + t.duration - Math.max(t.start, start))), { start: timings.scriptStart, least: LONG_TASK_MS });
  const loaded = await page.evaluate(() => performance.getEntriesByType("navigation")[0].responseEnd);
  const parse = await page.evaluate(() => {
    const text = JSON.stringify(DATA);  // the document the page holds
    const start = performance.now();
    JSON.parse(text);
    return performance.now() - start;
  });
  const result = {
    first: timings.firstDraw, evaluated: timings.scriptStart, busy: timings.busy, loaded, parse, longest,
    own: timings.firstDraw - timings.scriptStart,
  };
  let redraws = await page.evaluate(() => window.__viewerTimings.redraws);
  await page.keyboard.press("+");
  result.zoom = await waitForRedraw(page, redraws++);
  await page.focus("#search");
  result.keys = [];
  for (const key of [...TYPED, ...Array(TYPED.length).fill("Backspace")]) {
    await page.keyboard.press(key);
    result.keys.push(await waitForRedraw(page, redraws++));
  }
  await page.close();
  return result;
}

// The resident memory of the browser's renderer processes (the page's tab)
// once the page is drawn, in bytes: one browser per page.
async function measureMemory(file) {
  const server = await chromium.launchServer({ executablePath: "/usr/bin/chromium", headless: true, args: ARGS });
  try {
    const browser = await chromium.connect(server.wsEndpoint());
    const page = await browser.newPage({ viewport: VIEWPORT });
    await page.goto(`file://${file}`);
    await page.waitForFunction(() => window.__viewerReady === true, null, { timeout: 300000 });
    await page.waitForFunction(() => window.__viewerTimings.pending === 0);
    const bytes = renderers(server.process().pid).reduce((sum, pid) => sum + residentBytes(pid), 0);
    await browser.close();
    return bytes;
  } finally {
    await server.close();
  }
}

// The renderer processes among a process's descendants.
function renderers(root) {
  const children = new Map();
  for (const pid of fs.readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(pid));
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) || []) {
      try {
        if (fs.readFileSync(`/proc/${child}/cmdline`, "utf8").includes("--type=renderer")) found.push(child);
      } catch {
        // gone meanwhile
      }
      walk(child);
    }
  };
  walk(root);
  return found;
}

function residentBytes(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

async function measurePage(file, runs) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zuv-viewer-bench-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium", headless: true, args: ARGS, viewport: VIEWPORT,
  });
  await context.addInitScript(observeLongTasks);
  const loads = [];
  try {
    for (let run = 0; run < runs; ++run) loads.push(await measureLoad(context, file));
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  const pick = (key) => median(loads.map((l) => l[key]));
  return {
    parse: pick("parse"), first: pick("first"), evaluated: pick("evaluated"), loaded: pick("loaded"), own: pick("own"),
    busy: pick("busy"), zoom: pick("zoom"), longest: Math.max(...loads.map((l) => l.longest)),
    keystroke: median(loads.flatMap((l) => l.keys)), memory: await measureMemory(file),
  };
}

const ms = (v) => `${v.toFixed(1)} ms`;
const mib = (v) => `${(v / 2 ** 20).toFixed(0)} MiB`;

function report(name, m) {
  const p = m.parse;
  console.log(`${name}:`);
  console.log(`  JSON.parse of the document:   median ${ms(p)}`);
  console.log(`  first complete draw:          median ${ms(m.first)}  ${(m.first / p).toFixed(2)}x JSON.parse`);
  // Where the first draw's time goes: the page's file arriving, the browser
  // evaluating the document's literal (the script's first statement), and
  // the page's own work after it, in all and in its own tasks.
  console.log(`    file loaded by              median ${ms(m.loaded)}  ${(m.loaded / p).toFixed(2)}x`);
  console.log(`    DATA evaluated by           median ${ms(m.evaluated)}  ${(m.evaluated / p).toFixed(2)}x`);
  console.log(`    the page's own work         median ${ms(m.own)}  ${(m.own / p).toFixed(2)}x (its tasks ${ms(m.busy)}, ${(m.busy / p).toFixed(2)}x)`);
  console.log(`  longest task after DATA:      ${m.longest > LONG_TASK_MS ? ms(m.longest) : `under ${LONG_TASK_MS} ms`} in all runs`);
  console.log(`  zoom redraw:                  median ${ms(m.zoom)}  ${(m.zoom / p).toFixed(2)}x JSON.parse`);
  console.log(`  Search keystroke:             median ${ms(m.keystroke)}`);
  console.log(`  tab memory once drawn:        ${mib(m.memory)}`);
}

async function main() {
  const args = process.argv.slice(2);
  const runs = /^\d+$/.test(args[args.length - 1] || "") ? Number(args.pop()) : 5;
  const [ordinaryFile, distinctFile] = args.map((f) => path.resolve(f));
  const o = await measurePage(ordinaryFile, runs);
  report("ordinary page", o);
  record("first complete draw, median", o.first / o.parse, { target: 8 });
  record("first draw: file loaded by", o.loaded / o.parse);
  record("first draw: DATA evaluated by", o.evaluated / o.parse);
  record("first draw: the page's own work", o.own / o.parse, { target: 1 });
  record("first draw: the page's own tasks", o.busy / o.parse);
  const tasks = `(absolute; ${LONG_TASK_MS}: none of ${LONG_TASK_MS} ms or more)`;
  record("longest task after DATA", o.longest, { target: 100, unit: " ms", baseline: tasks });
  record("zoom redraw, median", o.zoom / o.parse, { target: 1 });
  record("Search keystroke, median", o.keystroke, { target: 50, unit: " ms", baseline: "(absolute)" });
  record("tab memory once drawn", o.memory / 2 ** 20, { unit: " MiB", baseline: "(absolute)" });
  if (!distinctFile) return;
  const d = await measurePage(distinctFile, Math.max(1, Math.ceil(runs / 2)));
  report("every sample its own step", d);
  console.log(`  against the ordinary page: first complete draw ${(d.first / o.first).toFixed(2)}x (target <= 3x), `
    + `DATA evaluated by ${(d.evaluated / o.evaluated).toFixed(2)}x, own work ${(d.own / o.own).toFixed(2)}x, `
    + `memory ${(d.memory / o.memory).toFixed(2)}x (target <= 2x)`);
  const versus = "the ordinary page's";
  record("distinct steps: first complete draw", d.first / o.first, { target: 3, baseline: `${versus} first complete draw` });
  record("distinct steps: DATA evaluated by", d.evaluated / o.evaluated, { baseline: `${versus} DATA evaluated by` });
  record("distinct steps: the page's own work", d.own / d.parse);
  record("distinct steps: longest task after DATA", d.longest, { target: 100, unit: " ms", baseline: tasks });
  record("distinct steps: Search keystroke, median", d.keystroke, { target: 100, unit: " ms", baseline: "(absolute)" });
  record("distinct steps: tab memory once drawn", d.memory / o.memory, { target: 2, baseline: `${versus} tab memory` });
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
