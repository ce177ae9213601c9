#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kvr::base {

// Every entry costs one: the capacity is a number of entries.
struct EntryCount {
    template <class Value>
    size_t operator()(const Value&) const
    {
        return 1;
    }
};

// A small least-recently-used map, safe for concurrent use. Entries cost
// what Cost says (one each by default, or e.g. their bytes); the least
// recently used go while the total exceeds the capacity, but the newest
// entry always stays, even when it alone exceeds it.
template <class Value, class Cost = EntryCount>
class LruCache {
public:
    explicit LruCache(size_t capacity) : m_capacity(capacity) {}

    // A copy of the value, refreshed as most recently used; nothing on a miss.
    std::optional<Value> get(const std::string& key)
    {
        std::lock_guard lock(m_lock);
        auto it = m_index.find(key);
        if (it == m_index.end())
            return std::nullopt;
        m_items.splice(m_items.begin(), m_items, it->second);
        return it->second->second;
    }

    // Inserts or replaces; the least recently used entry goes when full.
    void put(const std::string& key, Value value)
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_index.find(key); it != m_index.end()) {
            m_total -= Cost{}(it->second->second);
            m_items.erase(it->second);
            m_index.erase(it);
        }
        m_total += Cost{}(value);
        m_items.emplace_front(key, std::move(value));
        m_index.emplace(key, m_items.begin());
        while (m_total > m_capacity && m_items.size() > 1) {
            m_total -= Cost{}(m_items.back().second);
            m_index.erase(m_items.back().first);
            m_items.pop_back();
        }
    }

    void clear()
    {
        std::lock_guard lock(m_lock);
        m_index.clear();
        m_items.clear();
        m_total = 0;
    }

    size_t size()
    {
        std::lock_guard lock(m_lock);
        return m_items.size();
    }

private:
    using Items = std::list<std::pair<std::string, Value>>;
    std::mutex m_lock;
    size_t m_capacity;
    size_t m_total = 0;
    Items m_items;
    std::unordered_map<std::string, typename Items::iterator> m_index;
};

}  // namespace kvr::base
