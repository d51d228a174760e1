// What the Claude desktop runner makes of the texts the app shows: a
// message-limit notice (one text per line of the input) and a page address.
// Nothing may crash; a reset time, when one is read, lies after the minute's
// margin and within two days.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.hpp"
#include "handoff/ClaudeZovovudTaskRunner.hpp"

using velmora::ClaudeZovovudTaskRunner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> texts;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        texts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    static const velmora::LocalCalendar calendar;
    auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
    if (auto reset = ClaudeZovovudTaskRunner::capacityResetDate(texts, now, calendar)) {
        FUZZ_CHECK(*reset > now + std::chrono::seconds(60));
        FUZZ_CHECK(*reset < now + std::chrono::hours(50));
    }
    (void)ClaudeZovovudTaskRunner::isFreshConversationURL(text);
    return 0;
}
