// Writes the page profile-render would write for a profile like the one in
// a rendered page, but with every sample its own step: each sample's step
// gains the metadata entries "tile" (its physical tile) and "iteration" (its
// index on the tile), as a schedule that records them per tile and
// iteration would. Samples, times and activities stay as they were.
//
//   node bench/distinct_page.js PAGE.html OUT.html
//
// The document is rebuilt by tests/browser/document.js, the tests' model of
// profile-render's document (interning in first-met order, the escapes), and
// put where the page's own document stood, so the two pages differ only in
// their documents.
"use strict";
const fs = require("fs");
const path = require("path");

const PREFIX = "const DATA = ";

// Where a rendered page's document stands: the data constant's value.
function documentRange(html) {
  const at = html.indexOf(PREFIX);
  if (at < 0) throw new Error("no data constant in the page");
  const start = at + PREFIX.length;
  return [start, html.indexOf(";\n", start)];
}

// The document of a rendered page (its escapes are JSON's own, so JSON.parse
// reads them back).
function pageDocument(html) {
  const [start, end] = documentRange(html);
  return JSON.parse(html.slice(start, end));
}

// The profile of a document with every sample made distinct, in the form
// document.js's profileDocument takes (offsets already from the origin).
function distinctProfile(doc) {
  const text = (id) => doc.strings[id];
  const metadata = doc.metadataSets.map(([start, count]) => {
    const pairs = [];
    for (let k = 0; k < count; k++) pairs.push([text(doc.metadata[start + 2 * k]), text(doc.metadata[start + 2 * k + 1])]);
    return pairs;
  });
  return {
    clockHz: doc.clockHz,
    tiles: doc.tiles.map(({ physicalTile, samples }) => ({
      tile: physicalTile,
      samples: samples.map(([step, offset, duration, activities], j) => {
        const [phase, epoch, operation, kernel, set, kind, eventCycles] = doc.steps[step];
        return {
          kind, offset, duration, operation: text(operation), kernel: text(kernel), phase, epoch, eventCycles,
          metadata: [...metadata[set], ["tile", String(physicalTile)], ["iteration", String(j)]],
          activities: doc.activitySets[activities],
        };
      }),
    })),
  };
}

function main() {
  const [input, output] = process.argv.slice(2);
  if (!input || !output) {
    console.error("usage: node bench/distinct_page.js PAGE.html OUT.html");
    process.exit(2);
  }
  const html = fs.readFileSync(input, "utf8");
  const [start, end] = documentRange(html);
  const { profileDocument, documentText } = require(path.join(__dirname, "..", "tests", "browser", "document.js"));
  const distinct = profileDocument(distinctProfile(JSON.parse(html.slice(start, end))));
  const partial = `${output}.partial`;
  fs.writeFileSync(partial, html.slice(0, start) + documentText(distinct) + html.slice(end));
  fs.renameSync(partial, output);
  console.log(`${output}: ${distinct.steps.length} steps for ${distinct.sampleCount} samples`);
}

if (require.main === module) main();
module.exports = { pageDocument, distinctProfile };
