// libFuzzer entry point for the Word template engine: the input is taken as
// a whole template (.docx package: XML parts, tags split over runs, row and
// paragraph loops) and rendered with a small context. Every failure must be
// a UserError, TemplateError or ZipError; a rendering must be a package.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/user_error.h"
#include "office/docx_template.h"
#include "office/template_parser.h"
#include "office/zip_package.h"

namespace {

const kvr::office::Context& context()
{
    using namespace kvr::office;
    static const Context ctx = [] {
        Map row{{"kvr", "101"}, {"loc", "Boiler room"}, {"sev", 7}};
        return Context{{"site_name", "Mill & Co <north>"},
                       {"rows", List{row, Map{{"kvr", "102"}, {"sev", 2.5}}}},
                       {"findings", List{1, 2, 3}},
                       {"flag", true},
                       {"rich", RichText{}}};
    }();
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kvr::office;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        ZipPackage pkg = ZipPackage::from_bytes(bytes, "fuzz.docx");
        _render_or_explain(pkg, context(), "fuzz.docx");
        (void)pkg.to_bytes();
    } catch (const kvr::UserError&) {
    } catch (const TemplateError&) {
    } catch (const ZipError&) {
    }
    return 0;
}
