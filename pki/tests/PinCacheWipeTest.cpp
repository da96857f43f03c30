// No copy of a PIN that the PIN cache makes, plain or masked, outlives the
// call that made it: after saves, a load and a removal the process's
// writable memory (heap with its freed blocks, stacks, data) holds none,
// not even once a signal has saved every register on the stack.
#include "ChildProcess.h"
#include "PinCacheFixture.h"

#include <openssl/crypto.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

using namespace pkitest;

namespace {

// What is looked for is kept XORed with this, so that it never stands in
// memory as it is, except where the code under test left it.
const unsigned char kVeil = 0x5c;

std::vector<unsigned char> veiled(const std::string& text, std::size_t from)
{
    std::vector<unsigned char> out;
    for (std::size_t i = from; i < text.size(); ++i)
        out.push_back(static_cast<unsigned char>(text[i]) ^ kVeil);
    return out;
}

struct Region {
    std::uintptr_t begin;
    std::uintptr_t end;
};

// Static, so that listing the regions allocates nothing: an allocation
// could reuse a freed block before it is looked at.
char gMaps[1 << 20];
Region gRegions[16384];

// The process's readable and writable mappings, without the sanitizers'
// shadow (anything above 1 GiB), into gRegions; their number.
std::size_t writableRegions()
{
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    std::size_t size = 0;
    ssize_t n;
    while (fd >= 0 && (n = read(fd, gMaps + size, sizeof gMaps - 1 - size)) > 0)
        size += static_cast<std::size_t>(n);
    if (fd >= 0)
        close(fd);
    gMaps[size] = '\0';
    std::size_t count = 0;
    // Lines: "begin-end perms offset device inode [path]"
    for (char* line = gMaps; *line != '\0' && count < sizeof gRegions / sizeof gRegions[0];) {
        char* next = std::strchr(line, '\n');
        if (next != nullptr)
            *next++ = '\0';
        char* at = line;
        const Region region{static_cast<std::uintptr_t>(std::strtoull(at, &at, 16)),
                            static_cast<std::uintptr_t>(std::strtoull(at + 1, &at, 16))};
        if (std::strncmp(at, " rw", 3) == 0 && region.end - region.begin <= (std::uintptr_t{1} << 30))
            gRegions[count++] = region;
        line = next != nullptr ? next : line + std::strlen(line);
    }
    return count;
}

// Whether memory holds the unveiled needle.  Reads freed blocks on purpose,
// so past AddressSanitizer's checks and without calls it intercepts.
__attribute__((no_sanitize("address"))) bool memoryHolds(const std::vector<unsigned char>& needle)
{
    const std::size_t regions = writableRegions();
    const unsigned char* n = needle.data();
    const std::size_t size = needle.size();
    for (std::size_t r = 0; r < regions; ++r) {
        const Region& region = gRegions[r];
        if (region.end - region.begin < size)
            continue;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(region.begin);
        const unsigned char* last = reinterpret_cast<const unsigned char*>(region.end - size);
        for (; p <= last; ++p) {
            std::size_t i = 0;
            while (i < size && static_cast<unsigned char>(p[i] ^ kVeil) == n[i])
                ++i;
            if (i == size)
                return true;
        }
    }
    return false;
}

// Overwrites the text's buffer and keeps its size.
void overwrite(std::string& text)
{
    OPENSSL_cleanse(&text[0], text.size());
}

void ignoreSignal(int) {}

// Delivers a signal to the process and returns when its handler has run.
// The kernel saves every register (the vector registers too) in the signal's
// frame on the stack, where the bytes stay after the handler returns: what a
// copy left in a register is then in memory, as after any signal the process
// takes.
void saveRegistersOnTheStack()
{
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    raise(SIGUSR1);
}

// 40 random letters and digits.
std::string randomText()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[40];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return std::string();
    std::string text;
    text.reserve(64);
    for (unsigned char b : bytes)
        text.push_back(alphabet[b % (sizeof alphabet - 1)]);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return text;
}

} // namespace

using PinCacheWipe = PinCacheFixture;

TEST_F(PinCacheWipe, NoCopyOfAPinOutlivesTheCall)
{
    const std::string serial = "0000000001";
    const pid_t child = spawn([&] {
        // The masked PIN is made of letters and digits, so that the file's
        // text holds it as it is; the PIN is what masks to it.  A freed
        // block keeps its bytes past the allocator's first 16: the tails
        // are looked for.
        std::string masked = randomText();
        std::string pin;
        pin.reserve(64);
        for (std::size_t i = 0; i < masked.size(); ++i)
            pin.push_back(static_cast<char>(masked[i] ^ serial[i % serial.size()] ^
                                            pinCacheSettings::kMask[i % 32]));
        const std::vector<unsigned char> pinTail = veiled(pin, 16);
        const std::vector<unsigned char> maskedTail = veiled(masked, 16);
        overwrite(masked);

        // The search finds a copy freed without wiping.
        std::string control = randomText();
        const std::vector<unsigned char> controlTail = veiled(control, 16);
        static std::string* volatile freed;
        freed = new std::string(control);
        delete freed;
        overwrite(control);
        if (masked.empty() || !memoryHolds(controlTail))
            return 10;

        {
            PinCache cache(m_folder, m_semaphore);
            cache.save("0000000002", "another PIN of some length, longer than 16");
            cache.save(serial, pin);
            boost::optional<std::string> loaded = cache.load(serial);
            if (!loaded || *loaded != pin) // no temporary copy of pin
                return 11;
            overwrite(*loaded);
            cache.save(serial, pin);
            if (!cache.remove(serial))
                return 12;
        }
        overwrite(pin);
        saveRegistersOnTheStack();

        if (memoryHolds(pinTail))
            return 2;
        if (memoryHolds(maskedTail))
            return 3;
        return 0;
    });
    // 2: a plain copy, 3: a masked copy was found
    EXPECT_EQ(waitExit(child, 120000), 0);
}
