#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <QDate>
#include <QDateTime>

// The re-inspection reminder a client puts into a calendar: an iCalendar
// file saved beside the report and the address of a web calendar's event
// template. Plain values in, no state; any thread may call these.
namespace kvr::analytics {

namespace fs = std::filesystem;

// What the reminder is made of; every field may be empty.
struct ReinspectionEvent {
    std::string client{};            // the client's company
    std::string site{};              // the site name, part of the event's identity
    std::string inspection_date{};   // as the workbook gives it
    std::string client_email{};
    std::string contractor{};        // the contractor's company, the organiser's name
    std::string contractor_email{};  // the organiser
};

// The inspection date (today when it does not parse) plus whole calendar
// months, the day kept or cut to the month's last day (2024-01-31 + 1 month
// is 2024-02-29).
QDate reinspection_start(std::string_view inspection_date, int months);

// "Re-Inspection - <client>.ics" with \ / : * ? " < > | and control
// characters removed from the client name; "Re-Inspection.ics" when that
// leaves nothing.
std::string _reinspection_ics_name(std::string_view client);

// The calendar text: CR LF after every line, lines folded at 75 octets on
// character boundaries, TEXT values escaped. `stamp` is the DTSTAMP (UTC).
std::string _reinspection_ics_text(const ReinspectionEvent& event, int months, const QDateTime& stamp);

// Writes the calendar file into `folder` (replacing one of that name) and
// returns its path; nothing when it cannot be written (nothing is left
// behind then). `error`, when given, receives the reason.
std::optional<fs::path> _write_reinspection_ics(const fs::path& folder, const ReinspectionEvent& event,
                                                int months = 12, std::string* error = nullptr);

// Google Calendar's event template for the same event on `host`
// ("calendar.google.com"); nothing when the host is empty.
std::optional<std::string> _reinspection_gcal_url(const ReinspectionEvent& event, int months = 12,
                                                  std::string_view host = "calendar.google.com");

// "Annual" wording and the recurrence rule for a number of months:
// "FREQ=YEARLY" for 12, "FREQ=YEARLY;INTERVAL=2" for 24,
// "FREQ=MONTHLY;INTERVAL=n" otherwise.
std::string reinspection_rrule(int months);
// "every 12 months", "every 24 months", ... as the texts say it.
std::string reinspection_period_text(int months);

}  // namespace kvr::analytics
