/*
 * Hands out the command line one option at a time. The constructor builds the table that
 * getopt_long reads, and each call of Next() stores the name and value that Is(), Value() and the
 * number readers then look at. Wrong input ends in Fail(), which leaves the process, so callers
 * need no error path. The position in the words is getopt's global state, so two of these objects
 * can't be read in turns.
 */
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

Args::Args(int argCount, char** argWords, std::string_view programName, std::string_view usageText,
           std::initializer_list<Option> known)
    : argc(argCount), argv(argWords), program(programName), usage(usageText), options(known) {
    for (const Option& o : options) {
        // getopt_long wants the name without its two hyphens. Only the pointer is kept, so the
        // characters must outlive this object.
        table.push_back({o.name + 2, o.takesValue ? required_argument : no_argument, nullptr, 0});
    }
    table.push_back({"help", no_argument, nullptr, kHelp});
    table.push_back({nullptr, 0, nullptr, 0});
    // The first entries line up with `options`, so a code leads back to its index: the third
    // option gets 1003, and 1003 - 1001 = 2.
    for (size_t i = 0; i < options.size(); ++i) table[i].val = kFirstOption + static_cast<int>(i);
    // The tools report a wrong command line themselves, in their own words.
    opterr = 0;
    optind = 1;
}

bool Args::Next() {
    // "+": stop at the first argument that is no option; ":": tell a missing value apart.
    const int found = ::getopt_long(argc, argv, "+:h", table.data(), nullptr);
    if (found == -1) {
        if (optind < argc) Fail(fmt::format("unexpected argument \"{}\"", argv[optind]));
        return false;
    }
    if (found == kHelp || found == 'h') {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        std::exit(0);
    }
    if (found == ':') Fail(fmt::format("{} needs a value", argv[optind - 1]));
    const size_t index = static_cast<size_t>(found - kFirstOption);
    if (found < kFirstOption || index >= options.size())
        Fail(fmt::format("unknown option \"{}\"", argv[optind - 1]));
    // getopt_long also accepts a unique beginning of a name; taking the full name from `options`
    // keeps Is() working then.
    name = options[index].name;
    value = optarg ? optarg : "";
    return true;
}

int64_t Args::Int(int64_t min, int64_t max) const {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // A number too large for int64_t sets `ec`, and in 12x the parse stops before the end; both
    // are refused.
    if (ec != std::errc() || end != value.data() + value.size() || v < min || v > max) {
        Fail(fmt::format("{} takes a whole number from {} to {}, not \"{}\"", name, min, max,
                         value));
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
    const double v = std::strtod(value.c_str(), &end);
    // For an empty text strtod gives 0 with `end` at the closing nul, so without the first test
    // NonNegative() would accept it. An overflow gives infinity, which isfinite refuses.
    if (value.empty() || *end != '\0' || !std::isfinite(v) || v < 0 || (v == 0 && !zeroAllowed)) {
        Fail(fmt::format("{} takes a {} number, not \"{}\"", name,
                         zeroAllowed ? "non-negative" : "positive", value));
    }
    return v;
}

void Args::Fail(std::string_view message) const {
    std::fprintf(stderr, "%.*s: %.*s (see --help)\n", static_cast<int>(program.size()),
                 program.data(), static_cast<int>(message.size()), message.data());
    std::exit(2);
}

}  // namespace tolvaren::tools
