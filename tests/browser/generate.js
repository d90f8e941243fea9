// A generated profile shaped like a compiled program's: every tile runs the
// same schedule of compute steps (a few kernels, some marked inactive), syncs,
// idle stretches and exchange phases that all tiles leave together, with
// send / receive / partner-busy activities. Deterministic for a given seed.
"use strict";

function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const KERNELS = ["gemm_f16", "conv2d_3x3", "softmax_rows", "layernorm"];

function generateProfile({ tiles = 64, steps = 400, seed = 1, clockHz = 1_330_000_000 } = {}) {
  const rand = random(seed);
  const clock = Array.from({ length: tiles }, () => Math.floor(rand() * 400));
  const samples = Array.from({ length: tiles }, () => []);
  let phase = 0;
  for (let j = 0; j < steps; j++) {
    const layer = Math.floor(j / 10);
    const slot = j % 10;
    if (slot === 4 || slot === 9) {
      // An exchange phase: tiles arrive when they are done and all leave
      // together once the scheduled event cycles have run.
      const eventCycles = 300 + Math.floor(rand() * 200);
      const end = Math.max(...clock) + eventCycles;
      const activities = [["send", 0, Math.floor(eventCycles * 0.45)], ["receive", Math.floor(eventCycles * 0.3), Math.floor(eventCycles * 0.8)],
        ["partnerBusy", Math.floor(eventCycles * 0.8), Math.floor(eventCycles * 0.9)]];
      for (let t = 0; t < tiles; t++) {
        const finish = end + Math.floor(rand() * 12);
        samples[t].push({ kind: "exchange", offset: clock[t], duration: finish - clock[t], operation: `layer${layer}/exchange`,
          phase, epoch: 0, eventCycles, activities: t % 3 === 2 ? activities.slice(0, 2) : activities });
        clock[t] = finish;
      }
      phase++;
    } else if (slot === 3 || slot === 8) {
      for (let t = 0; t < tiles; t++) {
        const d = 20 + Math.floor(rand() * 60);
        samples[t].push({ kind: "synchronization", offset: clock[t], duration: d, operation: `layer${layer}/sync`, phase, epoch: 0 });
        clock[t] += d;
      }
    } else if (slot === 7) {
      for (let t = 0; t < tiles; t++) {
        const d = Math.floor(rand() * 150);
        samples[t].push({ kind: "idle", offset: clock[t], duration: d, operation: `layer${layer}/wait`, phase, epoch: 0 });
        clock[t] += d;
      }
    } else {
      const kernel = KERNELS[(layer + slot) % KERNELS.length];
      const base = 300 + 150 * ((layer + slot) % 5);
      for (let t = 0; t < tiles; t++) {
        const d = base + Math.floor(rand() * base * (0.3 + (t % 8) / 10));
        const inactive = slot === 6 && t % 4 === 3;
        samples[t].push({ kind: "compute", offset: clock[t], duration: d, operation: `layer${layer}/${kernel}`, kernel,
          phase, epoch: 0, metadata: [["layer", String(layer)], ["active", inactive ? "false" : "true"]] });
        clock[t] += d;
      }
    }
  }
  return { clockHz, tiles: samples.map((s, t) => ({ tile: t, samples: s })) };
}

module.exports = { generateProfile, KERNELS };
