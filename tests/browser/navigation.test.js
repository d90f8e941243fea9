// What a profile viewer's users reach for besides zooming and selecting:
// panning, the time ruler, search matches and the view in the address.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, assertColour } = require("./browser");
const { sample } = require("./document");

const HIGHLIGHT = "#ffc400";

let browser;
before(async () => { browser = await launch(); });
after(() => browser.close());

// Two tiles over 0 … 1000.
const PROFILE = {
  clockHz: 1_000_000_000,
  tiles: [
    { tile: 0, samples: [sample("compute", 0, 600, { operation: "matmul", kernel: "gemm" }), sample("synchronization", 600, 400, { operation: "barrier" })] },
    { tile: 1, samples: [sample("compute", 0, 400, { operation: "softmax" }), sample("idle", 400, 600, { operation: "wait" })] },
  ],
};

async function range(v) {
  const m = (await v.stats()).match(/([\d ]+) \/ ([\d ]+) selected range/);
  return m.slice(1).map((s) => Number(s.replace(/ /g, "")));
}

test("the timeline pans with a modifier or middle-button drag, a sideways wheel and A / D; zooms do not record it", () => browser.view(PROFILE, async (v) => {
  await v.page.selectOption("#timelineRowHeight", "16");
  await v.page.keyboard.press("+");
  await v.page.keyboard.press("+");
  const zoomed = await range(v);
  assert.deepEqual(zoomed, [226, 774]);
  const span = zoomed[1] - zoomed[0];
  const { width } = await v.canvasSize("timeline");
  const perPixel = span / width;
  const shifted = (from, pixels) => Math.round(from + pixels * perPixel);

  const drag = async (modifier, button, dx) => {
    const a = await v.point("timeline", 600, 8);
    if (modifier) await v.page.keyboard.down(modifier);
    await v.page.mouse.move(a.x, a.y);
    await v.page.mouse.down({ button });
    await v.page.mouse.move(a.x + dx / 2, a.y, { steps: 3 });
    await v.page.mouse.move(a.x + dx, a.y, { steps: 3 });
    await v.page.mouse.up({ button });
    if (modifier) await v.page.keyboard.up(modifier);
  };
  // Dragging right brings earlier time into view.
  await drag("Shift", "left", 100);
  let [a, b] = await range(v);
  assert.deepEqual([a, b - a], [shifted(226, -100), span]);
  assert.equal((await v.details()).Offset, undefined, "the drag's click selects nothing");
  await drag(null, "middle", -150);
  [a, b] = await range(v);
  assert.deepEqual([a, b - a], [shifted(shifted(226, -100), 150), span]);

  // A sideways wheel over the timeline, an upright one over the overview.
  const before = a;
  const over = await v.point("timeline", 500, 8);
  await v.page.mouse.move(over.x, over.y);
  await v.page.mouse.wheel(80, 0);
  [a, b] = await range(v);
  assert.deepEqual([a, b - a], [shifted(before, 80), span]);
  const overview = await v.point("overview", 500, 48);
  await v.page.mouse.move(overview.x, overview.y);
  await v.page.mouse.wheel(0, -40);
  const [c, d] = await range(v);
  assert.deepEqual([c, d - c], [shifted(a, -40), span]);

  // A and D move a fifth of the window; never past either end.
  await v.page.keyboard.press("d");
  assert.deepEqual(await range(v), [c + Math.round(0.2 * span), d + Math.round(0.2 * span)]);
  await v.page.keyboard.press("A");
  assert.deepEqual(await range(v), [c, d]);
  for (let k = 0; k < 10; k++) await v.page.keyboard.press("D");
  assert.deepEqual(await range(v), [1000 - span, 1000]);
  for (let k = 0; k < 10; k++) await v.page.keyboard.press("a");
  assert.deepEqual(await range(v), [0, span]);
  // Typed into the search box, they are text.
  await v.page.focus("#search");
  await v.page.keyboard.press("d");
  assert.deepEqual(await range(v), [0, span]);

  // Right-click undoes zooms only: back to the first zoom's window.
  await v.click("timeline", 100, 8, { button: "right" });
  assert.deepEqual(await range(v), [130, 870]);
}));

test("the time ruler counts from the timeline's start in the clock's units, and shows the cycle under the pointer", async (t) => {
  const profile = (clockHz, cycles) => ({ clockHz, tiles: [{ tile: 0, samples: [sample("compute", 0, cycles, { operation: "a" })] }] });
  await t.test("a millisecond at 1 GHz", () => browser.view(profile(1_000_000_000, 1_000_000), async (v) => {
    // 1 000 000 cycles over 1 364 pixels: a tick every 100 µs, the last
    // (at the very end) without room for its label.
    assert.equal((await v.canvasSize("ruler")).width, 1364);
    assert.deepEqual(await v.drawnText("ruler"), ["0 µs", "100 µs", "200 µs", "300 µs", "400 µs", "500 µs", "600 µs", "700 µs", "800 µs", "900 µs"]);
    for (let k = 0; k < 12; k++) await v.page.keyboard.press("+");
    const labels = await v.drawnText("ruler");
    const values = labels.map((l) => Number(l.replace(/ µs$/, "")));
    assert.ok(labels.every((l) => l.endsWith(" µs")) && values.length >= 5, labels.join(" | "));
    const steps = new Set(values.slice(1).map((x, k) => Math.round((x - values[k]) * 1000) / 1000));
    assert.equal(steps.size, 1, `evenly spaced: ${labels}`);
    assert.ok([1, 2, 5].some((m) => Math.log10([...steps][0] / m) % 1 === 0), `a 1-2-5 step: ${[...steps][0]}`);

    // Over the timeline, the ruler shows the cycle under the pointer; over
    // the ruler, a tooltip says it in cycles and time.
    const [a, b] = await range(v);
    const x = 682, at = Math.round(a + (x / 1364) * (b - a));
    await v.hover("timeline", x, 0.5);
    assert.ok((await v.page.evaluate(() => window.__drawnText.filter((d) => d.canvas === "ruler").map((d) => d.text)))
      .includes(`${at.toLocaleString("en").replace(/,/g, " ")} cycles`));
    assert.deepEqual(await v.hover("ruler", x, 11), [`${at.toLocaleString("en").replace(/,/g, " ")} cycles`, `${(at / 1000).toFixed(3)} µs`]);
  }));
  await t.test("milliseconds", () => browser.view(profile(1_000_000, 9_000), async (v) => {
    assert.deepEqual((await v.drawnText("ruler")).slice(0, 3), ["0 ms", "1 ms", "2 ms"]);
  }));
  await t.test("no clock: cycles", () => browser.view(profile(0, 10_000), async (v) => {
    assert.deepEqual((await v.drawnText("ruler")).slice(0, 3), ["0 cycles", "1 000 cycles", "2 000 cycles"]);
  }));
});

// Three tiles; "needle" is in an operation, a kernel and a metadata value,
// over 0 … 30 and 50 … 300, never over 30 … 50.
const SEARCHED = {
  tiles: [
    { tile: 0, samples: [sample("compute", 0, 100, { operation: "alpha" }), sample("compute", 100, 200, { operation: "beta", metadata: [["note", "a needle here"]] })] },
    { tile: 1, samples: [sample("idle", 0, 50, { operation: "wait" }), sample("compute", 50, 100, { operation: "gamma needle" }), sample("idle", 150, 150, { operation: "wait" })] },
    { tile: 2, samples: [sample("compute", 0, 30, { operation: "delta", kernel: "needle_kernel" }), sample("idle", 30, 270, { operation: "wait" })] },
  ],
};

test("search counts matches in operations, kernels and metadata, and steps through them in time order", () => browser.view(SEARCHED, async (v) => {
  const page = v.page;
  await page.selectOption("#timelineRowHeight", "16");
  const count = async () => { await v.settled(); return page.locator("#searchCount").textContent(); };
  const searched = async (text) => {
    await page.fill("#search", text);
    return [await count(), (await v.details())["Selected samples"]];
  };
  // The filter still looks at operations alone.
  assert.deepEqual(await searched("needle"), ["3 matches", "1"]);
  assert.deepEqual(await searched("NEEDLE_K"), ["1 match", "0"]);
  assert.deepEqual(await searched("e: a n"), ["1 match", "0"]);
  assert.deepEqual(await searched("nothing"), ["no matches", "0"]);
  assert.equal(await page.isDisabled("#searchNext"), true);
  assert.deepEqual(await searched(""), ["", "7"]);

  await searched("needle");
  const steps = [];
  const step = async (how) => {
    if (how === "next") await page.click("#searchNext");
    else if (how === "previous") await page.click("#searchPrev");
    else await page.press("#search", how);
    steps.push([await count(), (await v.details()).Offset]);
  };
  for (const how of ["next", "next", "next", "next", "previous", "Enter", "Shift+Enter"]) await step(how);
  assert.deepEqual(steps, [["1 / 3", "0"], ["2 / 3", "50"], ["3 / 3", "100"], ["1 / 3", "0"], ["3 / 3", "100"], ["1 / 3", "0"], ["3 / 3", "100"]]);

  // Marked along the top of their rows and in the ruler; the one shown
  // last is outlined.
  const { width } = await v.canvasSize("timeline");
  const x = (t) => (t / 300) * width;
  assertColour(await v.pixel("timeline", x(200), 16 * 0), HIGHLIGHT, "beta's top line");
  assertColour(await v.pixel("timeline", x(60), 16 * 0), "#9b9b9b", "alpha's top line, filtered out and no match");
  assertColour(await v.pixel("ruler", x(200), 20), HIGHLIGHT, "the ruler over matches");
  assertColour(await v.pixel("ruler", x(40), 20), "#ffffff", "the ruler between them");
  await step("next");
  await step("next");
  assert.deepEqual(steps.slice(-1), [["2 / 3", "50"]]);
  assertColour(await v.pixel("timeline", x(100), 16 - 3), HIGHLIGHT, "gamma's outline");
}));

test("search waits for typing to pause, or for Enter", () => browser.view(SEARCHED, async (v) => {
  const page = v.page;
  const before = await v.redraws();
  // A burst of keystrokes in one go: one redraw, once typing stopped.
  const redrawnAtOnce = await page.evaluate(() => {
    const input = document.getElementById("search"), start = window.__viewerTimings.redraws;
    for (const text of ["n", "ne", "nee", "need", "needl", "needle"]) {
      input.value = text;
      input.dispatchEvent(new Event("input", { bubbles: true }));
    }
    return window.__viewerTimings.redraws - start;
  });
  assert.equal(redrawnAtOnce, 0);
  assert.equal(await v.redraws(), before + 1);
  assert.equal((await v.details())["Selected samples"], "1");
  // Enter applies what is typed at once and goes to the first match.
  const atOnce = await page.evaluate(() => {
    const input = document.getElementById("search"), start = window.__viewerTimings.redraws;
    input.value = "alpha";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    return [window.__viewerTimings.redraws - start, document.getElementById("searchCount").textContent];
  });
  assert.deepEqual(atOnce, [2, "1 / 1"]);
  assert.equal(await v.redraws(), before + 3, "and nothing more once the delay is over");
}));

test("the view is kept in the address, and the address reopens it", () => browser.view(PROFILE, async (v) => {
  const page = v.page;
  await page.fill("#search", "a");
  await page.selectOption("#kind", "compute");
  await page.selectOption("#timelineRowHeight", "8");
  await page.selectOption("#timelineStart", "shared");
  await v.click("flame", 10, 18 + 24 + 10);  // the compute box
  await page.keyboard.press("+");
  const { width } = await v.canvasSize("timeline");
  await v.click("timeline", width / 3, 4);
  const view = async (w) => ({
    stats: await w.stats(), details: await w.details(), flame: await w.drawnText("flame"),
    search: await w.page.inputValue("#search"), kind: await w.page.inputValue("#kind"),
    rows: await w.page.inputValue("#timelineRowHeight"), start: await w.page.inputValue("#timelineStart"),
  });
  const shown = await view(v);
  const fragment = await page.evaluate(() => location.hash.slice(1));
  const fields = Object.fromEntries(new URLSearchParams(fragment));
  assert.deepEqual(Object.keys(fields).sort(), ["at", "focus", "kind", "rows", "search", "start", "window"]);
  assert.deepEqual(JSON.parse(fields.focus), { kind: "compute" });
  assert.equal(fields.search, "a");

  const file = new URL(page.url()).pathname;
  const again = await browser.openFile(file, { fragment });
  try {
    assert.deepEqual(await view(again), shown);
  } finally {
    assert.deepEqual(await again.close(), []);
  }

  // Edited by hand, it changes the view: what it leaves out goes back to
  // how a fresh page has it (here the cropped start, no search, no
  // selection), what it gets wrong stays as it was.
  await page.evaluate(() => { location.hash = "window=100-200&rows=7&kind=bogus&focus=%7Bbad"; });
  await v.page.waitForFunction(() => document.getElementById("stats").textContent.includes("100 / 200 selected range"));
  assert.equal(await page.inputValue("#timelineStart"), "cropped");
  assert.equal(await page.inputValue("#timelineRowHeight"), "8");
  assert.equal(await page.inputValue("#kind"), "compute");
  assert.equal(await page.inputValue("#search"), "");
  assert.equal((await v.drawnText("flame"))[1], "compute", "the focus stays");
  assert.equal((await v.details()).Offset, undefined);
  // And the view it shows is in the address again.
  await page.keyboard.press("0");
  assert.equal(await page.evaluate(() => location.hash), "#rows=8");
}));
