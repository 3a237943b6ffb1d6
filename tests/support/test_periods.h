#pragma once

// The seam through which end-to-end tests shorten the daemon's periods. Only the test build of the
// daemon (tolvaren-master-test, built with TOLVAREN_TEST_SEAMS) reads the variable; the shipped
// daemon is built without this file and keeps its fixed periods.

#include <optional>
#include <string>
#include <string_view>

#include "agent/daemon.h"
#include "agent/periods.h"

namespace tolvaren::testing {

inline constexpr const char* kTestPeriodsVariable = "TOLVAREN_TEST_PERIODS";

// "cycle=100,agent_down=2000,retry=200,keep_alive=100,status=200", in milliseconds; a period left
// out keeps its fixed value.
std::string FormatPeriods(const agent::Periods& periods);
// nullopt for an unknown name, a period that is not a positive whole number, or a repeated name.
std::optional<agent::Periods> ParsePeriods(std::string_view text);

// Lowered bounds of the agent connections: "TOTAL,PER_USER", then optionally the memory budget and
// the share per user in bytes: "TOTAL,PER_USER,BUDGET,SHARE".
inline constexpr const char* kTestSlaveLimitsVariable = "TOLVAREN_TEST_SLAVE_LIMITS";
std::string FormatSlaveLimits(const intake::SlaveLimits& limits);
// nullopt unless two or four positive whole numbers.
std::optional<intake::SlaveLimits> ParseSlaveLimits(std::string_view text);

}  // namespace tolvaren::testing
