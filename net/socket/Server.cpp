#include "net/socket/Server.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Messages.h"

namespace sock = platform::sock;

namespace {

// Serialises the handing out of sessions with their unlisting, across all
// listeners.
std::mutex ServerLock;

// A serving thread has ended; a session has set up; a session has ended.
constexpr std::uint32_t kThreadEnded = WM_USER + 1;
constexpr std::uint32_t kThreadReady = WM_USER + 2;
constexpr std::uint32_t kSessionEnded = WM_USER + 3;
// Sessions that may still be opening their first descriptors: the spare
// ones are counted for each of them too.
constexpr int kMaxStarting = 32;
// A serving thread whose session has ended waits this long for another
// before it ends, and at most this many wait.
constexpr auto kIdleThreadTime = std::chrono::seconds(10);
constexpr int kMaxIdleThreads = 256;
constexpr WPARAM kBackOffTimer = 1;
// How long a listener out of descriptors waits at most before it tries
// again: short enough to serve soon, long enough not to spin.
constexpr int kBackOffMs = 200;
// What a serving thread opens at most besides its socket: its event loop's
// wake-up descriptor, the socket its component starts with, a replacement
// socket, and the files of its work, with room to spare. Its event loop
// cannot start without them (the process would end), so a thread starts
// only when they are free.
constexpr int kServingDescriptors = 8;

} // namespace

// One session in the serving list: listed by the listener at its accept,
// before its component exists; its serving thread attaches the component
// once made and unlists the entry at its end. Abort and the attaching both
// happen under the list's lock, so a cancel finds either the component or
// the mark, never neither.
struct TNMGeneralServer::ServingEntry {
    TNMGeneralServer* component = nullptr; // under the list's lock; null while setting up
    bool cancelRequested = false;          // under the list's lock: an Abort came before the component
    // Where it is in the list, while it is listed; under the list's lock.
    std::optional<std::list<std::shared_ptr<ServingEntry>>::iterator> listed;
};

// What a serving thread needs to serve one session, copied from the
// listener on its own thread at the accept.
struct TNMGeneralServer::Job {
    std::shared_ptr<ServingEntry> entry;
    sock::SOCKET accepted = sock::INVALID_SOCKET;
    TSockAddrIn peer;
    TNotifyEvent onConnect;
    TNotifyEvent onDisconnect;
};

struct TNMGeneralServer::ServingList {
    mutable std::mutex lock;
    std::list<std::shared_ptr<ServingEntry>> entries; // under lock
    std::atomic<bool> stopping{false};
    std::atomic<int> starting{0};        // sessions not yet set up
    std::atomic<int> threadsStarting{0}; // threads not yet through their first set-up
    // The listener's thread alone touches the threads.
    std::list<std::unique_ptr<InstantiateServethread>> threads;
    // Sessions handed to threads that wait for one: a thread whose session
    // has ended takes the next instead of ending, so a burst of sessions
    // does not pay for a thread each.
    std::mutex poolLock;
    std::condition_variable jobArrived;
    std::deque<Job> jobs; // under poolLock
    int idle = 0;         // under poolLock: threads waiting for a job

    void Unlist(ServingEntry& entry)
    {
        std::lock_guard guard(lock);
        if (entry.listed)
            entries.erase(std::exchange(entry.listed, std::nullopt).value());
    }
};

TNMGeneralServer::TNMGeneralServer(TComponent* owner)
    : TPowersock(owner), listener_(dynamic_cast<TNMGeneralServer*>(owner))
{
    if (listener_)
        return;
    servingList_ = std::make_unique<ServingList>();
    noticeWindow_ = std::make_unique<TMessageWindow>([this](TMessage& m) { Notice(m); });
}

TNMGeneralServer::~TNMGeneralServer()
{
    MarkDestroying();
    StopServing();
    noticeWindow_.reset();
    servingList_.reset();
}

void TNMGeneralServer::StopServing()
{
    if (!servingList_)
        return;
    servingList_->stopping = true;
    if (accepting_) {
        accepting_ = false;
        WatchSocket(SocketNotifyMessage, 0);
    }
    try {
        Abort();
    } catch (...) {
    }
    // Each thread is joined: nothing of the listener is freed while a
    // Serve may still run. Those waiting for a session end at once.
    {
        std::lock_guard lock(servingList_->poolLock);
        servingList_->jobArrived.notify_all();
    }
    servingList_->threads.clear();
    if (waiting_ != sock::INVALID_SOCKET)
        sock::CloseSocket(std::exchange(waiting_, sock::INVALID_SOCKET));
}

void TNMGeneralServer::Loaded()
{
    TPowersock::Loaded();
    if (Designing() || !IsListener())
        return;
    OnIncomingConnection = [this](TComponent* sender) { ServerAccept(sender); };
    Listen(false);
}

void TNMGeneralServer::Connect() {}

void TNMGeneralServer::Abort()
{
    if (!servingList_) {
        TPowersock::Abort();
        return;
    }
    std::lock_guard lock(servingList_->lock);
    for (const auto& entry : servingList_->entries) {
        if (entry->component)
            entry->component->Cancel();
        else
            entry->cancelRequested = true;
    }
}

void TNMGeneralServer::Serve() {}

std::unique_ptr<TNMGeneralServer> TNMGeneralServer::NewServingComponent()
{
    return std::make_unique<TNMGeneralServer>(this);
}

std::size_t TNMGeneralServer::ServingCount() const
{
    if (!servingList_)
        return 0;
    std::lock_guard lock(servingList_->lock);
    return servingList_->entries.size();
}

bool TNMGeneralServer::Stopping() const
{
    const TNMGeneralServer* listener = listener_ ? listener_ : this;
    return listener->servingList_ && listener->servingList_->stopping;
}

void TNMGeneralServer::ServerAccept(TComponent*)
{
    {
        std::lock_guard lock(ServerLock);
        try {
            FAsyncDone = true;
            // Lists the new session, so OnClientContact's ServingCount and
            // Abort reach it, whatever its thread has done so far.
            StartServing(Accept());
        } catch (...) {
            const std::int32_t error = GetLastErrorNo();
            if (error == sock::WSAEMFILE || error == sock::WSAENOBUFS)
                PauseAccepting();
        }
    }
    ReapThreads();
    if (OnClientContact)
        OnClientContact(this);
}

void TNMGeneralServer::StartServing(sock::SOCKET accepted)
{
    ServingList& list = *servingList_;
    if (list.stopping) {
        sock::CloseSocket(accepted);
        return;
    }
    if (list.starting >= kMaxStarting) {
        waiting_ = accepted;
        PauseAccepting();
        return;
    }
    std::shared_ptr<ServingEntry> entry;
    // Listed before its thread takes it: the thread unlists it at its end.
    const auto listed = [&] {
        entry = std::make_shared<ServingEntry>();
        std::lock_guard lock(list.lock);
        entry->listed = list.entries.insert(list.entries.end(), entry);
        ++list.starting;
        return Job{entry, accepted, RemoteAddress(), OnConnect, OnDisconnect};
    };
    try {
        {
            // A thread that waits for a session takes it; each job queued
            // has a waiting thread of its own, which needs no descriptor
            // that it does not hold already.
            std::lock_guard lock(list.poolLock);
            if (list.idle > static_cast<int>(list.jobs.size())) {
                list.jobs.push_back(listed());
                list.jobArrived.notify_one();
                return;
            }
        }
        const int threads = list.threadsStarting;
        if (!sock::HaveSpareDescriptors(accepted, kServingDescriptors * (threads + 1))) {
            waiting_ = accepted;
            PauseAccepting();
            return;
        }
        Job job = listed();
        ++list.threadsStarting;
        try {
            list.threads.push_back(std::make_unique<InstantiateServethread>(this, std::move(job)));
        } catch (...) {
            --list.threadsStarting;
            throw;
        }
    } catch (...) {
        if (entry) {
            --list.starting;
            list.Unlist(*entry);
        }
        // No thread to serve it (the system has none to give): the client
        // is let go at once and the listener backs off.
        sock::CloseSocket(accepted);
        SetLastErrorNo(sock::WSAENOBUFS);
        throw;
    }
}

void TNMGeneralServer::PauseAccepting()
{
    // The pending connection stays queued and the listener would be told of
    // it again at once: it stops listening to the socket until a serving
    // thread gives a descriptor back, or the back-off ends.
    if (!accepting_)
        return;
    accepting_ = false;
    WatchSocket(SocketNotifyMessage, 0);
    noticeWindow_->SetTimer(kBackOffTimer, kBackOffMs);
}

void TNMGeneralServer::ResumeAccepting()
{
    if (accepting_ || servingList_->stopping)
        return;
    if (waiting_ != sock::INVALID_SOCKET) {
        std::lock_guard lock(ServerLock);
        const sock::SOCKET waiting = std::exchange(waiting_, sock::INVALID_SOCKET);
        accepting_ = true; // StartServing may pause again
        try {
            StartServing(waiting);
        } catch (...) {
        }
        if (!accepting_)
            return;
    }
    accepting_ = true;
    noticeWindow_->KillTimer(kBackOffTimer);
    WatchSocket(SocketNotifyMessage, sock::FD_ACCEPT);
}

void TNMGeneralServer::ReapThreads()
{
    servingList_->threads.remove_if([](const auto& thread) { return thread->Ended(); });
}

void TNMGeneralServer::Notice(TMessage& message)
{
    if (message.Msg == kThreadEnded) {
        ReapThreads();
        ResumeAccepting();
    } else if (message.Msg == kThreadReady || message.Msg == kSessionEnded ||
               (message.Msg == WM_TIMER && message.WParam == kBackOffTimer)) {
        ResumeAccepting();
    }
}

// ---------------------------------------------------------------- serving thread

InstantiateServethread::InstantiateServethread(TNMGeneralServer* listener, TNMGeneralServer::Job first)
    : listener_(listener), thread_([this, job = std::move(first)]() mutable { Execute(std::move(job)); })
{}

InstantiateServethread::~InstantiateServethread()
{
    if (thread_.joinable())
        thread_.join();
}

void InstantiateServethread::Execute(TNMGeneralServer::Job job)
{
    for (bool first = true;; first = false) {
        if (!Serve(job, first) || !NextJob(job))
            break;
    }
    ended_ = true;
    platform::PostMessage(listener_->noticeWindow_->Handle(), kThreadEnded, 0, 0);
}

bool InstantiateServethread::WillWait()
{
    TNMGeneralServer::ServingList& list = *listener_->servingList_;
    std::lock_guard lock(list.poolLock);
    if (list.stopping || list.idle >= kMaxIdleThreads)
        return false;
    ++list.idle;
    return true;
}

bool InstantiateServethread::NextJob(TNMGeneralServer::Job& job)
{
    // No component lives on this thread while it waits, so it has no events
    // to run: it blocks on the pool's condition until a session comes, the
    // listener stops, or it has waited long enough.
    TNMGeneralServer::ServingList& list = *listener_->servingList_;
    std::unique_lock lock(list.poolLock);
    const bool got = list.jobArrived.wait_for(lock, kIdleThreadTime, [&] {
        return !list.jobs.empty() || list.stopping;
    }) && !list.jobs.empty();
    --list.idle;
    if (!got)
        return false;
    job = std::move(list.jobs.front());
    list.jobs.pop_front();
    return true;
}

bool InstantiateServethread::Serve(TNMGeneralServer::Job& job, bool first)
{
    TNMGeneralServer::ServingList& list = *listener_->servingList_;
    sock::SOCKET accepted = std::exchange(job.accepted, sock::INVALID_SOCKET);
    std::unique_ptr<TNMGeneralServer> serving;
    bool attached = false;
    bool cancelled = false;
    try {
        serving = listener_->NewServingComponent();
        serving->OnConnect = job.onConnect;
        serving->OnDisconnect = job.onDisconnect;
        serving->AdoptSocket(accepted, job.peer);
        accepted = sock::INVALID_SOCKET;
        std::lock_guard lock(list.lock);
        // A listener that is going has cancelled the listed ones already;
        // a component made after that is not served at all.
        if (!list.stopping) {
            job.entry->component = serving.get();
            attached = true;
            cancelled = job.entry->cancelRequested;
        }
    } catch (...) {
    }
    // An Abort that came while the component was being made ends its
    // Serve's first wait. Any later one finds the component in the entry,
    // so none is lost; the cancel runs outside the lock because on this
    // thread it reports a status, and a handler may ask for ServingCount.
    if (cancelled)
        serving->Cancel();
    // Its socket is adopted (or never will be), and a new thread has
    // opened its event loop's descriptors.
    --list.starting;
    if (first)
        --list.threadsStarting;
    platform::PostMessage(listener_->noticeWindow_->Handle(), kThreadReady, 0, 0);
    if (accepted != sock::INVALID_SOCKET)
        sock::CloseSocket(accepted);
    if (attached) {
        try {
            serving->Serve();
        } catch (...) {
        }
    }
    // Waiting for the next session from before this one is unlisted: a
    // client that comes the moment it ends is handed to this thread.
    const bool waits = WillWait();
    {
        // Unlisted before the component goes, so no Abort reaches a freed
        // one; an entry whose setting-up failed leaves the list here too.
        std::lock_guard server(ServerLock);
        list.Unlist(*job.entry);
    }
    // Nothing reaches the component once it is unlisted: it goes outside
    // the lock, so that tearing down its socket and windows holds up
    // neither the listener's accepts nor the other sessions' ends.
    serving.reset();
    job = {};
    platform::PostMessage(listener_->noticeWindow_->Handle(), kSessionEnded, 0, 0);
    return waits;
}
