// The probe of the allocator test: a program that, with "bound", bounds the
// allocator as the agent's main does, then has 32 threads allocate at the
// same time, and prints the number of arenas the C library's allocator made
// (the heaps that malloc_info lists).
//
//   alloc_probe [bound]
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/run/run.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "bound") == 0) quorel::agent::run::BoundAllocator();
  constexpr int kThreads = 32;
  // Every thread allocates while all the others live, so that none can take
  // over the arena of one that ended.
  std::barrier start(kThreads), end(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // Enough allocating that the threads meet in the allocator whatever
      // the scheduling: a thread that finds an arena busy moves on to
      // another, a new one while the bound allows.
      std::vector<void*> kept;
      for (int n = 0; n < 20000; ++n) {
        void* p = ::malloc(static_cast<size_t>(16 + (n * 37) % 4000));
        std::memset(p, 1, 16);
        kept.push_back(p);
        if (kept.size() > 64) {
          ::free(kept.front());
          kept.erase(kept.begin());
        }
      }
      end.arrive_and_wait();
      for (void* p : kept) ::free(p);
    });
  }
  for (auto& t : threads) t.join();
  char* text = nullptr;
  size_t size = 0;
  FILE* f = ::open_memstream(&text, &size);
  if (f == nullptr || ::malloc_info(0, f) != 0) return 2;
  ::fclose(f);
  const std::string xml(text, size);
  ::free(text);
  int heaps = 0;
  for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++heaps;
  std::printf("%d\n", heaps);
  return 0;
}
