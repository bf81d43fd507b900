// The writer's shortest digits of a double without the C++ library (the path every macOS takes,
// where std::to_chars for doubles is refused before 13.3) against std::to_chars, in the same run:
// nanoseconds per double, and every double of the check compared digit for digit.
//
//   double_digits [--values N] [--rounds N] [--check N]
#include <time.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "json_writer.h"
#include "platform.h"

#if !KAVO_PLATFORM_HAS_DOUBLE_TO_CHARS
#error "this benchmark compares with std::to_chars, which this C++ library does not give"
#endif

namespace {

using kavo::json::ShortestDigits;

// What shortest_digits does where the library gives no digits.
ShortestDigits without_library(double d) {
  if (const std::optional<ShortestDigits> found = kavo::json::shortest_digits_by_scaling(d)) {
    return *found;
  }
  return kavo::json::shortest_digits_by_rounding(d);
}

bool same(const ShortestDigits& a, const ShortestDigits& b) {
  return a.length == b.length && a.exponent == b.exponent &&
         std::memcmp(a.digits, b.digits, static_cast<std::size_t>(a.length)) == 0;
}

// Any finite positive double, all bit patterns alike.
double any_double(std::mt19937_64& random) {
  for (;;) {
    const double d = std::fabs(std::bit_cast<double>(random()));
    if (std::isfinite(d) && d != 0) return d;
  }
}

// A number as JSON carries it: up to seven digits with up to six after the point.
double decimal(std::mt19937_64& random) {
  static constexpr double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  return static_cast<double>(1 + random() % 9999999) / kScale[random() % 7];
}

template <typename Make>
std::vector<double> values_of(std::size_t n, std::uint64_t seed, Make make) {
  std::mt19937_64 random(seed);
  std::vector<double> values(n);
  for (double& d : values) d = make(random);
  return values;
}

// The thread's CPU time, not the wall clock: on a machine shared with other work the time this
// thread waits for a core is not the writer's.
double cpu_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

template <typename Digits>
double nanoseconds_per_double(const std::vector<double>& values, Digits digits) {
  int sink = 0;
  const double start = cpu_nanoseconds();
  for (double d : values) sink += digits(d).length;
  const double end = cpu_nanoseconds();
  if (sink == 0) std::puts("");  // keeps the loop
  return (end - start) / static_cast<double>(values.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 1000000;
  int rounds = 7;
  std::size_t check = 20000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const auto value = std::strtoull(argv[i + 1], nullptr, 10);
    if (option == "--values") n = value;
    if (option == "--rounds") rounds = static_cast<int>(value);
    if (option == "--check") check = value;
  }

  struct Set {
    const char* name;
    std::vector<double> values;
  };
  const Set sets[] = {{"any bit pattern", values_of(n, 1, any_double)},
                      {"decimals", values_of(n, 2, decimal)}};
  std::printf("%-16s %12s %14s %8s   (median of %d rounds of %zu doubles, taking turns)\n", "",
              "to_chars", "without it", "ratio", rounds, n);
  for (const Set& set : sets) {
    std::vector<double> library, own, ratio;
    for (int round = 0; round < rounds; ++round) {
      library.push_back(nanoseconds_per_double(set.values, kavo::json::shortest_digits));
      own.push_back(nanoseconds_per_double(set.values, without_library));
      ratio.push_back(own.back() / library.back());
    }
    std::printf("%-16s %9.1f ns %11.1f ns %7.2fx\n", set.name, median(library), median(own),
                median(ratio));
  }
  // The printf and strtod path alone, as the writer was before: a tenth of the doubles.
  const std::vector<double> few(sets[0].values.begin(), sets[0].values.begin() + n / 10);
  std::printf("%-16s %9.1f ns %11.1f ns   (printf and strtod alone, %zu doubles)\n",
              "any bit pattern", nanoseconds_per_double(few, kavo::json::shortest_digits),
              nanoseconds_per_double(few, kavo::json::shortest_digits_by_rounding), few.size());

  // Every double of the check, half of them any bit pattern, half decimals, the same digits.
  std::mt19937_64 random(3);
  std::size_t differ = 0;
  std::size_t undecided = 0;
  for (std::size_t i = 0; i < check; ++i) {
    const double d = i % 2 == 0 ? any_double(random) : decimal(random);
    if (!kavo::json::shortest_digits_by_scaling(d)) ++undecided;
    if (same(without_library(d), kavo::json::shortest_digits(d))) continue;
    if (++differ <= 10) std::printf("differs: %a\n", d);
  }
  std::printf("checked %zu doubles: %zu differ from to_chars; %zu (%.4f %%) took the printf path\n",
              check, differ, undecided,
              100.0 * static_cast<double>(undecided) / static_cast<double>(check));
  return differ == 0 ? 0 : 1;
}
