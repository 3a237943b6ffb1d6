#pragma once

// The tools' command lines, read with getopt_long: options of the form --name VALUE or
// --name=VALUE, and --help. A wrong command line (an unknown option, a missing or malformed value,
// an argument that is no option) prints the reason and a hint to standard error and exits with
// status 2.

#include <getopt.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::tools {

struct Option {
    const char* name;  // with its leading "--"
    bool takesValue;
};

class Args {
  public:
    Args(int argCount, char** argWords, std::string_view programName, std::string_view usageText,
         std::initializer_list<Option> known);

    // Moves to the next option; false at the end. --help prints the usage and exits with 0.
    bool Next();
    bool Is(std::string_view wanted) const { return name == wanted; }

    // The current option's value.
    std::string Value() const { return value; }
    int64_t Int(int64_t min, int64_t max) const;
    double Positive() const;     // a positive number, fractions allowed
    double NonNegative() const;  // likewise, or 0

    [[noreturn]] void Fail(std::string_view message) const;

  private:
    double number(bool zeroAllowed) const;

    int argc;
    char** argv;
    std::string_view program;
    std::string_view usage;
    std::vector<Option> options;
    std::vector<option> table;
    std::string name;
    std::string value;
};

}  // namespace tolvaren::tools
