#pragma once

// A COM interface pointer that is released when it goes out of scope; for the host and the
// module alike (header only: neither links the other).
namespace lumivane {

template<typename T>
struct ComPointer
{
    T *p = nullptr;
    ComPointer() = default;
    ComPointer(const ComPointer &) = delete;
    ComPointer &operator=(const ComPointer &) = delete;
    ~ComPointer()
    {
        if (p)
            p->Release();
    }
    // Where a call that hands out this interface writes it.
    T **out() { return &p; }
    // The same, for calls that take any interface by its IID.
    void **outAny() { return reinterpret_cast<void **>(&p); }
    T *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

} // namespace lumivane
