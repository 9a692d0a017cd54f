// WAVE data of any shape: the reader must never look outside it.
#include "platform/wave.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    platform::Wave wave;
    if (platform::ParseWave({data, size}, &wave)) {
        volatile unsigned sum = 0;
        for (std::uint8_t byte : wave.samples)
            sum += byte;
        if (wave.Frames() * wave.FrameBytes() > wave.samples.size())
            __builtin_trap();
    }
    return 0;
}
