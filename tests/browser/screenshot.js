// Screenshots of the viewer with a generated profile, for looking at, not for
// the test run:
//
//   node screenshot.js OUT_DIR [PAGE.html]
//
// Without PAGE.html it renders a 64-tile × 400-step generated profile. Writes,
// on a high-density screen (deviceScaleFactor 2), wide.png (1400 px) and
// narrow.png (700 px), each of the whole page with 8 px rows and their tile
// labels; selected.png (the window at 1400 px) with a zoomed window, a
// selected time, a focus, the timeline at 8 px rows, the ruler's pointer
// cycle and a tooltip; searched.png with a search, its matches marked and
// the second one shown. Then readme.png, the README's picture: the page at
// 1400 px on an ordinary screen, with 16 px rows and their tile labels, the
// ruler and a selected time.
"use strict";
const fs = require("fs");
const path = require("path");
const { launch } = require("./browser");
const { generateProfile } = require("./generate");
const { viewerHtml } = require("./document");

async function withRows(viewer, rows) {
  await viewer.page.selectOption("#timelineRowHeight", String(rows));
  await viewer.settled();
}

async function shoot(viewer, file, options = {}) {
  await viewer.settled();
  await viewer.page.screenshot({ path: file, ...options });
  const errors = await viewer.close();
  if (errors.length) console.error(errors.join("\n"));
}

async function main() {
  const out = path.resolve(process.argv[2] || "screenshots");
  fs.mkdirSync(out, { recursive: true });
  let file = process.argv[3];
  if (!file) {
    file = path.join(out, "generated.html");
    fs.writeFileSync(file, viewerHtml(generateProfile({ tiles: 64, steps: 400 })));
  }
  const hidpi = await launch({ deviceScaleFactor: 2 });
  try {
    for (const [name, width] of [["wide", 1400], ["narrow", 700]]) {
      const viewer = await hidpi.openFile(file, { width, height: 900 });
      await withRows(viewer, 8);
      await shoot(viewer, path.join(out, `${name}.png`), { fullPage: true });
    }

    let viewer = await hidpi.openFile(file, { width: 1400, height: 900 });
    await withRows(viewer, 8);
    const { width } = await viewer.canvasSize("timeline");
    await viewer.drag("timeline", width * 0.2, width * 0.45, 20);
    await viewer.click("timeline", width * 0.3, 20);
    await viewer.page.locator("#details a").first().click();
    await viewer.page.evaluate(() => document.getElementById("timelineWrap").scrollIntoView({ block: "center" }));
    await viewer.hover("timeline", width * 0.31, 60);
    await shoot(viewer, path.join(out, "selected.png"));

    viewer = await hidpi.openFile(file, { width: 1400, height: 900 });
    await withRows(viewer, 8);
    await viewer.page.fill("#search", "exchange");
    await viewer.settled();
    await viewer.page.click("#searchNext");
    await viewer.page.click("#searchNext");
    await shoot(viewer, path.join(out, "searched.png"));
  } finally {
    await hidpi.close();
  }

  const plain = await launch();
  try {
    const viewer = await plain.openFile(file, { width: 1400, height: 900 });
    await withRows(viewer, 16);
    const { width } = await viewer.canvasSize("timeline");
    await viewer.click("timeline", width * 0.62, 30);
    await viewer.hover("timeline", width * 0.62, 30);
    await viewer.page.mouse.move(0, 0);
    await shoot(viewer, path.join(out, "readme.png"));
  } finally {
    await plain.close();
  }
  console.log(`screenshots in ${out}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
