// The allocator settings are process-wide, so these cases have a test binary
// of their own.
#include "core/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace quorinth {
namespace {

// Resident memory of this process, in bytes.
std::size_t ResidentBytes() {
  FILE* status = std::fopen("/proc/self/statm", "r");
  if (status == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(status, "%lu %lu", &size, &resident);
  std::fclose(status);
  return read == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// How many arenas glibc has made so far, from its own report.
int ArenaCount() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  int count = 0;
  for (auto at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) ++count;
  return count;
}

// One session's recognition, as the allocator sees it: a decoded picture
// freed first, then tensors of a few hundred kilobytes to a few megabytes,
// each followed by a small block that outlives the thread (a log line, a
// reply), so the arena cannot give the freed space back from its top. About
// 60 MiB are touched.
void RecognitionLikeWork(std::vector<void*>& survivors) {
  constexpr std::size_t kPicture = 8U << 20;
  // volatile: a compiler may drop an allocation that is only written and freed.
  void* volatile picture = std::malloc(kPicture);
  std::memset(picture, 1, kPicture);
  std::free(picture);
  std::vector<void*> tensors;
  for (std::size_t i = 0; i < 48; ++i) {
    const std::size_t size = (256U << 10) * (1 + i % 8);
    tensors.push_back(std::malloc(size));
    std::memset(tensors.back(), 1, size);
    survivors.push_back(std::malloc(64));
  }
  for (void* t : tensors) std::free(t);
}

// A session: the recognition on a thread of its own while two other tasks of
// the session are running too (and so hold arenas of their own).
void Session(std::vector<void*>& survivors) {
  std::latch started(2);
  std::latch ended(1);
  auto task = [&] {
    void* volatile small = std::malloc(64);
    started.count_down();
    ended.wait();
    std::free(small);
  };
  std::thread audio(task);
  std::thread video(task);
  started.wait();
  std::thread(RecognitionLikeWork, std::ref(survivors)).join();
  ended.count_down();
  audio.join();
  video.join();
}

TEST(Allocator, SessionsThatComeAndGoLeaveNeitherArenasNorTheirWorkingSets) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own accounts";
#endif
  ASSERT_TRUE(ConfigureAllocator());
  std::vector<void*> survivors;
  survivors.reserve(1024);
  const std::size_t before = ResidentBytes();
  std::size_t most = 0;
  for (int session = 0; session < 4; ++session) {
    Session(survivors);
    ReleaseFreeMemory();
    const std::size_t now = ResidentBytes();
    most = std::max(most, now > before ? now - before : 0);
  }
  for (void* s : survivors) std::free(s);
  // glibc's default would be one per thread alive at once, up to 8 per core.
  EXPECT_LE(ArenaCount(), 2);
  // What may stay: the free top of the one extra arena, which glibc keeps up
  // to twice the largest block it has unmapped (here the picture). Without
  // the release each arena keeps a whole working set.
  EXPECT_LE(most, 16U << 20) << "resident memory grew by up to " << most / 1024 << " KiB";
}

}  // namespace
}  // namespace quorinth
