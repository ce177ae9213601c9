/*
 * Checks the calendar entry for a repeat inspection in its two forms, iCalendar text and a web
 * calendar address. Most text checks undo the line folding first and then look up a property by
 * its prefix, while the format test walks the raw lines, since folding is what it examines. A
 * fixed time stamp keeps that text repeatable. One test writes a real file and hands it to a
 * Python parser, so that escaping is judged by code other than the writer's.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include <QProcess>
#include <QString>

#include "analytics/calendar.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace kvr::analytics;
using kvr::test::TempDir;

namespace {

// Passed in place of the current time, so DTSTAMP has a known value: 20261120T093000Z.
const QDateTime kStamp(QDate(2026, 11, 20), QTime(9, 30, 0), Qt::UTC);

// The content lines of a calendar text, unfolded.
std::vector<std::string> unfolded(const std::string& ics)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < ics.size()) {
        const auto end = ics.find("\r\n", start);
        // Text after the last line break is dropped, so a final line without its CRLF would look
        // absent to the tests.
        if (end == std::string::npos)
            break;
        std::string line = ics.substr(start, end - start);
        // In iCalendar a line that starts with a space continues the one before it. Only that one
        // space is removed, as further spaces belong to the value.
        if (!line.empty() && line[0] == ' ' && !out.empty())
            out.back() += line.substr(1);
        else
            out.push_back(line);
        start = end + 2;
    }
    return out;
}

std::string value_of(const std::vector<std::string>& lines, const std::string& prefix)
{
    // The first match wins, and the result is the rest of the line. The prefix should include the
    // delimiter: "ORGANIZER;" returns the parameters as well as the value.
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0)
            return l.substr(prefix.size());
    return "<absent>";
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix)
{
    // A property with an empty value still counts as present, because only the "<absent>" marker
    // means that no line matched.
    return value_of(lines, prefix) != "<absent>";
}

// The Debian python3 (with python3-icalendar), or "" when there is none.
std::string python_with_icalendar()
{
    for (const char* py : {"/usr/bin/python3", "python3"}) {
        QProcess p;
        // Importing the module tests the interpreter and the package together. A missing program
        // makes the wait fail, and a missing module gives a non-zero exit code.
        p.start(py, {"-c", "import icalendar"});
        if (p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
            return py;
    }
    return {};
}

}  // namespace

TEST(ReinspectionCalendar, FileNameAndIdentity)
{
    struct Case {
        std::string client, site, file, uid_start;
    };
    // Characters unfit for a file name are removed and not replaced, so "Acme / Plant" keeps two
    // spaces. A name with nothing left drops the suffix and becomes "client" in the UID. There,
    // each run of other characters turns into one hyphen: "Acme / Plant #2" gives "acme-plant-2".
    const Case cases[] = {
        {"Acme / Plant #2", "", "Re-Inspection - Acme  Plant #2.ics", "UID:reinspect-acme-plant-2-"},
        {"", "", "Re-Inspection.ics", "UID:reinspect-client-"},
        {"  \"?*  ", "North Yard", "Re-Inspection.ics", "UID:reinspect-client-north-yard-"},
        // A name typed with Alt+Enter must not put a line break in the file name.
        {"Acme\nWest", "Main", "Re-Inspection - AcmeWest.ics", "UID:reinspect-acme-west-main-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        EXPECT_EQ(_reinspection_ics_name(c.client), c.file);
        const auto lines = unfolded(_reinspection_ics_text({c.client, c.site, "2026-11-18"}, 12, kStamp));
        const std::string uid = "UID:" + value_of(lines, "UID:");
        EXPECT_EQ(uid.rfind(c.uid_start, 0), 0u) << uid;
        EXPECT_TRUE(std::regex_match(uid, std::regex(R"(UID:reinspect-[a-z0-9-]+-[0-9a-f]{8}@kvrsuite)"))) << uid;
    }
    // Stable across builds, distinct per site of one client.
    auto uid = [](const std::string& site) {
        return value_of(unfolded(_reinspection_ics_text({"Acme", site, "2026-11-18"}, 12, kStamp)), "UID:");
    };
    // Calendars recognise an event by its UID, so equal input must give an equal UID for a second
    // import to match the first.
    EXPECT_EQ(uid("North"), uid("North"));
    EXPECT_NE(uid("North"), uid("South"));
}

TEST(ReinspectionCalendar, StartDateAndRecurrence)
{
    struct Case {
        std::string date;
        int months;
        std::string dtstart, rrule;
        bool annual_text;
    };
    // The start is the inspection date plus the interval, cut to the month's end if needed:
    // January 31 plus one month is February 29 in 2024. Whole years repeat yearly, so 24 months
    // gives INTERVAL=2, while 12 leaves the interval out. Only the 12-month text begins with
    // "Annual".
    const Case cases[] = {
        {"2024-01-31", 12, "20250131", "FREQ=YEARLY", true},
        {"2024-01-31", 1, "20240229", "FREQ=MONTHLY;INTERVAL=1", false},
        {"2026-11-18", 24, "20281118", "FREQ=YEARLY;INTERVAL=2", false},
        {"11/18/2026", 12, "20271118", "FREQ=YEARLY", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date + " + " + std::to_string(c.months));
        const auto lines = unfolded(_reinspection_ics_text({"Acme", "", c.date}, c.months, kStamp));
        EXPECT_EQ(value_of(lines, "DTSTART;VALUE=DATE:"), c.dtstart);
        EXPECT_EQ(value_of(lines, "RRULE:"), c.rrule);
        EXPECT_EQ(value_of(lines, "DESCRIPTION:").rfind("Annual", 0) == 0, c.annual_text);
        const auto url = _reinspection_gcal_url({"Acme", "", c.date}, c.months);
        ASSERT_TRUE(url);
        // The closing "&" makes the rule match to its end; otherwise "FREQ=YEARLY" would also
        // accept a rule with an interval behind it.
        EXPECT_NE(url->find("&recur=RRULE:" + c.rrule + "&"), std::string::npos) << *url;
    }
}

TEST(ReinspectionCalendar, LinesFollowTheFormat)
{
    // Long non-Latin text forces folds that must not split a character.
    const std::string client = "\u041E\u041E\u041E \u00AB\u0421\u0435\u0432\u0435\u0440\u043D\u0430\u044F "
                               "\u044D\u043B\u0435\u043A\u0442\u0440\u043E\u0441\u0435\u0442\u044C\u00BB, "
                               "\u8F66\u95F4\u4E8C\u53F7 \u2014 \u5317\u533A\u914D\u7535\u7AD9";
    const std::string ics = _reinspection_ics_text(
        {client, "Site", "2026-11-18", "client@example.com", "Thermo \"Pro\", LLC", "office@thermo.example"}, 12, kStamp);
    ASSERT_GE(ics.size(), 2u);
    // The text must not start with a UTF-8 byte order mark.
    EXPECT_NE(ics.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(ics.substr(ics.size() - 2), "\r\n");
    std::size_t start = 0;
    int folds = 0;
    while (start < ics.size()) {
        const auto end = ics.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = ics.substr(start, end - start);
        // The limit of 75 counts bytes, not characters, and includes the leading space of a folded
        // line but not its CRLF.
        EXPECT_LE(line.size(), 75u) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // A folded part never begins inside a UTF-8 sequence.
        const std::size_t first = line.empty() || line[0] != ' ' ? 0 : 1;
        folds += first;
        // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 exactly
        // when a part starts in the middle of a character.
        if (line.size() > first)
            EXPECT_NE(static_cast<unsigned char>(line[first]) & 0xC0, 0x80) << line;
        // Decoding replaces broken sequences, so a character cut at either end of the line would
        // not survive the round trip unchanged.
        EXPECT_TRUE(QString::fromUtf8(line.data(), static_cast<int>(line.size())).toUtf8().toStdString() == line);
        start = end + 2;
    }
    // Proves that the text was long enough to fold; without a fold the checks on split characters
    // would show nothing.
    EXPECT_GT(folds, 0);
    const auto lines = unfolded(ics);
    // A comma inside a text value is escaped with a backslash, and the guillemets and dashes pass
    // through as they are.
    EXPECT_EQ(value_of(lines, "SUMMARY:"), "Thermal Imaging Inspection \u2014 " +
                                               std::string("\u041E\u041E\u041E \u00AB\u0421\u0435\u0432\u0435\u0440"
                                                           "\u043D\u0430\u044F \u044D\u043B\u0435\u043A\u0442\u0440"
                                                           "\u043E\u0441\u0435\u0442\u044C\u00BB\\, \u8F66\u95F4\u4E8C"
                                                           "\u53F7 \u2014 \u5317\u533A\u914D\u7535\u7AD9"));
    EXPECT_EQ(value_of(lines, "DTSTAMP:"), "20261120T093000Z");
    // A published event names its organiser (the contractor) and no attendee.
    EXPECT_EQ(value_of(lines, "METHOD:"), "PUBLISH");
    // A quoted parameter cannot contain a double quote, so those around "Pro" are dropped; the
    // outer quotes are needed because of the comma.
    EXPECT_EQ(value_of(lines, "ORGANIZER;"), "CN=\"Thermo Pro, LLC\":mailto:office@thermo.example");
    EXPECT_FALSE(has_line_starting(lines, "ATTENDEE"));

    // Without the contractor's address there is no organiser, so no method.
    const auto plain = unfolded(_reinspection_ics_text({"Acme", "", "2026-11-18", "client@example.com"}, 12, kStamp));
    EXPECT_FALSE(has_line_starting(plain, "METHOD"));
    EXPECT_FALSE(has_line_starting(plain, "ORGANIZER"));
    EXPECT_FALSE(has_line_starting(plain, "ATTENDEE"));
    EXPECT_TRUE(has_line_starting(plain, "DTSTAMP:"));
}

TEST(ReinspectionCalendar, IndependentParserReadsANastyClientName)
{
    const std::string python = python_with_icalendar();
    if (python.empty())
        GTEST_SKIP() << "python3 with the icalendar module (Debian package python3-icalendar) is not installed";
    TempDir dir;
    // Combines the characters that iCalendar text has to escape (comma, semicolon, backslash, line
    // break) with quotes and non-ASCII letters.
    const std::string client = "Acme, Inc.; \"North\" \\ Plant #2\nB\u00E2timent \u7B2C\u4E8C\u5DE5\u5834";
    const ReinspectionEvent ev{client, "North Yard", "2026-11-18", "ops@acme.example", "Thermo; \"Pro\": Scans",
                               "office@thermo.example"};
    std::string error;
    const auto path = _write_reinspection_ics(dir.path(), ev, 24, &error);
    ASSERT_TRUE(path) << error;
    // Quotes, the backslash and the line break disappear from the file name, while the comma,
    // semicolon and non-ASCII letters stay.
    EXPECT_EQ(path->filename().string(), "Re-Inspection - Acme, Inc.; North  Plant #2B\u00E2timent \u7B2C\u4E8C\u5DE5\u5834.ics");

    // Prints the parsed properties as one JSON object, so the test compares what the other parser
    // understood and not the raw text.
    const char* script = R"PY(
import json, sys, icalendar
data = open(sys.argv[1], 'rb').read()
cal = icalendar.Calendar.from_ical(data)
ev = [c for c in cal.walk() if c.name == 'VEVENT']
alarms = [c for c in cal.walk() if c.name == 'VALARM']
org = ev[0].get('organizer')
print(json.dumps({
  'events': len(ev), 'alarms': len(alarms),
  'summary': str(ev[0].get('summary')),
  'uid': str(ev[0].get('uid')),
  'dtstart': ev[0].decoded('dtstart').isoformat(),
  'rrule': ev[0].get('rrule').to_ical().decode(),
  'organizer': str(org), 'cn': str(org.params.get('CN')),
  'attendees': 'attendee' in ev[0],
  'dtstamp': 'dtstamp' in ev[0],
  'trigger': str(alarms[0].decoded('trigger')),
}))
)PY";
    QProcess p;
    p.start(QString::fromStdString(python), {"-c", script, QString::fromStdString(path->string())});
    // These checks stop the test before the JSON parse, which would throw on the empty output of a
    // failed script.
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const auto got = nlohmann::json::parse(p.readAllStandardOutput().toStdString());
    EXPECT_EQ(got["events"], 1);
    EXPECT_EQ(got["alarms"], 1);
    // The summary must come back with the client name unchanged, line break included, which shows
    // that each escape was undone correctly.
    EXPECT_EQ(got["summary"], "Thermal Imaging Inspection \u2014 " + client);
    EXPECT_EQ(got["dtstart"], "2028-11-18");
    EXPECT_EQ(got["rrule"], "FREQ=YEARLY;INTERVAL=2");
    EXPECT_EQ(got["organizer"], "mailto:office@thermo.example");
    EXPECT_EQ(got["cn"], "Thermo; Pro: Scans");
    EXPECT_EQ(got["attendees"], false);
    EXPECT_EQ(got["dtstamp"], true);
    // Python prints the alarm offset this way; it means fourteen days before the start.
    EXPECT_EQ(got["trigger"], "-14 days, 0:00:00");
    // Letters outside ASCII act as separators in the UID, so the accented word becomes "b-timent"
    // and the Chinese characters leave no trace.
    EXPECT_EQ(got["uid"].get<std::string>().rfind("reinspect-acme-inc-north-plant-2-b-timent-north-yard-", 0), 0u)
        << got["uid"];
}

TEST(ReinspectionCalendar, FailedWriteLeavesNothing)
{
    TempDir dir;
    std::string error;
    // The target folder does not exist and must not be created, which the empty parent folder
    // confirms below.
    EXPECT_FALSE(_write_reinspection_ics(dir / "missing folder", {"Acme"}, 12, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ReinspectionCalendar, WebCalendarAddress)
{
    struct Case {
        ReinspectionEvent ev;
        std::string want;
    };
    // The second date is the day after the start, because the end of an all-day event is
    // exclusive. Without a client the title has no dash, and the two mail addresses are joined by
    // an encoded comma; with neither, the "add" parameter is left out.
    const Case cases[] = {
        {{"Acme, Inc.", "", "2026-11-18", "", "", ""},
         "https://calendar.google.com/calendar/render?action=TEMPLATE&text=Thermal+Imaging+Inspection+%E2%80%94+"
         "Acme%2C+Inc.&dates=20271118/20271119&recur=RRULE:FREQ=YEARLY&details=Annual+electrical+thermal+imaging+"
         "inspection.+Scheduled+from+the+KVR+Suite+inspection+report."},
        {{"", "", "2026-11-18", "a@x.example", "", "b@y.example"},
         "https://calendar.google.com/calendar/render?action=TEMPLATE&text=Thermal+Imaging+Inspection&dates=20271118/"
         "20271119&recur=RRULE:FREQ=YEARLY&details=Annual+electrical+thermal+imaging+inspection.+Scheduled+from+the+"
         "KVR+Suite+inspection+report.&add=a%40x.example%2Cb%40y.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ev.client);
        EXPECT_EQ(_reinspection_gcal_url(c.ev, 12).value_or("<none>"), c.want);
    }
    // An event with an empty date and an empty third argument gives no address at all.
    EXPECT_FALSE(_reinspection_gcal_url({"Acme"}, 12, ""));
}
