// The kernel's fast paths, each against what the slow one gives: loading many images at once
// (their object hosts start together, yet the record of their start-up, their lines, their
// problems and their OIDs are what loading them one by one gives, and no host is left behind);
// messages handed ahead to a busy object's host, also while it waits on its own calls; Sends
// told on credit.
#include <sys/wait.h>

#include "host/kernel/kernel_test_support.h"

namespace zemra::kernel {
namespace {

struct Seen {
  std::vector<std::optional<OID>> oids;
  std::vector<std::pair<OID, std::string>> record;
  std::vector<std::string> problems;
  std::vector<std::string> console;
  bool childLeft = false;  // a host still running or unreaped once the kernel is gone
};

class LoadAllTest : public KernelTest {
 protected:
  Seen Boot(const std::vector<ImageSpec>& images, bool together) {
    console.clear();
    Start(Options());
    Seen seen;
    if (together) {
      seen.oids = kernel->LoadAll(images);
    } else {
      for (const ImageSpec& image : images) {
        seen.oids.push_back(kernel->Load(image));
        if (!seen.oids.back() && image.system) break;
      }
    }
    for (const RecordEntry& entry : kernel->Record())
      seen.record.push_back({entry.oid, entry.what});
    seen.problems = kernel->Problems();
    seen.console = console;
    kernel.reset();
    seen.childLeft = waitpid(-1, nullptr, WNOHANG) != -1;
    return seen;
  }
};

TEST_F(LoadAllTest, TogetherGivesWhatOneByOneGives) {
  const std::string broken = TempDir("bad") + "/broken.so";
  std::ofstream(broken) << "not an image";
  const ImageSpec probe{ZEMRA_PROBE_IMAGE, "", false};
  auto named = [&](const char* name, bool system = false) {
    return ImageSpec{ZEMRA_PROBE_IMAGE, name, system};
  };
  struct Case {
    const char* what;
    std::vector<ImageSpec> images;
    size_t tried;  // images LoadAll gets to
  } cases[] = {
      {"five probes", {named("a"), named("b"), named("c"), named("d"), named("e")}, 5},
      {"one that cannot start, between others",
       {named("a"), {broken, "", false}, named("c"), named("d")},
       4},
      {"an unreadable file and a name taken",
       {named("a"), {broken + ".missing", "", false}, named("c"), named("a"), named("e")},
       5},
      {"a system object that does not load stops the rest",
       {named("sysA", true), {broken, "sysB", true}, named("c"), named("d")},
       2},
      {"a system object that cannot be read stops the rest",
       {named("sysA", true), {broken + ".missing", "sysB", true}, named("c")},
       2},
      {"the image's own name", {probe, named("other")}, 2},
      {"a system object that does not load, with many started or queued behind it",
       [&] {
         std::vector<ImageSpec> images = {named("sysA", true), {broken, "sysB", true}};
         for (int i = 0; i < 16; ++i) images.push_back(named(("p" + std::to_string(i)).c_str()));
         return images;
       }(),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Seen alone = Boot(c.images, false);
    const Seen together = Boot(c.images, true);
    EXPECT_EQ(together.oids.size(), c.tried);
    EXPECT_EQ(together.oids, alone.oids);
    EXPECT_EQ(together.record, alone.record);
    EXPECT_EQ(together.problems, alone.problems);
    // A failed image's line names the file it read through its descriptor: the same text.
    EXPECT_EQ(together.console, alone.console);
    EXPECT_FALSE(together.childLeft);
  }
}

// B gets many messages at once, each making it call C; what comes ahead while B waits on C is
// run after, each call answered in turn: C sees every one, B ends each and lives on.
TEST_F(KernelTest, MessagesHandedAheadRunInTurnAlsoWhileTheirObjectCalls) {
  const OID a = Load("probeA");
  const OID b = Load("probeB");
  const OID c = Load("probeC");
  const std::vector<uint8_t> print = Command(probe::kPrint, 0, 0, 0, probe::Text("got\n"));
  const std::vector<uint8_t> callC = Command(probe::kCall, c, probe::kCommandSelector, 64, print);
  EXPECT_EQ(Word(Do(a, probe::kRepeatSend, b, 40, 0, callC), 0), kKernelOk);
  kernel->RunUntilIdle();
  EXPECT_EQ(std::count(console.begin(), console.end(), "probeC: got"), 40);
  EXPECT_EQ(Word(Do(b, probe::kEcho), 0), kKernelOk);
  EXPECT_TRUE(kernel->Problems().empty());
}

// Far more Sends than one credit covers, to a receiver that keeps up as it can: every one
// arrives.
TEST_F(KernelTest, SendsToldOnCreditAreAllDelivered) {
  const OID a = Load("probeA");
  const OID c = Load("probeC");
  const std::vector<uint8_t> note = Command(probe::kPrint, 0, 0, 0, probe::Text("n\n"));
  EXPECT_EQ(Word(Do(a, probe::kRepeatSend, c, 3000, 0, note), 0), kKernelOk);
  kernel->RunUntilIdle();
  EXPECT_EQ(std::count(console.begin(), console.end(), "probeC: n"), 3000);
  EXPECT_TRUE(kernel->Problems().empty());
}

}  // namespace
}  // namespace zemra::kernel
