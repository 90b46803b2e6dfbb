// The audio probe as the helper runs it: TagLib's readers behind our own tag
// skipping and MP4 depth count, and the WebM reader. Whatever the bytes, it
// ends with one answer line; run by scripts/fuzz.sh with the helper's memory
// and time (fuzz_audio.options). Seeds made by make_seeds add the crafted
// files: 100,000 nested MP4 boxes and an ID3 frame inflating to 512 MiB.
#include "handler/audio_facts.hpp"
#include "media_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const handler::UniqueFd file = fuzz::MediaFile(data, size);
    fuzz::CheckAnswer(handler::ReadAudioFacts(file.get()));
    return 0;
}
