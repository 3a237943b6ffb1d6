/*
 * Parses one frame from its length field inward and returns the first mismatch as text, or an
 * empty string. CheckFrame reads the frame and request headers, then passes its Reader, by value
 * at the current position, to Response or Record, and Record picks a parser by record kind. A
 * failed read sticks to the Reader, so several fields can be read in a row and tested once.
 * Results go into FrameInfo as they are found, so after an error it holds just what was read
 * before it.
 */
#include "soak/frame_check.h"

#include <cstdio>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "protocol/types/base/base.h"
#include "protocol/types/text_record.h"
#include "protocol/wire.h"
#include "utils/failure.h"

namespace tolvaren::soak {
namespace {

constexpr size_t kMaxRequestMessage = 8192;

// Reads big-endian fields and size-prefixed elements; any overrun marks it failed.
struct Reader {
    const uint8_t* p;
    size_t n;
    bool ok = true;

    // Compares k with what is left before moving, so p stays inside the buffer whatever size the
    // wire claims. After a failure, later calls fail too and leave out untouched.
    bool Take(size_t k, const uint8_t*& out) {
        if (!ok || k > n) return ok = false;
        out = p;
        p += k;
        n -= k;
        return true;
    }
    uint64_t Int(size_t width) {
        const uint8_t* b = nullptr;
        if (!Take(width, b)) return 0;
        return protocol::LoadBig(b, width);
    }
    // A size prefix: below 128 the size itself, else 256 - n followed by n bytes of size.
    uint64_t Size() {
        uint64_t first = Int(1);
        if (!ok || first < 128) return first;
        // A first byte of 254 gives a width of 2, and 01 2c after it makes 300. Bytes 128 to 247
        // would give widths above 8, more than a uint64_t holds, and are refused.
        size_t width = 256 - first;
        if (width > 8) {
            ok = false;
            return 0;
        }
        return Int(width);
    }
    // One size-prefixed element; returns its body.
    Reader Element() {
        // Moves this Reader past the whole body, so a caller may ignore the element it gets back
        // and still stand at the next one. A failure marks both Readers.
        uint64_t size = Size();
        const uint8_t* body = nullptr;
        if (!ok || !Take(size, body)) return Reader{nullptr, 0, false};
        return Reader{body, size};
    }
    bool AtEnd() const { return ok && n == 0; }
};

// A Number body of 1 to 8 bytes, two's complement.
std::optional<int64_t> NumberBody(Reader r) {
    if (!r.ok || r.n < 1 || r.n > 8) return std::nullopt;
    size_t width = r.n;
    uint64_t v = r.Int(width);
    // Copies the sign bit into the upper bytes: the one-byte body ff becomes -1 and 7f stays 127.
    // Eight bytes need no filling, and a shift by 64 would be undefined.
    if (width < 8 && (v >> (8 * width - 1)) & 1) v |= ~uint64_t{0} << (8 * width);
    return static_cast<int64_t>(v);
}

std::optional<TaggedPart> PartOf(int64_t tag, int part) {
    // MakeTag adds one to the slave, so numbers below kTagBase, negatives included, are untagged.
    // 3000000042 gives slave 2 and seq 42; a seq of kTagBase or more would spill into the slave.
    if (tag < kTagBase) return std::nullopt;
    return TaggedPart{static_cast<int>(tag / kTagBase - 1), tag % kTagBase, part};
}

std::string TextRecord(Reader r, FrameInfo& info) {
    uint8_t type = static_cast<uint8_t>(r.Int(1));
    int32_t hash = static_cast<int32_t>(r.Int(4));
    size_t width = type == 2 ? 4 : type == 9 ? 1 : 2;
    uint64_t length = r.Int(width);
    const uint8_t* text = nullptr;
    if (!r.Take(length, text) || !r.AtEnd()) return "text record: lengths do not add up";
    std::string_view t(reinterpret_cast<const char*>(text), length);
    if (types::TextHash(t) != hash) return fmt::format("text record: wrong hash of \"{}\"", t);
    if (type == 2) {
        info.sqlText = true;
        return {};
    }
    int slave = -1;
    long long seq = -1;
    int used = 0;
    // sscanf needs a terminated string, which the view is not. %n is not counted in its result, so
    // 2 means both numbers were read, and comparing used with the size rules out trailing text:
    // "slave-3 seq 17" gives 14.
    std::string copy(t);
    if (type != 4 || std::sscanf(copy.c_str(), "slave-%d seq %lld%n", &slave, &seq, &used) != 2 ||
        used != static_cast<int>(copy.size())) {
        return fmt::format("text record of kind {} with an unexpected text \"{}\"", type, t);
    }
    info.tag = TaggedPart{slave, seq, 0};
    return {};
}

std::string Transaction(Reader r, FrameInfo& info) {
    if (r.Size() != 22) return "transaction: not 22 elements";
    std::optional<int64_t> id;
    for (int i = 0; i < 22; ++i) {
        Reader e = r.Element();
        if (!e.ok) return fmt::format("transaction: element {} cut short", i);
        if (i == 0 && (e.n != 1 || e.p[0] != 5)) return "transaction: layout version is not 5";
        if (i == 10) {
            if (e.n != 8) return "transaction: id is not an Int64";
            id = static_cast<int64_t>(e.Int(8));
        }
    }
    if (!r.AtEnd()) return "transaction: bytes after the last element";
    // The loop returns early on any element it cannot read, so id is set by now.
    info.tag = PartOf(*id, 1);
    return info.tag ? "" : "transaction: untagged id";
}

std::string ProfileData(Reader r, FrameInfo& info) {
    if (r.Size() != 3) return "profile: not 3 elements";
    Reader txid = r.Element();
    Reader hash = r.Element();
    Reader entries = r.Element();
    if (!txid.ok || txid.n != 8 || !hash.ok || hash.n != 4 || !entries.ok || !r.AtEnd())
        return "profile: malformed";
    // A count larger than the data needs no limit of its own: each element takes at least one
    // byte, so the loop stops at the first one missing. A failed Size gives count 0 and is caught
    // by AtEnd.
    uint64_t count = entries.Size();
    for (uint64_t i = 0; i < count; ++i) {
        if (!entries.Element().ok) return "profile: entry cut short";
    }
    if (!entries.AtEnd()) return "profile: bytes after the entries";
    info.tag = PartOf(static_cast<int64_t>(txid.Int(8)), 0);
    return info.tag ? "" : "profile: untagged txid";
}

std::string GCGenerations(Reader r, FrameInfo& info) {
    uint64_t count = r.Size();
    for (uint64_t i = 0; i < count; ++i) {
        Reader pack = r.Element();
        if (pack.Size() != 2) return "GC generations: entry is not a pair";
        Reader name = pack.Element();
        std::optional<int64_t> value = NumberBody(pack.Element());
        if (!name.ok || !value || !pack.AtEnd()) return "GC generations: malformed entry";
        // Other generations carry plain figures and are skipped, so the tag is taken from this
        // entry alone. A missing or untagged one is reported after the loop.
        if (std::string_view(reinterpret_cast<const char*>(name.p), name.n) == "Generation 0")
            info.tag = PartOf(*value, 2);
    }
    if (!r.AtEnd()) return "GC generations: bytes after the entries";
    return info.tag ? "" : "GC generations: no tagged generation 0";
}

std::string Record(Reader r, FrameInfo& info) {
    // The method decides the width of the kind field, 2 bytes for method 1 and 4 for method 2, and
    // which kinds are accepted.
    if (info.method == 1) {
        info.recordKind = static_cast<uint32_t>(r.Int(2));
        if (!r.ok) return "record cut short";
        switch (info.recordKind) {
            case 302:
                return TextRecord(r, info);
            case 206:  // DB connections
            case 103:  // real-time metric
                return r.n > 0 ? "" : "metric record without body";
        }
        return fmt::format("record kind {} sent with method 1", info.recordKind);
    }
    info.recordKind = static_cast<uint32_t>(r.Int(4));
    if (!r.ok) return "record cut short";
    switch (info.recordKind) {
        case 5:   // active services
        case 12:  // CPU time
            return r.n > 0 ? "" : "record without body";
        case 6:
            return Transaction(r, info);
        case 7:
            return ProfileData(r, info);
        case 17:
        case 18: {
            std::optional<int64_t> v = NumberBody(r);
            if (!v) return "GC figure is not a Number";
            // Kinds 17 and 18 and the generations record carry the same tag from one
            // record_metric; parts 0, 1 and 2 tell them apart and match kPartsRecordMetric.
            info.tag = PartOf(*v, info.recordKind == 17 ? 0 : 1);
            return info.tag ? "" : "untagged GC figure";
        }
        case 19:
            return GCGenerations(r, info);
    }
    return fmt::format("record kind {} sent with method 2", info.recordKind);
}

std::string Response(Reader r, FrameInfo& info) {
    info.requestId = static_cast<uint32_t>(r.Int(4));
    info.status = static_cast<uint8_t>(r.Int(1));
    if (!r.ok) return "response header cut short";
    if (info.status != 1) return fmt::format("response status {}", info.status);
    info.responseParam.assign(reinterpret_cast<const char*>(r.p), r.n);
    const uint8_t* data = r.p;
    size_t size = r.n;
    std::unique_ptr<base::Type> value;
    try {
        value = base::Decode(data, size);
    } catch (const utils::Failure& f) {
        return fmt::format("response parameter does not decode: {}", f.what());
    }
    if (size != 0) return "bytes after the response parameter";
    const auto* map = dynamic_cast<const base::Map*>(value.get());
    if (!map || map->Data.size() != 15) return {};  // not a detail map; checked by the server
    const auto* txid = dynamic_cast<const base::Int64*>(map->Get("txid"));
    const auto* start = dynamic_cast<const base::Int64*>(map->Get("agentStartTime"));
    if (!txid || !start) return "detail map without txid or agentStartTime";
    info.detailTxid = txid->Data;
    info.tag = PartOf(start->Data, 0);
    return info.tag ? "" : "detail map without a tag";
}

}  // namespace

// info is not cleared here: fields that a path does not reach keep the caller's values, so each
// frame needs a fresh FrameInfo.
std::string CheckFrame(const uint8_t* data, size_t size, FrameInfo& info) {
    Reader r{data, size};
    uint32_t length = static_cast<uint32_t>(r.Int(4));
    uint8_t type = static_cast<uint8_t>(r.Int(1));
    // length leaves out its own four bytes. The sum is 32-bit and may wrap, but then it is at most
    // 3, while r.ok already demands five bytes.
    if (!r.ok || length + 4 != size) return "frame length does not match";
    if (length == 1) {
        info.kind = FrameInfo::Kind::KeepAlive;
        return type == 1 ? "" : fmt::format("one-byte frame of type {}", type);
    }
    if (type != 0) return fmt::format("data frame of type {}", type);
    info.streamId = static_cast<uint32_t>(r.Int(4));
    uint8_t kind = static_cast<uint8_t>(r.Int(1));
    if (!r.ok) return "data frame cut short";
    if (kind == 1) {
        info.kind = FrameInfo::Kind::Response;
        return Response(r, info);
    }
    if (kind != 0) return fmt::format("message kind {}", kind);
    info.kind = FrameInfo::Kind::Request;
    // The kind byte is already consumed and counts towards the limit, so 8191 bytes left pass and
    // 8192 do not.
    if (r.n + 1 > kMaxRequestMessage) return "request over 8192 bytes";
    info.requestId = static_cast<uint32_t>(r.Int(4));
    uint32_t timeout = static_cast<uint32_t>(r.Int(4));
    info.category = static_cast<uint16_t>(r.Int(2));
    info.method = static_cast<uint8_t>(r.Int(1));
    if (!r.ok) return "request header cut short";
    if (info.requestId != info.streamId) return "request id differs from the stream id";
    if (timeout != 4000) return fmt::format("request timeout {}", timeout);
    if (info.category == 1 && info.method == 1) {
        const uint8_t* p = r.p;
        size_t n = r.n;
        try {
            auto session = base::Decode(p, n);
            if (!dynamic_cast<const base::Map*>(session.get()) || n != 0)
                return "session request parameter is not one Map";
        } catch (const utils::Failure& f) {
            return fmt::format("session request does not decode: {}", f.what());
        }
        return {};
    }
    if (info.category != 722 || (info.method != 1 && info.method != 2))
        return fmt::format("request of kind {}-{}", info.category, info.method);
    return Record(r, info);
}

}  // namespace tolvaren::soak
