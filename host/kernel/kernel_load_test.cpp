// Loading many images at once: their object hosts start together, yet what the kernel sees of
// them (the record of their start-up, their lines, their problems, their OIDs) is what loading
// them one by one would give.
#include "host/kernel/kernel_test_support.h"

namespace zemra::kernel {
namespace {

struct Seen {
  std::vector<std::optional<OID>> oids;
  std::vector<std::pair<OID, std::string>> record;
  std::vector<std::string> problems;
  std::vector<std::string> console;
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
    for (const RecordEntry& entry : kernel->Record()) seen.record.push_back({entry.oid, entry.what});
    seen.problems = kernel->Problems();
    seen.console = console;
    kernel.reset();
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
  }
}

}  // namespace
}  // namespace zemra::kernel
