// A sound converted to another rate, once, as a stream plays it: 16-bit
// stereo frames through a windowed-sinc filter.
#pragma once

#include "platform/wave.h"

#include <cstdint>
#include <vector>

namespace platform {

// wave's frames at rate as 16-bit stereo (left, right, ...), band-limited to
// the lower of the two rates' halves by a Kaiser-windowed sinc. At wave's own
// rate the frames are only converted, sample for sample. looped: the sound
// repeats, so the filter reads across its end into its start, and it comes
// out at the whole number of frames nearest its length at the new rate.
std::vector<std::int16_t> Resample(const Wave& wave, std::uint32_t rate, bool looped);

} // namespace platform
