// Tests of the object pool: reset on take, Put without an object, reuse.
#include "pelkit/pool/pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pelkit::pool {
namespace {

TEST(PoolTest, PutWithoutObjectAnswersFalse) {
  Pool<std::string> p;
  std::unique_ptr<std::string> none;
  EXPECT_FALSE(p.Put(none));
  EXPECT_EQ(none, nullptr);
}

TEST(PoolTest, TakenObjectIsResetAndCallerReferenceCleared) {
  int made = 0;
  auto p = NewPool<std::string>(
      [&] {
        ++made;
        return std::make_unique<std::string>("fresh");
      },
      [](std::string& s) { s.clear(); });
  auto a = p.Get();
  EXPECT_EQ(*a, "");  // reset applies to new objects too
  a->append("used");
  const std::string* addr = a.get();
  EXPECT_TRUE(p.Put(a));
  EXPECT_EQ(a, nullptr);
  auto b = p.Get();  // same thread, same shard: the returned object comes back
  EXPECT_EQ(b.get(), addr);
  EXPECT_EQ(*b, "");
  EXPECT_EQ(made, 1);
}

TEST(PoolTest, ConcurrentTakeAndReturnHandsOutDistinctObjects) {
  Pool<std::vector<int>> p(nullptr, [](std::vector<int>& v) { v.clear(); });
  std::vector<std::thread> ts;
  std::atomic<int> dirty{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto v = p.Get();
        if (!v->empty()) dirty++;
        v->assign(4, t);
        for (int x : *v)
          if (x != t) dirty++;  // another thread wrote into our object
        p.Put(v);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(dirty.load(), 0);
}

}  // namespace
}  // namespace pelkit::pool
