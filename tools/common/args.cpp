#include "common/args.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tolvaren::tools {

Args::Args(int argc, char** argv, std::string_view program, std::string_view usage)
    : argc_(argc), argv_(argv), program_(program), usage_(usage) {}

bool Args::Next() {
    if (next_ >= argc_) return false;
    std::string_view arg = argv_[next_++];
    if (arg == "--help" || arg == "-h") {
        std::fwrite(usage_.data(), 1, usage_.size(), stdout);
        std::exit(0);
    }
    if (!arg.starts_with("--")) Fail(fmt::format("unexpected argument \"{}\"", arg));
    const size_t equals = arg.find('=');
    hasInlineValue_ = equals != std::string_view::npos;
    name_ = std::string(arg.substr(0, equals));
    inlineValue_ = hasInlineValue_ ? std::string(arg.substr(equals + 1)) : std::string();
    return true;
}

std::string Args::Value() {
    if (hasInlineValue_) return inlineValue_;
    if (next_ >= argc_) Fail(fmt::format("{} needs a value", name_));
    return argv_[next_++];
}

int64_t Args::Int(int64_t min, int64_t max) {
    const std::string text = Value();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
        Fail(fmt::format("{} takes a whole number from {} to {}, not \"{}\"", name_, min, max,
                         text));
    }
    return v;
}

double Args::Positive() {
    const std::string text = Value();
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v <= 0) {
        Fail(fmt::format("{} takes a positive number, not \"{}\"", name_, text));
    }
    return v;
}

void Args::Unknown() const {
    Fail(fmt::format("unknown option \"{}\"", name_));
}

void Args::Fail(std::string_view message) const {
    std::fprintf(stderr, "%.*s: %.*s (see --help)\n", static_cast<int>(program_.size()),
                 program_.data(), static_cast<int>(message.size()), message.data());
    std::exit(2);
}

}  // namespace tolvaren::tools
