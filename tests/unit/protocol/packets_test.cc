#include "protocol/packets.h"

#include <gtest/gtest.h>

namespace tessaro::protocol {
namespace {

TEST(LinkFeedbackBody, ShortReportsLeaveLaterFieldsZero) {
  LinkFeedback full{1, 2, 3, 4, 5, 6, 0x01020304};
  base::Bytes wire = EncodeLinkFeedback(full);
  ASSERT_EQ(wire.size(), 16u);
  EXPECT_EQ(DecodeLinkFeedback(wire), full);
  auto twelve = DecodeLinkFeedback(base::ByteView(wire).first(12));
  ASSERT_TRUE(twelve);
  EXPECT_EQ(twelve->RTT, 5);
  EXPECT_EQ(twelve->OWD, 0);
  EXPECT_EQ(twelve->ReceiveKbps, 0u);
  EXPECT_FALSE(DecodeLinkFeedback(base::ByteView(wire).first(9)));
}

}  // namespace
}  // namespace tessaro::protocol
