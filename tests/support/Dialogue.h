#pragma once
// A scripted POP3 peer on loopback, for what only a socket shows (a real
// reset, connections that must not be opened, other processes as clients);
// dialogues that a socket adds nothing to are Transcripts (Transcript.h).
// It greets, answers each line the client sends with the next reply of a
// table, and records what the client sent. The reply "<reset>" resets the
// connection instead.
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ScriptedServer.h"

namespace testing_support {

class Dialogue {
public:
    Dialogue(std::string greeting, std::vector<std::string> replies)
        : server_([this, greeting, replies](Peer& p) {
              p.Send(greeting);
              for (const auto& reply : replies) {
                  const std::string line = p.ReadLine();
                  if (line.empty())
                      return;
                  Record(line);
                  if (reply == "<reset>")
                      return p.Reset();
                  p.Send(reply);
              }
              Record(p.ReadToEnd());
          })
    {}
    std::uint16_t Port() const { return server_.Port(); }
    int Sessions() const { return server_.Sessions(); }
    std::vector<std::string> Sent()
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    void Record(const std::string& line)
    {
        if (line.empty())
            return;
        std::lock_guard lock(mutex_);
        sent_.push_back(line);
    }
    std::mutex mutex_;
    std::vector<std::string> sent_;
    ScriptedServer server_;
};

} // namespace testing_support
