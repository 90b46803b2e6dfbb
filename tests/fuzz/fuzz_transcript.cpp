// Transcripts: whatever is uploaded, it is refused with a reason or read into
// cues that each end after they start, in the order they start.
#include "handler/transcript.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto read = handler::ParseTranscript(fuzz::Text(data, size));
    if (!read) {
        fuzz::Check(!read.error().empty(), "a refusal without a reason");
        return 0;
    }
    fuzz::Check(!read->Cues.empty(), "a transcript without cues");
    for (std::size_t i = 0; i < read->Cues.size(); ++i) {
        fuzz::Check(read->Cues[i].End > read->Cues[i].Start, "a cue ends before it starts");
        fuzz::Check(i == 0 || read->Cues[i].Start >= read->Cues[i - 1].Start, "cues out of order");
    }
    return 0;
}
