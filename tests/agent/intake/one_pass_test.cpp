#include "agent/intake/one_pass.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "load/workload.h"
#include "support/one_pass_compare.h"

namespace tolvaren::intake::onepass {
namespace {

using testing::EndTransactionOutcome;

std::string WithProfiles(const std::string& profiles) {
    return R"({"transaction":{"txid":5,"elapsed":2,"guid":"g"},)"
           R"("profiler":{"txid":3,"service_hash":4,"profiles":)" +
           profiles + "}}";
}

// An entry of each common kind, with every field it needs.
constexpr const char* kTimes =
    R"("index":1,"parent_index":0,"start_time":10,"start_cpu":11,"elapsed_time":12,"elapsed_cpu":13)";
std::string Entry(const std::string& fields) {
    return "{" + std::string(kTimes) + "," + fields + "}";
}
const std::string kSql =
    Entry(R"("type":48,"query":"select * from t where a = %s and b = %s","format":"format",)"
          R"("params":[7,"x"],"db":1,"host":"db","port":5432,"method":1,"error_hash":0)");
const std::string kPySql = Entry(
    R"("type":48,"query":"update t set a = %(a)s where b = %(b)s","format":"pyformat",)"
    R"("params":{"b":-0,"a":"y","b":2.5},"db":1,"host":"db","port":5432,"method":1,"error_hash":0)");
const std::string kMethod = Entry(R"("type":16,"name_hash":99,"error_hash":-1)");

class OnePass : public ::testing::Test {
  protected:
    std::vector<std::unique_ptr<Kernel>> kernels = RunnableKernels();
    testing::EndTransactionReaders readers;

    // What every kernel gives for `param`, checked against the tree: none when they declined.
    std::optional<EndTransactionOutcome> Read(const std::string& param) {
        const EndTransactionOutcome tree = readers.ByTree(param);
        std::optional<EndTransactionOutcome> first;
        for (size_t i = 0; i < kernels.size(); i++) {
            std::optional<EndTransactionOutcome> pass = readers.ByPass(*kernels[i], param);
            if (pass) {
                EXPECT_EQ(*pass, tree) << kernels[i]->Target() << ": " << param;
            }
            if (i == 0) {
                first = std::move(pass);
            } else {
                EXPECT_EQ(pass.has_value(), first.has_value()) << kernels[i]->Target();
            }
        }
        return first;
    }
};

TEST_F(OnePass, TheProcessorsBestKernelComesFirstAndThePortableOneLast) {
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.back()->Target(), "portable");
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_EQ(kernels.front()->Target(), "haswell");
    } else {
        EXPECT_EQ(kernels.size(), 1u);
    }
}

TEST_F(OnePass, TheStandardTransactionIsReadInOnePassAsTheTreeReadsIt) {
    const std::optional<EndTransactionOutcome> pass = Read(load::EndTransactionParameter());
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->kind, EndTransactionOutcome::Kind::Built);
    EXPECT_FALSE(pass->texts.empty());
}

TEST_F(OnePass, AKernelThatGaveBackItsMemoryReadsAsBefore) {
    const std::string standard = load::EndTransactionParameter();
    std::string huge = standard;
    huge.insert(1, R"("padding":")" + std::string(size_t{1} << 20, 'x') + R"(",)");
    for (auto& kernel : kernels) {
        ASSERT_TRUE(readers.ByPass(*kernel, huge)) << kernel->Target();
        kernel->Release();
        const std::optional<EndTransactionOutcome> pass = readers.ByPass(*kernel, standard);
        ASSERT_TRUE(pass) << kernel->Target();
        EXPECT_EQ(*pass, readers.ByTree(standard));
    }
}

// Texts the pass reads exactly: the same records as the tree, from a used reader too.
TEST_F(OnePass, ReadsWhatTheTreeReads) {
    const std::vector<std::string> cases = {
        WithProfiles("[" + kSql + "," + kPySql + "," + kMethod + "]"),
        WithProfiles("[]"),
        WithProfiles("null"),
        WithProfiles(R"({"a":[1,{"b":null}]})"),
        // Unknown keys at every level, with values of every kind, are checked and passed over.
        R"({"x":[true,false,null,{"y":"\u00e9\n"}],"transaction":{"txid":18446744073709551615,)"
        R"("elapsed":-9223372036854775808,"error_code":40000,"sql_count":1.0,"user_hash":"7",)"
        R"("extra":{}},"profiler":{"service_hash":2147483648,"profiles":[)" +
            kMethod + "]}}",
        // Neither transaction nor profiler is an object: a record of zeros, as the table binds it.
        R"({"transaction":[1],"profiler":"p"})",
        R"({})",
        // Floats of 19 digits and fewer.
        WithProfiles("[" +
                     Entry(R"("type":48,"query":"select %s","format":"format","db":1,"host":"h",)"
                           R"("port":1.533333333333333333,"method":1,"error_hash":0,)"
                           R"("params":[-0.533333333333333333e-3])") +
                     "]"),
        // Escapes in values are unescaped alike.
        WithProfiles("[" + Entry(R"("type":80,"message":"a\"b\\c\u0041\ud83d\ude00")") + "]"),
    };
    for (const std::string& param : cases) {
        const std::optional<EndTransactionOutcome> pass = Read(param);
        EXPECT_TRUE(pass) << "declined: " << param;
    }
}

// What the pass leaves to the tree, which then decides (skip, failure, repair).
TEST_F(OnePass, DeclinesWhatOnlyTheTreeDecides) {
    const std::vector<std::string> cases = {
        R"({"transaction":{"txid":1,"txid":2}})",  // the last member counts
        R"({"transaction":{"TXID":1}})",           // a key in another case
        R"({"transaction":{"t\u0078id":1}})",      // an escaped key
        R"({"transaction":{}} {})",                // a second value
        R"({"transaction":{"txid":1})",            // cut short
        R"({"transaction":{"guid":")"
        "\xff"
        R"("}})",                                                      // invalid UTF-8, repaired
        R"({"transaction":{"txid":123456789012345678901234567890}})",  // beyond 64 bits
        R"({"transaction":{"elapsed":1e999}})",                        // beyond a float
        R"([1])",                                                      // no object at the root
        "",
        WithProfiles("[" + Entry(R"("type":16,"name_hash":"n","error_hash":0)") + "]"),
        WithProfiles("[" + Entry(R"("type":250)") + "]"),  // an unknown entry kind
        WithProfiles("[1]"),                               // an entry that is no object
        WithProfiles(R"([{"a":)" + std::string(40, '[') + std::string(40, ']') + "}]"),
        WithProfiles("[" + Entry(R"("type":16,"name_hash":1,"error_hash":0,"type":16)") + "]"),
        // Floats of more than 19 digits, which On-Demand reads wrongly.
        WithProfiles("[" +
                     Entry(R"("type":48,"query":"select %s","format":"format","db":1,"host":"h",)"
                           R"("port":1.53333333333333333333334,"method":1,"error_hash":0,)"
                           R"("params":[255.5555555555555555555555555555555555])") +
                     "]"),
        WithProfiles(
            "[" + Entry(R"("type":16,"name_hash":0.53333333333333333333333,"error_hash":0)") + "]"),
    };
    for (const std::string& param : cases) {
        const std::optional<EndTransactionOutcome> pass = Read(param);
        EXPECT_FALSE(pass) << "read: " << param;
    }
}

}  // namespace
}  // namespace tolvaren::intake::onepass
