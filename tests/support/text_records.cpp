/*
 * Picks text records out of captured frames by checking the raw bytes of each request's parameter,
 * passing over other or truncated frames without an error; the bare texts and the wait for one
 * text both build on that list.
 */
#include "support/text_records.h"

namespace tolvaren::testing {

std::vector<ReceivedText> ReceivedTexts(const std::vector<Frame>& frames) {
    std::vector<ReceivedText> texts;
    for (const Frame& f : frames) {
        if (!IsRecord(f, 722, 1)) continue;
        const Bytes p = f.RequestParam();
        // Nine bytes come before the text: 01 2E, the kind 4, four bytes not looked at here, and a
        // big-endian length, so 00 03 means 3.
        if (p.size() < 9 || p[0] != 0x01 || p[1] != 0x2E || p[2] != 4) continue;
        const size_t length = size_t{p[7]} << 8 | p[8];
        if (p.size() < 9 + length) continue;
        texts.push_back({std::string(p.begin() + 9, p.begin() + 9 + static_cast<long>(length)),
                         f.bytes.size()});
    }
    return texts;
}

std::vector<std::string> Texts(const std::vector<Frame>& frames) {
    std::vector<std::string> texts;
    for (ReceivedText& t : ReceivedTexts(frames)) texts.push_back(std::move(t.text));
    return texts;
}

bool WaitForText(FakeDataServer& server, size_t connection, const std::string& text,
                 std::chrono::milliseconds timeout) {
    return server
        .WaitForFrame(
            connection,
            [&](const Frame& fr) {
                // One frame gives at most one text, and it must match in full.
                const std::vector<std::string> texts = Texts({fr});
                return !texts.empty() && texts[0] == text;
            },
            timeout)
        .has_value();
}

}  // namespace tolvaren::testing
