/*
 * Walks the asset list for an exact path match, returning its data uncopied.
 */
#include "assets/assets.hpp"

namespace assets {

std::optional<std::string_view> Find(std::string_view path) {
    for (const Asset& asset : All()) {
        if (asset.path == path) {
            return asset.data;
        }
    }
    return std::nullopt;
}

} // namespace assets
