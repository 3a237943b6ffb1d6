#pragma once

// Text records end to end: what a slave sends for one, and what the data server receives.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_data_server.h"

namespace tolvaren::testing {

// A "record_text" parameter: a text record (kind 4) holding `text`.
inline std::string RecordText(std::string_view text) {
    return R"({"type":4,"text":")" + std::string(text) + R"("})";
}

// A text record (kind 4) as received: its text and its frame's size.
struct ReceivedText {
    std::string text;
    size_t frameBytes = 0;
};

// The text records among the frames, in the order received.
std::vector<ReceivedText> ReceivedTexts(const std::vector<Frame>& frames);
// Their texts alone.
std::vector<std::string> Texts(const std::vector<Frame>& frames);

// Waits for a frame on `connection` that holds a text record of `text`.
bool WaitForText(FakeDataServer& server, size_t connection, const std::string& text,
                 std::chrono::milliseconds timeout = kGenerousWait);

}  // namespace tolvaren::testing
