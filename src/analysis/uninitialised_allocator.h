#pragma once
// An allocator for the analysis's large arrays, whose every element is
// written before it is read.
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "platform/large_memory.h"

// Allocates like std::allocator but leaves new elements of a resize
// default-initialised: a float matrix of a gigabyte is then only reserved
// address space until the thread that computes a row writes it, instead of
// being zero-filled (and faulted in, page by page) by one thread up front.
// Blocks of 4 MiB and more come straight from the system in large pages
// where it has them: faulting in small pages costs more than the transforms
// that fill them.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    static constexpr size_t kLargeBytes = size_t(4) << 20;

    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n < kLargeBytes / sizeof(T)) return std::allocator<T>::allocate(n);
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* block = reserve_large(n * sizeof(T));
        if (!block) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* p, size_t n) {
        if (n < kLargeBytes / sizeof(T)) return std::allocator<T>::deallocate(p, n);
        release_large(p, n * sizeof(T));
    }

    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

template <class T, class U>
bool operator==(const UninitialisedAllocator<T>&, const UninitialisedAllocator<U>&) noexcept {
    return true;
}
