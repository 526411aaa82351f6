// Which vector kernels the sample path uses. The fastest one this processor
// runs is the default; tests and benchmarks may force a slower one to
// compare the paths on the same machine.

#ifndef SIMDPATH_H
#define SIMDPATH_H

enum class SimdPath : int { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };

// The fastest path this build and this processor offer.
SimdPath bestSimdPath();
// The path in force: bestSimdPath() unless forced.
SimdPath simdPath();
// Forces a path for the kernels chosen from now on; a path above
// bestSimdPath() falls back to it. Returns the path now in force.
SimdPath forceSimdPath(SimdPath path);

// The kernel for path among one kernel per path: AVX2 from that path on
// where this processor runs it, SSE2 from that path on, scalar otherwise.
// Builds without x86 kernels pass the scalar one for all three.
template <typename Kernel>
Kernel pickSimdKernel(SimdPath path, Kernel avx2, Kernel sse2, Kernel scalar)
{
    if (path >= SimdPath::Avx2 && bestSimdPath() >= SimdPath::Avx2)
        return avx2;
    if (path >= SimdPath::Sse2)
        return sse2;
    return scalar;
}

// The same with an AVX-512 kernel for the paths from AVX-512 on.
template <typename Kernel>
Kernel pickSimdKernel(SimdPath path, Kernel avx512, Kernel avx2, Kernel sse2, Kernel scalar)
{
    if (path >= SimdPath::Avx512 && bestSimdPath() >= SimdPath::Avx512)
        return avx512;
    return pickSimdKernel(path, avx2, sse2, scalar);
}

#endif // SIMDPATH_H
