// The binary frame of a display update from tm2658-web (its layout: python/tm2658/frame.md).
// Loaded by the page before app.js, and by node in the tests.
"use strict";

const FRAME_VERSION = 2;

// The frame's header, each channel given its mins, maxs and spectrum as Float32Arrays over the
// frame; throws on a frame of another version or whose length disagrees with its header.
function parseFrame(buffer) {
  const view = new DataView(buffer);
  if (buffer.byteLength < 8) throw new Error(`a display frame of ${buffer.byteLength} bytes`);
  const version = view.getUint32(0, true);
  if (version !== FRAME_VERSION) {
    throw new Error(`a display frame of version ${version}, this page reads version ${FRAME_VERSION}: reload the page`);
  }
  const n = view.getUint32(4, true);
  const head = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 8, n)));
  let offset = 8 + n;
  const size = head.channels.reduce((sum, c) => sum + 4 * (2 * c.columns + c.bins), offset);
  if (size !== buffer.byteLength) throw new Error(`a display frame of ${buffer.byteLength} bytes, its header gives ${size}`);
  const take = (count) => {
    const a = new Float32Array(buffer, offset, count);
    offset += 4 * count;
    return a;
  };
  for (const c of head.channels) {
    c.mins = take(c.columns);
    c.maxs = take(c.columns);
    c.spectrum = take(c.bins);
  }
  return head;
}

if (typeof module !== "undefined") module.exports = { FRAME_VERSION, parseFrame };
