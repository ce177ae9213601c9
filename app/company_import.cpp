/*
 * Turns the bytes of a company-info file into checked values that a form can take over, and holds
 * the tables that describe that form. FIELDS() joins the report engine's keys and Branding members
 * to on-screen labels, and the dialog loops over it to build, save and export its inputs.
 * parse_company_import() leaves the reading to report::read_company_file and then decides whether
 * the result is acceptable. It returns either a complete CompanyImport or nothing plus a message,
 * and it writes to no store itself.
 */
#include "app/company_import.h"

#include "report/company_info_file.h"

namespace kvr::app {

QString read_error_text(const QString& why)
{
    return QStringLiteral("Could not read that file:\n") + why;
}

// The table is built on the first call and shared from then on, so callers may keep references to
// its entries.
const std::vector<CompanyField>& FIELDS()
{
    // Labels in the order of the keys.
    static constexpr std::pair<const char*, bool> labels[] = {
        {"Company name", false},
        {"Company address", true},
        {"Company email", false},
        {"Company phone", false},
        {"Company website", false},
        {"Report creator name", false},
        {"Report creator credentials", true},
        {"Report creator certificate #", false},
        {"Company description (optional)", true},
    };
    // This catches a field added on one side only. It compares counts, not order, so swapping two
    // labels still compiles and puts the wrong caption on a field.
    static_assert(std::size(labels) == std::size(report::COMPANY_FIELDS));
    static const std::vector<CompanyField> fields = [] {
        std::vector<CompanyField> out;
        for (std::size_t i = 0; i < std::size(labels); ++i)
            out.push_back({report::COMPANY_FIELDS[i].key, labels[i].first, labels[i].second,
                           report::COMPANY_FIELDS[i].member});
        return out;
    }();
    return fields;
}

const QStringList& JOB_TYPES()
{
    static const QStringList types{QStringLiteral("Insurance"),
                                   QStringLiteral("Preventative Maintenance"),
                                   QStringLiteral("Routine Inspection"),
                                   QStringLiteral("Annual Inspection")};
    return types;
}

std::optional<CompanyImport> parse_company_import(const QByteArray& bytes, QString* error)
{
    // Callers may pass a null error pointer when they only need to know whether the file was
    // accepted.
    auto fail = [&](const QString& text) -> std::optional<CompanyImport> {
        if (error)
            *error = text;
        return std::nullopt;
    };
    const report::CompanyFile file =
        report::read_company_file(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    // Tested before the source, so that broken JSON is reported with the parser's reason and not
    // as a file of the wrong kind.
    if (!file.json_error.empty())
        return fail(read_error_text(QString::fromStdString(file.json_error)));
    static const QString not_ours =
        QStringLiteral("That file doesn't look like exported company info.");
    if (file.source == report::CompanyFile::Source::None)
        return fail(not_ours);

    CompanyImport out;
    bool any = false;
    for (std::size_t i = 0; i < file.fields.size(); ++i) {
        const auto& value = file.fields[i];
        const char* key = report::COMPANY_FIELDS[i].key;
        // One field of the wrong type refuses the whole file; the values gathered so far in out
        // are dropped with it.
        if (value && value->not_text)
            return fail(read_error_text(QStringLiteral("\"%1\" is %2, not text.")
                                            .arg(QString::fromLatin1(key),
                                                 QString::fromLatin1(value->not_text))));
        // Presence counts, not content: a file whose only known key holds an empty text still
        // passes the check after the loop.
        any = any || value.has_value();
        // An absent field is inserted as an empty text, so the map has an entry for each key and
        // an import also clears form fields the file doesn't mention.
        out.fields.insert(QString::fromLatin1(key),
                          value ? QString::fromStdString(value->text) : QString());
    }
    if (!any)
        return fail(not_ours);

    // A logo that cannot be read costs the logo only, as a build treats it.
    if (file.logo) {
        if (file.logo->image.isNull())
            out.logo_problem = QStringLiteral("The logo in it is not an image that can be read.");
        else
            out.logo_png = file.logo->bytes;
    }
    return out;
}

}  // namespace kvr::app
