#pragma once
// What one client address may cost the server, shared by all its sessions:
// how many sessions it may hold at once (and how many all addresses may
// hold together), and how fast its refused passwords are answered.
//
// When all addresses together hold as many sessions as they may, a new one
// takes the place of the oldest session not logged in, which is told to go
// (its evict action runs); only when every session has logged in is the
// new one refused. So connections that never log in cannot keep a client
// out that does.
//
// A refused PASS is answered at a time the guard gives out: at least the
// session's own pause after the refusal, and never sooner than a spacing
// after the previous refusal of the same address, a spacing that grows
// with every refusal. So many connections from one address guessing side
// by side share one slow queue, while another address (and a right
// password from any) is answered at once. An address that stays quiet long
// enough is forgotten.
//
// Thread-safe: every member may be called from any serving thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace pop3d {

class Guard {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t maxSessions = SIZE_MAX;
        std::size_t maxPerAddress = 10;
        // The spacing after the n-th refusal of an address: n times `step`,
        // at most `maxSpacing`.
        std::chrono::milliseconds step{100};
        std::chrono::milliseconds maxSpacing{10'000};
        // An address whose last refusal is this far behind starts afresh.
        std::chrono::milliseconds forgetAfter{600'000};
    };

    explicit Guard(Limits limits, std::function<Clock::time_point()> now = Clock::now);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    struct Occupant {
        std::string address;
        std::function<void()> evict;
        bool loggedIn = false;
        bool evicted = false; // no longer counted
    };

public:
    // One session of an address, counted while it lives.
    class Seat {
    public:
        Seat() = default;
        Seat(Seat&& other) noexcept;
        Seat& operator=(Seat&& other) noexcept;
        ~Seat();
        explicit operator bool() const { return guard_ != nullptr; }
        // The session has logged in: it is never evicted.
        void LoggedIn();

    private:
        friend class Guard;
        Seat(Guard* guard, std::list<Occupant>::iterator at) : guard_(guard), at_(at) {}
        void Leave();
        Guard* guard_ = nullptr;
        std::list<Occupant>::iterator at_;
    };

    // A seat for a new session of address, or an empty one when the address
    // holds as many as it may, or when the server does and all of them have
    // logged in. evict is run (under the guard's lock, from the thread that
    // enters) when a newer session takes this one's place; it must only
    // tell the session to end, and the seat stays valid until it goes.
    Seat Enter(std::string_view address, std::function<void()> evict = {});
    // Records a refused password of address and tells how long its answer
    // is to wait: at least `pause`, and up to the address's next free slot.
    std::chrono::milliseconds Refused(std::string_view address, std::chrono::milliseconds pause);

    std::size_t Sessions() const;

private:
    struct Address {
        std::size_t sessions = 0;
        std::size_t refusals = 0;
        Clock::time_point next{}; // the earliest answer of its next refusal
    };
    // One session of address fewer. Under lock_.
    void Uncount(const std::string& address);
    // Drops addresses with no session whose refusals are forgotten. Under lock_.
    void Prune(Clock::time_point now);

    const Limits limits_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex lock_;
    std::map<std::string, Address, std::less<>> addresses_; // under lock_
    std::list<Occupant> seated_;                            // under lock_, oldest first
    std::size_t sessions_ = 0;                              // under lock_: counted occupants
    std::size_t pruneAt_ = 1024;                            // under lock_
};

} // namespace pop3d
