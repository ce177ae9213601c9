#include "analytics/calendar.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QUrl>

#include "analytics/analytics.h"
#include "base/atomic_file.h"

namespace kvr::analytics {

namespace {

constexpr std::string_view PRODID = "-//KVR Suite//Re-Inspection//EN";
constexpr std::size_t FOLD_OCTETS = 75;

std::string trimmed(std::string_view s)
{
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

// Lower-case a-z and 0-9, every other run one "-", none at either end.
std::string slug(std::string_view s)
{
    std::string out;
    bool dash = false;
    for (unsigned char c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (dash && !out.empty())
                out += '-';
            dash = false;
            out += static_cast<char>(c);
        } else {
            dash = true;
        }
    }
    return out;
}

// A TEXT value: backslash, semicolon and comma escaped, a line break as
// "\n" (a client name typed with Alt+Enter in Excel carries one).
std::string ics_text(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case ';': out += "\\;"; break;
        case ',': out += "\\,"; break;
        case '\r':
            if (i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
            out += "\\n";
            break;
        case '\n': out += "\\n"; break;
        default:
            // Other control characters are not allowed in a TEXT value.
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
                out += c;
        }
    }
    return out;
}

// A parameter value: double quotes cannot be escaped inside one, so they
// are dropped, as are control characters; quoted when it holds : ; or ,.
std::string ics_param(std::string_view s)
{
    std::string out;
    for (char c : s)
        if (c != '"' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            out += c;
    if (out.find_first_of(":;,") != std::string::npos)
        return "\"" + out + "\"";
    return out;
}

// Folds one content line at 75 octets without cutting a UTF-8 sequence;
// continuation lines start with a blank that counts towards their length.
void append_folded(std::string& out, std::string_view line)
{
    std::size_t limit = FOLD_OCTETS;
    while (line.size() > limit) {
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        out.append(line.substr(0, cut));
        out += "\r\n ";
        line.remove_prefix(cut);
        limit = FOLD_OCTETS - 1;
    }
    out.append(line);
    out += "\r\n";
}

std::string summary_of(const ReinspectionEvent& e)
{
    const std::string client = trimmed(e.client);
    return client.empty() ? std::string("Thermal Imaging Inspection")
                          : "Thermal Imaging Inspection \u2014 " + client;
}

std::string description_of(int months)
{
    if (months == 12)
        return "Annual electrical thermal imaging inspection. Scheduled from the KVR Suite inspection report.";
    return "Electrical thermal imaging inspection " + reinspection_period_text(months) +
           ". Scheduled from the KVR Suite inspection report.";
}

// Stable across rebuilds (so a second import updates the event), distinct
// per client and site (so two sites of one client keep their own events).
std::string uid_of(const ReinspectionEvent& e)
{
    const std::string client = trimmed(e.client);
    const std::string site = trimmed(e.site);
    std::string s = slug(client);
    if (s.empty())
        s = "client";
    if (const std::string ss = slug(site); !ss.empty())
        s += "-" + ss;
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(client + "\n" + site),
                                                     QCryptographicHash::Sha1)
                                .toHex()
                                .left(8);
    return "reinspect-" + s + "-" + hash.toStdString() + "@kvrsuite";
}

}  // namespace

QDate reinspection_start(std::string_view inspection_date, int months)
{
    const QDate base = _parse_date(inspection_date).value_or(QDate::currentDate());
    // QDate::addMonths keeps the day or cuts it to the target month's end.
    return base.addMonths(months);
}

std::string reinspection_rrule(int months)
{
    if (months > 0 && months % 12 == 0)
        return months == 12 ? "FREQ=YEARLY" : "FREQ=YEARLY;INTERVAL=" + std::to_string(months / 12);
    return "FREQ=MONTHLY;INTERVAL=" + std::to_string(std::max(months, 1));
}

std::string reinspection_period_text(int months) { return "every " + std::to_string(months) + " months"; }

std::string _reinspection_ics_name(std::string_view client)
{
    std::string clean;
    for (char c : trimmed(client))
        if (std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos &&
            static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            clean += c;
    clean = trimmed(clean);
    return clean.empty() ? std::string("Re-Inspection.ics") : "Re-Inspection - " + clean + ".ics";
}

std::string _reinspection_ics_text(const ReinspectionEvent& event, int months, const QDateTime& stamp)
{
    const std::string organiser_email = trimmed(event.contractor_email);
    std::string out;
    auto line = [&](const std::string& l) { append_folded(out, l); };
    line("BEGIN:VCALENDAR");
    line("VERSION:2.0");
    line(std::string("PRODID:") + std::string(PRODID));
    // A published event must name its organiser; without the contractor's
    // address the file is a plain event without a method.
    if (!organiser_email.empty())
        line("METHOD:PUBLISH");
    line("BEGIN:VEVENT");
    line("UID:" + uid_of(event));
    line("DTSTAMP:" + stamp.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toStdString());
    line("DTSTART;VALUE=DATE:" +
         reinspection_start(event.inspection_date, months).toString(QStringLiteral("yyyyMMdd")).toStdString());
    line("SUMMARY:" + ics_text(summary_of(event)));
    line("DESCRIPTION:" + ics_text(description_of(months)));
    line("RRULE:" + reinspection_rrule(months));
    if (!organiser_email.empty()) {
        std::string cn = trimmed(event.contractor);
        std::string organiser = "ORGANIZER";
        if (!ics_param(cn).empty())
            organiser += ";CN=" + ics_param(cn);
        line(organiser + ":mailto:" + organiser_email);
    }
    line("BEGIN:VALARM");
    line("ACTION:DISPLAY");
    line("DESCRIPTION:" + ics_text("Thermal imaging inspection in 2 weeks \u2014 book it now"));
    line("TRIGGER:-P14D");
    line("END:VALARM");
    line("END:VEVENT");
    line("END:VCALENDAR");
    return out;
}

std::optional<fs::path> _write_reinspection_ics(const fs::path& folder, const ReinspectionEvent& event, int months,
                                                std::string* error)
{
    try {
        const fs::path path = folder / _reinspection_ics_name(event.client);
        const std::string text = _reinspection_ics_text(event, months, QDateTime::currentDateTimeUtc());
        std::string reason;
        if (!base::write_file_atomic(path, text, &reason)) {
            if (error)
                *error = reason;
            return std::nullopt;
        }
        return path;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return std::nullopt;
    }
}

std::optional<std::string> _reinspection_gcal_url(const ReinspectionEvent& event, int months, std::string_view host)
{
    if (trimmed(host).empty())
        return std::nullopt;
    // Form encoding: blanks as "+", everything outside the unreserved set
    // percent-encoded.
    auto form = [](const std::string& s) {
        QByteArray e = QByteArray::fromStdString(s).toPercentEncoding(" ");
        e.replace(' ', '+');
        return e.toStdString();
    };
    const QDate start = reinspection_start(event.inspection_date, months);
    std::string url = "https://" + trimmed(host) + "/calendar/render?action=TEMPLATE";
    url += "&text=" + form(summary_of(event));
    url += "&dates=" + start.toString(QStringLiteral("yyyyMMdd")).toStdString() + "/" +
           start.addDays(1).toString(QStringLiteral("yyyyMMdd")).toStdString();
    url += "&recur=RRULE:" + reinspection_rrule(months);
    url += "&details=" + form(description_of(months));
    std::string add;
    for (const std::string& m : {trimmed(event.client_email), trimmed(event.contractor_email)})
        if (!m.empty())
            add += (add.empty() ? "" : ",") + m;
    if (!add.empty())
        url += "&add=" + form(add);
    return url;
}

}  // namespace kvr::analytics
