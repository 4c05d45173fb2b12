// Draws the launcher's header picture (public/robot-header.png, 1672 x 941, 8-bit RGB): a friendly
// robot in front of a dusk sky and a node graph. Run: node scripts/draw-robot-header.mjs
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const W = 1672;
const H = 941;

const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const clamp = (v, lo = 0, hi = 1) => Math.min(hi, Math.max(lo, v));
const smooth = (e0, e1, x) => {
  const t = clamp((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
};
// Signed distances (negative inside).
const circle = (x, y, cx, cy, r) => Math.hypot(x - cx, y - cy) - r;
const roundRect = (x, y, cx, cy, hw, hh, r) => {
  const qx = Math.abs(x - cx) - hw + r;
  const qy = Math.abs(y - cy) - hh + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
};
const segment = (x, y, ax, ay, bx, by, r) => {
  const px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
  const h = clamp((px * dx + py * dy) / (dx * dx + dy * dy));
  return Math.hypot(px - dx * h, py - dy * h) - r;
};
const cover = (d) => clamp(0.5 - d); // one-pixel anti-aliased edge

// The graph behind the robot: nodes and the edges between them.
const nodes = [[180, 210], [330, 420], [170, 640], [420, 760], [1300, 190], [1480, 380], [1260, 560], [1500, 720]];
const edges = [[0, 1], [1, 2], [1, 3], [4, 5], [5, 6], [6, 7], [5, 7]];

const CX = 836;
function shade(x, y) {
  // Dusk sky.
  let c = mix([38, 44, 66], [150, 120, 112], smooth(0, H, y));
  c = mix(c, [255, 190, 140], 0.35 * Math.exp(-((x - CX) ** 2 + (y - 980) ** 2) / 260000));
  // Floor grid.
  if (y > 700) {
    const depth = (y - 700) / (H - 700);
    const gx = Math.abs(((x - CX) / (1 + depth * 3)) % 60) < 1.2 ? 1 : 0;
    const gy = Math.abs(Math.sin(Math.pow(depth, 0.5) * 24)) < 0.08 ? 1 : 0;
    c = mix(c, [120, 200, 255], 0.18 * Math.max(gx, gy) * depth);
  }
  // Graph.
  for (const [a, b] of edges) {
    const d = segment(x, y, nodes[a][0], nodes[a][1], nodes[b][0], nodes[b][1], 2.2);
    c = mix(c, [120, 190, 255], 0.55 * cover(d));
  }
  for (const [nx, ny] of nodes) {
    c = mix(c, [120, 190, 255], 0.25 * Math.exp(-(circle(x, y, nx, ny, 0) ** 2) / 1800));
    c = mix(c, [21, 26, 35], cover(roundRect(x, y, nx, ny, 46, 26, 10)));
    c = mix(c, [90, 170, 240], cover(Math.abs(roundRect(x, y, nx, ny, 46, 26, 10)) - 1.5));
    c = mix(c, [229, 229, 229], cover(roundRect(x, y, nx - 8, ny - 6, 26, 3, 3)));
    c = mix(c, [94, 107, 126], cover(roundRect(x, y, nx - 14, ny + 8, 20, 2.5, 2.5)));
  }
  // Robot: body, neck, head, ears, antenna.
  const metal = (d, base) => {
    const t = clamp(-d / 40);
    return mix(base, [235, 238, 242], 0.25 * t);
  };
  const body = roundRect(x, y, CX, 860, 230, 150, 70);
  c = mix(c, [0, 0, 0], 0.35 * Math.exp(-Math.max(body, 0) / 30) * (body > 0 ? 1 : 0));
  c = mix(c, metal(body, [196, 202, 210]), cover(body));
  c = mix(c, [0, 118, 186], cover(roundRect(x, y, CX, 820, 90, 40, 14)));
  for (let i = 0; i < 3; i++)
    c = mix(c, [90, 212, 106], cover(circle(x, y, CX - 50 + i * 50, 820, 12)));
  c = mix(c, [120, 126, 134], cover(roundRect(x, y, CX, 695, 50, 30, 10)));
  const head = roundRect(x, y, CX, 520, 250, 170, 90);
  c = mix(c, [0, 0, 0], 0.3 * (head > 0 ? Math.exp(-head / 25) : 0));
  c = mix(c, metal(head, [214, 219, 226]), cover(head));
  for (const s of [-1, 1]) {
    const ear = roundRect(x, y, CX + s * 272, 520, 26, 64, 18);
    c = mix(c, [0, 118, 186], cover(ear));
  }
  c = mix(c, [120, 126, 134], cover(segment(x, y, CX, 350, CX, 290, 6)));
  c = mix(c, [255, 120, 80], 0.5 * Math.exp(-(circle(x, y, CX, 280, 0) ** 2) / 900));
  c = mix(c, [255, 140, 90], cover(circle(x, y, CX, 280, 20)));
  // Face plate, eyes and smile.
  const plate = roundRect(x, y, CX, 520, 200, 120, 70);
  c = mix(c, [22, 27, 38], cover(plate));
  for (const s of [-1, 1]) {
    const ex = CX + s * 90;
    c = mix(c, [90, 210, 255], 0.45 * Math.exp(-(circle(x, y, ex, 490, 0) ** 2) / 2500));
    c = mix(c, [150, 230, 255], cover(circle(x, y, ex, 490, 34)));
    c = mix(c, [255, 255, 255], cover(circle(x, y, ex - 10, 478, 9)));
  }
  const smile = Math.abs(circle(x, y, CX, 520, 80)) - 7;
  if (y > 565) c = mix(c, [150, 230, 255], cover(smile));
  // Vignette.
  const v = Math.hypot((x - CX) / W, (y - H / 2) / H);
  return mix(c, [20, 18, 24], clamp(v * v * 0.9));
}

function png(width, height, pixel) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let o = 0;
  for (let y = 0; y < height; y++) {
    raw[o++] = 0; // no filter
    for (let x = 0; x < width; x++) {
      const c = pixel(x + 0.5, y + 0.5);
      raw[o++] = Math.round(clamp(c[0], 0, 255));
      raw[o++] = Math.round(clamp(c[1], 0, 255));
      raw[o++] = Math.round(clamp(c[2], 0, 255));
    }
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const out = fileURLToPath(new URL('../public/robot-header.png', import.meta.url));
writeFileSync(out, png(W, H, shade));
console.log(`wrote ${out}`);
