#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the report's Word templates come from. Users edit one file, the
// combined "Report Template.docx"; the program carries the three part
// documents as read-only skeletons (their headers, footers, section settings
// and media), and a build cuts the combined template back into three by
// putting each part's content into its skeleton. Without a usable combined
// template the three separate templates are used.
namespace kvr::report {

namespace fs = std::filesystem;

inline constexpr const char* COMBINED_NAME = "Report Template.docx";
inline constexpr const char* FRONT_NAME = "report_front.docx";
inline constexpr const char* PAGE_NAME = "report_page1.docx";
inline constexpr const char* BACK_NAME = "report_back.docx";
inline constexpr const char* TEMPLATE_DIR_NAME = "Templates - Edit These";
// The program's read-only resource folder (beside the executable) holding the skeletons.
inline constexpr const char* RESOURCE_DIR_NAME = "resources";
// Hidden marker paragraphs dividing the combined template.
inline constexpr const char* MARK_PHOTO = "[[[MOXE-SECTION:PHOTO-PAGE]]]";
inline constexpr const char* MARK_BACK = "[[[MOXE-SECTION:BACK]]]";

// The template files of this program installation.
struct TemplateFiles {
    fs::path combined;  // user-editable copies, as _find_template found them
    fs::path front;
    fs::path page1;
    fs::path back;
    fs::path skel_front;  // read-only skeletons
    fs::path skel_page1;
    fs::path skel_back;
    // The folders a user copy was looked for in, in lookup order.
    std::vector<fs::path> searched;

    // The combined template exists and so do all three skeletons.
    bool combined_usable() const;
};

// The first existing "<program>/Templates - Edit These/<name>",
// "<program>/Templates/<name>", "<program>/<name>"; "<program>/<name>" when
// none exists.
fs::path _find_template(const fs::path& program_dir, std::string_view name);

// Looks every template up in program_dir; skeletons in resource_dir (the
// program's "resources" folder when empty, the program folder itself when
// that does not exist either).
TemplateFiles locate_templates(const fs::path& program_dir, const fs::path& resource_dir = {});

// The folder of the running executable; the current folder when unknown.
fs::path program_dir();

// The templates located once, on first use, in program_dir() (or set by
// set_template_files). Any thread may call it.
const TemplateFiles& template_files();
// Replaces the located templates (a program installed elsewhere, tests).
// Call before builds start.
void set_template_files(TemplateFiles files);

// Throws kvr::UserError naming the first missing template when there is no
// usable combined template and one of the three separate ones is missing.
void require_templates(const TemplateFiles& files);

using LogFn = std::function<void(const std::string&)>;

struct ResolvedTemplates {
    fs::path front;
    fs::path page1;
    fs::path back;
    std::optional<fs::path> combined;  // the source, when it was split
};

// The three templates of a build: the split combined template (written into
// "<work_dir>/_templates") when it and the skeletons exist, else the separate
// templates; the front one with its sign-off repaired when needed. Failures
// to split fall back with a "Note: " log line.
ResolvedTemplates _resolve_build_templates(const fs::path& work_dir, const LogFn& log);
ResolvedTemplates _resolve_build_templates(const TemplateFiles& files, const fs::path& work_dir, const LogFn& log);

struct SplitResult {
    fs::path front;
    fs::path page1;
    fs::path back;
};

// Cuts the combined template into "front.docx", "page1.docx" and
// "back.docx" in out_dir, each the content of its part in its skeleton.
// Throws kvr::UserError when a file is not a Word document and
// office::ZipError when out_dir cannot be written.
SplitResult split_combined(const fs::path& combined, const fs::path& front_skel, const fs::path& page_skel,
                           const fs::path& back_skel, const fs::path& out_dir);

// Makes a combined template from three separate ones and writes it to
// out_path (returned). `version_stamp`, when not empty, becomes the
// document's Comments property. Throws like split_combined.
fs::path build_combined(const fs::path& front, const fs::path& page1, const fs::path& back,
                        const fs::path& out_path, const std::string& version_stamp = {});

// The front template to render: the given one, or a copy written as
// "_front_signed.docx" into out_dir whose cover letter and conclusion are
// signed by the report author instead of the thermographer. Never throws:
// any failure returns the given path, with a "Note: " line in `log` when
// the template opened but the copy could not be made.
fs::path _fix_cover_signer(const fs::path& front, const fs::path& out_dir, const LogFn& log);

// Replaces the picture `media_name` inside the document by the logo, scaled
// without distortion into the picture's own size and centred on a
// transparent canvas. Does nothing when the logo or the entry is missing;
// never throws (any failure leaves the document as it was). Returns whether
// the document was changed.
bool _swap_media_logo(const fs::path& docx, const std::string& media_name, const fs::path& logo);

}  // namespace kvr::report
