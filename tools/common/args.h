#pragma once

// The tools' command lines: options of the form --name VALUE or --name=VALUE, and --help. A wrong
// command line prints the reason and a hint to standard error and exits with status 2.

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvaren::tools {

class Args {
  public:
    Args(int argc, char** argv, std::string_view program, std::string_view usage);

    // Moves to the next option; false at the end. --help prints the usage and exits with 0.
    bool Next();
    bool Is(std::string_view name) const { return name_ == name; }

    // The current option's value; a missing one is a usage error.
    std::string Value();
    int64_t Int(int64_t min, int64_t max);
    double Positive();  // a positive number, fractions allowed

    [[noreturn]] void Unknown() const;
    [[noreturn]] void Fail(std::string_view message) const;

  private:
    int argc_;
    char** argv_;
    int next_ = 1;
    std::string_view program_;
    std::string_view usage_;
    std::string name_;
    std::string inlineValue_;
    bool hasInlineValue_ = false;
};

}  // namespace tolvaren::tools
