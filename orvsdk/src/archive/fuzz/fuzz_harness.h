// The frame the archive fuzz harnesses share. A harness has a FuzzOne that
// answers an empty string when every rule held for an input, else what went
// wrong. Built as a libFuzzer target (ORV_LIBFUZZER) a broken rule aborts;
// built as a test, mutated seeds run for a fixed budget from a fixed seed
// (ORV_FUZZ_SEED and ORV_FUZZ_ROUNDS change them).
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>
#endif

namespace arc_fuzz {

using FuzzFunction = std::string (*)(const uint8_t* data, size_t size);

inline std::string g_workDir;

inline void RemoveWorkDir() {
    std::error_code e;
    std::filesystem::remove_all(g_workDir, e);
}

// One folder per process, removed when it ends; empty when none could be
// made.
inline const std::filesystem::path& WorkDir(const char* prefix) {
    static const std::filesystem::path dir = [prefix] {
        std::string t =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
        if (mkdtemp(t.data()) == nullptr) {
            return std::filesystem::path();
        }
        g_workDir = t;
        std::atexit(RemoveWorkDir);
        return std::filesystem::path(t);
    }();
    return dir;
}

inline std::string FuzzInput(FuzzFunction fuzzOne, const std::string& input) {
    return fuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

#ifdef ORV_LIBFUZZER

// What libFuzzer's entry does with an input: a broken rule ends the run.
inline int Report(const char* label, const std::string& why) {
    if (!why.empty()) {
        std::fprintf(stderr, "%s fuzz: %s\n", label, why.c_str());
        std::abort();
    }
    return 0;
}

#else

inline uint32_t EnvOr(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

inline uint32_t Rounds() {
    return EnvOr("ORV_FUZZ_ROUNDS", 1500);
}

// Each round takes the seeds in turn, lets mutate(input, rng) change the
// copy and hands it to fuzzOne; the first broken rule fails the test with
// its round.
template <typename Mutate>
void MutationRounds(FuzzFunction fuzzOne, const std::vector<std::string>& seeds, Mutate mutate) {
    std::mt19937 rng(EnvOr("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = Rounds();
    for (uint32_t i = 0; i < rounds; ++i) {
        std::string input = seeds[i % seeds.size()];
        mutate(input, rng);
        ASSERT_EQ(FuzzInput(fuzzOne, input), "") << "round " << i;
    }
}

#endif

}  // namespace arc_fuzz
