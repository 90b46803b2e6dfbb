// Small media files made on the spot for the tests: audio streams whose
// headers say how long they last, and image headers of a given pixel size.
// Only the parts readers look at are real; the payload is silence, zeros or
// noise. Also the crafted files a media reader must survive.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace samples {

inline void appendBigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

inline void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

// MPEG-1 Layer III frames at 128 kbit/s and 44.1 kHz, 417 bytes each: about
// `seconds` long by the bit rate, as a reader without a Xing header counts.
inline std::string Mp3(int seconds) {
    constexpr int kFrameBytes = 417;
    const int frames = seconds * 128000 / 8 / kFrameBytes;
    std::string out;
    out.reserve(static_cast<std::size_t>(frames) * kFrameBytes);
    for (int i = 0; i < frames; ++i) {
        out.append("\xFF\xFB\x90\x00", 4);
        out.append(kFrameBytes - 4, '\0');
    }
    return out;
}

// `bytes` (noise, say) made MPEG audio: a frame header as in Mp3 written
// over every 417th byte. Real audio to a reader, and contents that tell one
// upload from another. The last frame may be cut short.
inline std::string Mp3Over(std::string bytes) {
    constexpr std::size_t kFrameBytes = 417;
    for (std::size_t at = 0; at < bytes.size(); at += kFrameBytes) {
        bytes.replace(at, std::min<std::size_t>(4, bytes.size() - at), "\xFF\xFB\x90\x00", 4);
    }
    return bytes;
}

// A second of MP3 followed by `text`: audio whose bytes say which it is.
inline std::string Mp3With(std::string_view text) {
    return Mp3(1) + std::string(text);
}

inline std::string box(std::string_view type, std::string_view body) {
    std::string out;
    appendBigEndian(out, 8 + body.size(), 4);
    out.append(type);
    out.append(body);
    return out;
}

// An MPEG-4 audio file: ftyp, and a moov whose one sound track says it
// lasts `seconds` (time scale 1000). No media data.
inline std::string M4a(int seconds) {
    std::string ftyp_body = "M4A ";
    appendBigEndian(ftyp_body, 0, 4);
    ftyp_body += "M4A isom";
    std::string mdhd(4, '\0');   // version 0, flags
    appendBigEndian(mdhd, 0, 4); // creation
    appendBigEndian(mdhd, 0, 4); // modification
    appendBigEndian(mdhd, 1000, 4);
    appendBigEndian(mdhd, static_cast<std::uint64_t>(seconds) * 1000, 4);
    appendBigEndian(mdhd, 0, 4); // language, quality
    std::string hdlr(8, '\0');   // version, flags, pre-defined
    hdlr += "soun";
    hdlr.append(13, '\0');
    const std::string mdia = box("mdia", box("mdhd", mdhd) + box("hdlr", hdlr));
    return box("ftyp", ftyp_body) + box("moov", box("trak", mdia));
}

// An MPEG-4 video without a sound track: ftyp and a movie header ("mvhd")
// that says it lasts `seconds` (time scale 1000).
inline std::string Mp4Video(int seconds) {
    std::string ftyp_body = "isom";
    appendBigEndian(ftyp_body, 0, 4);
    ftyp_body += "isomavc1";
    std::string mvhd(4, '\0');   // version 0, flags
    appendBigEndian(mvhd, 0, 4); // creation
    appendBigEndian(mvhd, 0, 4); // modification
    appendBigEndian(mvhd, 1000, 4);
    appendBigEndian(mvhd, static_cast<std::uint64_t>(seconds) * 1000, 4);
    mvhd.append(80, '\0'); // rate, volume, matrix, next track: not read
    return box("ftyp", ftyp_body) + box("moov", box("mvhd", mvhd));
}

// An EBML element: its ID as written, an eight-byte size, then the data.
inline std::string ebml(std::uint32_t id, std::string_view data) {
    std::string out;
    appendBigEndian(out, id, id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1);
    out.push_back('\x01'); // an eight-byte size
    appendBigEndian(out, data.size(), 7);
    out.append(data);
    return out;
}

// A WebM file: the EBML header naming the document type, and a segment whose
// Info says it lasts `milliseconds` (none when 0). No tracks or clusters.
inline std::string WebM(std::uint64_t milliseconds) {
    const std::string header = ebml(0x1A45DFA3, ebml(0x4282, "webm"));
    std::string scale;
    appendBigEndian(scale, 1000000, 4);
    std::string info = ebml(0x2AD7B1, scale);
    if (milliseconds > 0) {
        std::string duration;
        appendBigEndian(
            duration, std::bit_cast<std::uint64_t>(static_cast<double>(milliseconds)), 8);
        info += ebml(0x4489, duration);
    }
    return header + ebml(0x18538067, ebml(0x1549A966, info));
}

// 8 kHz mono 8-bit PCM silence.
inline std::string Wav(int seconds) {
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(seconds) * 8000;
    std::string fmt;
    appendLittleEndian(fmt, 1, 2);    // PCM
    appendLittleEndian(fmt, 1, 2);    // channels
    appendLittleEndian(fmt, 8000, 4); // sample rate
    appendLittleEndian(fmt, 8000, 4); // byte rate
    appendLittleEndian(fmt, 1, 2);    // block align
    appendLittleEndian(fmt, 8, 2);    // bits per sample
    std::string out = "RIFF";
    appendLittleEndian(out, 4 + 8 + fmt.size() + 8 + data_bytes, 4);
    out += "WAVEfmt ";
    appendLittleEndian(out, fmt.size(), 4);
    out += fmt;
    out += "data";
    appendLittleEndian(out, data_bytes, 4);
    out.append(data_bytes, '\x80');
    return out;
}

// The PNG signature and IHDR chunk (CRC not checked by size readers).
inline std::string PngHeader(std::uint32_t width, std::uint32_t height) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    appendBigEndian(out, 13, 4);
    out += "IHDR";
    appendBigEndian(out, width, 4);
    appendBigEndian(out, height, 4);
    out.append("\x08\x02\x00\x00\x00", 5);
    appendBigEndian(out, 0, 4);
    return out;
}

// SOI, a JFIF APP0 segment, then a baseline frame header.
inline std::string JpegHeader(std::uint16_t width, std::uint16_t height) {
    std::string out("\xFF\xD8", 2);
    out.append("\xFF\xE0", 2);
    appendBigEndian(out, 16, 2);
    out.append("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
    out.append("\xFF\xC0", 2);
    appendBigEndian(out, 17, 2);
    out.push_back(8);
    appendBigEndian(out, height, 2);
    appendBigEndian(out, width, 2);
    out.push_back(3);
    out.append("\x01\x22\x00\x02\x11\x01\x03\x11\x01", 9);
    return out;
}

// A WebP file's RIFF header and first chunk, of the kind named by `chunk`:
// "VP8 " (lossy: frame tag, start code, 14-bit sides), "VP8L" (lossless:
// signature, sides less one in 14 bits each) or "VP8X" (extended: canvas
// sides less one in 24 bits each).
inline std::string WebpHeader(std::string_view chunk, std::uint32_t width, std::uint32_t height) {
    std::string data;
    if (chunk == "VP8 ") {
        data.append("\x30\x01\x00\x9d\x01\x2a", 6);
        appendLittleEndian(data, width, 2);
        appendLittleEndian(data, height, 2);
    } else if (chunk == "VP8L") {
        data.push_back('\x2f');
        appendLittleEndian(data, (width - 1) | ((height - 1) << 14), 4);
        data.append(5, '\0');
    } else {
        data.append(4, '\0'); // flags, reserved
        appendLittleEndian(data, width - 1, 3);
        appendLittleEndian(data, height - 1, 3);
    }
    std::string body = "WEBP" + std::string(chunk);
    appendLittleEndian(body, data.size(), 4);
    body += data;
    std::string out = "RIFF";
    appendLittleEndian(out, body.size(), 4);
    return out + body;
}

// A small PNG header followed by `text`: an image whose bytes say which it is.
inline std::string PngWith(std::string_view text) {
    return PngHeader(64, 64) + std::string(text);
}

// An MP4 "ftyp" box, then `depth` "moov" boxes each holding the next: a reader
// that descends once per level on its stack runs out of it.
inline std::string NestedMoov(int depth) {
    std::string ftyp_body = "M4A ";
    appendBigEndian(ftyp_body, 0, 4);
    ftyp_body += "M4A isom";
    std::string out = box("ftyp", ftyp_body);
    const std::size_t base = out.size();
    out.reserve(base + static_cast<std::size_t>(depth) * 8);
    for (int level = 0; level < depth; ++level) {
        appendBigEndian(out, static_cast<std::uint64_t>(depth - level) * 8, 4);
        out += "moov";
    }
    return out;
}

// A zlib stream (RFC 1950) of fixed-Huffman deflate blocks (RFC 1951) that
// inflates to `size` zero bytes: one literal, then matches of 258 bytes at
// distance 1. 13 bits per match, so 512 MiB take about 3.4 MB.
inline std::string ZeroBomb(std::uint64_t size) {
    std::string out("\x78\x01", 2); // deflate, 32 KiB window, no dictionary
    std::uint64_t bits = 0;
    int count = 0;
    const auto put = [&](std::uint64_t value, int length) { // least significant bit first
        bits |= value << count;
        count += length;
        while (count >= 8) {
            out.push_back(static_cast<char>(bits & 0xff));
            bits >>= 8;
            count -= 8;
        }
    };
    // Huffman codes go most significant bit first: reversed here.
    const auto code = [&](std::uint32_t value, int length) {
        std::uint32_t reversed = 0;
        for (int i = 0; i < length; ++i) {
            reversed |= ((value >> i) & 1U) << (length - 1 - i);
        }
        put(reversed, length);
    };
    put(1, 1);     // the final block
    put(1, 2);     // fixed Huffman codes
    code(0x30, 8); // literal 0
    std::uint64_t left = size - 1;
    while (left >= 258) {
        code(0xC5, 8); // length code 285: 258 bytes
        code(0, 5);    // distance code 0: 1 byte back
        left -= 258;
    }
    for (; left > 0; --left) {
        code(0x30, 8);
    }
    code(0, 7); // end of block (256)
    put(0, (8 - count) % 8);
    // Adler-32 of `size` zeros: a = 1, b = size mod 65521.
    appendBigEndian(out, ((size % 65521) << 16) | 1, 4);
    return out;
}

// An ID3v2.3 tag of one frame whose zlib-compressed text inflates to
// `inflated` bytes, and no audio after it.
inline std::string Id3Bomb(std::uint64_t inflated) {
    const std::string compressed = ZeroBomb(inflated);
    std::string frame = "TXXX";
    appendBigEndian(frame, 4 + compressed.size(), 4); // the decompressed size comes first
    frame.append("\x00\x80", 2);                      // flags: zlib-compressed
    appendBigEndian(frame, inflated, 4);
    frame += compressed;
    std::string tag = "ID3";
    tag.append("\x03\x00\x00", 3);
    for (int shift = 21; shift >= 0; shift -= 7) { // synchsafe size
        tag.push_back(static_cast<char>((frame.size() >> shift) & 0x7f));
    }
    return tag + frame;
}

// A WAV file of a second of silence whose "ID3 " chunk holds Id3Bomb: TagLib
// inflates the frame of a chunk whatever the reader is told about tags.
inline std::string WavWithId3Bomb(std::uint64_t inflated) {
    std::string wav = Wav(1);
    std::string chunk = "ID3 ";
    const std::string tag = Id3Bomb(inflated);
    appendLittleEndian(chunk, tag.size(), 4);
    chunk += tag;
    if (tag.size() % 2 != 0) {
        chunk.push_back('\0');
    }
    wav += chunk;
    std::string riff_size;
    appendLittleEndian(riff_size, wav.size() - 8, 4);
    wav.replace(4, 4, riff_size);
    return wav;
}

// A chapter as a sample file marks it.
struct SampleChapter {
    std::uint32_t start_ms = 0;
    std::string title;
    std::string url; // "" for none
};

// An ID3v2.3 frame: its id, a 32-bit size, no flags, then the body.
inline std::string id3Frame(std::string_view id, std::string_view body) {
    std::string frame(id);
    appendBigEndian(frame, body.size(), 4);
    frame.append("\x00\x00", 2);
    return frame + std::string(body);
}

// Mp3(seconds) after an ID3v2.3 tag of one "CHAP" frame per chapter (its
// title in a "TIT2" frame, its link in a "WXXX" one), listed in the order
// given, as podcast editors write them.
inline std::string Mp3WithChapters(int seconds, const std::vector<SampleChapter>& chapters) {
    std::string frames;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        std::string body = "chp" + std::to_string(i);
        body.push_back('\0');
        appendBigEndian(body, chapters[i].start_ms, 4);
        appendBigEndian(body, chapters[i].start_ms + 1000, 4);
        body.append("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8); // no byte offsets
        body += id3Frame("TIT2", std::string(1, '\0') + chapters[i].title);
        if (!chapters[i].url.empty()) {
            body += id3Frame("WXXX", std::string(2, '\0') + chapters[i].url);
        }
        frames += id3Frame("CHAP", body);
    }
    std::string tag = "ID3";
    tag.append("\x03\x00\x00", 3);
    for (int shift = 21; shift >= 0; shift -= 7) { // synchsafe size
        tag.push_back(static_cast<char>((frames.size() >> shift) & 0x7f));
    }
    return tag + frames + Mp3(seconds);
}

// A full box: version 0, no flags, then the body.
inline std::string fullBox(std::string_view type, std::string_view body) {
    return box(type, std::string(4, '\0') + std::string(body));
}

// An M4A file as M4a(seconds) makes it, whose sound track names a second,
// text, track as its chapters ("tref/chap"): one sample per chapter (a
// 16-bit length and the title) in an "mdat" after the movie, timed by the
// sample durations (time scale 1000). Chapters must be in order.
inline std::string M4aWithChapters(int seconds, const std::vector<SampleChapter>& chapters) {
    std::string ftyp_body = "M4A ";
    appendBigEndian(ftyp_body, 0, 4);
    ftyp_body += "M4A isom";
    const std::string ftyp = box("ftyp", ftyp_body);
    auto trackHeader = [](std::uint32_t id) {
        std::string tkhd(8, '\0'); // creation, modification
        appendBigEndian(tkhd, id, 4);
        tkhd.append(72, '\0'); // reserved, duration, layer, volume, matrix, size: not read
        return fullBox("tkhd", tkhd);
    };
    auto mediaHeader = [](std::uint64_t duration_ms) {
        std::string mdhd(8, '\0');
        appendBigEndian(mdhd, 1000, 4);
        appendBigEndian(mdhd, duration_ms, 4);
        appendBigEndian(mdhd, 0, 4);
        return fullBox("mdhd", mdhd);
    };
    auto handler = [](std::string_view kind) {
        std::string hdlr(4, '\0');
        hdlr += kind;
        hdlr.append(13, '\0');
        return fullBox("hdlr", hdlr);
    };
    std::string samples_data;
    std::string sizes;
    std::string times;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        std::string sample;
        appendBigEndian(sample, chapters[i].title.size(), 2);
        sample += chapters[i].title;
        appendBigEndian(sizes, sample.size(), 4);
        const std::uint32_t end = i + 1 < chapters.size()
                                      ? chapters[i + 1].start_ms
                                      : static_cast<std::uint32_t>(seconds) * 1000;
        appendBigEndian(times, 1, 4);
        appendBigEndian(times, end - chapters[i].start_ms, 4);
        samples_data += sample;
    }
    const auto movie = [&](std::uint64_t data_offset) {
        std::string stts;
        appendBigEndian(stts, chapters.size(), 4);
        stts += times;
        std::string stsz;
        appendBigEndian(stsz, 0, 4);
        appendBigEndian(stsz, chapters.size(), 4);
        stsz += sizes;
        std::string stsc;
        appendBigEndian(stsc, 1, 4);
        appendBigEndian(stsc, 1, 4);
        appendBigEndian(stsc, chapters.size(), 4);
        appendBigEndian(stsc, 1, 4);
        std::string stco;
        appendBigEndian(stco, 1, 4);
        appendBigEndian(stco, data_offset, 4);
        const std::string stbl = box("stbl",
                                     fullBox("stts", stts) + fullBox("stsz", stsz) +
                                         fullBox("stsc", stsc) + fullBox("stco", stco));
        std::string chap;
        appendBigEndian(chap, 2, 4);
        const std::string sound =
            box("trak",
                trackHeader(1) + box("tref", box("chap", chap)) +
                    box("mdia",
                        mediaHeader(static_cast<std::uint64_t>(seconds) * 1000) + handler("soun")));
        const std::string text =
            box("trak",
                trackHeader(2) + box("mdia",
                                     mediaHeader(static_cast<std::uint64_t>(seconds) * 1000) +
                                         handler("text") + box("minf", stbl)));
        return box("moov", sound + text);
    };
    const std::size_t moov_size = movie(0).size();
    return ftyp + movie(ftyp.size() + moov_size + 8) + box("mdat", samples_data);
}

} // namespace samples
