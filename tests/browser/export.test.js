// Exports of `zuv-cli profile-export` opened by speedscope's own web app, the
// release build in its npm package, offline: a small HTTP server in the test
// serves the app and the export, which the app fetches through its
// #profileURL= parameter. The app must import both formats without an error,
// with one profile per tile in tile order, and hold every sample and
// activity stretch the command says it wrote.
//
// What the app imported is read back from the page: the served bundle is
// given one statement that keeps the profile group the app is handed, and
// each of its profiles is walked with the app's own forEachCall.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("child_process");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const { launch } = require("./browser");

const cli = process.env.ZUV_CLI;
const generator = cli && path.join(path.dirname(cli), "tools", "zuv-sample-package");
const schema = path.join(__dirname, "..", "..", "src", "package", "schema", "profile.capnp");
const app = path.join(__dirname, "node_modules", "speedscope", "dist", "release");

// Where the app hands its imported profiles to its state.
const HANDOVER = "this.setProfileGroup=n=>{";
const KEEP = "window.__importedProfileGroup=n;";

function serve(root) {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json" };
  const server = http.createServer((request, response) => {
    // The export's folder first, then the app's; URL parsing has resolved
    // any dot segments, so nothing outside them is reached.
    const name = decodeURIComponent(new URL(request.url, "http://x").pathname);
    const found = [path.join(root, name), path.join(app, name)]
      .find((f) => fs.existsSync(f) && fs.statSync(f).isFile());
    if (!found) {
      response.writeHead(404);
      response.end();
      return;
    }
    let body = fs.readFileSync(found);
    if (/^speedscope-.*\.js$/.test(path.basename(found))) {
      const text = body.toString();
      if (!text.includes(HANDOVER)) throw new Error("speedscope's bundle no longer hands over its profiles as expected");
      body = Buffer.from(text.replace(HANDOVER, HANDOVER + KEEP));
    }
    response.writeHead(200, { "Content-Type": types[path.extname(found)] || "application/octet-stream" });
    response.end(body);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function exportProfile(profile, format, output) {
  const line = execFileSync(cli, ["profile-export", profile, "--format", format, "-o", output],
    { env: { ...process.env, ZUV_LOG: "off" } }).toString();
  const fields = Object.fromEntries(line.trim().split(" ").map((field) => field.split("=")));
  return { tiles: Number(fields.tiles), events: Number(fields.events) };
}

let browser, server, dir, base;
before(async () => {
  if (!cli) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "zuv-export-"));
  browser = await launch();
  server = await serve(dir);
  base = `http://127.0.0.1:${server.address().port}`;
});
after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Opens the export in the app; returns what it imported: each profile's
// name and how many calls it holds, and the page's title and errors.
async function openInSpeedscope(file) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => { if (message.type() === "error") errors.push(message.text()); });
  try {
    await page.goto(`${base}/index.html#profileURL=${encodeURIComponent(`${base}/${path.basename(file)}`)}`);
    await page.waitForFunction(() => window.__importedProfileGroup !== undefined ||
      document.body.innerText.includes("Something went wrong"), null, { timeout: 60000 });
    const imported = await page.evaluate(() => {
      const group = window.__importedProfileGroup;
      if (!group) return null;
      return group.profiles.map((profile) => {
        let calls = 0;
        profile.forEachCall(() => { calls++; }, () => {});
        return { name: profile.getName(), calls };
      });
    });
    await page.waitForFunction(() => document.title.endsWith(" - speedscope"), null, { timeout: 60000 });
    const text = await page.evaluate(() => document.body.innerText);
    return { imported, text, title: await page.title(), errors };
  } finally {
    await page.close();
  }
}

function profiles(dir) {
  const worked = path.join(dir, "worked.profile");
  fs.writeFileSync(worked, execFileSync("capnp", ["encode", schema, "Profile"], { input: `(
    schemaVersion = 5, clockHz = 1500000000, tiles = [
    ( physicalTile = 9, samples = [
      ( startCycle = 100, endCycle = 400, step = ( kind = compute, operation = "conv \\"a\\"\\n", kernel = "mm" ) ),
      ( startCycle = 400, endCycle = 700, step = ( localIndex = 1, phase = 1, kind = exchange, exchangeEventCycles = 200,
          exchangeActivities = [ ( kind = send, startCycle = 0, endCycle = 100 ),
                                 ( kind = receive, startCycle = 50, endCycle = 150 ) ] ) ) ] ),
    ( physicalTile = 2, samples = [
      ( startCycle = 130, endCycle = 390, step = ( kind = compute, operation = "conv \\"a\\"\\n", kernel = "mm" ) ),
      ( startCycle = 390, endCycle = 700, step = ( localIndex = 1, phase = 1, kind = exchange, exchangeEventCycles = 200,
          exchangeActivities = [ ( kind = send, startCycle = 0, endCycle = 100 ),
                                 ( kind = receive, startCycle = 50, endCycle = 150 ) ] ) ),
      ( startCycle = 700, endCycle = 900, step = ( localIndex = 2, kind = idle ) ) ] ) ] )` }));
  const run = path.join(dir, "run.profile");
  execFileSync(generator, ["--tiles", "6", "--profile-steps", "40", "--device-output", path.join(dir, "run.out"),
    path.join(dir, "run.zpkg")]);
  execFileSync(cli, ["profile-extract", path.join(dir, "run.zpkg"), path.join(dir, "run.out"), "-o", run],
    { env: { ...process.env, ZUV_LOG: "off" } });
  return [{ file: worked, tiles: ["tile 2", "tile 9"] },
    { file: run, tiles: ["tile 0", "tile 1", "tile 2", "tile 3", "tile 4", "tile 5"] }];
}

test("speedscope's app opens both formats with one profile per tile and every event",
  { skip: !cli && "no ZUV_CLI" }, async () => {
    for (const { file, tiles } of profiles(dir)) {
      for (const format of ["speedscope", "chrome-trace"]) {
        const output = path.join(dir, `${path.basename(file, ".profile")}.${format}.json`);
        const written = exportProfile(file, format, output);
        assert.equal(written.tiles, tiles.length);
        const seen = await openInSpeedscope(output);
        const what = `${path.basename(output)}`;
        assert.deepEqual(seen.errors, [], `${what}: page errors`);
        assert.ok(seen.imported, `${what}: not imported: ${seen.text}`);
        assert.doesNotMatch(seen.text, /Something went wrong/, what);
        // The trace importer names a thread after its thread_name event and
        // its process's process_name event.
        const names = format === "speedscope" ? tiles
          : tiles.map((tile) => `ZUV device (pid 1), ${tile} (tid ${tile.slice(5)})`);
        assert.deepEqual(seen.imported.map((p) => p.name), names, what);
        assert.equal(seen.imported.reduce((sum, p) => sum + p.calls, 0), written.events, `${what}: events`);
        assert.ok(seen.imported.every((p) => p.calls > 0), what);
        if (format === "speedscope") assert.equal(seen.title, `${path.basename(file)} - speedscope`);
      }
    }
  });
