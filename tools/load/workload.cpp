/*
 * Builds the messages of the load slaves as JSON text and prepares the transaction for cheap
 * repetition. The template encodes its start and end messages once around a marker id and
 * remembers where the marker stands. Repeat then lays copies end to end and Stamp overwrites the
 * digits in place, so sending needs no formatting and no message changes length.
 */
#include "load/workload.h"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "protocol/slave_message.h"

namespace tolvaren::load {
namespace {

// Stands for the transaction id until the template is stamped; as long as a stamped id.
constexpr std::string_view kTxidMarker = "9999999999999";
// Stamp overwrites kTxidDigits characters at each marker; a longer marker would leave stray digits
// behind and a shorter one would lose the JSON after it.
static_assert(kTxidMarker.size() == kTxidDigits);

// Five statements of an order service, each about 150 bytes with three %s placeholders.
constexpr std::array<std::string_view, 5> kStatements = {
    "SELECT o.id, o.status, o.total, o.created_at FROM orders o JOIN customers c ON c.id = "
    "o.customer_id WHERE o.status = %s AND c.region = %s AND o.total > %s",
    "UPDATE inventory SET reserved = reserved + 1, updated_at = now() WHERE sku = %s AND "
    "warehouse_id = %s AND reserved < %s RETURNING id, reserved",
    "INSERT INTO order_events (order_id, kind, payload, created_at) VALUES (%s, %s, %s, now()) "
    "ON CONFLICT (order_id, kind) DO NOTHING",
    "SELECT p.sku, p.name, p.price, s.quantity FROM products p JOIN stock s ON s.sku = p.sku "
    "WHERE p.category = %s AND s.warehouse_id = %s LIMIT %s",
    "DELETE FROM cart_items WHERE cart_id = %s AND added_at < now() - interval '7 days' AND "
    "product_id NOT IN (SELECT id FROM products WHERE sku = %s OR id = %s)",
};

struct Times {
    int64_t start;
    int64_t cpu;
};

// Gives the fields common to all profile entries, without braces, so that each caller can add its
// own fields and close the object.
std::string Head(int type, int index, int parent, Times t, int elapsed, int elapsedCpu) {
    return fmt::format(R"("type":{},"index":{},"parent_index":{},"start_time":{},"start_cpu":{},)"
                       R"("elapsed_time":{},"elapsed_cpu":{})",
                       type, index, parent, t.start, t.cpu, elapsed, elapsedCpu);
}

// Entries are appended in index order, so the index passed to a helper must equal the entry's
// place in the list. A parent is an earlier index, or -1 for the root.
std::string Profiles() {
    std::vector<std::string> entries;
    const int64_t t0 = 1'700'000'000'123;
    // Start and CPU times grow with the index: entry 5 starts at t0 + 15 with a CPU value of
    // 40055.
    auto at = [&](int i) { return Times{t0 + i * 3, 40'000 + i * 11}; };
    auto method = [&](int i, int parent, int64_t nameHash) {
        entries.push_back(fmt::format(R"({{{},"name_hash":{},"error_hash":0}})",
                                      Head(16, i, parent, at(i), 120 - i, 9), nameHash));
    };
    // Moves on with each call of `sql`, so there may be no more calls than kStatements has
    // entries.
    int statement = 0;
    auto sql = [&](int i, int parent) {
        entries.push_back(fmt::format(
            R"({{{},"query":"{}","format":"format","params":["shipped",{},"eu-west-{}"],)"
            R"("db":1,"host":"db.internal","port":5432,"method":1,"error_hash":0}})",
            Head(48, i, parent, at(i), 14, 2), kStatements[statement], 4200 + i, i));
        ++statement;
    };
    auto fetch = [&](int i, int parent) {
        entries.push_back(
            fmt::format(R"({{{},"count":{}}})", Head(64, i, parent, at(i), 3, 1), 25 + i));
    };
    auto call = [&](int i, int parent, std::string_view host) {
        entries.push_back(
            fmt::format(R"({{{},"protocol":1,"host":"{}","port":443,"text_hash":{},"desc_hash":{},)"
                        R"("error_hash":0}})",
                        Head(32, i, parent, at(i), 45, 4), host, -771234 - i, 66120 + i));
    };
    // The root, 0, has methods 1, 4, 9, 15 and 18 below it; each fetch hangs under its statement.
    // The totals in EndTransactionParam must match this list: five statements of 14 make sql_time
    // 70, five fetches of 3 make 15, and two calls of 45 make 90.
    method(0, -1, -123456);
    method(1, 0, -223344);
    sql(2, 1);
    fetch(3, 2);
    method(4, 0, -334455);
    sql(5, 4);
    fetch(6, 5);
    sql(7, 4);
    fetch(8, 7);
    method(9, 0, -445566);
    sql(10, 9);
    fetch(11, 10);
    sql(12, 9);
    fetch(13, 12);
    call(14, 0, "api.payments.internal");
    method(15, 0, -556677);
    call(16, 15, "api.shipping.internal");
    entries.push_back(fmt::format(R"({{{},"host":"10.1.2.3","port":6379,"local_port":51234}})",
                                  Head(144, 17, 15, at(17), 1, 0)));
    method(18, 0, -667788);
    method(19, 18, -778899);

    std::string joined;
    for (const auto& e : entries) {
        if (!joined.empty()) joined += ',';
        joined += e;
    }
    return joined;
}

// Writes the id twice, in the transaction and in its profiler part, and both must be stamped
// alike.
std::string EndTransactionParam(std::string_view txid) {
    return fmt::format(
        R"({{"transaction":{{"txid":{},"elapsed":1520,"elapsed_cpu":88,)"
        R"("end_time":1700000001643,"sql_count":5,"sql_time":70,"fetch_count":5,)"
        R"("fetch_time":15,"external_call_count":2,"external_call_time":90,)"
        R"("client_address":"10.0.0.7","wmonid":77,"user_hash":-4411,"service_hash":-123456,)"
        R"("guid":"6f1c2a9e-0b7d-4c1e-9a55-3f0d2c8b7e11","browser_info_hash":0,"error_code":0}},)"
        R"("profiler":{{"txid":{},"service_hash":-123456,"profiles":[{}]}}}})",
        txid, txid, Profiles());
}

}  // namespace

std::string EndTransactionParameter() {
    return EndTransactionParam("1000000000042");
}

std::string HandshakeMessage(int pid) {
    return protocol::SlaveMessage("tolvaren", fmt::format(R"({{"version":1,"pid":{}}})", pid));
}

TransactionTemplate::TransactionTemplate() {
    bytes =
        protocol::SlaveMessage("start_transaction", fmt::format(R"({{"txid":{}}})", kTxidMarker)) +
        protocol::SlaveMessage("end_transaction", EndTransactionParam(kTxidMarker));
    // Continues behind the marker just found, so each id is recorded once.
    for (size_t at = bytes.find(kTxidMarker); at != std::string::npos;
         at = bytes.find(kTxidMarker, at + kTxidDigits)) {
        txidOffsets.push_back(at);
    }
    // One id comes from the start message and two from the end message. Any other count means that
    // the texts changed, and stamping would leave some id wrong.
    if (txidOffsets.size() != 3) throw std::logic_error("transaction template lost its ids");
}

std::string TransactionTemplate::Repeat(size_t copies) const {
    std::string out;
    out.reserve(bytes.size() * copies);
    for (size_t i = 0; i < copies; ++i) out += bytes;
    return out;
}

// `buffer` must hold more than `copy` copies. Ids have to fit in 13 digits, since higher ones are
// cut off: MakeTxid(1, 2, 3) gives 1010020000003.
void TransactionTemplate::Stamp(std::string& buffer, size_t copy, uint64_t txid) const {
    char digits[kTxidDigits];
    // Fills from the last digit to the first; testing before the decrement ends the loop after
    // index 0 although `i` is unsigned.
    for (size_t i = kTxidDigits; i-- > 0; txid /= 10)
        digits[i] = static_cast<char>('0' + txid % 10);
    const size_t base = copy * bytes.size();
    // Old and new text are equally long, so nothing moves and the remaining offsets stay valid.
    for (size_t offset : txidOffsets)
        buffer.replace(base + offset, kTxidDigits, digits, kTxidDigits);
}

// Ids count up from `firstTxid`. Addresses carry over at 250 to keep the last part in range:
// service 260 gets 10.0.1.10. A count of 0 gives an empty list.
std::string ActiveServiceMessage(int count, uint64_t firstTxid) {
    std::string services;
    for (int i = 0; i < count; ++i) {
        if (!services.empty()) services += ',';
        services += fmt::format(
            R"({{"service_hash":{},"txid":{},"wmonid":77,"elapsed":{},"thread_id":{},)"
            R"("client_address":"10.0.{}.{}","elapsed_cpu":88,"sql_count":4,"fetch_count":40,)"
            R"("status_code":0,"start_time":1700000000123,"running_mode":2,)"
            R"("running_hash":-98765,"running_time":15}})",
            -123456 - i, firstTxid + static_cast<uint64_t>(i), 1520 + i, 140201 + i, i / 250,
            i % 250);
    }
    return protocol::SlaveMessage("active_service",
                                  fmt::format(R"({{"active_services":[{}]}})", services));
}

}  // namespace tolvaren::load
