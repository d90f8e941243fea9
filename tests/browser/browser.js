// Debian's Chromium driven through playwright-core (which never downloads a
// browser), with a fresh user-data directory per launch, and small readers of
// what the viewer page shows: the DOM, canvas pixels and the texts drawn on
// each canvas.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");
const { viewerHtml } = require("./document");

const CHROMIUM = process.env.ZUV_CHROMIUM || "/usr/bin/chromium";
const ARGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
  "--disable-sync", "--no-first-run"];

// Records every fillText call with its canvas and the number of complete
// redraws before it, so a test can read the words of the latest draw.
function recordCanvasText() {
  const drawn = [];
  Object.defineProperty(window, "__drawnText", { value: drawn });
  const fillText = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (text, x, y, ...rest) {
    const timings = window.__viewerTimings;
    drawn.push({ canvas: this.canvas.id, text: String(text), x, y, draw: timings ? timings.redraws : 0 });
    return fillText.call(this, text, x, y, ...rest);
  };
}

// deviceScaleFactor 2 stands for a high-density screen.
async function launch({ deviceScaleFactor = 1 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zuv-viewer-"));
  const context = await chromium.launchPersistentContext(path.join(dir, "profile"), {
    executablePath: CHROMIUM, headless: true, args: ARGS, viewport: { width: 1400, height: 900 }, deviceScaleFactor,
  });
  await context.addInitScript(recordCanvasText);
  let pages = 0;
  return {
    context,
    // Opens a page for a profile written in JavaScript, or for a document.
    async open(profile, options = {}) {
      return this.openFile(this.write(profile), options);
    },
    // Writes the page for a profile or a document; returns its path.
    write(profile) {
      const file = path.join(dir, `page-${++pages}.html`);
      fs.writeFileSync(file, viewerHtml(profile));
      return file;
    },
    // Opens an HTML file, e.g. one written by `zuv-cli profile-render`.
    // `fragment` is put after the file's address, as a link to a view would.
    async openFile(file, { width = 1400, height = 900, timeout = 30000, fragment = "" } = {}) {
      const page = await context.newPage();
      await page.setViewportSize({ width, height });
      const viewer = new Viewer(page);
      await page.goto(`file://${path.resolve(file)}${fragment ? `#${fragment}` : ""}`);
      // A page whose script failed is never ready: say why at once.
      const failed = new Promise((_, reject) => page.once("pageerror", reject));
      failed.catch(() => {});  // a later error is in viewer.errors
      await Promise.race([page.waitForFunction(() => window.__viewerReady === true, null, { timeout }), failed]);
      await viewer.settled();
      return viewer;
    },
    // Opens a page, runs fn(viewer) and closes it; the page must not have
    // thrown or logged an error meanwhile.
    async view(profile, options, fn) {
      if (typeof options === "function") [options, fn] = [{}, options];
      const viewer = await this.open(profile, options);
      let failed = false;
      try {
        await fn(viewer);
      } catch (error) {
        failed = true;
        throw error;
      } finally {
        const errors = await viewer.close();
        if (!failed && errors.length) throw new Error(`page errors:\n${errors.join("\n")}`);
      }
    },
    async close() {
      await context.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

class Viewer {
  constructor(page) {
    this.page = page;
    this.errors = [];
    page.on("pageerror", (error) => this.errors.push(String(error)));
    page.on("console", (message) => { if (message.type() === "error") this.errors.push(message.text()); });
  }

  // Resolves once the page has done what it was asked to: delayed search
  // input, sliced redraws and redraws waiting for a frame. Every reader
  // below waits for it first.
  settled() { return this.page.waitForFunction(() => window.__viewerTimings.pending === 0, null, { polling: 10 }); }

  async text(selector) { await this.settled(); return this.page.locator(selector).innerText(); }
  async stats() { await this.settled(); return this.page.locator("#stats").textContent(); }
  async redraws() { await this.settled(); return this.page.evaluate(() => window.__viewerTimings.redraws); }

  // The details panel as {label: value text}.
  async details() {
    await this.settled();
    return this.page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#details .item")].map((item) =>
      [item.querySelector(".label").textContent, item.querySelector(".value").textContent])));
  }

  // Texts of the latest complete draw on one canvas, in drawing order.
  async drawnText(canvas) {
    await this.settled();
    return this.page.evaluate((id) => {
      const latest = window.__viewerTimings.redraws - 1;
      return window.__drawnText.filter((d) => d.canvas === id && d.draw === latest).map((d) => d.text);
    }, canvas);
  }

  // A canvas's size in CSS pixels (its bitmap has devicePixelRatio times as
  // many on each side).
  async canvasSize(id) {
    await this.settled();
    return this.page.evaluate((id) => {
      const c = document.getElementById(id), ratio = window.devicePixelRatio;
      return { width: Math.round(c.width / ratio), height: Math.round(c.height / ratio) };
    }, id);
  }

  // [r, g, b] of the bitmap pixel at CSS pixel (x, y) of a canvas.
  async pixel(id, x, y) {
    await this.settled();
    return this.page.evaluate(({ id, x, y }) => {
      const ratio = window.devicePixelRatio;
      const data = document.getElementById(id).getContext("2d").getImageData(Math.floor(x * ratio), Math.floor(y * ratio), 1, 1).data;
      return [...data].slice(0, 3);
    }, { id, x, y });
  }

  // The colours of bitmap row y of a canvas from bitmap column x0 to x1, as
  // {"r,g,b": how many pixels}.
  async bitmapColours(id, y, x0, x1) {
    await this.settled();
    return this.page.evaluate(({ id, y, x0, x1 }) => {
      const data = document.getElementById(id).getContext("2d").getImageData(x0, y, x1 - x0, 1).data;
      const counts = {};
      for (let i = 0; i < data.length; i += 4) {
        const key = `${data[i]},${data[i + 1]},${data[i + 2]}`;
        counts[key] = (counts[key] || 0) + 1;
      }
      return counts;
    }, { id, y, x0: Math.floor(x0), x1: Math.ceil(x1) });
  }

  // Page coordinates of a point given in canvas (CSS) pixels.
  async point(id, x, y) {
    await this.settled();
    const box = await this.page.locator(`#${id}`).boundingBox();
    return { x: box.x + x, y: box.y + y };
  }

  async hover(id, x, y) {
    const p = await this.point(id, x, y);
    await this.page.mouse.move(p.x, p.y);
    return this.tooltip();
  }

  async click(id, x, y, options = {}) {
    const p = await this.point(id, x, y);
    await this.page.mouse.click(p.x, p.y, options);
  }

  // Visible tooltip lines, or null when it is hidden.
  async tooltip() {
    await this.settled();
    return this.page.evaluate(() => {
      const tip = document.getElementById("tooltip");
      return tip.hidden ? null : [...tip.children].map((line) => line.textContent);
    });
  }

  async drag(id, fromX, toX, y) {
    const a = await this.point(id, fromX, y), b = await this.point(id, toX, y);
    await this.page.mouse.move(a.x, a.y);
    await this.page.mouse.down();
    await this.page.mouse.move((a.x + b.x) / 2, a.y, { steps: 2 });
    await this.page.mouse.move(b.x, b.y, { steps: 2 });
    await this.page.mouse.up();
  }

  async close() {
    await this.page.close();
    return this.errors;
  }
}

// The colour CSS gives hsl(h, s%, l%), as [r, g, b].
function hsl(h, s, l) {
  s /= 100;
  l /= 100;
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const hp = (((h % 360) + 360) % 360) / 60;
  const x = c * (1 - Math.abs((hp % 2) - 1));
  const [r, g, b] = hp < 1 ? [c, x, 0] : hp < 2 ? [x, c, 0] : hp < 3 ? [0, c, x] : hp < 4 ? [0, x, c] : hp < 5 ? [x, 0, c] : [c, 0, x];
  const m = l - c / 2;
  return [r, g, b].map((v) => Math.round((v + m) * 255));
}

// The colour a compute kernel is drawn in: 32-bit FNV-1a over the name's
// UTF-16 code units picks a hue around red and a lightness.
function kernelColour(name) {
  let h = 2166136261n;
  for (let i = 0; i < name.length; i++) h = ((h ^ BigInt(name.charCodeAt(i))) * 16777619n) % 4294967296n;
  const n = Number(h);
  return hsl(350 + (n % 41) - 20, 76, 43 + (Math.floor(n / 256) % 11) - 5);
}

// Asserts a pixel is the colour (each channel within `tolerance`).
function assertColour(actual, expected, message = "", tolerance = 1) {
  const want = typeof expected === "string" ? rgb(expected) : expected;
  if (!actual.every((v, i) => Math.abs(v - want[i]) <= tolerance)) {
    throw new Error(`${message} colour [${actual}] is not [${want}]`);
  }
}

// Parses "rgb(r, g, b)" or "#rrggbb".
function rgb(colour) {
  if (colour.startsWith("#")) {
    const v = parseInt(colour.slice(1), 16);
    return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
  }
  return colour.match(/\d+/g).slice(0, 3).map(Number);
}

module.exports = { launch, rgb, hsl, kernelColour, assertColour, CHROMIUM };
