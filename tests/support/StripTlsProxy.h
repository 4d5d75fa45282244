#pragma once
// A man in the middle of our own between a client and a POP3 server that
// offers STLS: it removes STLS from the CAPA reply, answers STLS itself
// with -ERR, relays everything else line by line, and records every line
// the client sent, so a test can show that no login crossed it.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ScriptedServer.h"

namespace testing_support {

class StripTlsProxy {
public:
    explicit StripTlsProxy(std::uint16_t upstreamPort);
    std::uint16_t Port() const { return server_.Port(); }
    std::vector<std::string> ClientLines();

private:
    void Relay(Peer& client);
    std::uint16_t upstream_;
    std::mutex lock_;
    std::vector<std::string> lines_;
    ScriptedServer server_; // last: its thread uses the members above
};

} // namespace testing_support
