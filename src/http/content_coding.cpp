/*
 * Picks gzip or identity from an Accept-Encoding value and runs libdeflate to make and undo the
 * gzip form. ChooseCoding cuts the value at commas, lets readElement store each weight in one
 * Preferences, and compares the weights only after the last element, so order matters only when a
 * coding is named twice: the later weight wins. Each compression or decompression allocates its
 * own libdeflate object and frees it on return, so calls share no state.
 */
#include "http/content_coding.hpp"

#include "http/text.hpp"

#include <memory>
#include <optional>

#include <libdeflate.h>

namespace http {

namespace {

// A qvalue ("0", "0.5", "1", "1.000") in thousandths, or nullopt.
std::optional<int> parseQuality(std::string_view text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) {
        return std::nullopt;
    }
    int whole = text[0] - '0';
    text.remove_prefix(1);
    if (text.empty()) {
        return whole * 1000;
    }
    // The leading digit is gone by now, so 4 bytes means the dot and at most three decimals.
    if (text[0] != '.' || text.size() > 4) {
        return std::nullopt;
    }
    int fraction = 0;
    int scale = 100;
    for (char c : text.substr(1)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // "0.25" adds 2 * 100 and 5 * 10, giving 250; the scale never falls below 1 for a digit
        // that counts.
        fraction += (c - '0') * scale;
        scale /= 10;
    }
    if (whole == 1 && fraction != 0) {
        return std::nullopt;
    }
    return whole * 1000 + fraction;
}

// An unset weight means the coding was not named, which ChooseCoding treats differently from a
// weight of 0, an explicit refusal.
struct Preferences {
    std::optional<int> gzip;
    std::optional<int> identity;
    std::optional<int> any;
};

// One "coding;q=…" element; elements that can't be read are skipped.
void readElement(std::string_view element, Preferences& prefs) {
    std::size_t semi = element.find(';');
    std::string_view coding = TrimSpace(element.substr(0, semi));
    int quality = 1000;
    while (semi != std::string_view::npos) {
        std::string_view rest = element.substr(semi + 1);
        semi = rest.find(';');
        std::string_view param = TrimSpace(rest.substr(0, semi));
        element = rest;
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && EqualsIgnoreCase(TrimSpace(param.substr(0, eq)), "q")) {
            auto q = parseQuality(TrimSpace(param.substr(eq + 1)));
            if (!q) {
                // Nothing has been stored yet, so a bad q leaves the coding as if this element
                // were absent.
                return;
            }
            quality = *q;
        }
    }
    if (EqualsIgnoreCase(coding, "gzip") || EqualsIgnoreCase(coding, "x-gzip")) {
        prefs.gzip = quality;
    } else if (EqualsIgnoreCase(coding, "identity")) {
        prefs.identity = quality;
    } else if (coding == "*") {
        prefs.any = quality;
    }
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

} // namespace

Coding ChooseCoding(std::string_view accept_encoding) {
    Preferences prefs;
    while (!accept_encoding.empty()) {
        std::size_t comma = accept_encoding.find(',');
        readElement(accept_encoding.substr(0, comma), prefs);
        if (comma == std::string_view::npos) {
            break;
        }
        accept_encoding.remove_prefix(comma + 1);
    }
    int gzip = prefs.gzip.value_or(prefs.any.value_or(0));
    // Identity is acceptable unless excluded, but unnamed it is nobody's
    // preference: a client that names gzip at any weight gets gzip.
    std::optional<int> identity = prefs.identity ? prefs.identity : prefs.any;
    // "*;q=0.5" gives 500 on both sides and the tie goes to gzip; "gzip;q=0.5, identity" compares
    // 500 with 1000 and falls through to identity.
    if (gzip > 0 && gzip >= identity.value_or(0)) {
        return Coding::kGzip;
    }
    // "gzip;q=0" leaves identity unset, so it counts as 1000 and is sent; "*;q=0" sets it to 0 and
    // yields kNone.
    return identity.value_or(1000) > 0 ? Coding::kIdentity : Coding::kNone;
}

Result<std::string> GzipCompress(std::string_view bytes, int level) {
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(level));
    if (!compressor) {
        return Fail("gzip: out of memory");
    }
    std::string out(libdeflate_gzip_compress_bound(compressor.get(), bytes.size()), '\0');
    std::size_t n = libdeflate_gzip_compress(
        compressor.get(), bytes.data(), bytes.size(), out.data(), out.size());
    if (n == 0) {
        return Fail("gzip: output did not fit");
    }
    out.resize(n);
    out.shrink_to_fit();
    return out;
}

Result<std::string> GzipDecompress(std::string_view gzip, std::size_t size) {
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!inflater) {
        return Fail("gunzip: out of memory");
    }
    std::string out(size, '\0');
    std::size_t written = 0;
    // Because `written` is passed, libdeflate reports success for output shorter than the buffer
    // too, so the length needs its own check; longer output already fails for lack of room.
    if (libdeflate_gzip_decompress(
            inflater.get(), gzip.data(), gzip.size(), out.data(), out.size(), &written) !=
            LIBDEFLATE_SUCCESS ||
        written != size) {
        return Fail("gunzip: not the bytes expected");
    }
    return out;
}

} // namespace http
