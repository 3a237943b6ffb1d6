/*
 * Encodes the database elements of a profile. Each WritePack takes its times from the entry that
 * holds it and its other fields from the element, and writes one Pack whose stated count must
 * match the elements written. DBExecute nests the remote call and two lists of parameters as
 * single elements of its own Pack.
 */
#include "protocol/types/profile/db.h"

namespace tolvaren::profile {

void InlineBoundParam::WriteRaw(base::Buffer& buffer) const {
    base::Writer out(buffer);
    WriteRaw(out);
}

void InlineBoundParam::WriteRaw(base::Writer& out) const {
    WriteRawInlineBoundParam(out, value);
}

// The value "42" gives 06 02 02 34 32 01 FF: size, count, the string, then -1 in one byte.
void WriteRawInlineBoundParam(base::Writer& out, std::string_view value) {
    const auto pack = out.BeginPack(2);
    out.RawString(value);
    out.RawNumber(-1);
    out.End(pack);
}

void BoundParam::WriteRaw(base::Buffer& buffer) const {
    base::Writer out(buffer);
    WriteRaw(out);
}

void BoundParam::WriteRaw(base::Writer& out) const {
    const auto pack = out.BeginPack(5);
    out.RawString(Key);
    out.RawString(Value);
    out.RawByte(ParamType);
    out.RawNumber(StartIndex);
    out.RawNumber(EndIndex);
    out.End(pack);
}

void DBExecute::WritePack(const DataType& data, base::Writer& out) const {
    const auto pack = out.BeginPack(12);
    out.RawNumber(data.StartTime);
    out.RawNumber(data.StartCPU);
    out.RawNumber(data.ElapsedTime);
    out.RawNumber(data.ElapsedCPU);
    types::WriteRawNullableOutRemoteCall(out, DBType, Host, Port);
    out.RawByte(Method);
    // Four bytes whatever the value, unlike the RawNumber fields, whose width follows the
    // magnitude.
    out.RawInt(QueryHash);
    // This and the empty string are constants that hold their positions among the twelve elements.
    out.RawNumber(-1);
    out.RawString("");
    // With no parameters the Pack is still written, as size 1 and count 0.
    const auto inlineParams = out.BeginPack(InlineParams.size());
    for (const std::string& value : InlineParams) WriteRawInlineBoundParam(out, value);
    out.End(inlineParams);
    const auto boundParams = out.BeginPack(BoundParams.size());
    for (const BoundParam& param : BoundParams) param.WriteRaw(out);
    out.End(boundParams);
    out.RawNumber(ErrorHash);
    out.End(pack);
}

void DBFetch::WritePack(const DataType& data, base::Writer& out) const {
    const auto pack = out.BeginPack(4);
    out.RawNumber(data.StartTime);
    out.RawNumber(data.StartCPU);
    out.RawNumber(data.ElapsedTime);
    out.RawNumber(Count);
    out.End(pack);
}

void DBMessage::WritePack(const DataType& data, base::Writer& out) const {
    const auto pack = out.BeginPack(7);
    out.RawNumber(data.StartTime);
    out.RawNumber(data.StartCPU);
    out.RawNumber(data.ElapsedTime);
    out.RawNumber(data.ElapsedCPU);
    out.RawByte(MessageType);
    // An empty message is still present: size 1 and the flag 01, not the single 00 of an absent
    // one.
    out.RawNullableString(Message);
    out.RawNumber(0);
    out.End(pack);
}

}  // namespace tolvaren::profile
