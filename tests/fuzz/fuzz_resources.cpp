// Compiled resources of any shape: the walker must never read outside them.
#include "platform/resource_blob.h"

#include <cstdint>

// Runs a full walk and three lookups over the fuzzer's bytes, reading each entry's data and name
// so that a span reaching outside the blob is touched.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> blob(data, size);
    // Volatile, so that the compiler cannot drop the reads.
    volatile unsigned sum = 0;
    platform::WalkResources(blob, [&](const platform::ResourceEntry& entry) {
        for (std::uint8_t byte : entry.data)
            sum += byte;
        for (std::uint8_t byte : entry.name.text)
            sum += byte;
        return true;
    });
    platform::ResourceEntry found;
    platform::FindResourceEntry(blob, RT_DIALOG, "padorello", &found);
    platform::FindResourceEntry(blob, RT_RCDATA, MAKEINTRESOURCEA(1000), &found);
    platform::FindResourceEntry(blob, "WAVE", "#1031", &found);
    return 0;
}
