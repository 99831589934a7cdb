#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace tessary::async::detail {

// A FIFO of values in one circular array (power-of-two capacity) that grows by doubling and keeps its
// capacity, so a stream that holds a steady number of frames allocates nothing per frame (a deque frees
// and allocates a block every few frames). A large array left empty is given back.
template<class T>
class Ring {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    void pushBack(T&& v)
    {
        if (size_ == slots_.size())
            grow();
        slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(v));
        ++size_;
    }

    T popFront()
    {
        auto& slot = slots_[head_];
        T v = std::move(*slot);
        slot.reset();
        head_ = (head_ + 1) & (slots_.size() - 1);
        if (--size_ == 0 && slots_.size() > keptCapacity) {
            slots_ = {};
            head_ = 0;
        }
        return v;
    }

    void swap(Ring& other) noexcept
    {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

private:
    static constexpr std::size_t keptCapacity = 1024;

    void grow()
    {
        std::vector<std::optional<T>> next(slots_.empty() ? 16 : slots_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i)
            next[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_.swap(next);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

} // namespace tessary::async::detail
