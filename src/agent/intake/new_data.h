#pragma once

// Builds a transaction's profile record from the "profiles" list a slave reports: reads the
// entries through the JSON binder and turns them into the wire types of protocol/types/profile.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/intake/one_pass.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/text_record.h"
#include "protocol/types/transaction.h"
#include "utils/json_binding.h"
#include "utils/sql.h"

namespace tolvaren::intake {

// Stores a text for the data server and returns its hash; may throw utils::Failure. It is called
// synchronously: the caller sends text records in order before the profile that refers to them.
using RecordTextFunc = std::function<int32_t(types::TextRecordType kind, std::string_view text)>;

// The SQL scanners' results, needed only while one statement's record is built; their memory is
// reused from one statement to the next.
struct SqlScratch {
    utils::SQLInlineParameters inlined;
    utils::SQLBoundParameters bound;
};

// Fills `out` with one entry per element of `profiles`, in order; a value that is not an array, or
// none at all, gives no entries. Calls `recordText` once per SQL statement with the statement's
// normalised text. Throws utils::Failure for an entry that cannot be built; `out` then holds no
// usable profile. The entries and element records `out` already holds are reused, so that a
// caller that keeps one `Data` for every profile allocates nothing per entry once the shapes
// repeat; so does `scratch`'s.
void NewData(int64_t txid, int32_t serviceHash, const utils::RawJson& profiles,
             const RecordTextFunc& recordText, profile::Data& out, SqlScratch& scratch);

// Reads an "end_transaction" parameter in one pass through `kernel`: fills `out` as NewData does
// from the parameter's profiler, and `transaction` as the command's table binds it, calling
// `recordText` as NewData does. False when the pass declined (see onepass::Kernel); `out`,
// `transaction` and what `recordText` stored are then to be dropped, and the parameter read the
// tree's way. `param` may gain spare capacity.
bool ReadEndTransaction(onepass::Kernel& kernel, std::string& param,
                        const RecordTextFunc& recordText, profile::Data& out,
                        types::Transaction& transaction, SqlScratch& scratch);

// One profile record for every transaction, so that its entries keep their memory from one
// profile to the next; a rare huge profile does not keep its memory.
class ReusedData {
  public:
    // Room for this many entries is kept for the next profile (about 200 bytes an entry); the
    // standard transaction has 20.
    static constexpr size_t kKeepEntries = 256;

    // The record to fill next. A huge last profile's memory is gone, also when its decoding
    // failed and Done was not called.
    profile::Data& Next() {
        releaseHuge();
        return data;
    }
    // The record has been sent: a huge profile's memory goes at once (counted by the room its
    // entries took, since sending may have cut entries off the end).
    void Done() { releaseHuge(); }

  private:
    void releaseHuge() {
        if (data.Profiles.capacity() > kKeepEntries) data = profile::Data{};
    }

    profile::Data data;
};

// What decoding a profile reuses from one transaction to the next. The master keeps one for all its
// slaves: a command is decoded whole without suspending, so they never use it at once.
struct DecodeState {
    ReusedData profile;
    SqlScratch sql;
    // The one pass for this processor, and the transaction it fills (its texts keep their memory).
    std::unique_ptr<onepass::Kernel> kernel = std::move(onepass::RunnableKernels().front());
    types::Transaction transaction;
};

// The name inside a pyformat placeholder: its characters without the first two and the last two
// (%(id)s gives id), each invalid UTF-8 byte read as one U+FFFD. None with fewer than 4
// characters.
std::optional<std::string> PyformatName(std::string_view placeholder);

}  // namespace tolvaren::intake
