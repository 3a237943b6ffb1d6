/*
 * Encodes the far end of an outgoing call. A filled OutRemoteCall and the loose arguments of
 * WriteRawNullableOutRemoteCall both become a Fields and pass through WriteContent, which alone
 * fixes the layout.
 */
#include "protocol/types/out_remote_call.h"

namespace tolvaren::types {
namespace {

// The host is a view, so its owner must outlive the WriteContent call. Both callers fill the
// members by position, so their order matters.
struct Fields {
    OutRemoteCallType callType;
    std::string_view host;
    int64_t port, requestHash, receivedSID, receiveOID, descriptionHash;
};

void WriteContent(base::Writer& out, const Fields& f) {
    const auto fields = out.BeginCounted(6);
    out.RawByte(f.callType);
    // Counts as one of the six elements. Host "db" and port 3306 give size 8: flag 01, count 2 and
    // three bytes each.
    const auto endpoint = out.BeginNullablePack(2);  // host and port
    out.RawString(f.host);
    out.RawNumber(f.port);
    out.End(endpoint);
    out.RawNumber(f.requestHash);
    out.RawNumber(f.receivedSID);
    out.RawNumber(f.receiveOID);
    out.RawNumber(f.descriptionHash);
    out.End(fields);
}

}  // namespace

void OutRemoteCall::WriteRawContent(base::Buffer& buffer) const {
    base::Writer out(buffer);
    WriteContent(out,
                 {CallType, Host, Port, RequestHash, ReceivedSID, ReceiveOID, DescriptionHash});
}

OutRemoteCall NewOutRemoteCall(OutRemoteCallType callType, std::string host, int64_t port) {
    OutRemoteCall call;
    call.CallType = callType;
    call.Host = std::move(host);
    call.Port = port;
    return call;
}

void WriteRawNullableOutRemoteCall(base::Writer& out, OutRemoteCallType callType,
                                   std::string_view host, int64_t port) {
    const auto nullable = out.BeginNullable();
    // The zeros match the defaults NewOutRemoteCall leaves in place.
    WriteContent(out, {callType, host, port, 0, 0, 0, 0});
    out.End(nullable);
}

}  // namespace tolvaren::types
