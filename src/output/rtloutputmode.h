// How analyzer samples become RTL-TCP output.

#ifndef RTLOUTPUTMODE_H
#define RTLOUTPUTMODE_H

enum class RtlOutputMode : int {
    // Each analyzer sample followed by five zero samples, byte-exact.
    ZeroInsertion = 0,
    // Band-limited resampling to the rate the client asked for.
    Resampled = 1,
};

#endif // RTLOUTPUTMODE_H
