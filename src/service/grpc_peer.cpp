// gRPC peer texts: "<scheme>:<address>:<port>", an IPv6 address in brackets.
#include "service/grpc_peer.h"

#include <utility>

namespace qarn {

namespace {

constexpr const char* kIpv4Scheme = "ipv4:";
constexpr const char* kIpv6Scheme = "ipv6:";
constexpr const char* kMappedPrefix = "::ffff:";

bool startsWith(const std::string& text, const std::string& prefix) {
    // A prefix starting at 0 never throws; a text shorter than the prefix compares unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The brackets of an IPv6 address, which gRPC may write percent-encoded.
std::string withBrackets(std::string text) {
    for (const auto& [encoded, bracket] :
         {std::pair<const char*, const char*>{"%5B", "["}, {"%5D", "]"}, {"%5b", "["}, {"%5d", "]"}}) {
        // The search resumes at the replaced bracket, which cannot begin another encoded sequence,
        // so each one is replaced exactly once.
        for (size_t at = text.find(encoded); at != std::string::npos; at = text.find(encoded, at)) {
            text.replace(at, 3, bracket);
        }
    }
    return text;
}

}  // namespace

std::string peerHost(const std::string& peer) {
    if (startsWith(peer, kIpv4Scheme)) {
        const std::string address = peer.substr(std::string(kIpv4Scheme).size());
        // rfind takes the last colon, the one before the port; with no colon it gives npos and
        // substr keeps the whole address.
        return address.substr(0, address.rfind(':'));
    }
    if (!startsWith(peer, kIpv6Scheme)) {
        return peer;
    }
    const std::string address = withBrackets(peer.substr(std::string(kIpv6Scheme).size()));
    const size_t close = address.find(']');
    // Without a leading '[' and a ']', the text is returned unchanged, scheme included.
    if (address.empty() || address[0] != '[' || close == std::string::npos) {
        return peer;
    }
    const std::string host = address.substr(1, close - 1);
    const bool mapped = startsWith(host, kMappedPrefix) && host.find('.') != std::string::npos;
    return mapped ? host.substr(std::string(kMappedPrefix).size()) : host;
}

}  // namespace qarn
