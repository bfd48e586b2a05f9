// The DLL's own allocation functions. The module allocates only with new (std::nothrow) and frees
// with delete; the C++ runtime's versions of these are written in terms of the throwing new and
// bring the whole exception machinery with them (unwinder, type information, a terminate handler
// that demangles names), several times the size of the module's own code. These go straight to the
// C runtime's heap, which the module imports anyway.
//
// The throwing new is deliberately not defined: nothing in the module may use it, because a failed
// allocation must skip a step, not end the host. A use of it would link the runtime's version back
// in and show as a DLL over its size bound.
#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
