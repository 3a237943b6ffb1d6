#pragma once

// The "end_transaction" parameter read in one pass, without the parsed tree: simdjson's On-Demand
// front end walks the text once and hands each profile entry on as soon as its object ends.
//
// The walk is compiled once per processor target (one_pass/*.cpp), so that its string and number
// kernels are the running processor's; ChooseKernel picks one at the start. Those files see only
// this header: what they read goes out as plain values, and the records are built by the core.
//
// A pass is exact or declines. It reads only what the tree would give the same values, and
// declines (returns false) at anything else: a text the parser refuses, a key given twice, a key
// that matches only without regard to letter case, an escaped key, a value nested deeper than
// kMaxPassDepth. The caller then drops what the pass produced and reads the parameter the slow way,
// which decides.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvaren::intake::onepass {

// Deeper values are left to the tree, whose own limit decides; agents send four levels.
inline constexpr int kMaxPassDepth = 32;

// A JSON value as the tree would type it: integers in the 64-bit ranges as such, every other
// number as a float; containers only by their kind (they were checked whole).
enum class Kind : uint8_t { Absent, Null, Bool, String, Int64, Uint64, Double, Array, Object };

struct Scalar {
    Kind kind = Kind::Absent;
    union {
        int64_t int64 = 0;  // Int64
        uint64_t uint64;    // Uint64
        double number;      // Double
    };
    std::string_view text;  // String: in the parser's buffer, until it reads the next parameter
};

// The integer a value gives a record's field, as the tree's binder gives it: the integer when it is
// one in I's range, zero for anything else.
template <typename I>
I IntegerOrZero(const Scalar& value) {
    if (value.kind == Kind::Int64 && std::in_range<I>(value.int64)) return I(value.int64);
    if (value.kind == Kind::Uint64 && std::in_range<I>(value.uint64)) return I(value.uint64);
    return I{};
}

// The text a value gives a record's field: empty for anything but a string.
inline std::string_view TextOrEmpty(const Scalar& value) {
    return value.kind == Kind::String ? value.text : std::string_view{};
}

// The keys each object of the parameter is read by; a value's index is its key's.
inline constexpr std::array<std::string_view, 2> kRootKeys = {"transaction", "profiler"};
inline constexpr std::array<std::string_view, 3> kProfilerKeys = {"txid", "service_hash",
                                                                  "profiles"};
inline constexpr std::array<std::string_view, 17> kTransactionKeys = {"txid",
                                                                      "elapsed",
                                                                      "elapsed_cpu",
                                                                      "end_time",
                                                                      "sql_count",
                                                                      "sql_time",
                                                                      "fetch_count",
                                                                      "fetch_time",
                                                                      "external_call_count",
                                                                      "external_call_time",
                                                                      "client_address",
                                                                      "wmonid",
                                                                      "user_hash",
                                                                      "service_hash",
                                                                      "guid",
                                                                      "browser_info_hash",
                                                                      "error_code"};
inline constexpr std::array<std::string_view, 26> kEntryKeys = {
    "type",        "index",      "parent_index", "start_time", "start_cpu",    "elapsed_time",
    "elapsed_cpu", "error_type", "error_hash",   "name_hash",  "protocol",     "host",
    "port",        "text_hash",  "desc_hash",    "query",      "format",       "params",
    "db",          "method",     "count",        "message",    "message_type", "name",
    "mode",        "local_port"};

// The position of an entry's key among kEntryKeys; a key not listed does not compile.
consteval size_t EntryKey(std::string_view key) {
    for (size_t i = 0; i < kEntryKeys.size(); i++)
        if (kEntryKeys[i] == key) return i;
    throw "an entry key the one pass does not read";
}

// The position of "params", whose members are kept apart.
inline constexpr size_t kEntryParams = EntryKey("params");

// One member of an entry's "params": a list element (no key) or an object member.
struct Param {
    std::string_view key;
    Scalar value;
};

// One profile entry, as its object gave it.
struct EntryRead {
    std::array<Scalar, kEntryKeys.size()> values;
    std::vector<Param> params;  // when "params" is a list or an object, its members in order
};

// What the parameter gives besides the entries.
struct EndTransactionRead {
    std::array<Scalar, kTransactionKeys.size()> transaction;
    Scalar txid;         // the profiler's
    Scalar serviceHash;  // the profiler's
};

// Takes each entry as its object ends; may throw, which ends the pass (a decline).
class EntrySink {
  public:
    virtual void Entry(const EntryRead& entry) = 0;

  protected:
    ~EntrySink() = default;
};

// The walk for one processor target.
class Kernel {
  public:
    virtual ~Kernel() = default;
    // Reads `text`, which has room for the parser's padding behind it. Entries go to `sink` as they
    // end; true when the pass was exact (see the top of this file), false when it declined.
    virtual bool Read(std::string& text, EndTransactionRead& out, EntrySink& sink) = 0;
    // Gives back the memory the parser grew to.
    virtual void Release() = 0;
    virtual std::string_view Target() const = 0;
};

// Each target's kernel, the portable one first.
std::unique_ptr<Kernel> MakePortableKernel();
std::unique_ptr<Kernel> MakeHaswellKernel();

// The kernels this processor runs, the best first: the one the daemon uses, then the others (for
// the tests).
std::vector<std::unique_ptr<Kernel>> RunnableKernels();

}  // namespace tolvaren::intake::onepass
