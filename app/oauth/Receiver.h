#pragma once
// The loopback receiver of the browser's redirect (RFC 8252 7.3): a
// listener on 127.0.0.1 with a port from the system that takes one request,
// the first whose header arrives whole (a browser may open connections it
// never uses), answers it with a page and stops listening.
#include <memory>
#include <string>

#include "app/oauth/Protocol.h"
#include "app/oauth/SignIn.h"

class QTcpServer;

namespace oauth {

class LoopbackReceiver {
public:
    // Listens at once; Failure Network when it cannot.
    LoopbackReceiver();
    ~LoopbackReceiver();
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    int Port() const;

    // Waits for the request and answers it. The redirect when its state is
    // expectedState and it carries a code; else Failure State (a state not
    // this request's), Denied (the provider's error) or Refused (no code),
    // and the page says so. TimedOut or Cancelled when no request came.
    Redirect Wait(const std::string& expectedState, const Waiting& waiting);

private:
    std::unique_ptr<QTcpServer> server_;
};

} // namespace oauth
