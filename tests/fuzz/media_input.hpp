// The fuzz input as a file the media readers can be given: an anonymous
// memory file holding the bytes, as the probe helper is given an upload.
#pragma once

#include "handler/files.hpp"
#include "input.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/mman.h>

namespace fuzz {

inline handler::UniqueFd MediaFile(const std::uint8_t* data, std::size_t size) {
    handler::UniqueFd fd(::memfd_create("fuzz-input", MFD_CLOEXEC));
    Check(fd.valid() && handler::WriteAll(fd.get(), Text(data, size)).has_value(),
          "the input could not be written to a memory file");
    return fd;
}

// The helper's answer is one line, "ok <facts>" or "no <found>".
inline void CheckAnswer(std::string_view answer) {
    Check(answer.starts_with("ok ") || answer.starts_with("no "), "an answer without a verdict");
    Check(answer.find('\n') == std::string_view::npos, "an answer of more than one line");
    Check(answer.size() < 512, "an answer longer than the server reads");
}

} // namespace fuzz
