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
// finished threads arrive there). Each accepted connection is served on a
// thread of its own (InstantiateServethread): one whose session has ended
// and that waits for the next, or else a new one. On that thread the
// serving component is made, takes the accepted socket, runs Serve() and is
// destroyed, so its notification window, time-out timer and every wait
// belong to the serving thread alone. A thread waits for a next session
// for a few seconds after its last (a few hundred threads at most), so a
// burst of short sessions does not pay for a thread each; two sessions at
// once never share one. ServerLock, one lock shared by all listeners,
// serialises the handing out of sessions with their unlisting at their
// end; the serving list has a lock of its own, taken after ServerLock. A
// serving component is freed after it is unlisted, outside both.
//
// Order of a session. On the listener's thread, under the serving list's
// lock, the accept lists an entry for the new session before its thread
// takes it; then OnClientContact fires at once. The listener's thread never
// waits for the serving thread: the component is made there meanwhile and
// attached to its entry, under the list's lock. So from the accept on,
// ServingCount counts the session and Abort reaches it: a made component is
// cancelled, an entry still setting up is marked, and its component is
// cancelled the moment it is attached (its Serve's first wait ends at once).
// The entry leaves the list when its Serve has returned, or when its
// setting-up has failed.
//
// Ending. StopServing() (the destructor calls it) marks the listener
// stopping, cancels every listed session (Abort), then waits for every
// serving thread to end (those waiting for a session end at once); a
// session whose component is made after the mark serves nothing. Serve() should return soon after a cancel; Stopping()
// tells it the listener is going. A derived listener whose members serving
// threads read (settings copied by NewServingComponent, or anything Serve
// uses) calls StopServing() first in its own destructor, before those
// members go. A time-out (TimeOut of the serving component) ends the
// serving component's running wait as it does for any component.
//
// Running out of descriptors. A new serving thread needs a few descriptors
// of its own (its event loop's, its files'); when the process could not
// open them, or an accept fails for want of one, the listener stops taking
// connections (they wait in the system's queue; one already taken waits
// with the listener) and goes on when a session ends or, at the latest,
// after a short pause. It does the same while many sessions are still
// setting up. Nothing spins and no client is dropped.
#include <atomic>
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
    // accept succeeded or not, without waiting for the serving thread. A
    // session the accept started is in the serving list by then
    // (ServingCount counts it, Abort reaches it), though its component may
    // still be being made; one that waits for descriptors is listed only
    // when its thread starts.
    TNotifyEvent OnClientContact;

    // Listens (outside design mode). Raises Listen's errors.
    void Loaded() override;
    // A server never connects out.
    void Connect() override;
    // A listener cancels the waits of every listed session (one still
    // setting up is cancelled as soon as its component is made); a serving
    // component cancels its own (so that its time-out ends its wait).
    void Abort() override;
    // The dialogue of one connection, on the serving thread. Does nothing here.
    virtual void Serve();
    // The accept notification's handler: accepts and starts a serving thread.
    void ServerAccept(TComponent* sender);

    bool IsListener() const { return servingList_ != nullptr; }
    // In a serving component, the listener that made it; null in a listener.
    TNMGeneralServer* Listener() const { return listener_; }
    // The sessions listed at the moment, from their accept to the end of
    // their Serve, those still setting up included (a listener's count).
    std::size_t ServingCount() const;
    // The listener is being destroyed: Serve() should end.
    bool Stopping() const;
    // Ends every session and joins every serving thread; the listener
    // accepts no more. Called on the listener's thread; idempotent.
    void StopServing();

protected:
    // The virtual constructor: a new serving component of the listener's
    // own class, with the listener as its owner. Runs on the serving thread,
    // while the listener goes on (its session is listed already).
    virtual std::unique_ptr<TNMGeneralServer> NewServingComponent();

private:
    friend class InstantiateServethread;
    struct ServingList;
    struct ServingEntry;
    struct Job;
    // Lists a session for accepted and starts its serving thread, or keeps
    // the socket until descriptors are free again. Under ServerLock.
    void StartServing(platform::sock::SOCKET accepted);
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

// One serving thread: made by the listener for an accepted socket and its
// listed entry (a job); for each job it makes the serving component on its
// own thread, attaches it to the entry, runs its Serve(), takes the entry
// off the list and frees the component there. Then it waits a while for the
// listener to hand it the next job, and ends when none comes, when enough
// threads wait already, or when the listener stops. The listener joins the
// thread once it has ended.
class InstantiateServethread {
public:
    InstantiateServethread(TNMGeneralServer* listener, TNMGeneralServer::Job first);
    ~InstantiateServethread();
    InstantiateServethread(const InstantiateServethread&) = delete;
    InstantiateServethread& operator=(const InstantiateServethread&) = delete;

    bool Ended() const { return ended_; }

private:
    void Execute(TNMGeneralServer::Job job);
    // Serves one job; true when the thread is to wait for the next.
    bool Serve(TNMGeneralServer::Job& job, bool first);
    // Counts the thread among those waiting for a job, unless enough wait
    // already or the listener stops.
    bool WillWait();
    // The next job for a thread counted as waiting, or false when it is to
    // end.
    bool NextJob(TNMGeneralServer::Job& job);

    TNMGeneralServer* listener_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};
