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
const { viewerHtml } = require("./document");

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

// A profile in the document model's form as Cap'n Proto text, each sample
// starting at its offset and every tile's first at 0, so that the origin
// is 0; `localIndex` of a sample is written too (the document leaves it out).
function profileText({ clockHz, tiles }) {
  const quoted = (text) => JSON.stringify(text);
  const step = (s) => {
    const metadata = (s.metadata || []).map(([name, value]) => `( name = ${quoted(name)}, value = ${quoted(value)} )`);
    const activities = (s.activities || []).map(([kind, start, end]) => `( kind = ${kind}, startCycle = ${start}, endCycle = ${end} )`);
    return `( localIndex = ${s.localIndex ?? 0}, phase = ${s.phase ?? 0}, epoch = ${s.epoch ?? 0}, kind = ${s.kind}, ` +
      `exchangeEventCycles = ${s.eventCycles ?? 0}, operation = ${quoted(s.operation ?? "")}, kernel = ${quoted(s.kernel ?? "")}, ` +
      `metadata = [${metadata.join(", ")}], exchangeActivities = [${activities.join(", ")}] )`;
  };
  const tile = ({ tile, samples }) => `( physicalTile = ${tile}, samples = [${samples.map((s) =>
    `( startCycle = ${s.offset}, endCycle = ${s.offset + s.duration}, step = ${step(s)} )`).join(", ")}] )`;
  return `( schemaVersion = 5, clockHz = ${clockHz}, tiles = [${tiles.map(tile).join(", ")}] )`;
}

// Every sample a step of its own, as when steps carry their tile and
// iteration, mixed with what makes steps alike: the same operation and
// metadata names on every step, the same metadata name twice in one list,
// the same pairs in another order, steps that differ only in their index in
// the plan (one step of the page) or in their activities (one step, two
// activity sets), and texts the page must escape.
function distinctStepsProfile() {
  const tiles = [];
  for (let t = 0; t < 4; t++) {
    const samples = [];
    let offset = 0;
    for (let i = 0; i < 150; i++) {
      const iteration = Math.floor(i / 5);
      const kind = ["compute", "exchange", "compute", "synchronization", "idle"][i % 5];
      const metadata = i % 5 === 2
        ? [["tile", `${t}`], ["iteration", `${iteration}`]]
        : [["iteration", `${iteration}`], ["tile", `${t}`], ["key", `${t}/${i}`], ["key", "<&>"]];
      const fields = {
        localIndex: i, phase: iteration, epoch: t, operation: i % 7 === 0 ? "shared op" : `op ${t}/${i}`,
        kernel: kind === "compute" ? `kernel ${i % 3}` : "", metadata,
      };
      if (kind === "exchange") {
        fields.eventCycles = 40;
        fields.activities = [["send", offset, offset + 10 + (i % 2)], ["receive", offset + 5, offset + 20]];
      }
      const duration = 10 + (i * 7 + t) % 23;
      samples.push({ kind, offset, duration, ...fields });
      // The step again at the next index of the plan.
      if (i % 10 === 0) samples.push({ kind, offset: offset + duration, duration: 3, ...fields, localIndex: i + 1000 });
      offset += duration + 3;
    }
    tiles.push({ tile: 100 - t, samples });
  }
  return { clockHz: 1330000000, tiles };
}

test("a profile of distinct steps renders to the page the document model makes of it", { skip: !cli && "no ZUV_CLI" }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zuv-render-"));
  try {
    const profile = distinctStepsProfile();
    const file = profileFile(dir, profileText(profile));
    const page = path.join(dir, "run.html");
    execFileSync(cli, ["profile-render", file, "-o", page], { env: { ...process.env, ZUV_LOG: "off" } });
    const expected = viewerHtml(profile);
    const written = fs.readFileSync(page, "utf8");
    // Where they part, rather than two pages of digits.
    let at = 0;
    while (at < expected.length && expected[at] === written[at]) at++;
    assert.equal(written.slice(at, at + 200), expected.slice(at, at + 200), `pages differ at byte ${at}`);
    assert.equal(written.length, expected.length);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
