// How the page shows things: kernel colours, profile texts that look like
// markup, the wide and the narrow layout.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, assertColour, kernelColour } = require("./browser");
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
