#include "simdpath.h"

#include <algorithm>

namespace {

SimdPath detectSimdPath()
{
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    // The resampler's AVX2 kernel also uses FMA; both came with the same
    // processors. The AVX-512 kernels need only its foundation.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
        && __builtin_cpu_supports("avx512f"))
        return SimdPath::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return SimdPath::Avx2;
#endif
#if defined(__SSE2__) || defined(_M_X64)
    return SimdPath::Sse2;
#else
    return SimdPath::Scalar;
#endif
}

SimdPath &pathInForce()
{
    static SimdPath path = bestSimdPath();
    return path;
}

} // namespace

SimdPath bestSimdPath()
{
    static const SimdPath best = detectSimdPath();
    return best;
}

SimdPath simdPath() { return pathInForce(); }

SimdPath forceSimdPath(SimdPath path)
{
    pathInForce() = std::min(path, bestSimdPath());
    return pathInForce();
}
