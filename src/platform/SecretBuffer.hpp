#pragma once

#include <string.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace velmora {

// Bytes of a secret (a password) kept in one place: allocated once at their
// exact size, never copied, never grown (so no stale copy is left behind a
// reallocation), and overwritten with zeros before the memory goes back.
// Moving hands the one buffer on and leaves the source empty.
template <class Allocator = std::allocator<char>>
class BasicSecretBuffer {
public:
    BasicSecretBuffer() = default;
    explicit BasicSecretBuffer(const Allocator& allocator) : allocator_(allocator) {}
    // Copies `size` bytes from `bytes`, which the caller then wipes.
    BasicSecretBuffer(const char* bytes, std::size_t size, const Allocator& allocator = Allocator())
        : allocator_(allocator) {
        if (size == 0) return;
        data_ = std::allocator_traits<Allocator>::allocate(allocator_, size);
        size_ = size;
        std::memcpy(data_, bytes, size);
    }
    BasicSecretBuffer(const BasicSecretBuffer&) = delete;
    BasicSecretBuffer& operator=(const BasicSecretBuffer&) = delete;
    BasicSecretBuffer(BasicSecretBuffer&& other) noexcept
        : allocator_(other.allocator_), data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)) {}
    BasicSecretBuffer& operator=(BasicSecretBuffer&& other) noexcept {
        if (this != &other) {
            clear();
            allocator_ = other.allocator_;
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~BasicSecretBuffer() { clear(); }

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool contains(char byte) const { return size_ != 0 && std::memchr(data_, byte, size_) != nullptr; }

    // Zeros the bytes and lets the memory go; the buffer is then empty.
    void clear() {
        if (!data_) return;
        ::explicit_bzero(data_, size_);
        std::allocator_traits<Allocator>::deallocate(allocator_, data_, size_);
        data_ = nullptr;
        size_ = 0;
    }

    // A NUL-terminated copy from malloc, for a library that frees what it is
    // given (a PAM conversation reply); null when out of memory.
    char* mallocCopy() const {
        auto* copy = static_cast<char*>(std::malloc(size_ + 1));
        if (!copy) return nullptr;
        if (size_ != 0) std::memcpy(copy, data_, size_);
        copy[size_] = '\0';
        return copy;
    }

private:
    Allocator allocator_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

using SecretBuffer = BasicSecretBuffer<>;

}  // namespace velmora
