// opencvtest: tells the console whether this processor runs the worker.
// Exit code 0 when it does, 100-107 for the first missing instruction set.

#include "CpuProbe.h"

#include <cstring>

namespace {

bool cpuHas(const char *name)
{
#if defined(__x86_64__) || defined(__i386__)
    // The builtin takes literal names only, hence the chain.
    if (!std::strcmp(name, "MMX"))
        return __builtin_cpu_supports("mmx");
    if (!std::strcmp(name, "SSE"))
        return __builtin_cpu_supports("sse");
    if (!std::strcmp(name, "SSE2"))
        return __builtin_cpu_supports("sse2");
    if (!std::strcmp(name, "SSE3"))
        return __builtin_cpu_supports("sse3");
    if (!std::strcmp(name, "SSSE3"))
        return __builtin_cpu_supports("ssse3");
    if (!std::strcmp(name, "SSE4_1"))
        return __builtin_cpu_supports("sse4.1");
    if (!std::strcmp(name, "SSE4_2"))
        return __builtin_cpu_supports("sse4.2");
    if (!std::strcmp(name, "POPCNT"))
        return __builtin_cpu_supports("popcnt");
    return false;
#else
    // Other processors have no x86 sets to miss; the worker's libraries are built for them as they are.
    (void)name;
    return true;
#endif
}

} // namespace

int main()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
#endif
    return cpuprobe::exitCode(cpuHas);
}
