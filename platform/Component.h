#pragma once
// The component base: a tree of objects in which the owner frees its
// children. A component created through Make() is owned by its owner and
// lives until the owner is destroyed; a component made without an owner is
// owned by whoever holds its std::unique_ptr.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class TComponent;

// Events: optional handlers called with the sending component first. An
// empty std::function is an unassigned event and is skipped by the sender.
using TNotifyEvent = std::function<void(TComponent* sender)>;

class TComponent {
public:
    explicit TComponent(TComponent* owner = nullptr);
    virtual ~TComponent();

    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    // Creates a child owned by this component.
    template <class T, class... Args>
    T* Make(Args&&... args)
    {
        auto child = std::make_unique<T>(this, std::forward<Args>(args)...);
        T* raw = child.get();
        Adopt(std::move(child));
        return raw;
    }

    TComponent* Owner() const { return owner_; }
    const std::vector<TComponent*>& Components() const { return children_; }

    const std::string& Name() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }

    // Component state. Destroying is set before any destructor of the
    // component runs its own steps, so handlers and reports can test it.
    bool Destroying() const { return destroying_; }
    bool Designing() const { return designing_; }
    bool Loading() const { return loading_; }
    void SetDesigning(bool on) { designing_ = on; }

    // The loading protocol of a form description: BeginLoading while the
    // settings are applied, then Loaded() on every component.
    void BeginLoading();
    virtual void Loaded();

protected:
    // A derived destructor calls this first, so that the state reads as
    // being destroyed during its own teardown.
    void MarkDestroying() { destroying_ = true; }

private:
    void Adopt(std::unique_ptr<TComponent> child);

    TComponent* owner_;
    std::string name_;
    std::vector<TComponent*> children_;              // in creation order
    std::vector<std::unique_ptr<TComponent>> owned_; // same order, owning
    bool destroying_ = false;
    bool designing_ = false;
    bool loading_ = false;
};
