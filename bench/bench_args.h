// The command line of the benchmarks that compare builds: "--runs N" and the programs to run.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Kestrel::Bench {

struct BenchArgs {
    int runs;
    std::vector<std::string> programs;
};

inline BenchArgs ReadBenchArgs(int argc, char** argv, int defaultRuns) {
    BenchArgs args{defaultRuns, {}};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            args.runs = std::max(1, std::atoi(argv[++i]));
        } else {
            args.programs.push_back(argv[i]);
        }
    }
    return args;
}

}  // namespace Kestrel::Bench
