// The packet-id counter starts at 0 in a fresh process: this executable makes
// exactly one packet.
#include <gtest/gtest.h>

#include <vector>

#include "dpi/dpi_packet.h"

TEST(DpiFirstPacket, AreYouThereCarriesIdZero) {
    const unsigned char* p = mkDPIare_you_there_packet();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(p, p + DPI_PACKET_LEN(p)),
              (std::vector<unsigned char>{0, 6, 2, 2, 0, 0, 0, 15}));
}
