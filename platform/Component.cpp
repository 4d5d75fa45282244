#include "platform/Component.h"

TComponent::TComponent(TComponent* owner) : owner_(owner) {}

TComponent::~TComponent()
{
    destroying_ = true;
    for (auto* child : children_)
        child->destroying_ = true;
    // Newest first, the reverse of construction, so a child never outlives
    // what it was built on.
    children_.clear();
    while (!owned_.empty())
        owned_.pop_back();
}

void TComponent::Adopt(std::unique_ptr<TComponent> child)
{
    children_.push_back(child.get());
    owned_.push_back(std::move(child));
}

void TComponent::BeginLoading()
{
    loading_ = true;
    for (auto* child : children_)
        child->BeginLoading();
}

void TComponent::Loaded()
{
    loading_ = false;
    for (auto* child : children_)
        child->Loaded();
}
