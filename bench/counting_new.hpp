// Counts every heap allocation of the process, so a benchmark can show that
// a path allocates nothing. It replaces the global `new`: include it in one
// source file of a benchmark executable only.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<std::size_t> g_allocations{0};

// Only `new` is replaced: the library's `delete` releases with free(), which
// matches the malloc() below. Kept out of line so the compiler does not pair
// an inlined malloc() with the library's delete and warn.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
