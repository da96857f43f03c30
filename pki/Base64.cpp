/*
 * Decodes Base64 by putting OpenSSL's Base64 filter BIO on top of a memory BIO that holds the text
 * and reading the decoded bytes in 512-byte steps into a growing vector. Line feeds are removed
 * first and the filter runs in no-newline mode, so the whole text is read as one line. An
 * error-queue mark held for the whole call pops whatever OpenSSL queues during the decode.
 */
#include "pki/Base64.h"

#include "pki/Exception.h"
#include "pki/OpensslPtr.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace {

// Whatever the filter queues for text it refuses is not left for a later
// OpensslException to report.
struct ErrorMark {
    ErrorMark() { ERR_set_mark(); }
    ~ErrorMark() { ERR_pop_to_mark(); }
};

} // namespace

std::vector<unsigned char> Base64::decodeBytes(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    // BIO_new_mem_buf takes an int length, so longer text is refused rather than cut.
    if (text.size() > INT_MAX)
        BOOST_THROW_EXCEPTION(Base64DecodeException());

    ErrorMark mark;
    Openssl::BioPtr chain(BIO_new(BIO_f_base64()));
    if (!chain)
        BOOST_THROW_EXCEPTION(OpensslException());
    // Without this flag the filter expects newline-ended lines; here the text is one line.
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO* memory = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!memory)
        BOOST_THROW_EXCEPTION(OpensslException());
    BIO_push(chain.get(), memory);

    const std::size_t kChunk = 512;
    std::vector<unsigned char> bytes;
    std::size_t count = 0;
    for (;;) {
        // Room for one more chunk past the bytes read so far; the vector is cut back to count
        // after the loop.
        bytes.resize(count + kChunk);
        const int n = BIO_read(chain.get(), bytes.data() + count, static_cast<int>(kChunk));
        if (n < 0)
            BOOST_THROW_EXCEPTION(Base64DecodeException());
        if (n == 0)
            break;
        count += static_cast<std::size_t>(n);
    }
    bytes.resize(count);
    // A non-empty text that yields no bytes counts as a failure; an empty text gives an empty
    // vector.
    if (!text.empty() && count == 0)
        BOOST_THROW_EXCEPTION(Base64DecodeException());
    return bytes;
}
