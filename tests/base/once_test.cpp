/*
 * Covers two cells that keep the first value stored and hand out its address from then on. Once
 * runs a single initialiser even when eight threads race for it, and an initialiser that throws
 * poisons it for good; OnceCell stays empty after a failure and can be tried again. The poisoning
 * check is split in two: one test starts the _Child test through run_child and judges its exit
 * code and output.
 */
#include "npu/base/once.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "npu/testing/child_process.hpp"

namespace npu::base {
namespace {

TEST(Once, InitialisesOnceAndHandsOutTheSameValue) {
  static Once<std::vector<int>> cell;
  std::atomic<int> calls = 0;
  std::vector<std::thread> threads;
  std::vector<const std::vector<int>*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes its own slot of a vector sized beforehand, so the writes need no lock;
      // i is captured by value because the loop goes on changing it.
      seen[i] = &cell.get_or_init([&] {
        ++calls;
        return std::vector<int>{1, 2, 3};
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*cell.get(), (std::vector<int>{1, 2, 3}));
}

// A failed first initialisation is never retried: later uses abort.
TEST(Once, PoisonedAfterAFailedInitialisation_Child) {
  NPU_CHILD_ONLY();
  static Once<int> cell;
  EXPECT_THROW(cell.get_or_init([]() -> int { panic("no configuration"); }), Panic);
  EXPECT_TRUE(cell.poisoned());
  int calls = 0;
  try {
    cell.get_or_init([&] { return ++calls; });
    ADD_FAILURE() << "no abort";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "Once instance has previously been poisoned");
  }
  EXPECT_EQ(calls, 0);
}

TEST(Once, PoisonedAfterAFailedInitialisation) {
  auto r = npu::testing::run_child("Once.PoisonedAfterAFailedInitialisation_Child");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // A run that executes no test can also exit with 0, so the output has to show that one passed.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// Cells live for the process, as process-wide state does: stored values are
// never freed.
TEST(OnceCell, FailureLeavesTheCellEmptyAndTheNextUseRetries) {
  static OnceCell<std::string> cell;
  auto failed = cell.get_or_try_init([]() -> Result<std::string> { return Unexpected(Error("import failed")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "import failed");
  EXPECT_EQ(cell.get(), nullptr);
  auto ok = cell.get_or_try_init([]() -> Result<std::string> { return std::string("handle"); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(**ok, "handle");
  auto again = cell.get_or_try_init([]() -> Result<std::string> { return std::string("other"); });
  // Compares pointers, not strings: the later call returns the address of the value already
  // stored.
  EXPECT_EQ(*again, *ok);
}

TEST(OnceCell, TheFirstStoredValueWins) {
  static OnceCell<int> cell;
  const int* first = cell.set(1);
  const int* second = cell.set(2);
  EXPECT_EQ(first, second);
  EXPECT_EQ(*cell.get(), 1);
}

}  // namespace
}  // namespace npu::base
