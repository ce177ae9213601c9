#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "office/template_parser.h"
#include "office/template_value.h"

namespace kvr::office {

// The variables visible at one point of a rendering: the caller's context
// under the loop variables currently open (innermost last).
class Scope {
public:
    explicit Scope(const Context& base) : m_base(base) {}
    void push(std::string_view name, Value v) { m_locals.emplace_back(name, std::move(v)); }
    void pop() { m_locals.pop_back(); }
    // Null when no such variable exists.
    const Value& lookup(std::string_view name) const;

private:
    const Context& m_base;
    std::vector<std::pair<std::string_view, Value>> m_locals;
};

// Evaluates leniently: an unknown name, a field of a missing value, an index
// out of range, or an ordering between values of different kinds gives null
// or false, never an error.
Value evaluate(const Expr& e, const Scope& scope);

}  // namespace kvr::office
