/*
 * Turns the daemon's periods and slave limits into text and back, so that a test can hand them
 * over in environment variables. Both parsers start from a default-constructed value, overwrite
 * what the text names and give nullopt at the first bad item. The two OfThisBuild functions read
 * the variables, fall back to the defaults when one is unset, and report text that does not parse
 * on standard error.
 */
#include "support/test_periods.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tolvaren::testing {
namespace {

using Member = std::chrono::milliseconds agent::Periods::*;

// FormatPeriods writes in this order, while ParsePeriods takes the names in any order. A name's
// ending matters too: "_spread" is what lets a period be 0.
constexpr std::array<std::pair<std::string_view, Member>, 8> kNames{{
    {"cycle", &agent::Periods::cycle},
    {"agent_down", &agent::Periods::agentDownAfter},
    {"retry", &agent::Periods::retryDelay},
    {"keep_alive", &agent::Periods::keepAlive},
    {"status", &agent::Periods::statusInterval},
    {"loss_report", &agent::Periods::lossReport},
    // The spreads may be 0: none.
    {"retry_spread", &agent::Periods::retrySpread},
    {"reconnect_spread", &agent::Periods::reconnectSpread},
}};

}  // namespace

std::string FormatPeriods(const agent::Periods& periods) {
    std::string text;
    for (const auto& [name, member] : kNames) {
        if (!text.empty()) text += ',';
        text += std::string(name) + "=" + std::to_string((periods.*member).count());
    }
    return text;
}

std::optional<agent::Periods> ParsePeriods(std::string_view text) {
    agent::Periods periods;
    std::array<bool, kNames.size()> seen{};
    while (!text.empty()) {
        const std::string_view item = text.substr(0, text.find(','));
        // The extra 1 drops the comma; the last item has none, hence the min. For
        // "cycle=100,retry=200" this removes 10 characters, then the 9 that are left.
        text.remove_prefix(std::min(text.size(), item.size() + 1));
        const size_t equals = item.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view name = item.substr(0, equals), value = item.substr(equals + 1);
        size_t at = 0;
        while (at < kNames.size() && kNames[at].first != name) ++at;
        if (at == kNames.size() || seen[at]) return std::nullopt;
        seen[at] = true;
        int64_t ms = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        const bool spread = name.ends_with("_spread");
        // The end check refuses trailing characters: "100ms" parses as 100 but stops before the
        // "m".
        if (ec != std::errc() || end != value.data() + value.size() || ms < (spread ? 0 : 1))
            return std::nullopt;
        periods.*kNames[at].second = std::chrono::milliseconds(ms);
    }
    return periods;
}

// Writes all four numbers, so a zero in any of them gives text that ParseSlaveLimits refuses.
std::string FormatSlaveLimits(const intake::SlaveLimits& limits) {
    return std::to_string(limits.total) + "," + std::to_string(limits.perUser) + "," +
           std::to_string(limits.memory.total) + "," + std::to_string(limits.memory.perUser);
}

std::optional<intake::SlaveLimits> ParseSlaveLimits(std::string_view text) {
    intake::SlaveLimits limits;
    // In the order of the text; numbers are parsed straight into `limits`, which is dropped on
    // failure.
    size_t* const fields[] = {&limits.total, &limits.perUser, &limits.memory.total,
                              &limits.memory.perUser};
    size_t given = 0;
    for (size_t* field : fields) {
        if (text.empty()) break;
        const std::string_view part = text.substr(0, text.find(','));
        text.remove_prefix(std::min(text.size(), part.size() + 1));
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *field);
        if (ec != std::errc() || end != part.data() + part.size() || *field == 0)
            return std::nullopt;
        ++given;
    }
    // Text left over here means a fifth item. "10,5" keeps the default memory bounds, while
    // "10,5,1000" is refused because a budget needs its share.
    if (!text.empty() || (given != 2 && given != 4)) return std::nullopt;
    return limits;
}

}  // namespace tolvaren::testing

// The test build's periods: those the tests give in the environment, else the fixed ones.
std::optional<tolvaren::agent::Periods> tolvaren::agent::PeriodsOfThisBuild() {
    const char* text = std::getenv(testing::kTestPeriodsVariable);
    if (!text) return Periods{};
    std::optional<Periods> parsed = testing::ParsePeriods(text);
    if (!parsed)
        std::fprintf(stderr, "%s: bad periods \"%s\"\n", testing::kTestPeriodsVariable, text);
    return parsed;
}

// The test build's bounds of agent connections: those the tests give, else the fixed ones.
std::optional<tolvaren::intake::SlaveLimits> tolvaren::agent::SlaveLimitsOfThisBuild() {
    const char* text = std::getenv(testing::kTestSlaveLimitsVariable);
    // Only an unset variable gives the defaults: a set but empty one yields no numbers and is
    // reported as bad, whereas ParsePeriods accepts empty text.
    if (!text) return intake::SlaveLimits{};
    std::optional<intake::SlaveLimits> parsed = testing::ParseSlaveLimits(text);
    if (!parsed)
        std::fprintf(stderr, "%s: bad limits \"%s\"\n", testing::kTestSlaveLimitsVariable, text);
    return parsed;
}
