// Operations per second: calls fn in batches of `batch` (with the index in the batch
// when fn takes one) until `seconds` have passed, reading the clock once per batch.
#pragma once

#include <chrono>
#include <type_traits>

namespace vesk::bench {

template <class Fn>
double rate(double seconds, int batch, Fn&& fn) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  long ops = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < batch; i++) {
      if constexpr (std::is_invocable_v<Fn&, int>)
        fn(i);
      else
        fn();
    }
    ops += batch;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < seconds);
  return ops / elapsed;
}

}  // namespace vesk::bench
