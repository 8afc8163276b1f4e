// What the benchmarks print of their interleaved rounds: the spread of a figure, and the load
// the machine had, so that a reader can tell a quiet run from a disturbed one.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace Kestrel::Bench {

struct Spread {
    double min, median, max;
};

// values must not be empty.
inline Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return Spread{values.front(), median, values.back()};
}

inline void PrintLoad(const char* when) {
    double load[1];
    if (getloadavg(load, 1) == 1) std::printf("load average %s: %.2f\n", when, load[0]);
}

}  // namespace Kestrel::Bench
