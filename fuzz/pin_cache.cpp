// Fuzz target: the PIN cache file's reader, the code that reads the cache's
// file (pki/PinCacheFile.h).  Whatever the bytes, the reader finishes and
// stays within them; a file it reads is written back as a text that reads
// to the same entries.
#include "pki/PinCacheFile.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PinMap pins;
    const pinCacheFile::WipeValues wipePins(pins);
    if (pinCacheFile::parse(reinterpret_cast<const char*>(data), size, pins) !=
        pinCacheFile::Reading::pins)
        return 0;

    pinCacheFile::Text written;
    pinCacheFile::compose(pins, written);
    PinMap again;
    const pinCacheFile::WipeValues wipeAgain(again);
    if (pinCacheFile::parse(written.data(), written.size(), again) != pinCacheFile::Reading::pins ||
        again != pins)
        std::abort();
    return 0;
}
