// Large profiles: 2048 tiles × 100 samples, whose canvases must stay within
// what the browser allows even with 16-pixel rows (2048 × 16 px would be one
// pixel too tall for one canvas); and what the page shows while it decodes.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch } = require("./browser");
const { generateProfile } = require("./generate");
const { profileDocument } = require("./document");

const MAX_CANVAS = 32767;
let browser;
before(async () => { browser = await launch(); });
after(() => browser.close());

test("2048 tiles × 100 samples load, draw and scroll", () => browser.view(
  profileDocument(generateProfile({ tiles: 2048, steps: 100 })), { timeout: 60000 }, async (v) => {
    const page = v.page;
    assert.match(await v.stats(), /^2 048 tiles, 204 800 samples, /);

    const canvasHeights = () => page.evaluate(() => [...document.querySelectorAll("canvas")].map((c) => c.height));
    const before = await v.redraws();
    await page.selectOption("#timelineRowHeight", "16");
    await v.settled();
    assert.ok((await v.redraws()) > before, "the new row height is drawn");
    for (const h of await canvasHeights()) assert.ok(h > 0 && h <= MAX_CANVAS, `canvas ${h} px high`);

    // Rows are drawn wherever the timeline is scrolled to, the last tile too.
    const { width, height } = await v.canvasSize("timeline");
    const rowDrawn = (y) => page.evaluate(({ width, y }) => {
      const line = document.getElementById("timeline").getContext("2d").getImageData(0, y, width, 1).data;
      let coloured = 0;
      for (let i = 0; i < line.length; i += 4) if (line[i] !== 255 || line[i + 1] !== 255 || line[i + 2] !== 255) coloured++;
      return coloured > width / 2;
    }, { width, y });
    assert.ok(await rowDrawn(8), "first row");
    const redraws = await v.redraws();
    await page.evaluate(() => { const wrap = document.getElementById("timelineWrap"); wrap.scrollTop = wrap.scrollHeight; });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal(await v.redraws(), redraws, "scrolling redraws the timeline alone");
    await v.settled();
    assert.ok(await rowDrawn(height - 8), "last row");
    await page.evaluate(() => document.getElementById("timelineWrap").scrollIntoView({ block: "end" }));
    const wrap = await page.locator("#timelineWrap").boundingBox();
    const box = await page.locator("#timeline").boundingBox();
    await page.mouse.move(box.x + width * 0.53, wrap.y + wrap.height - 8);
    assert.equal((await v.tooltip())[0], "tile 2047");

    const zoomed = await v.redraws();
    await page.keyboard.press("+");
    await v.settled();
    assert.ok((await v.redraws()) > zoomed, "the zoom is drawn");
  }));

test("the page shows the profile's size at once and finishes the first draw in slices", async () => {
  const file = browser.write(profileDocument(generateProfile({ tiles: 512, steps: 400 })));
  const page = await browser.context.newPage();
  try {
    // What each frame showed until the page was ready.
    await page.addInitScript(() => {
      const frames = [];
      Object.defineProperty(window, "__frames", { value: frames });
      const look = () => {
        const stats = document.getElementById("stats");
        if (stats) frames.push({ stats: stats.textContent, ready: window.__viewerReady === true, flame: document.getElementById("flame").width });
        if (window.__viewerReady !== true) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await page.goto(`file://${file}`);
    await page.waitForFunction(() => window.__viewerReady === true && window.__viewerTimings.pending === 0, null, { timeout: 60000 });
    const frames = await page.evaluate(() => window.__frames);
    const decoding = frames.filter((f) => !f.ready && f.stats === "512 tiles, 204 800 samples, decoding…");
    assert.ok(decoding.length > 0, `frames: ${JSON.stringify(frames.map((f) => f.stats))}`);
    // Once ready the statistics are the page's own.
    assert.match(await page.locator("#stats").textContent(), /^512 tiles, 204 800 samples, [\d ]+ \/ [\d ]+ selected range, [\d ]+ cycles, 1.33 GHz$/);
    const timings = await page.evaluate(() => window.__viewerTimings);
    assert.equal(timings.redraws, 1);
    assert.ok(timings.busy > 0 && timings.busy <= timings.firstDraw - timings.scriptStart + 1, JSON.stringify(timings));
  } finally {
    await page.close();
  }
});
