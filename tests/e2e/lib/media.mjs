// Small but valid media files made at test time, so nothing large is kept in
// the repository: silent MPEG audio with a tag that tells files apart, and
// PNG pictures that read well in screenshots.
import { deflateSync } from 'node:zlib';

// One MPEG-1 Layer III frame header: 128 kbit/s, 44.1 kHz, joint stereo,
// no padding, which makes every frame 417 bytes long.
const kFrameHeader = Buffer.from([0xff, 0xfb, 0x90, 0x64]);
const kFrameLength = 417;

function id3Tag(title) {
  const text = Buffer.concat([Buffer.from([0x03]), Buffer.from(title, 'utf8')]); // UTF-8 text
  const frame = Buffer.alloc(10);
  frame.write('TIT2', 0, 'latin1');
  frame.writeUInt32BE(text.length, 4);
  const body = Buffer.concat([frame, text]);
  const header = Buffer.from([0x49, 0x44, 0x33, 0x03, 0x00, 0x00, 0, 0, 0, 0]);
  // The tag size is stored as four 7-bit groups ("synchsafe").
  const size = body.length;
  header[6] = (size >> 21) & 0x7f;
  header[7] = (size >> 14) & 0x7f;
  header[8] = (size >> 7) & 0x7f;
  header[9] = size & 0x7f;
  return Buffer.concat([header, body]);
}

// An MP3 of `frames` silent frames (26 ms each) behind an ID3 title tag.
export function makeMp3(title, frames = 120) {
  const frame = Buffer.alloc(kFrameLength);
  kFrameHeader.copy(frame);
  const parts = [id3Tag(title)];
  for (let i = 0; i < frames; i++) parts.push(frame);
  return Buffer.concat(parts);
}

const crcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const typed = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(typed));
  return Buffer.concat([length, typed, crc]);
}

// A square RGB PNG: a diagonal blend from `from` to `to` ([r, g, b]) inside a
// black frame, like a simple cover picture.
export function makePng(size = 96, from = [255, 204, 0], to = [255, 92, 138]) {
  const border = Math.max(2, Math.round(size / 24));
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 3); // filter byte 0: raw row
    for (let x = 0; x < size; x++) {
      const edge = x < border || y < border || x >= size - border || y >= size - border;
      const t = (x + y) / (2 * (size - 1));
      for (let c = 0; c < 3; c++) {
        row[1 + x * 3 + c] = edge ? 0 : Math.round(from[c] + (to[c] - from[c]) * t);
      }
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // colour type: truecolour
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(Buffer.concat(rows))),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

function box(type, ...parts) {
  const body = Buffer.concat(parts);
  const header = Buffer.alloc(8);
  header.writeUInt32BE(8 + body.length);
  header.write(type, 4, 'latin1');
  return Buffer.concat([header, body]);
}

// An MPEG-4 audio file whose one sound track says it lasts `seconds`: the
// ftyp and moov boxes players and tag readers look at, no media data.
export function makeM4a(seconds) {
  const ftyp = box('ftyp', Buffer.from('M4A \0\0\0\0M4A isom', 'latin1'));
  const mdhd = Buffer.alloc(24);
  mdhd.writeUInt32BE(1000, 12); // time scale
  mdhd.writeUInt32BE(seconds * 1000, 16);
  const hdlr = Buffer.alloc(25);
  hdlr.write('soun', 8, 'latin1');
  const moov = box('moov', box('trak', box('mdia', box('mdhd', mdhd), box('hdlr', hdlr))));
  return Buffer.concat([ftyp, moov]);
}
