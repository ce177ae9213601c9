/*
 * Walks a parsed expression tree recursively and returns the result as a Value of its own. Names
 * resolve through a Scope, which evaluation only reads; pushing and popping loop variables is left
 * to the caller. Those names are held as views, so their text must stay alive until the matching
 * pop.
 */
#include "office/template_eval.h"

namespace kvr::office {

const Value& Scope::lookup(std::string_view name) const
{
    // Searching backwards lets an inner loop variable hide an outer one or a context entry of the
    // same name. The returned reference may point into m_locals, so a later push or pop can
    // invalidate it.
    for (auto it = m_locals.rbegin(); it != m_locals.rend(); ++it)
        if (it->first == name)
            return it->second;
    auto it = m_base.find(name);
    return it == m_base.end() ? Value::null_value() : it->second;
}

namespace {

bool contains(const Value& haystack, const Value& needle)
{
    if (haystack.is_string())
        return needle.is_string() && haystack.as_string().find(needle.as_string()) != std::string::npos;
    if (haystack.is_list()) {
        for (const auto& v : haystack.as_list())
            if (values_equal(v, needle))
                return true;
        return false;
    }
    // Membership in a map looks at its keys, not its values.
    if (haystack.is_map())
        return needle.is_string() && haystack.as_map().count(needle.as_string()) != 0;
    return false;
}

bool compare(const std::string& op, const Value& a, const Value& b)
{
    if (op == "==")
        return values_equal(a, b);
    if (op == "!=")
        return !values_equal(a, b);
    if (op == "in")
        return contains(b, a);
    if (op == "not in")
        return !contains(b, a);
    const int c = compare_values(a, b);
    // 2 marks a pair without an order, so all four ordering operators give false for it, '>='
    // included.
    if (c == 2)
        return false;
    if (op == "<")
        return c < 0;
    if (op == "<=")
        return c <= 0;
    if (op == ">")
        return c > 0;
    return c >= 0;  // ">="
}

}  // namespace

Value evaluate(const Expr& e, const Scope& scope)
{
    switch (e.kind) {
    case Expr::Kind::Literal:
        return e.literal;
    case Expr::Kind::Name:
        return scope.lookup(e.name);
    case Expr::Kind::Field:
        return evaluate(*e.args[0], scope).field(e.name);
    case Expr::Kind::Index: {
        const Value base = evaluate(*e.args[0], scope);
        const Value key = evaluate(*e.args[1], scope);
        if (base.is_list() && key.is_int()) {
            const List& l = base.as_list();
            long long i = static_cast<long long>(key.as_number());
            // Negative indexes count from the end: with 3 items, -1 becomes 2, while -4 becomes -1
            // and gives null.
            if (i < 0)
                i += static_cast<long long>(l.size());
            return i >= 0 && i < static_cast<long long>(l.size()) ? l[static_cast<size_t>(i)] : Value();
        }
        if (key.is_string())
            return base.field(key.as_string());
        return {};
    }
    case Expr::Kind::Not:
        return !evaluate(*e.args[0], scope).truthy();
    case Expr::Kind::Neg: {
        const Value v = evaluate(*e.args[0], scope);
        if (v.is_int())
            return Value(-static_cast<long long>(v.as_number()));
        if (v.is_number())
            return Value(-v.as_number());
        return {};
    }
    // The deciding operand itself is returned, not a bool, and the right side is evaluated only
    // when the left is truthy.
    case Expr::Kind::And: {
        Value a = evaluate(*e.args[0], scope);
        return a.truthy() ? evaluate(*e.args[1], scope) : a;
    }
    case Expr::Kind::Or: {
        Value a = evaluate(*e.args[0], scope);
        return a.truthy() ? a : evaluate(*e.args[1], scope);
    }
    case Expr::Kind::Compare:
        return compare(e.name, evaluate(*e.args[0], scope), evaluate(*e.args[1], scope));
    }
    return {};
}

}  // namespace kvr::office
