#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace core {

// A value that tells its listeners when it changes. Setting the value it already holds tells
// nobody. Listeners run on the thread that sets the value, in the order they were added; a
// listener may remove itself (or others) while it runs.
template <typename T>
class ValueNotifier {
public:
    using ListenerId = std::uint64_t;

    explicit ValueNotifier(T initial) : value_(std::move(initial)) {}

    const T& value() const { return value_; }

    void setValue(T next)
    {
        if (next == value_)
            return;
        value_ = std::move(next);
        auto snapshot = listeners_;
        for (auto& [id, listener] : snapshot) {
            if (isListening(id))
                listener();
        }
    }

    ListenerId addListener(std::function<void()> listener)
    {
        ListenerId id = nextId_++;
        listeners_.emplace_back(id, std::move(listener));
        return id;
    }

    void removeListener(ListenerId id)
    {
        std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
    }

    std::size_t listenerCount() const { return listeners_.size(); }

private:
    bool isListening(ListenerId id) const
    {
        for (const auto& entry : listeners_)
            if (entry.first == id)
                return true;
        return false;
    }

    T value_;
    std::vector<std::pair<ListenerId, std::function<void()>>> listeners_;
    ListenerId nextId_ = 1;
};

} // namespace core
