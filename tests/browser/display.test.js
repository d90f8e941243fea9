// How the page shows things: kernel colours, profile texts that look like
// markup, the wide and the narrow layout, idle and bare exchanges, long
// tooltips, high-density screens, many tiles, tile labels.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, assertColour, kernelColour, rgb } = require("./browser");
const { sample } = require("./document");
const { generateProfile } = require("./generate");

let browser;
before(async () => { browser = await launch(); });
after(() => browser.close());

test("a kernel has one colour in the flame graph and the timeline, on every load", async () => {
  // Under compute the flame graph has, by value: conv2d (300 of 600), the
  // kernel-less step's phase (200), gemm (100).
  const profile = {
    tiles: [
      { tile: 4, samples: [sample("compute", 0, 300, { operation: "a", kernel: "conv2d_3x3" })] },
      { tile: 9, samples: [sample("compute", 0, 100, { operation: "b", kernel: "gemm_f16" }), sample("compute", 100, 200, { operation: "c" })] },
    ],
  };
  const expected = { conv2d_3x3: kernelColour("conv2d_3x3"), gemm_f16: kernelColour("gemm_f16") };
  assert.notDeepEqual(expected.conv2d_3x3, expected.gemm_f16);
  const seen = [];
  for (let load = 0; load < 2; load++) {
    await browser.view(profile, async (v) => {
      await v.page.selectOption("#timelineRowHeight", "16");
      const flame = await v.canvasSize("flame"), timeline = await v.canvasSize("timeline");
      // Boxes at depth 2: 18 + 2 × 24 = 66 … 86; read inside, under the label.
      const colours = {
        flameConv: await v.pixel("flame", flame.width * 0.3, 85),
        flameGemm: await v.pixel("flame", flame.width * (5 / 6 + 1 / 12), 85),
        timelineConv: await v.pixel("timeline", timeline.width * 0.33, 8),
        timelineGemm: await v.pixel("timeline", timeline.width * 0.17, 24),
        timelinePlain: await v.pixel("timeline", timeline.width * 0.55, 24),
      };
      assertColour(colours.flameConv, expected.conv2d_3x3, "flame conv2d");
      assertColour(colours.timelineConv, expected.conv2d_3x3, "timeline conv2d");
      assertColour(colours.flameGemm, expected.gemm_f16, "flame gemm");
      assertColour(colours.timelineGemm, expected.gemm_f16, "timeline gemm");
      assertColour(colours.timelinePlain, "#cf3f4a", "compute without a kernel");
      assert.deepEqual(colours.flameConv, colours.timelineConv);
      seen.push(colours);
    });
  }
  assert.deepEqual(seen[0], seen[1]);
});

test("profile texts are shown as text and never run", async () => {
  const evil = "</script><img src=x onerror=window.__pwned=1>";
  const amp = "&lt;b&gt; & \"q\" 'x'";
  const profile = {
    tiles: [{ tile: 0, samples: [
      sample("compute", 0, 100, { operation: evil, kernel: evil, metadata: [[evil, amp]] }),
      sample("compute", 100, 50, { operation: amp, kernel: amp }),
    ] }],
  };
  await browser.view(profile, async (v) => {
    const page = v.page;
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await v.stats(), "1 tiles, 2 samples, 0 / 150 selected range, 150 cycles, clock unknown");

    await page.selectOption("#timelineRowHeight", "16");
    const { width } = await v.canvasSize("timeline");
    assert.deepEqual(await v.hover("timeline", width * 0.33, 8),
      ["tile 0", evil, "compute phase 0 epoch 0", "range 0 / 100", `${evil}: ${amp}`]);
    assert.deepEqual(await v.hover("timeline", width * 0.83, 8), ["tile 0", amp, "compute phase 0 epoch 0", "range 100 / 150"]);

    // The flame graph's kernel level carries both names in full.
    const labels = await v.drawnText("flame");
    assert.ok(labels.includes(evil) && labels.includes(amp), labels.join(" | "));

    await v.click("timeline", width * 0.33, 8);
    const details = await v.details();
    assert.equal(details["Top active ops"], `${evil} (1)`);
    assert.equal(details["Top kernels"], `${evil} (1)`);
    assert.equal(details["Top metadata"], `${evil}: ${amp} (1)`);
    assert.equal(details["Longest owner"], `tile 0 ${evil}`);
    // Focusing through the link keeps the text intact too.
    await page.locator("#details a").first().click();
    assert.equal((await v.drawnText("flame"))[1], evil);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator("img").count(), 0);
  });
});

test("wide and narrow layouts", async (t) => {
  const profile = generateProfile({ tiles: 8, steps: 40 });
  const cases = [
    { width: 1400, stacked: false, columns: 5 },
    { width: 760, stacked: false, columns: 5 },
    { width: 759, stacked: true, columns: 2 },
    { width: 700, stacked: true, columns: 2 },
  ];
  for (const { width, stacked, columns } of cases) {
    await t.test(`${width} px`, () => browser.view(profile, { width }, async (v) => {
      const layout = await v.page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const title = box(document.querySelector("h1").parentElement), controls = box(document.querySelector(".controls"));
        return {
          title: { left: title.left, right: title.right, bottom: title.bottom },
          controls: { left: controls.left, top: controls.top },
          columns: getComputedStyle(document.getElementById("details")).gridTemplateColumns.split(" ").length,
          header: getComputedStyle(document.querySelector("header")).position,
          pageWidth: document.documentElement.scrollWidth,
        };
      });
      assert.equal(layout.columns, columns);
      assert.equal(layout.header, "sticky");
      if (stacked) {
        assert.ok(layout.controls.top >= layout.title.bottom, "controls below the title");
        assert.equal(Math.round(layout.controls.left), Math.round(layout.title.left), "controls aligned left");
      } else {
        assert.ok(layout.controls.left >= layout.title.right, "controls beside the title");
      }
      // Canvases wider than the window scroll inside their sections; the page
      // itself never scrolls sideways.
      assert.ok(layout.pageWidth <= width, `page ${layout.pageWidth} px wide in a ${width} px window`);
      assert.ok((await v.canvasSize("flame")).width >= 960);
      assert.ok((await v.canvasSize("timeline")).width >= 1024);
    }));
  }
});

// Colours of the page's own marks, as "r,g,b" keys of bitmapColours.
const key = (hex) => rgb(hex).join(",");
const HATCH = key("#b4b4b4"), STRIPE = key("#8fd0aa"), WHITE = key("#ffffff"), GREEN = key("#17854c");

test("idle and exchanges without activity records have a look and a legend entry of their own", () => browser.view({
  tiles: [
    { tile: 0, samples: [sample("compute", 0, 100, { operation: "mm" }), sample("idle", 100, 200, { operation: "wait" })] },
    // One phase, both tiles there all along, events over its last 100 cycles.
    { tile: 1, samples: [sample("exchange", 0, 300, { operation: "x", phase: 1, eventCycles: 100 })] },
    { tile: 2, samples: [sample("exchange", 0, 300, { operation: "x", phase: 1, eventCycles: 100, activities: [["send", 0, 100]] })] },
    { tile: 3, samples: [sample("compute", 0, 100, { operation: "mm" })] },
  ],
}, async (v) => {
  await v.page.selectOption("#timelineRowHeight", "16");
  const { width } = await v.canvasSize("timeline");
  const x = (t) => (t / 300) * width;
  // Whole rows between grid lines (at tenths of the width), one line each.
  const colours = (row, from, to) => v.bitmapColours("timeline", row * 16 + 8, x(from) + 3, x(to) - 3);
  const idle = await colours(0, 125, 145);
  assert.deepEqual(Object.keys(idle).sort(), [HATCH, WHITE].sort(), "idle: white under a grey hatch");
  const bare = await colours(1, 125, 145);
  assert.deepEqual(Object.keys(bare).sort(), [GREEN, STRIPE].sort(), "an exchange without activities: striped green");
  // A send is plain green, and time without samples plain white.
  assert.deepEqual(Object.keys(await colours(2, 245, 265)), [GREEN], "tx");
  assert.deepEqual(Object.keys(await colours(3, 125, 145)), [WHITE], "no samples");

  // The overview stacks them with the same patterns: at 150 tile 0's idle
  // on top of tile 1's plain exchange and tile 2's synchronization (the
  // bottom quarter is tile 2's, then tile 1's, then tile 0's idle).
  const column = await v.page.evaluate((x) => {
    const c = document.getElementById("overview"), data = c.getContext("2d").getImageData(Math.floor(x), 0, 1, c.height).data;
    const seen = new Set();
    for (let i = 0; i < data.length; i += 4) seen.add(`${data[i]},${data[i + 1]},${data[i + 2]}`);
    return [...seen];
  }, (150 / 300) * (await v.canvasSize("overview")).width + 0.5);
  for (const colour of [HATCH, STRIPE, GREEN]) assert.ok(column.includes(colour), `overview column has ${colour}: ${column}`);

  const legend = await v.page.evaluate(() => [...document.querySelectorAll(".legend span")].map((s) => [s.textContent,
    getComputedStyle(s.querySelector("i")).backgroundImage !== "none" || getComputedStyle(s.querySelector("i")).backgroundColor]));
  const entries = Object.fromEntries(legend);
  assert.equal(entries.idle, true, "the idle swatch is hatched");
  assert.equal(entries["exchange, no activity records"], true, "the bare exchange swatch is striped");
  assert.equal(entries.tx, "rgb(23, 133, 76)");
}));

test("tooltips cut long texts and stay inside the window", async (t) => {
  const long = "op_".repeat(2000), value = "v".repeat(3000);
  const profile = { tiles: [{ tile: 0, samples: [sample("compute", 0, 100, { operation: long, metadata: [["note", value]] })] }] };
  for (const [name, size] of [["wide", { width: 1400, height: 900 }], ["small", { width: 700, height: 420 }]]) {
    await t.test(name, () => browser.view(profile, size, async (v) => {
      await v.page.selectOption("#timelineRowHeight", "16");
      await v.page.evaluate(() => document.getElementById("timeline").scrollIntoView({ block: "center" }));
      // The canvas is at least 1024 px wide and scrolls in a smaller window.
      const width = Math.min((await v.canvasSize("timeline")).width, size.width - 40);
      for (const x of [20, width / 2, width - 4]) {
        const lines = await v.hover("timeline", x, 8);
        assert.equal(lines[0], "tile 0");
        assert.ok(lines[1].length <= 240 && lines[1].endsWith("…") && long.startsWith(lines[1].slice(0, -1)), `line of ${lines[1].length}`);
        assert.ok(lines[4].length <= 240 && lines[4].startsWith("note: v"));
        const box = await v.page.locator("#tooltip").boundingBox();
        assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height,
          `tooltip at ${JSON.stringify(box)} in ${JSON.stringify(size)}`);
      }
    }));
  }
});

test("canvases are drawn at the screen's pixel density", async () => {
  const hidpi = await launch({ deviceScaleFactor: 2 });
  try {
    await hidpi.view({
      clockHz: 1_000_000_000,
      tiles: [
        { tile: 4, samples: [sample("compute", 0, 300, { operation: "a", kernel: "conv2d_3x3" })] },
        { tile: 9, samples: [sample("compute", 0, 150, { operation: "b", kernel: "gemm_f16" }), sample("idle", 150, 150)] },
      ],
    }, async (v) => {
      const sizes = await v.page.evaluate(() => [...document.querySelectorAll("canvas")].map((c) => {
        const box = c.getBoundingClientRect();
        return { id: c.id, ratio: [c.width / box.width, c.height / box.height] };
      }));
      assert.deepEqual(sizes.map((s) => s.id), ["flame", "overview", "ruler", "timeline"]);
      for (const { id, ratio } of sizes) for (const r of ratio) assert.ok(Math.abs(r - 2) < 0.01, `${id} at ${ratio}`);
      // A compact row is one CSS pixel: two bitmap rows, both painted; the
      // grid lines are one CSS pixel wide, two bitmap columns.
      const { width } = await v.canvasSize("timeline");
      const x = Math.round(width * 0.33) * 2;
      for (const y of [0, 1]) assert.deepEqual(Object.keys(await v.bitmapColours("timeline", y, x, x + 10)), [kernelColour("conv2d_3x3").join(",")]);
      for (const y of [2, 3]) assert.deepEqual(Object.keys(await v.bitmapColours("timeline", y, x, x + 10)), [kernelColour("gemm_f16").join(",")]);
      const grid = Math.round((5 * width * 2) / 10);
      assert.deepEqual(await v.bitmapColours("timeline", 0, grid - 1, grid + 3), { [kernelColour("conv2d_3x3").join(",")]: 2, "119,119,119": 2 });
      // Text on the flame graph and the ruler is laid out in CSS pixels.
      assert.equal((await v.drawnText("flame"))[0], "600 total shown");
      assert.equal((await v.drawnText("ruler"))[0], "0 ns");
    });
  } finally {
    await hidpi.close();
  }
});

test("over a timeline of 500 tiles the details panel is in view and shows what a click selected", () => browser.view(
  generateProfile({ tiles: 500, steps: 20 }), async (v) => {
    const wrap = await v.page.locator("#timelineWrap").boundingBox();
    assert.ok(wrap.height < 500, `the timeline's wrapper is ${wrap.height} px high for 500 rows`);
    const { width } = await v.canvasSize("timeline");
    await v.click("timeline", width / 2, 10);
    const details = await v.page.locator("#details").boundingBox();
    assert.ok(details.y >= 0 && details.y + details.height <= 900, `details at ${JSON.stringify(details)}`);
    assert.match((await v.details()).Offset, /^\d[\d ]*$/);
    // Nothing covers it.
    const top = await v.page.evaluate(({ x, y }) => document.elementFromPoint(x, y).closest("#details") !== null,
      { x: details.x + details.width / 2, y: details.y + details.height / 2 });
    assert.ok(top);
  }));

test("rows of 8 px and more carry their physical tile numbers", async (t) => {
  const profile = { tiles: [13, 2, 7].map((tile) => ({ tile, samples: [sample("compute", 0, 100, { operation: "a" })] })) };
  for (const [rows, labels] of [["1", []], ["4", []], ["8", ["2", "7", "13"]], ["16", ["2", "7", "13"]]]) {
    await t.test(`${rows} px`, () => browser.view(profile, async (v) => {
      await v.page.selectOption("#timelineRowHeight", rows);
      assert.deepEqual(await v.drawnText("timeline"), labels);
    }));
  }
});
