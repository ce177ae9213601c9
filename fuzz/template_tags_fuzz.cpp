// libFuzzer entry point for the template tag language: the input is one
// tag's text, parsed as a tag and as an expression, and each expression is
// evaluated against a small context. Every failure must be a TemplateError.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "office/template_eval.h"
#include "office/template_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kvr::office;
    static const Context ctx{{"a", 1}, {"s", "text"}, {"xs", List{1, 2.5, "x", List{}}}, {"m", Map{{"k", true}}}};
    const Scope scope(ctx);
    const std::string text = normalize_tag_text(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        const Tag tag = parse_tag(text);
        if (tag.expr)
            (void)evaluate(*tag.expr, scope);
    } catch (const TemplateError&) {
    }
    try {
        (void)evaluate(*parse_expression(text), scope);
    } catch (const TemplateError&) {
    }
    return 0;
}
