// Screenshots of the viewer with a generated profile, for looking at, not for
// the test run:
//
//   node screenshot.js OUT_DIR [PAGE.html]
//
// Without PAGE.html it renders a 64-tile × 400-step generated profile. Writes
// wide.png (1400 px) and narrow.png (700 px), each of the whole page, plus
// selected.png (the window at 1400 px) with a zoomed window, a selected time,
// a focus, the timeline at 8 px rows and a tooltip.
"use strict";
const fs = require("fs");
const path = require("path");
const { launch } = require("./browser");
const { generateProfile } = require("./generate");
const { viewerHtml } = require("./document");

async function main() {
  const out = path.resolve(process.argv[2] || "screenshots");
  fs.mkdirSync(out, { recursive: true });
  let file = process.argv[3];
  if (!file) {
    file = path.join(out, "generated.html");
    fs.writeFileSync(file, viewerHtml(generateProfile({ tiles: 64, steps: 400 })));
  }
  const browser = await launch();
  try {
    for (const [name, width] of [["wide", 1400], ["narrow", 700]]) {
      const viewer = await browser.openFile(file, { width, height: 900 });
      await viewer.page.screenshot({ path: path.join(out, `${name}.png`), fullPage: true });
      await viewer.close();
    }
    const viewer = await browser.openFile(file, { width: 1400, height: 900 });
    await viewer.page.selectOption("#timelineRowHeight", "8");
    const { width } = await viewer.canvasSize("timeline");
    await viewer.drag("timeline", width * 0.2, width * 0.45, 20);
    await viewer.click("timeline", width * 0.3, 20);
    await viewer.page.locator("#details a").first().click();
    await viewer.page.evaluate(() => document.getElementById("timelineWrap").scrollIntoView({ block: "center" }));
    await viewer.hover("timeline", width * 0.31, 60);
    await viewer.page.screenshot({ path: path.join(out, "selected.png") });
    const errors = await viewer.close();
    if (errors.length) console.error(errors.join("\n"));
  } finally {
    await browser.close();
  }
  console.log(`screenshots in ${out}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
