#include "protocol/types/out_remote_call.h"

namespace tolvaren::types {
namespace {

struct Fields {
    OutRemoteCallType callType;
    std::string_view host;
    int64_t port, requestHash, receivedSID, receiveOID, descriptionHash;
};

void WriteContent(base::Buffer& buffer, const Fields& f) {
    base::writeSizeByte(6, buffer);
    base::WriteRawByte(buffer, f.callType);
    size_t endpoint = base::BeginNullable(buffer);  // host and port as one Pack's content form
    base::writeSizeByte(2, buffer);
    base::WriteRawString(buffer, f.host);
    base::WriteRawNumber(buffer, f.port);
    base::EndSized(buffer, endpoint);
    base::WriteRawNumber(buffer, f.requestHash);
    base::WriteRawNumber(buffer, f.receivedSID);
    base::WriteRawNumber(buffer, f.receiveOID);
    base::WriteRawNumber(buffer, f.descriptionHash);
}

}  // namespace

void OutRemoteCall::WriteRawContent(base::Buffer& buffer) const {
    WriteContent(buffer,
                 {CallType, Host, Port, RequestHash, ReceivedSID, ReceiveOID, DescriptionHash});
}

OutRemoteCall NewOutRemoteCall(OutRemoteCallType callType, std::string host, int64_t port) {
    OutRemoteCall call;
    call.CallType = callType;
    call.Host = std::move(host);
    call.Port = port;
    return call;
}

void WriteRawNullableOutRemoteCall(base::Buffer& buffer, OutRemoteCallType callType,
                                   std::string_view host, int64_t port) {
    size_t mark = base::BeginNullable(buffer);
    WriteContent(buffer, {callType, host, port, 0, 0, 0, 0});
    base::EndSized(buffer, mark);
}

}  // namespace tolvaren::types
