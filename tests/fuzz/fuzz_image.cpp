// The image probe as the helper runs it: PNG, JPEG and WebP headers read for
// a size. Whatever the bytes, it ends with one answer line, and a size it
// accepts is a positive one.
#include "handler/image_size.hpp"
#include "media_input.hpp"

#include <charconv>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const handler::UniqueFd file = fuzz::MediaFile(data, size);
    const std::string answer = handler::ReadImageFacts(file.get());
    fuzz::CheckAnswer(answer);
    if (answer.starts_with("ok ")) {
        // "ok <extension> <width> <height>"
        const std::size_t height_at = answer.rfind(' ') + 1;
        const std::size_t width_at = answer.rfind(' ', height_at - 2) + 1;
        for (const std::size_t at : {width_at, height_at}) {
            int side = 0;
            std::from_chars(answer.data() + at, answer.data() + answer.size(), side);
            fuzz::Check(side > 0, "an accepted image of no size");
        }
    }
    return 0;
}
