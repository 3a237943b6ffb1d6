#include "common/args.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tolvaren::tools {
namespace {

// What getopt_long returns for --help, and for the first of the tool's options (the others follow),
// clear of the characters it returns itself.
constexpr int kHelp = 1000;
constexpr int kFirstOption = 1001;

}  // namespace

Args::Args(int argc, char** argv, std::string_view program, std::string_view usage,
           std::initializer_list<Option> options)
    : argc_(argc), argv_(argv), program_(program), usage_(usage), options_(options) {
    for (const Option& o : options_) {
        table_.push_back({o.name + 2, o.takesValue ? required_argument : no_argument, nullptr, 0});
    }
    table_.push_back({"help", no_argument, nullptr, kHelp});
    table_.push_back({nullptr, 0, nullptr, 0});
    for (size_t i = 0; i < options_.size(); ++i) table_[i].val = kFirstOption + static_cast<int>(i);
    // The tools report a wrong command line themselves, in their own words.
    opterr = 0;
    optind = 1;
}

bool Args::Next() {
    // "+": stop at the first argument that is no option; ":": tell a missing value apart.
    const int found = ::getopt_long(argc_, argv_, "+:h", table_.data(), nullptr);
    if (found == -1) {
        if (optind < argc_) Fail(fmt::format("unexpected argument \"{}\"", argv_[optind]));
        return false;
    }
    if (found == kHelp || found == 'h') {
        std::fwrite(usage_.data(), 1, usage_.size(), stdout);
        std::exit(0);
    }
    if (found == ':') Fail(fmt::format("{} needs a value", argv_[optind - 1]));
    const size_t index = static_cast<size_t>(found - kFirstOption);
    if (found < kFirstOption || index >= options_.size())
        Fail(fmt::format("unknown option \"{}\"", argv_[optind - 1]));
    name_ = options_[index].name;
    value_ = optarg ? optarg : "";
    return true;
}

int64_t Args::Int(int64_t min, int64_t max) const {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), v);
    if (ec != std::errc() || end != value_.data() + value_.size() || v < min || v > max) {
        Fail(fmt::format("{} takes a whole number from {} to {}, not \"{}\"", name_, min, max,
                         value_));
    }
    return v;
}

double Args::Positive() const {
    return number(false);
}

double Args::NonNegative() const {
    return number(true);
}

double Args::number(bool zeroAllowed) const {
    char* end = nullptr;
    const double v = std::strtod(value_.c_str(), &end);
    if (value_.empty() || *end != '\0' || !std::isfinite(v) || v < 0 || (v == 0 && !zeroAllowed)) {
        Fail(fmt::format("{} takes a {} number, not \"{}\"", name_,
                         zeroAllowed ? "non-negative" : "positive", value_));
    }
    return v;
}

void Args::Fail(std::string_view message) const {
    std::fprintf(stderr, "%.*s: %.*s (see --help)\n", static_cast<int>(program_.size()),
                 program_.data(), static_cast<int>(message.size()), message.data());
    std::exit(2);
}

}  // namespace tolvaren::tools
