// The stored time text: any text a database may hold is read without harm,
// and a time that reads is written and read back as the same instant in the
// same offset.
#include "input.hpp"

#include "store/time_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto time = store::ParseTimeText(fuzz::Text(data, size));
    if (!time) {
        return 0;
    }
    fuzz::Check(time->nanos >= 0 && time->nanos < 1'000'000'000, "nanoseconds out of range");
    const store::Civil civil = store::ToCivil(*time);
    fuzz::Check(civil.month >= 1 && civil.month <= 12 && civil.day >= 1 && civil.day <= 31 &&
                    civil.hour >= 0 && civil.hour < 24 && civil.weekday >= 0 && civil.weekday < 7,
                "a civil time out of range");
    const auto again = store::ParseTimeText(store::FormatTimeText(*time));
    fuzz::Check(again.has_value(), "a written time does not read");
    fuzz::Check(again->same_instant(*time) && again->offset == time->offset,
                "a written time reads as another");
    return 0;
}
