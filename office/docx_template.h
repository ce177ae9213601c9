#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "office/template_parser.h"
#include "office/template_value.h"
#include "office/zip_package.h"

// Fills Word templates: the tags of template_parser.h written in the text of
// word/document.xml and of every header and footer part. The text of a
// paragraph's runs is joined before tags are looked for (Word splits a tag
// over several runs whenever the user edits near it); an inserted value takes
// the formatting of the run where its tag starts.
namespace kvr::office {

namespace internal {
struct CompiledPart;
}

// Past these a rendering stops with a TemplateError instead of running for
// hours or filling memory: a loop nested in loops over long lists (three
// loops over a thousand rows is a thousand million passes). A 20,000-row
// asset inventory stays far below both.
inline constexpr std::size_t MAX_LOOP_PASSES = 1'000'000;           // per rendering
inline constexpr std::size_t MAX_RENDERED_BYTES = std::size_t{256} << 20;  // per part

// A template read and checked once, rendered any number of times (one sheet
// template for hundreds of inspection sheets). Safe to render from several
// threads at once.
class DocxTemplate {
public:
    // Throws kvr::UserError when the file is missing or not a Word document,
    // TemplateError for a broken or unbalanced tag.
    static DocxTemplate open(const std::filesystem::path& path);
    // name is used in messages. Throws like open().
    static DocxTemplate from_package(ZipPackage package, const std::string& name);

    // A filled copy of the package: tags replaced, pictures added as media
    // parts with their relationships and content types. Unknown variables
    // render as nothing. Throws TemplateError when the loops would pass
    // MAX_LOOP_PASSES or a part MAX_RENDERED_BYTES.
    ZipPackage render(const Context& context) const;
    // render() and save atomically. Throws ZipError when the file cannot be written.
    void render_to(const Context& context, const std::filesystem::path& out_path) const;

    const std::string& name() const { return m_name; }
    // Names of the context variables the template reads (loop variables and
    // "loop" left out), sorted: lets a caller check a template against the
    // variables it provides.
    std::vector<std::string> variables() const;

private:
    ZipPackage m_package;
    std::string m_name;
    std::vector<std::shared_ptr<const internal::CompiledPart>> m_parts;
};

// Opens a Word document. Throws kvr::UserError: "Missing template: <path>"
// for a missing file, and a message saying the file is not a Word document
// for anything else that is not a .docx package.
ZipPackage open_word_document(const std::filesystem::path& path);

// The message shown when a template tag is broken: names the template file
// (its base name; "the report template" when the path is empty) and the
// problem, and tells the user how to fix it.
std::string template_problem_message(const std::filesystem::path& template_path,
                                     const std::string& problem);

// Renders `package` in place. A broken tag throws kvr::UserError with
// template_problem_message(), the TemplateError nested as its cause.
void _render_or_explain(ZipPackage& package, const Context& context,
                        const std::filesystem::path& template_path);

// Opens the template, renders it and writes out_path. Throws kvr::UserError
// (missing template, not a Word document, broken tag) or ZipError (cannot
// write out_path).
void render_docx(const std::filesystem::path& template_path, const Context& context,
                 const std::filesystem::path& out_path);

// Width and height in pixels of a PNG, JPEG, GIF or BMP image held in
// `bytes`; {0, 0} when the format is unknown or the header is damaged.
std::pair<int, int> image_pixel_size(const std::string& bytes);

}  // namespace kvr::office
