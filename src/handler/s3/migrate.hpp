// `echomill media migrate`: the stored media of the disk store copied into
// the bucket (or, back, from the bucket onto the disk), each file verified
// by its size and SHA-256 after the copy. A run cut short is run again: what
// is already at the other side with the same size and checksum is kept.
#pragma once

#include "handler/error.hpp"
#include "store/store.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace handler::s3 {

class Client;

enum class Direction { kToBucket, kToDisk };

struct MigrationReport {
    std::size_t copied = 0;
    std::size_t already_there = 0;
    std::size_t missing = 0; // named by a row, found at neither side
    std::size_t failed = 0;
};

// Every upload path the rows name but the covers (which stay on the disk),
// copied in `direction`; `say` gets one line a file and the reasons.
[[nodiscard]] Result<MigrationReport> Migrate(store::Store& store,
                                              const std::filesystem::path& upload_root,
                                              const Client& bucket,
                                              Direction direction,
                                              const std::function<void(std::string_view)>& say);

} // namespace handler::s3
