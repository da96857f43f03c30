// The vendor's extended function list and records keep the byte layout of
// the 32-bit ABI they were defined for.
#include <gtest/gtest.h>

#include <cstddef>

#include "zv_pkcs11.h"

namespace {

struct EntryOffset {
    size_t index;     // field index = byte offset in the 32-bit layout / 4
    size_t offset32;  // the vendor's documented byte offset
};

TEST(VendorLayout, ExtendedListEntriesSitAtTheirOffsets)
{
    const EntryOffset rows[] = {
        {ZV_EXT_ENTRY_INDEX(formatToken), 0x08},
        {ZV_EXT_ENTRY_INDEX(getTokenInfoExt), 0x0C},
        {ZV_EXT_ENTRY_INDEX(unblockUserPin), 0x10},
        {ZV_EXT_ENTRY_INDEX(changePinOnDevice), 0x34},
        {ZV_EXT_ENTRY_INDEX(getJournal), 0x58},
        {ZV_EXT_ENTRY_INDEX(signInitNoConfirm), 0x5C},
        {ZV_EXT_ENTRY_INDEX(signNoConfirm), 0x60},
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.index * 4, row.offset32);
    if (sizeof(void *) == 4) {
        EXPECT_EQ(offsetof(pkcs11_ext_function_list, signNoConfirm), 0x60u);
    }
}

TEST(VendorLayout, FixedRecordsHaveTheirSizes)
{
    EXPECT_EQ(sizeof(pkcs11_ext_token_info), size_t{ZV_EXT_TOKEN_INFO_SIZE});
    if (sizeof(void *) == 4) {
        EXPECT_EQ(sizeof(pkcs11_ext_format_info), size_t{ZV_FORMAT_RECORD_SIZE_32});
    }
}

} // namespace
