// Builds the viewer's profile document from a profile written in JavaScript,
// the way `zuv-cli profile-render` builds it from a profile file: texts,
// metadata lists, steps and activity lists interned in first-met order, the
// compact document, the "<", ">", "&" escapes, the template's placeholder
// replaced. Offsets are given already measured from the cycle origin, so the
// tests say directly where each sample lies.
//
// A profile:
//   { clockHz, tiles: [{ tile, samples: [sample, ...] }, ...] }
// a sample (see `sample` below):
//   { kind, offset, duration, operation, kernel, phase, epoch,
//     metadata: [[name, value], ...], eventCycles, activities: [[kind, start, end], ...] }
"use strict";
const fs = require("fs");
const path = require("path");

const TEMPLATE = process.env.ZUV_VIEWER_TEMPLATE
  || path.join(__dirname, "..", "..", "src", "cli", "viewer", "profile_viewer.html");
const PLACEHOLDER = "__PROFILE_JSON__";
const STEP_KINDS = { exchange: 0, compute: 1, synchronization: 2, idle: 3 };
const ACTIVITY_KINDS = { send: 0, receive: 1, partnerBusy: 2 };

function interner() {
  const items = [];
  const index = new Map();
  return {
    items,
    id(value, key = JSON.stringify(value)) {
      let id = index.get(key);
      if (id === undefined) {
        id = items.length;
        items.push(value);
        index.set(key, id);
      }
      return id;
    },
  };
}

// A sample of `kind` over [offset, offset + duration); `fields` sets the rest.
function sample(kind, offset, duration, fields = {}) {
  return { kind, offset, duration, ...fields };
}

function profileDocument(profile) {
  const strings = interner(), metadataSets = interner(), steps = interner(), activitySets = interner();
  const text = (value) => strings.id(value, value);
  const tiles = (profile.tiles || []).map(({ tile, samples }) => ({
    physicalTile: tile,
    samples: samples.map((s) => {
      if (!(s.kind in STEP_KINDS) && typeof s.kind !== "number") throw new Error(`unknown kind ${s.kind}`);
      const pairs = (s.metadata || []).map(([name, value]) => [text(name), text(value)]);
      const metadata = metadataSets.id(pairs);
      const operation = text(s.operation ?? "");
      const kernel = text(s.kernel ?? "");
      const kind = typeof s.kind === "number" ? s.kind : STEP_KINDS[s.kind];
      const step = steps.id([s.phase ?? 0, s.epoch ?? 0, operation, kernel, metadata, kind, s.eventCycles ?? 0]);
      const activities = activitySets.id((s.activities || []).map(([k, a, b]) => [ACTIVITY_KINDS[k] ?? k, a, b]));
      return [step, s.offset, s.duration, activities];
    }),
  }));
  const metadata = [];
  const metadataRanges = metadataSets.items.map((pairs) => {
    const range = [metadata.length, pairs.length];
    for (const [name, value] of pairs) metadata.push(name, value);
    return range;
  });
  return {
    activitySets: activitySets.items,
    clockHz: profile.clockHz ?? 0,
    metadata,
    metadataSets: metadataRanges,
    sampleCount: tiles.reduce((n, t) => n + t.samples.length, 0),
    steps: steps.items,
    strings: strings.items,
    tileCount: tiles.length,
    tiles,
  };
}

// The document as it stands in the page: compact, and unable to end the
// script element it sits in.
function documentText(document) {
  return JSON.stringify(document).replace(/</g, "\\u003c").replace(/>/g, "\\u003e").replace(/&/g, "\\u0026");
}

// The complete page for a profile (or for a document already built).
function viewerHtml(profileOrDocument) {
  const document = "strings" in profileOrDocument ? profileOrDocument : profileDocument(profileOrDocument);
  const template = fs.readFileSync(TEMPLATE, "utf8");
  const at = template.indexOf(PLACEHOLDER);
  if (at < 0 || template.indexOf(PLACEHOLDER, at + 1) >= 0) throw new Error(`${TEMPLATE}: placeholder must occur exactly once`);
  // A function replacement, so "$" sequences in the document stay as they are.
  return template.replace(PLACEHOLDER, () => documentText(document));
}

module.exports = { TEMPLATE, PLACEHOLDER, sample, profileDocument, documentText, viewerHtml };
