/*
 * Turns a company-info JSON file into the branding values and logo a build uses. The work is split
 * in two: read_company_file records what the bytes hold and refuses nothing, while
 * parse_company_info decides what a build accepts, throwing UserError for a file of the wrong kind
 * but only noting a logo it cannot use. read_company_info puts the file access in front of that.
 * No state is kept between calls; the one side effect is the logo picture written into the
 * caller's folder.
 */
#include "report/company_info.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/text.h"
#include "base/user_error.h"
#include "report/company_info_file.h"

namespace kvr::report {

namespace fs = std::filesystem;

namespace {

using ojson = nlohmann::ordered_json;

// The caller filters out text and null before asking, so the last line is only a fallback for
// other JSON kinds.
const char* kind_of(const ojson& v)
{
    if (v.is_number()) return "a number";
    if (v.is_boolean()) return "true or false";
    if (v.is_array()) return "a list";
    if (v.is_object()) return "a group of values";
    return "not text";
}

}  // namespace

CompanyFile read_company_file(std::string_view bytes)
{
    CompanyFile out;
    ojson doc;
    try {
        doc = base::parse_json<ojson>(bytes);
    } catch (const nlohmann::json::exception& e) {
        out.json_error = e.what();
        return out;
    }
    if (!doc.is_object())
        return out;
    const auto type = doc.find("_type");
    // get<std::string>() throws on a value that is not text, and this runs outside the try block,
    // so is_string() has to be asked first. A "_type" of 5 just leaves export_type false.
    out.export_type = type != doc.end() && type->is_string() && type->get<std::string>() == COMPANY_INFO_TYPE;
    const ojson* info = &doc;
    out.source = CompanyFile::Source::Document;
    // A "company_info" of the wrong kind, such as a list, gives Source::None and no fields; the
    // document's own keys are not used in its place.
    if (const auto it = doc.find("company_info"); it != doc.end()) {
        info = &*it;
        out.source = info->is_object() ? CompanyFile::Source::CompanyInfo : CompanyFile::Source::None;
    }
    if (info->is_object())
        for (std::size_t i = 0; i < out.fields.size(); ++i)
            if (const auto it = info->find(COMPANY_FIELDS[i].key); it != info->end())
                out.fields[i] = CompanyFileValue{
                    branding_text(*it), it->is_string() || it->is_null() ? nullptr : kind_of(*it)};

    if (const auto logo = doc.find("logo_png_b64"); logo != doc.end() && !logo->is_null()) {
        CompanyFileLogo& l = out.logo.emplace();
        if (logo->is_string()) {
            auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(logo->get<std::string>()),
                                                          QByteArray::AbortOnBase64DecodingErrors);
            // With AbortOnBase64DecodingErrors one stray character fails the whole decode. The
            // logo entry then still exists with empty bytes and a null image, which is how a
            // reader tells a bad logo from no logo.
            if (decoded)
                l.bytes = std::move(decoded.decoded);
        }
        if (!l.bytes.isEmpty())
            l.image.loadFromData(l.bytes);
    }
    return out;
}

CompanyInfo parse_company_info(const std::string& bytes, const std::string& name, const fs::path& logo_dir)
{
    const std::string what = "Use a file saved by Export\u2026 in the application's Company Info.";
    const CompanyFile file = read_company_file(bytes);
    // This check has to come first: a failed parse leaves export_type false too, and the next
    // check would then blame a missing "_type" instead of the broken JSON.
    if (!file.json_error.empty())
        throw UserError(name + " is not readable company info: it is not valid JSON (" + file.json_error + ").\n" +
                        what);
    if (!file.export_type)
        throw UserError(name + " is not a company-info export (it has no \"_type\": \"" + COMPANY_INFO_TYPE +
                        "\").\n" + what);
    if (file.source != CompanyFile::Source::CompanyInfo)
        throw UserError(name + " is a company-info export without its \"company_info\" object.\n" + what);

    CompanyInfo out;
    // A key that is absent from the file leaves the member of Branding at its default.
    for (std::size_t i = 0; i < file.fields.size(); ++i)
        if (file.fields[i])
            out.branding.*COMPANY_FIELDS[i].member = base::trim(file.fields[i]->text);

    // A logo that cannot be used does not stop the build: the text fields are still returned, with
    // the reason in logo_problem and logo left unset.
    if (file.logo) {
        const fs::path target = logo_dir / "company_logo.png";
        if (file.logo->image.isNull())
            out.logo_problem = "its logo is not a readable picture";
        else if (!file.logo->image.save(QString::fromStdString(target.string()), "PNG"))
            out.logo_problem = "its logo could not be saved for this build";
        else
            out.logo = target;
    }
    return out;
}

CompanyInfo read_company_info(const fs::path& file, const fs::path& logo_dir)
{
    const auto bytes = base::read_file_bytes(file);
    if (!bytes)
        throw UserError("Can't read the company info file " + file.string() +
                        ".\nCheck the path, or export it again from the application's Company Info.");
    return parse_company_info(*bytes, file.filename().string(), logo_dir);
}

// A name made only of white space counts as missing, because it is trimmed before the test.
bool company_info_missing(const Branding& branding) { return base::trim(branding.company_name).empty(); }

std::string company_info_note()
{
    return "Note: Company Info is not set, so the report names no company and no report author (cover letter, "
           "certificate, footer). Set it in the application (Company Info), or give kvr-report "
           "--company-info FILE.json with a file exported from there.";
}

}  // namespace kvr::report
