// What the page makes of a profile: the statistics line, idle compute,
// exchange phases and their synchronization parts, display segments, the
// overview's stacking and the two timeline starts.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, assertColour } = require("./browser");
const { sample } = require("./document");

const COLOUR = {
  compute: "#cf3f4a", send: "#17854c", receive: "#287db2", sendReceive: "#6b5596", partnerBusy: "#ffa756",
  exchangeIdle: "#8ebeb4", exchange: "#17854c", synchronization: "#c58b24", idle: "#ffffff", unmatched: "#9b9b9b",
};

let browser;
before(async () => { browser = await launch(); });
after(() => browser.close());

// Canvas x of time t with the view window [start, end].
async function xOf(viewer, id, t, start, end) {
  const { width } = await viewer.canvasSize(id);
  return ((t - start) / (end - start)) * width;
}

test("statistics line: counts, range and clock", async (t) => {
  const cases = [
    { clockHz: 0, clock: "clock unknown" },
    { clockHz: 1500000000, clock: "1.50 GHz" },
    { clockHz: 1000000000, clock: "1.00 GHz" },
    { clockHz: 2500000, clock: "2.5 MHz" },
    { clockHz: 1000000, clock: "1.0 MHz" },
    { clockHz: 999999, clock: "999999 Hz" },
    // Never rounded up into the next unit, nor to a clock it is not.
    { clockHz: 999999999, clock: "999.999999 MHz" },
    { clockHz: 1333333333, clock: "1.333333333 GHz" },
    { clockHz: 1330000000, clock: "1.33 GHz" },
    { clockHz: 2560000, clock: "2.56 MHz" },
    { clockHz: 999999999999, clock: "999.999999999 GHz" },
  ];
  for (const { clockHz, clock } of cases) {
    await t.test(clock, () => browser.view({
      clockHz,
      tiles: [
        { tile: 7, samples: [sample("compute", 0, 1234567, { operation: "a" })] },
        { tile: 2, samples: [sample("compute", 0, 5, { operation: "b" }), sample("idle", 5, 10)] },
      ],
    }, async (v) => {
      assert.equal(await v.stats(), `2 tiles, 3 samples, 0 / 1 234 567 selected range, 1 234 567 cycles, ${clock}`);
    }));
  }
});

test("an empty profile", () => browser.view({ clockHz: 0, tiles: [] }, async (v) => {
  assert.equal(await v.stats(), "0 tiles, 0 samples, 0 / 1 selected range, 1 cycles, clock unknown");
  assert.deepEqual(await v.drawnText("flame"), ["No samples match"]);
  assert.deepEqual(await v.details(), {
    "Selected samples": "0", "Selected total": "0", Operations: "0", "Longest range": "none", "Longest owner": "none",
  });
  // Nothing to zoom into: the window stays the whole (one-cycle) range.
  await v.page.keyboard.press("+");
  assert.equal(await v.stats(), "0 tiles, 0 samples, 0 / 1 selected range, 1 cycles, clock unknown");
  for (const id of ["flame", "overview", "timeline"]) assert.ok((await v.canvasSize(id)).height > 0, id);
}));

test("a compute step marked active=false is counted and drawn as idle", () => browser.view({
  tiles: [
    { tile: 0, samples: [sample("compute", 0, 100, { operation: "mm", kernel: "", metadata: [["active", "false"]] })] },
    { tile: 1, samples: [sample("compute", 0, 60, { operation: "mm", kernel: "", metadata: [["active", "true"]] })] },
  ],
}, async (v) => {
  await v.page.selectOption("#timelineRowHeight", "16");
  // (Times are picked off the grid lines at tenths of the width.)
  const x = await xOf(v, "timeline", 33, 0, 100);
  assertColour(await v.pixel("timeline", x, 8), COLOUR.idle, "inactive tile");
  assertColour(await v.pixel("timeline", x, 24), COLOUR.compute, "active tile");

  // The flame graph's kinds, by value: idle 100, compute 60.
  const { width } = await v.canvasSize("flame");
  assert.deepEqual(await v.hover("flame", width * 0.3, 18 + 24 + 10), ["idle", "100 total", "62.50% shown", "idle"]);
  assert.deepEqual(await v.hover("flame", width * 0.8, 18 + 24 + 10), ["compute", "60 total", "37.50% shown", "compute"]);

  for (const [kind, count, total] of [["idle", "1", "100"], ["compute", "1", "60"], ["exchange", "0", "0"]]) {
    await v.page.selectOption("#kind", kind);
    const details = await v.details();
    assert.deepEqual([details["Selected samples"], details["Selected total"]], [count, total], kind);
  }
}));

// Tile 0 reaches the exchange at 100, tile 1 at 140; both leave at 200. The
// phase starts when the last tile arrives (140), its events run for the last
// 50 cycles (150 … 200), and each activity sits at 150 + its own offsets.
function exchangeProfile({ eventCycles = 50, activities = true } = {}) {
  const x = (offset, duration, acts) => sample("exchange", offset, duration,
    { operation: "x", phase: 1, epoch: 0, eventCycles, activities: activities ? acts : [] });
  return {
    tiles: [
      { tile: 0, samples: [sample("compute", 0, 100, { operation: "mm" }), x(100, 100, [["send", 0, 20], ["receive", 10, 40]])] },
      { tile: 1, samples: [sample("compute", 0, 140, { operation: "mm" }), x(140, 60, [["partnerBusy", 0, 50]])] },
    ],
  };
}

test("an exchange entered before the last tile arrives is split into boundary wait and exchange", async (t) => {
  const cases = [
    { name: "with activities", profile: exchangeProfile(), split: true },
    { name: "without activities", profile: exchangeProfile({ activities: false }), split: true },
    { name: "without event cycles", profile: exchangeProfile({ eventCycles: 0 }), split: false },
  ];
  for (const { name, profile, split } of cases) {
    await t.test(name, () => browser.view(profile, async (v) => {
      const { width } = await v.canvasSize("flame");
      const kinds = split ? [["compute", 240], ["exchange", 120], ["synchronization", 40]] : [["compute", 240], ["exchange", 160]];
      let x = 0;
      for (const [kind, value] of kinds) {
        const share = value / 400;
        assert.deepEqual(await v.hover("flame", (x + share / 2) * width, 18 + 24 + 10),
          [kind, `${value} total`, `${(100 * share).toFixed(2)}% shown`, kind], `${kind} box`);
        x += share;
      }
      if (split) {
        assert.deepEqual(await v.hover("flame", 0.95 * width, 18 + 2 * 24 + 10),
          ["exchange boundary wait", "40 total", "10.00% shown", "synchronization"]);
        await v.page.selectOption("#kind", "synchronization");
        assert.deepEqual(await v.details(), {
          "Selected samples": "1", "Selected total": "40", Operations: "1", "Longest range": "100 / 140", "Longest owner": "tile 0 x",
        });
      }
    }));
  }
});

test("exchange display segments follow the activities inside the phase", () => browser.view(exchangeProfile(), async (v) => {
  await v.page.selectOption("#timelineRowHeight", "16");
  const rows = [
    // tile 0: waits 100 … 140, idle exchange until the events start at 150,
    // sends 150 … 170, receives 160 … 190.
    [0, 125, "synchronization"], [0, 145, "exchangeIdle"], [0, 155, "send"], [0, 165, "sendReceive"],
    [0, 180, "receive"], [0, 195, "exchangeIdle"],
    // tile 1: partner busy from the event start to the end.
    [1, 145, "exchangeIdle"], [1, 175, "partnerBusy"],
  ];
  for (const [row, time, kind] of rows) {
    assertColour(await v.pixel("timeline", await xOf(v, "timeline", time, 0, 200), row * 16 + 8), COLOUR[kind], `tile ${row} at ${time}`);
  }

  assert.deepEqual(await v.hover("timeline", await xOf(v, "timeline", 125, 0, 200), 8),
    ["tile 0", "exchange boundary wait", "synchronization phase 1 epoch 0", "range 100 / 140"]);
  assert.deepEqual(await v.hover("timeline", await xOf(v, "timeline", 165, 0, 200), 8),
    ["tile 0", "x", "sendReceive phase 1 epoch 0", "range 140 / 200"]);

  // The overview stacks, per column, each kind's share of the tiles from the
  // bottom: compute under synchronization at 120; receive under partner busy
  // at 175.
  for (const [time, lower, upper] of [[120, "compute", "synchronization"], [175, "receive", "partnerBusy"]]) {
    const x = await xOf(v, "overview", time, 0, 200);
    assertColour(await v.pixel("overview", x, 90), COLOUR[lower], `overview at ${time}, low`);
    assertColour(await v.pixel("overview", x, 30), COLOUR[upper], `overview at ${time}, high`);
  }

  await v.click("timeline", await xOf(v, "timeline", 165, 0, 200), 8);
  const details = await v.details();
  assert.equal(details["Active tiles"], "2");
  assert.equal(details["Active kinds"],
    "compute 0, send 0, receive 0, sendReceive 1, partnerBusy 1, exchangeIdle 0, exchange 0, synchronization 0, idle 0");
}));

test("the shared clock brings back what the cropped start cut off", () => browser.view({
  tiles: [
    // Tile 1 enters profiling at 30: the cropped timeline starts there, and
    // tile 0's first sample, over before that, has nothing left.
    { tile: 0, samples: [sample("compute", 0, 20, { operation: "early" }), sample("compute", 20, 80, { operation: "a" })] },
    { tile: 1, samples: [sample("synchronization", 30, 70, { operation: "b" })] },
  ],
}, async (v) => {
  await v.page.selectOption("#timelineRowHeight", "16");
  const figures = async () => {
    const d = await v.details();
    return [await v.stats(), d["Selected total"], d["Longest range"]];
  };
  assert.deepEqual(await figures(), ["2 tiles, 3 samples, 30 / 100 selected range, 70 cycles, clock unknown", "140", "0 / 70"]);
  assertColour(await v.pixel("timeline", await xOf(v, "timeline", 5, 0, 70), 24), COLOUR.synchronization, "tile 1 cropped");

  // A zoom and a selection do not survive the switch.
  await v.page.keyboard.press("+");
  await v.click("timeline", 100, 8);
  await v.page.selectOption("#timelineStart", "shared");
  assert.deepEqual(await figures(), ["2 tiles, 3 samples, 0 / 100 selected range, 100 cycles, clock unknown", "170", "20 / 100"]);
  assert.equal((await v.details()).Offset, undefined);
  assertColour(await v.pixel("timeline", await xOf(v, "timeline", 13, 0, 100), 8), COLOUR.compute, "tile 0 early sample");
  assertColour(await v.pixel("timeline", await xOf(v, "timeline", 13, 0, 100), 24), COLOUR.idle, "tile 1 before entry");
  assertColour(await v.pixel("timeline", await xOf(v, "timeline", 35, 0, 100), 24), COLOUR.synchronization, "tile 1 shifted");

  await v.page.selectOption("#timelineStart", "cropped");
  assert.deepEqual(await figures(), ["2 tiles, 3 samples, 30 / 100 selected range, 70 cycles, clock unknown", "140", "0 / 70"]);
}));

test("a long activity list shared by every tile is cut the same on each, wherever a sample's window lies", () => {
  // One phase over 0 … 20 000 on 64 tiles (on the shared clock); tile t
  // arrives at t cycles, so every window differs. The events run the whole phase: 10 000 sends of
  // one cycle each, every other cycle, and one receive over the middle.
  const activities = Array.from({ length: 10000 }, (_, k) => ["send", 2 * k, 2 * k + 1]);
  activities.push(["receive", 5000, 15000]);
  const profile = {
    tiles: Array.from({ length: 64 }, (_, t) => ({ tile: t, samples: [sample("exchange", t, 20000 - t,
      { operation: "x", phase: 1, eventCycles: 20000, activities })] })),
  };
  const file = browser.write(profile);
  const expected = [
    // [time, what every tile there is doing]
    [100, "send 64"], [101, "exchangeIdle 64"], [10000, "sendReceive 64"], [10001, "receive 64"], [19998, "send 64"],
  ];
  return (async () => {
    for (const [at, kinds] of expected) {
      const v = await browser.openFile(file, { fragment: `at=${at}&start=shared` });
      try {
        const details = await v.details();
        assert.equal(details.Offset, String(at).replace(/\B(?=(\d{3})+(?!\d))/g, " "));
        assert.ok(details["Active kinds"].split(", ").includes(kinds), `${at}: ${details["Active kinds"]}`);
      } finally {
        assert.deepEqual(await v.close(), []);
      }
    }
    // Until the last tile arrives, those there wait.
    const v = await browser.openFile(file, { fragment: "at=30&start=shared" });
    try {
      const details = await v.details();
      assert.equal(details["Active tiles"], "31");
      assert.ok(details["Active kinds"].split(", ").includes("synchronization 31"), details["Active kinds"]);
    } finally {
      await v.close();
    }
  })();
});
