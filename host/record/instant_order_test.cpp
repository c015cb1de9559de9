// One instant's records come out by object and, within one object, as they came; an instant
// that ends writes its records before the next one's, whatever order the objects answered in.
#include "host/record/instant_order.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zemra::record {
namespace {

TEST(InstantOrderTest, AnInstantIsWrittenByObjectInEachObjectsOwnOrder) {
  // Two runs of one instant: the same records of objects 3 and 7, the objects interleaved
  // differently, each object's own order the same.
  const std::vector<std::vector<std::pair<uint64_t, std::string>>> runs = {
      {{7, "b1"}, {3, "a1"}, {7, "b2"}, {3, "a2"}},
      {{3, "a1"}, {3, "a2"}, {7, "b1"}, {7, "b2"}},
  };
  for (const auto& run : runs) {
    std::vector<std::string> written;
    InstantOrder order;
    for (const auto& [key, name] : run) {
      order.Add(100, key, [&written, name = name] { written.push_back(name); });
    }
    EXPECT_TRUE(written.empty()) << "nothing goes out before its instant ends";
    order.Add(200, 1, [&written] { written.push_back("next"); });
    EXPECT_EQ(written, (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
    order.Reach(200);  // the same instant: nothing to write yet
    EXPECT_EQ(written.size(), 4u);
    order.Reach(300);
    order.FlushAll();
    EXPECT_EQ(written.back(), "next");
    EXPECT_EQ(written.size(), 5u);
  }
}

}  // namespace
}  // namespace zemra::record
