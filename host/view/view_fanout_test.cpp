// The fan-out hands every call on to each of its views.
#include "host/view/view_fanout.h"

#include <gtest/gtest.h>

#include <sstream>

#include "host/view/plain_view.h"
#include "host/view/vcd_writer.h"
#include "host/view/view_test_util.h"

namespace zemra::view {
namespace {

using namespace zemra::view::testing;

// Views fed directly serve as the yardstick: a view behind the fan-out must write exactly what its
// twin writes, whichever other views were added.
TEST(ViewFanout, EveryViewSeesEveryEventFlushAndFinish) {
  std::ostringstream plainText;
  std::ostringstream alone;
  std::ostringstream vcdText;
  std::ostringstream vcdAlone;
  PlainView plain(plainText, HeadLocators(), true);
  PlainView reference(alone, HeadLocators(), true);
  VcdWriter vcd(vcdText, HeadLocators(), VcdHeader{"d", "v"});
  VcdWriter vcdReference(vcdAlone, HeadLocators(), VcdHeader{"d", "v"});
  ViewFanout fanout;
  EXPECT_TRUE(fanout.empty());
  fanout.Add(&plain);
  // A null view has to be dropped here, or the first event would be sent through a null pointer.
  fanout.Add(nullptr);
  fanout.Add(&vcd);
  const ViewEvent events[] = {Power(0, true), Led(512, 0, 1), Led(512, 3, 1),
                              Console(600, "o", "x"), Led(1024, 0, 0)};
  for (const ViewEvent& event : events) {
    fanout.OnEvent(event);
    reference.OnEvent(event);
    vcdReference.OnEvent(event);
  }
  // The VCD twin gets no flush, yet both VCD texts must agree after Finish.
  fanout.Flush();
  reference.Flush();
  EXPECT_EQ(plainText.str(), alone.str());  // the flush reached the plain view
  fanout.Finish(2000000000);
  reference.Finish(2000000000);
  vcdReference.Finish(2000000000);
  EXPECT_EQ(plainText.str(), alone.str());
  EXPECT_EQ(vcdText.str(), vcdAlone.str());
  // LEDs 0 and 3 were lit at 512 ms. Finding them in the text also rules out that the comparisons
  // passed on empty output.
  EXPECT_NE(alone.str().find("LEDs *..*.."), std::string::npos);
}

}  // namespace
}  // namespace zemra::view
