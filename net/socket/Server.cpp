#include "net/socket/Server.h"

#include <list>
#include <utility>
#include <vector>

#include "platform/Messages.h"

namespace sock = platform::sock;

namespace {

// Serialises the making of serving threads with their teardown, across all
// listeners.
std::mutex ServerLock;

constexpr std::uint32_t kThreadEnded = WM_USER + 1;
constexpr std::uint32_t kThreadReady = WM_USER + 2;
// Serving threads that may still be opening their first descriptors: the
// spare ones are counted for them too, so only a few start at once.
constexpr int kMaxStarting = 4;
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
};

struct TNMGeneralServer::ServingList {
    mutable std::mutex lock;
    std::vector<std::shared_ptr<ServingEntry>> entries; // under lock
    std::atomic<bool> stopping{false};
    std::atomic<int> starting{0}; // threads not yet set up
    // The listener's thread alone touches the threads.
    std::list<std::unique_ptr<InstantiateServethread>> threads;

    void Unlist(const ServingEntry& entry)
    {
        std::lock_guard guard(lock);
        std::erase_if(entries, [&](const auto& listed) { return listed.get() == &entry; });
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
    // Serve may still run.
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
    if (servingList_->stopping) {
        sock::CloseSocket(accepted);
        return;
    }
    const int starting = servingList_->starting;
    if (starting >= kMaxStarting || !sock::HaveSpareDescriptors(accepted, kServingDescriptors * (starting + 1))) {
        waiting_ = accepted;
        PauseAccepting();
        return;
    }
    std::shared_ptr<ServingEntry> entry;
    try {
        ++servingList_->starting;
        entry = std::make_shared<ServingEntry>();
        // Listed before its thread starts: the thread unlists it at its end.
        {
            std::lock_guard lock(servingList_->lock);
            servingList_->entries.push_back(entry);
        }
        servingList_->threads.push_back(std::make_unique<InstantiateServethread>(this, entry, accepted));
    } catch (...) {
        --servingList_->starting;
        if (entry)
            servingList_->Unlist(*entry);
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
    } else if (message.Msg == kThreadReady || (message.Msg == WM_TIMER && message.WParam == kBackOffTimer)) {
        ResumeAccepting();
    }
}

// ---------------------------------------------------------------- serving thread

InstantiateServethread::InstantiateServethread(TNMGeneralServer* listener,
                                               std::shared_ptr<TNMGeneralServer::ServingEntry> entry,
                                               sock::SOCKET accepted)
    : listener_(listener), entry_(std::move(entry)), peer_(listener->RemoteAddress()), onConnect_(listener->OnConnect),
      onDisconnect_(listener->OnDisconnect), thread_([this, accepted] { Execute(accepted); })
{}

InstantiateServethread::~InstantiateServethread()
{
    if (thread_.joinable())
        thread_.join();
}

void InstantiateServethread::Execute(sock::SOCKET accepted)
{
    TNMGeneralServer::ServingList& list = *listener_->servingList_;
    std::unique_ptr<TNMGeneralServer> serving;
    bool attached = false;
    bool cancelled = false;
    try {
        serving = listener_->NewServingComponent();
        serving->OnConnect = onConnect_;
        serving->OnDisconnect = onDisconnect_;
        serving->AdoptSocket(accepted, peer_);
        accepted = sock::INVALID_SOCKET;
        std::lock_guard lock(list.lock);
        // A listener that is going has cancelled the listed ones already;
        // a component made after that is not served at all.
        if (!list.stopping) {
            entry_->component = serving.get();
            attached = true;
            cancelled = entry_->cancelRequested;
        }
    } catch (...) {
    }
    // An Abort that came while the component was being made ends its
    // Serve's first wait. Any later one finds the component in the entry,
    // so none is lost; the cancel runs outside the lock because on this
    // thread it reports a status, and a handler may ask for ServingCount.
    if (cancelled)
        serving->Cancel();
    // Its event loop and socket are made (or never will be).
    --list.starting;
    platform::PostMessage(listener_->noticeWindow_->Handle(), kThreadReady, 0, 0);
    if (accepted != sock::INVALID_SOCKET)
        sock::CloseSocket(accepted);
    if (attached) {
        try {
            serving->Serve();
        } catch (...) {
        }
    }
    {
        // Unlisted before the component goes, so no Abort reaches a freed
        // one; an entry whose setting-up failed leaves the list here too.
        std::lock_guard server(ServerLock);
        list.Unlist(*entry_);
        serving.reset();
    }
    ended_ = true;
    platform::PostMessage(listener_->noticeWindow_->Handle(), kThreadEnded, 0, 0);
}
