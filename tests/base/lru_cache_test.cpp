#include "base/lru_cache.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using kvr::base::LruCache;

TEST(LruCache, EvictsTheLeastRecentlyUsedEntry)
{
    LruCache<int> cache(2);
    cache.put("a", 1);
    cache.put("b", 2);
    ASSERT_EQ(cache.get("a"), 1);  // "b" is now the oldest
    cache.put("c", 3);
    EXPECT_EQ(cache.get("b"), std::nullopt);
    EXPECT_EQ(cache.get("a"), 1);
    EXPECT_EQ(cache.get("c"), 3);
    cache.put("a", 10);  // a replacement is not a second entry
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get("a"), 10);
}

struct Length {
    size_t operator()(const std::string& s) const { return s.size(); }
};

// Caches of decoded frames are bounded by bytes, not by entries.
TEST(LruCache, BoundsTheTotalCostAndKeepsTheNewestEntry)
{
    LruCache<std::string, Length> cache(10);
    cache.put("a", "aaaa");
    cache.put("b", "bbbb");
    cache.put("a", "aa");  // replacing frees the old cost
    cache.put("c", "cccc");
    EXPECT_EQ(cache.size(), 3u);
    cache.put("d", "ddd");  // 13 > 10: the oldest ("b") goes
    EXPECT_EQ(cache.get("b"), std::nullopt);
    EXPECT_EQ(cache.get("a"), "aa");
    cache.put("huge", std::string(50, 'x'));  // alone over the budget, yet kept
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.get("huge")->size(), 50u);
    cache.clear();
    cache.put("e", "eeeeeeeeee");
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
