// Pages written by `zuv-cli profile-render` itself (run.sh sets ZUV_CLI from
// the build folder): the command's document and the page agree.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { launch } = require("./browser");

const cli = process.env.ZUV_CLI;
const schema = path.join(__dirname, "..", "..", "src", "package", "schema", "profile.capnp");

// A profile file from its Cap'n Proto text.
function profileFile(dir, text) {
  const file = path.join(dir, "run.profile");
  fs.writeFileSync(file, execFileSync("capnp", ["encode", schema, "Profile"], { input: text }));
  return file;
}

let browser;
before(async () => { if (cli) browser = await launch(); });
after(() => browser && browser.close());

test("a rendered profile opens with its figures and its texts as text", { skip: !cli && "no ZUV_CLI" }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zuv-render-"));
  const hostile = "</script><img src=x onerror=window.__pwned=1>";
  const profile = profileFile(dir, `( schemaVersion = 5, clockHz = 1500000000, tiles = [
    ( physicalTile = 5, samples = [
      ( step = ( phase = 0, epoch = 1, kind = compute, operation = "${hostile}", kernel = "mm_f32" ),
        startCycle = 100, endCycle = 1100 ),
      ( step = ( localIndex = 1, phase = 1, epoch = 1, kind = idle, operation = "wait" ),
        startCycle = 1100, endCycle = 1300 ) ] ),
    ( physicalTile = 2, samples = [
      ( step = ( phase = 0, epoch = 1, kind = compute, operation = "${hostile}", kernel = "mm_f32" ),
        startCycle = 100, endCycle = 700 ) ] ) ] )`);
  const page = path.join(dir, "run.html");
  const line = execFileSync(cli, ["profile-render", profile, "-o", page], { env: { ...process.env, ZUV_LOG: "off" } });
  assert.equal(line.toString(), `profile=${profile} tiles=2 output=${page}\n`);

  const viewer = await browser.openFile(page);
  try {
    const stats = await viewer.text("#stats");
    assert.match(stats, /^2 tiles, 3 samples, /);
    assert.match(stats, /1\.50 GHz/);
    assert.equal(await viewer.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await viewer.page.locator("img").count(), 0);
    // The operation reaches the details panel as text.
    await viewer.page.fill("#search", "script");
    assert.match(await viewer.text("#details"), /Selected samples\s*2/);
    assert.deepEqual(viewer.errors, []);
  } finally {
    await viewer.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
