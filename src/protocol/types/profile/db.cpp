#include "protocol/types/profile/db.h"

namespace tolvaren::profile {

void InlineBoundParam::WriteRaw(base::Buffer& buffer) const {
    WriteRawInlineBoundParam(buffer, value);
}

void WriteRawInlineBoundParam(base::Buffer& buffer, std::string_view value) {
    size_t mark = base::BeginPack(buffer, 2);
    base::WriteRawString(buffer, value);
    base::WriteRawNumber(buffer, -1);
    base::EndSized(buffer, mark);
}

void BoundParam::WriteRaw(base::Buffer& buffer) const {
    size_t mark = base::BeginPack(buffer, 5);
    base::WriteRawString(buffer, Key);
    base::WriteRawString(buffer, Value);
    base::WriteRawByte(buffer, ParamType);
    base::WriteRawNumber(buffer, StartIndex);
    base::WriteRawNumber(buffer, EndIndex);
    base::EndSized(buffer, mark);
}

void DBExecute::WritePack(const DataType& data, base::Buffer& buffer) const {
    size_t mark = base::BeginPack(buffer, 12);
    base::WriteRawNumber(buffer, data.StartTime);
    base::WriteRawNumber(buffer, data.StartCPU);
    base::WriteRawNumber(buffer, data.ElapsedTime);
    base::WriteRawNumber(buffer, data.ElapsedCPU);
    types::WriteRawNullableOutRemoteCall(buffer, DBType, Host, Port);
    base::WriteRawByte(buffer, Method);
    base::WriteRawInt(buffer, QueryHash);
    base::WriteRawNumber(buffer, -1);
    base::WriteRawString(buffer, "");
    size_t inlineParams = base::BeginPack(buffer, InlineParams.size());
    for (const std::string& value : InlineParams) WriteRawInlineBoundParam(buffer, value);
    base::EndSized(buffer, inlineParams);
    size_t boundParams = base::BeginPack(buffer, BoundParams.size());
    for (const BoundParam& param : BoundParams) param.WriteRaw(buffer);
    base::EndSized(buffer, boundParams);
    base::WriteRawNumber(buffer, ErrorHash);
    base::EndSized(buffer, mark);
}

void DBFetch::WritePack(const DataType& data, base::Buffer& buffer) const {
    size_t mark = base::BeginPack(buffer, 4);
    base::WriteRawNumber(buffer, data.StartTime);
    base::WriteRawNumber(buffer, data.StartCPU);
    base::WriteRawNumber(buffer, data.ElapsedTime);
    base::WriteRawNumber(buffer, Count);
    base::EndSized(buffer, mark);
}

void DBMessage::WritePack(const DataType& data, base::Buffer& buffer) const {
    size_t mark = base::BeginPack(buffer, 7);
    base::WriteRawNumber(buffer, data.StartTime);
    base::WriteRawNumber(buffer, data.StartCPU);
    base::WriteRawNumber(buffer, data.ElapsedTime);
    base::WriteRawNumber(buffer, data.ElapsedCPU);
    base::WriteRawByte(buffer, MessageType);
    base::WriteRawNullableString(buffer, Message);
    base::WriteRawNumber(buffer, 0);
    base::EndSized(buffer, mark);
}

}  // namespace tolvaren::profile
