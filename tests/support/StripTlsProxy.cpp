/*
 * Relays POP3 between a client and the real server while hiding STLS. Each client connection gets
 * its own upstream connection in Relay, which passes the greeting on and then works in turns: one
 * client line, one reply, and the rest of the reply if it has several lines. ClientLines copies
 * the shared record under the lock, so a test may call it while sessions run.
 */
#include "tests/support/StripTlsProxy.h"

#include <cctype>

namespace testing_support {

namespace {

std::string Command(const std::string& line)
{
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\r' || c == '\n')
            break;
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return word;
}

// LIST and UIDL depend on an argument: "LIST\r\n" gets a list, "LIST 3\r\n" a single line.
bool MultiLine(const std::string& command, const std::string& line)
{
    const bool bare = line.find(' ') == std::string::npos;
    return command == "CAPA" || command == "RETR" || command == "TOP" ||
           ((command == "LIST" || command == "UIDL") && bare);
}

} // namespace

StripTlsProxy::StripTlsProxy(std::uint16_t upstreamPort)
    : upstream_(upstreamPort), server_([this](Peer& client) { Relay(client); })
{}

std::vector<std::string> StripTlsProxy::ClientLines()
{
    std::lock_guard hold(lock_);
    return lines_;
}

void StripTlsProxy::Relay(Peer& client)
{
    Peer server(ConnectLoopback(upstream_));
    client.Send(server.ReadLine());
    for (;;) {
        const std::string line = client.ReadLine();
        if (line.empty())
            return;
        {
            std::lock_guard hold(lock_);
            lines_.push_back(line);
        }
        const std::string command = Command(line);
        if (command == "STLS") {
            client.Send("-ERR TLS not available\r\n");
            continue;
        }
        server.Send(line);
        std::string reply = server.ReadLine();
        client.Send(reply);
        if (reply.rfind("+OK", 0) != 0 || !MultiLine(command, line))
            continue;
        do {
            reply = server.ReadLine();
            // Only a capability line is dropped; a message line reading "STLS" in a RETR reply
            // passes. An empty reply means the server closed or timed out.
            if (command != "CAPA" || Command(reply) != "STLS")
                client.Send(reply);
        } while (!reply.empty() && reply != ".\r\n");
    }
}

} // namespace testing_support
