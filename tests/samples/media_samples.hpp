// Small media files made on the spot for the tests: audio streams whose
// headers say how long they last, and image headers of a given pixel size.
// Only the parts readers look at are real; the payload is silence or zeros.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

} // namespace samples
