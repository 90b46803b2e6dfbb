// JSON chapters files: whatever is uploaded, it is refused with a reason or
// read into a list that keeps its promises (titled, ascending, within the
// episode) and that reads back the same once written.
#include "handler/chapters.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto read = handler::ParseChaptersFile(fuzz::Text(data, size), 3600);
    if (!read) {
        fuzz::Check(!read.error().empty(), "a refusal without a reason");
        return 0;
    }
    fuzz::Check(!handler::ChaptersProblem(*read, 3600), "a kept list breaks its rules");
    const std::string written = handler::WriteChaptersFile(*read);
    const auto again = handler::ParseChaptersFile(written, 3600);
    fuzz::Check(again && again->size() == read->size(), "the written file reads differently");
    fuzz::Check(handler::WriteChaptersFile(*again) == written, "writing is not stable");
    return 0;
}
