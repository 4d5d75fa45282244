#pragma once
// TNMGeneralServer: a listener that accepts every incoming connection and
// serves each one on a thread of its own, and the serving component that
// does the serving there.
//
// Roles. A TNMGeneralServer made with no owner, or with an owner that is
// not a TNMGeneralServer, is a listener: Loaded() makes it listen on
// BindAddress:Port (all interfaces when BindAddress is empty). A server made
// with a listener as owner is a serving component: it never listens, and
// its Serve() holds the dialogue of one connection. A derived server
// overrides Serve() and NewServingComponent(); the listener's settings must
// not change once it listens, since serving threads read them.
//
// Threads. The listener lives on the thread that made it, which must run
// an event loop (accept notifications, OnClientContact and the reaping of
// finished threads arrive there). For each accepted connection the
// listener starts a thread (InstantiateServethread); on that thread the
// serving component is made, takes the accepted socket, runs Serve() and is
// destroyed, so its notification window, time-out timer and every wait
// belong to the serving thread alone. ServerLock, one lock shared by all
// listeners, serialises the making of serving threads with their teardown;
// the serving list has a lock of its own, taken after ServerLock.
//
// Ending. StopServing() (the destructor calls it) cancels every serving
// component's wait (Abort), then waits for every serving thread to end.
// Serve() should return soon after a cancel; Stopping() tells it the
// listener is going. A derived listener whose members serving threads read
// (settings copied by NewServingComponent, or anything Serve uses) calls
// StopServing() first in its own destructor, before those members go. A
// time-out (TimeOut of the serving component) ends the serving component's
// running wait as it does for any component.
//
// Running out of descriptors. A serving thread needs a few descriptors of
// its own (its event loop's, its files'); when the process could not open
// them, or an accept fails for want of one, the listener stops taking
// connections (they wait in the system's queue; one already taken waits
// with the listener) and goes on when a serving thread ends or, at the
// latest, after a short pause. Nothing spins and no client is dropped.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "net/socket/Powersock.h"

class InstantiateServethread;

class TNMGeneralServer : public TPowersock {
public:
    explicit TNMGeneralServer(TComponent* owner);
    ~TNMGeneralServer() override;

    // Fired on the listener's thread after every accept event, whether the
    // accept succeeded or not. A session the accept started is in the
    // serving list by then (ServingCount counts it, Abort reaches it),
    // unless it could not be set up or it waits for descriptors.
    TNotifyEvent OnClientContact;

    // Listens (outside design mode). Raises Listen's errors.
    void Loaded() override;
    // A server never connects out.
    void Connect() override;
    // A listener cancels the waits of its serving components; a serving
    // component cancels its own (so that its time-out ends its wait).
    void Abort() override;
    // The dialogue of one connection, on the serving thread. Does nothing here.
    virtual void Serve();
    // The accept notification's handler: accepts and starts a serving thread.
    void ServerAccept(TComponent* sender);

    bool IsListener() const { return servingList_ != nullptr; }
    // In a serving component, the listener that made it; null in a listener.
    TNMGeneralServer* Listener() const { return listener_; }
    // The serving components alive at the moment (a listener's count).
    std::size_t ServingCount() const;
    // The listener is being destroyed: Serve() should end.
    bool Stopping() const;
    // Ends every session and joins every serving thread; the listener
    // accepts no more. Called on the listener's thread; idempotent.
    void StopServing();

protected:
    // The virtual constructor: a new serving component of the listener's
    // own class, with the listener as its owner. Runs on the serving thread
    // while the listener's thread waits for it, so it must not wait for
    // that thread.
    virtual std::unique_ptr<TNMGeneralServer> NewServingComponent();

private:
    friend class InstantiateServethread;
    struct ServingList;
    // Starts a serving thread for accepted and returns it, or keeps the
    // socket until descriptors are free again (null). Under ServerLock.
    InstantiateServethread* StartServing(platform::sock::SOCKET accepted);
    void PauseAccepting();
    void ResumeAccepting();
    void ReapThreads();
    void Notice(TMessage& message);

    std::unique_ptr<ServingList> servingList_;     // listener only
    TNMGeneralServer* listener_ = nullptr;         // serving component only
    std::unique_ptr<TMessageWindow> noticeWindow_; // listener only: thread ends, back-off timer
    bool accepting_ = true;
    platform::sock::SOCKET waiting_ = platform::sock::INVALID_SOCKET; // accepted, not yet served
};

// One serving thread: made by the listener for an accepted socket; makes
// the serving component on the new thread, runs its Serve() and frees it
// there. The listener joins the thread once it has ended.
class InstantiateServethread {
public:
    InstantiateServethread(TNMGeneralServer* listener, platform::sock::SOCKET accepted);
    ~InstantiateServethread();
    InstantiateServethread(const InstantiateServethread&) = delete;
    InstantiateServethread& operator=(const InstantiateServethread&) = delete;

    bool Ended() const { return ended_; }
    // Blocks until the serving component is made and listed, or has failed
    // to be; its Serve is not waited for.
    void WaitSetUp();

private:
    void Execute(platform::sock::SOCKET accepted);

    TNMGeneralServer* listener_;
    // Copied from the listener on its own thread, before the thread starts.
    TSockAddrIn peer_;
    TNotifyEvent onConnect_;
    TNotifyEvent onDisconnect_;
    std::atomic<bool> ended_{false};
    std::mutex setUpLock_;
    std::condition_variable setUpDone_;
    bool setUp_ = false; // under setUpLock_
    std::thread thread_;
};
