#pragma once

#include <functional>

namespace cpuprobe {

// Instruction sets the worker's libraries are built for, in the order the console names them;
// a missing one ends the probe with its code.
struct Feature
{
    int code;
    const char *name;
};

inline constexpr Feature kFeatures[] = {
    {100, "MMX"},  {101, "SSE"},    {102, "SSE2"},   {103, "SSE3"},
    {104, "SSSE3"}, {105, "SSE4_1"}, {106, "SSE4_2"}, {107, "POPCNT"},
};

// 0 when every feature is present, otherwise the code of the first missing one.
// `has` answers for one name of kFeatures (injected, so the mapping is testable anywhere).
inline int exitCode(const std::function<bool(const char *name)> &has)
{
    for (const Feature &f : kFeatures)
        if (!has(f.name))
            return f.code;
    return 0;
}

} // namespace cpuprobe
