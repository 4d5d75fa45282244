#pragma once
// A scripted POP3 peer that greets, answers each line the client sends with
// the next reply of a table, and records what the client sent. Special
// replies: "<silence>" answers nothing for a second, "<reset>" resets the
// connection; a reply ending in "<close>" is sent without that mark and the
// connection then closed.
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
                  // The silence itself is what the client must time out on.
                  if (reply == "<silence>")
                      return p.Sleep(1000);
                  if (reply == "<reset>")
                      return p.Reset();
                  if (reply.ends_with("<close>")) {
                      p.Send(reply.substr(0, reply.size() - 7));
                      return p.Close();
                  }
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
