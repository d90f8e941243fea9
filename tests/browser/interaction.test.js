// Zooming, selecting, filtering and focusing, with the keyboard, the buttons
// and the mouse, and the details panel's figures.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, assertColour, kernelColour } = require("./browser");
const { sample } = require("./document");

// Two tiles over 0 … 1000: tile 0 computes "matmul" then waits at a barrier,
// tile 1 computes "softmax" then idles.
const PROFILE = {
  tiles: [
    { tile: 0, samples: [
      sample("compute", 0, 600, { operation: "matmul", kernel: "gemm", metadata: [["layer", "1"]] }),
      sample("synchronization", 600, 400, { operation: "barrier" }),
    ] },
    { tile: 1, samples: [
      sample("compute", 0, 400, { operation: "softmax", kernel: "smax", metadata: [["layer", "1"], ["dtype", "f16"]] }),
      sample("idle", 400, 600, { operation: "wait" }),
    ] },
  ],
};
const FULL = [0, 1000];
const ROW = 16;

let browser;
before(async () => { browser = await launch(); });
after(() => browser.close());

// The view window [a, b] the statistics line shows.
async function range(v) {
  const m = (await v.stats()).match(/([\d ]+) \/ ([\d ]+) selected range, ([\d ]+) cycles/);
  const [a, b, span] = m.slice(1).map((s) => Number(s.replace(/ /g, "")));
  assert.equal(b - a, span, "the span is the window's length");
  return [a, b];
}

// Opens the two-tile profile with 16-pixel rows.
function view(fn, options = {}) {
  return browser.view(PROFILE, options, async (v) => {
    await v.page.selectOption("#timelineRowHeight", String(ROW));
    await fn(v);
  });
}

// Page-pixel x (whole pixels, as a mouse gives) over time t of a canvas
// showing [start, end], and the time the page reads back there.
async function pointAt(v, id, t, [start, end]) {
  const box = await v.page.locator(`#${id}`).boundingBox();
  const { width } = await v.canvasSize(id);
  const x = Math.round(box.x + ((t - start) / (end - start)) * width);
  return { x, canvasX: x - box.x, time: start + ((x - box.x) / width) * (end - start) };
}

test("keys and buttons zoom around the window's middle and reset", async (t) => {
  const cases = [
    // 1000 / 1.35 = 740.7 cycles around 500.
    { steps: ["key:+"], window: [130, 870] },
    { steps: ["key:="], window: [130, 870] },
    { steps: ["button:zoomIn"], window: [130, 870] },
    { steps: ["key:+", "key:="], window: [226, 774] },
    // Back out: 740 × 1.35 = 999 cycles around 500.
    { steps: ["key:+", "key:-"], window: [1, 1000] },
    { steps: ["key:+", "button:zoomOut"], window: [1, 1000] },
    // Never wider than the whole range.
    { steps: ["key:-"], window: FULL },
    { steps: ["key:+", "key:+", "key:Escape"], window: FULL },
    { steps: ["key:+", "key:0"], window: FULL },
    { steps: ["key:+", "button:reset"], window: FULL },
  ];
  for (const { steps, window } of cases) {
    await t.test(steps.join(" "), () => view(async (v) => {
      for (const step of steps) {
        const [how, what] = step.split(":");
        if (how === "key") await v.page.keyboard.press(what);
        else await v.page.click(`#${what}`);
      }
      assert.deepEqual(await range(v), window);
    }));
  }
});

test("a zoom keeps the selected time where it was in the window", () => view(async (v) => {
  const at = await pointAt(v, "timeline", 200, FULL);
  await v.page.mouse.click(at.x, (await v.point("timeline", 0, 8)).y);
  const selected = Number((await v.details()).Offset);
  assert.ok(Math.abs(selected - at.time) <= 0.5, `selected ${selected} at ${at.time}`);
  await v.page.keyboard.press("+");
  const [a, b] = await range(v);
  assert.ok(Math.abs(b - a - 741) <= 1, `span ${b - a}`);
  assert.ok(Math.abs((selected - a) / (b - a) - selected / 1000) < 0.003, `window ${a} … ${b}`);
}));

test("shift with the wheel zooms around the pointer; the wheel alone does not", () => view(async (v) => {
  const at = await pointAt(v, "timeline", 250, FULL);
  const y = (await v.point("timeline", 0, 8)).y;
  await v.page.mouse.move(at.x, y);
  await v.page.mouse.wheel(0, -100);
  assert.deepEqual(await range(v), FULL);

  await v.page.keyboard.down("Shift");
  await v.page.mouse.wheel(0, -100);
  await v.page.keyboard.up("Shift");
  let [a, b] = await range(v);
  assert.ok(Math.abs(b - a - 833) <= 1, `span ${b - a} after zooming in`);
  assert.ok(Math.abs((at.time - a) / (b - a) - at.time / 1000) < 0.003, `window ${a} … ${b} around ${at.time}`);

  // Out again over the overview, whose pointer time is on the whole range.
  const over = await pointAt(v, "overview", 600, FULL);
  await v.page.mouse.move(over.x, (await v.point("overview", 0, 48)).y);
  await v.page.keyboard.down("Shift");
  await v.page.mouse.wheel(0, 100);
  await v.page.keyboard.up("Shift");
  const before = [a, b];
  [a, b] = await range(v);
  assert.ok(Math.abs(b - a - 1000) <= 1, `span ${b - a} after zooming out from ${before}`);
}));

test("dragging zooms to the dragged range, right-click undoes it", () => view(async (v) => {
  const y = 8;
  const from = await pointAt(v, "timeline", 200, FULL), to = await pointAt(v, "timeline", 600, FULL);
  await v.drag("timeline", from.canvasX, to.canvasX, y);
  const [a, b] = await range(v);
  assert.ok(Math.abs(a - from.time) <= 0.5 && Math.abs(b - to.time) <= 0.5, `window ${a} … ${b}`);
  assert.equal((await v.details()).Offset, undefined, "the click ending a drag selects nothing");

  // On the overview the drag is on the whole range, whatever the window.
  const from2 = await pointAt(v, "overview", 500, FULL), to2 = await pointAt(v, "overview", 800, FULL);
  await v.drag("overview", to2.canvasX, from2.canvasX, 48);
  const [c, d] = await range(v);
  assert.ok(Math.abs(c - from2.time) <= 0.5 && Math.abs(d - to2.time) <= 0.5, `window ${c} … ${d}`);

  // The area outside the window is shaded on the overview (22% black over
  // tile 0's and 1's compute at the bottom).
  const outside = await v.pixel("overview", (await pointAt(v, "overview", 100, FULL)).canvasX, 90);
  assertColour(outside, [207, 63, 74].map((c) => Math.round(c * 0.78)), "shaded overview", 2);
  const inside = await v.pixel("overview", (await pointAt(v, "overview", 700, FULL)).canvasX, 90);
  assert.notDeepEqual(inside, outside);

  await v.click("timeline", 100, y, { button: "right" });
  assert.deepEqual(await range(v), [a, b]);
  await v.click("overview", 100, 48, { button: "right" });
  assert.deepEqual(await range(v), FULL);
  await v.click("timeline", 100, y, { button: "right" });
  assert.deepEqual(await range(v), FULL, "nothing left to undo");

  // A move of a few pixels is a click, not a drag.
  await v.drag("timeline", from.canvasX, from.canvasX + 4, y);
  assert.deepEqual(await range(v), FULL);
  assert.notEqual((await v.details()).Offset, undefined);
}));

test("a click selects a time and the details panel describes it", () => view(async (v) => {
  const y = 8;
  const at = await pointAt(v, "timeline", 300, FULL);
  await v.page.mouse.click(at.x, (await v.point("timeline", 0, y)).y);
  assert.deepEqual(await v.details(), {
    Offset: String(Math.round(at.time)),
    "Active tiles": "2",
    "Active kinds": "compute 2, send 0, receive 0, sendReceive 0, partnerBusy 0, exchangeIdle 0, exchange 0, synchronization 0, idle 0",
    "Top active ops": "matmul (1), softmax (1)",
    "Top kernels": "gemm (1), smax (1)",
    "Top metadata": "layer: 1 (2), dtype: f16 (1)",
    "Selected samples": "4",
    "Selected total": "2 000",
    Operations: "4",
    "Longest range": "0 / 600",
    "Longest owner": "tile 0 matmul",
  });
  // The selection line is drawn across the timeline.
  assertColour(await v.pixel("timeline", Math.floor(((Math.round(at.time)) / 1000) * (await v.canvasSize("timeline")).width), 30), "#0057ff");

  const later = await pointAt(v, "timeline", 700, FULL);
  await v.page.mouse.click(later.x, (await v.point("timeline", 0, y)).y);
  const details = await v.details();
  assert.equal(details["Active kinds"], "compute 0, send 0, receive 0, sendReceive 0, partnerBusy 0, exchangeIdle 0, exchange 0, synchronization 1, idle 1");
  assert.equal(details["Top kernels"], "none");
  assert.equal(details["Top metadata"], "none");

  // Clicking next to the selection clears it.
  await v.page.mouse.click(later.x + 1, (await v.point("timeline", 0, y)).y);
  assert.equal((await v.details()).Offset, undefined);
}));

test("a click below the last tile selects the time under it like one on a row", () => browser.view(PROFILE, async (v) => {
  // Compact rows: two tiles take two pixels of the canvas, the rest is below.
  const at = await pointAt(v, "timeline", 300, FULL);
  await v.click("timeline", at.canvasX, 1);
  assert.equal((await v.details()).Offset, String(Math.round(at.time)));
  const later = await pointAt(v, "timeline", 500, FULL);
  await v.click("timeline", later.canvasX, 20);
  assert.equal((await v.details()).Offset, String(Math.round(later.time)));
  assert.equal((await v.details())["Active tiles"], "2");
  // And next to the selection, below the rows too, it clears it.
  await v.click("timeline", later.canvasX + 1, 20);
  assert.equal((await v.details()).Offset, undefined);
}));

test("details links, flame graph clicks and right-clicks set and lift the focus", () => view(async (v) => {
  const { width } = await v.canvasSize("flame");
  const kindRow = 18 + 24 + 10;
  const counts = async () => {
    const d = await v.details();
    return [d["Selected samples"], d["Selected total"]];
  };
  await v.click("timeline", 100, 8);
  await v.page.getByText("smax (1)").click();
  assert.deepEqual(await counts(), ["1", "400"]);
  assert.equal((await v.drawnText("flame"))[1], "smax", "the focus is the flame graph's root");
  // Right-click takes the kernel away, leaving no focus.
  await v.click("flame", 10, kindRow, { button: "right" });
  assert.deepEqual(await counts(), ["4", "2 000"]);

  // Kinds by value: compute 1000, idle 600, synchronization 400.
  assert.deepEqual(await v.hover("flame", 0.65 * width, kindRow), ["idle", "600 total", "30.00% shown", "idle"]);
  await v.click("flame", 0.65 * width, kindRow);
  assert.deepEqual(await counts(), ["1", "600"]);
  await v.click("flame", 10, 18 + 10);
  assert.deepEqual(await counts(), ["1", "600"], "the root is not a focus");
  // A focus of just a kind goes entirely.
  await v.click("flame", 10, kindRow, { button: "right" });
  assert.deepEqual(await counts(), ["4", "2 000"]);

  // Down to an operation, one level at a time (each focus becomes the root,
  // its largest child the leftmost box below): then its metadata is the
  // next level.
  for (let step = 0; step < 4; step++) await v.click("flame", 10, kindRow);
  assert.deepEqual(await counts(), ["1", "600"]);
  assert.deepEqual(await v.drawnText("flame"), ["600 total shown", "matmul", "layer: 1"]);
  // And back up: operation, phase, kernel, then nothing.
  const roots = [];
  for (let step = 0; step < 3; step++) {
    await v.click("flame", 10, kindRow, { button: "right" });
    roots.push((await v.drawnText("flame"))[1]);
  }
  assert.deepEqual(roots, ["phase 0 epoch 0", "gemm", "profile"]);
}));

test("search and kind filters grey out what they leave", () => view(async (v) => {
  const { width } = await v.canvasSize("timeline");
  const x = (330 / 1000) * width;
  const figures = async () => {
    const d = await v.details();
    return [d["Selected samples"], d["Operations"], await v.pixel("timeline", x, 8), await v.pixel("timeline", x, 24)];
  };
  await v.page.fill("#search", "  SOFT ");
  const [count, operations, tile0, tile1] = await figures();
  assert.deepEqual([count, operations], ["1", "1"]);
  assertColour(tile0, "#9b9b9b", "filtered out");
  assertColour(tile1, kernelColour("smax"), "matched");

  await v.page.fill("#search", "");
  await v.page.selectOption("#kind", "synchronization");
  assert.deepEqual((await figures()).slice(0, 2), ["1", "1"]);
  assertColour((await figures())[2], "#9b9b9b");

  // Typing drops a focus set meanwhile.
  await v.page.selectOption("#kind", "all");
  await v.click("flame", 10, 18 + 24 + 10);
  assert.equal((await v.details())["Selected samples"], "2");
  await v.page.fill("#search", "t");
  assert.equal((await v.details())["Selected samples"], "3", "matmul, softmax and wait");

  // Keys typed into the search box are text, not commands.
  await v.page.focus("#search");
  await v.page.keyboard.press("+");
  assert.deepEqual(await range(v), FULL);
  assert.equal(await v.page.inputValue("#search"), "t+");

  // Reset clears every filter.
  await v.page.click("#reset");
  assert.equal(await v.page.inputValue("#search"), "");
  assert.equal(await v.page.inputValue("#kind"), "all");
  assert.equal((await v.details())["Selected samples"], "4");
}));

test("after a deep zoom a click selects the time under it; only one within two pixels clears it", () => browser.view({
  tiles: [{ tile: 0, samples: [sample("compute", 0, 1_000_000, { operation: "long" })] }],
}, async (v) => {
  await v.page.selectOption("#timelineRowHeight", String(ROW));
  // 22 steps of 1.35 leave about 1 360 of the 1 000 000 cycles in view.
  for (let step = 0; step < 22; step++) await v.page.keyboard.press("+");
  const window = await range(v);
  assert.ok(window[1] - window[0] < 1500, `window ${window}`);
  const offset = async () => (await v.details()).Offset;
  const { width } = await v.canvasSize("timeline");
  const timeline = async (x) => {
    await v.click("timeline", x, 8);
    return offset();
  };
  const first = await timeline(width * 0.4);
  assert.notEqual(first, undefined);
  // 100 pixels on is about 100 cycles on: a new time, not a cleared one.
  const second = await timeline(width * 0.4 + 100);
  assert.ok(second !== undefined && Number(second.replace(/ /g, "")) > Number(first.replace(/ /g, "")), `${first} then ${second}`);
  assert.equal(await timeline(width * 0.4 + 101), undefined, "a pixel away clears it");

  // On the overview a pixel is the whole range's: about 720 cycles here.
  const overview = async (x) => {
    await v.click("overview", x, 48);
    return offset();
  };
  const a = await overview(300);
  assert.notEqual(a, undefined);
  assert.equal(await overview(301), undefined);
  assert.notEqual(await overview(305), undefined);
}));
