#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

// A small least-recently-used map, safe for concurrent use.
namespace kvr::base {

template <class Value>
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
        auto it = m_index.find(key);
        if (it != m_index.end()) {
            it->second->second = std::move(value);
            m_items.splice(m_items.begin(), m_items, it->second);
            return;
        }
        m_items.emplace_front(key, std::move(value));
        m_index.emplace(key, m_items.begin());
        while (m_items.size() > m_capacity) {
            m_index.erase(m_items.back().first);
            m_items.pop_back();
        }
    }

    void clear()
    {
        std::lock_guard lock(m_lock);
        m_index.clear();
        m_items.clear();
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
    Items m_items;
    std::unordered_map<std::string, typename Items::iterator> m_index;
};

}  // namespace kvr::base
