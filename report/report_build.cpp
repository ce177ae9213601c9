/*
 * Turns an inspection workbook and its thermal photos into a Word draft, and that draft into the
 * final PDF. build_parts renders front matter, inspection sheets and back matter as separate Word
 * files in a temporary folder, merges them and puts the result in the draft's place; assemble
 * converts the draft found on disk, reads the PDF back and then places it. The two halves share no
 * state in memory: the path from review_docx_for links them, so edits made to the draft in between
 * reach the PDF. Page numbers depend on the length of the front matter, so that is rendered once
 * with zeros, measured as a PDF, and rendered again with real numbers. Optional extras such as
 * analytics, logo and links may fail with a note in the log, while bad input or an unwritable
 * destination ends the run with a UserError.
 */
#include "report/report_build.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <libxml/parser.h>

#include "analytics/analytics.h"
#include "analytics/analytics_charts.h"
#include "analytics/calendar.h"
#include "base/temp_folder.h"
#include "base/text.h"
#include "base/user_error.h"
#include "office/docx_template.h"
#include "office/zip_package.h"
#include "report/analytics_section.h"
#include "report/branding.h"
#include "report/docx_assembly.h"
#include "report/docx_postprocess.h"
#include "office/ooxml.h"
#include "report/marker_overlay.h"
#include "report/optional_step.h"
#include "report/page_check.h"
#include "report/report_output.h"
#include "report/draft_place.h"

namespace kvr::report {

namespace fs = std::filesystem;

namespace {

using base::lower;

using base::lower_ascii;

using base::trim;

// Without a log function the line goes to standard output, flushed at once so that it shows while
// a long step is still running.
void log_line(const LogFn& log, const std::string& line)
{
    if (log)
        log(line);
    else
        std::cout << line << std::endl;
}

// Fractions are cut off, not rounded: 16.67 is shown as 16. Values outside 0 to 100 are pulled to
// the nearer end.
void report_progress(const ProgressFn& progress, double value)
{
    if (!progress)
        return;
    const int v = static_cast<int>(std::clamp(value, 0.0, 100.0));
    // The display of progress failing must not end the build it shows.
    try {
        progress(v);
    } catch (...) {
    }
}

// Word would otherwise show the template's theme fonts where the report's
// text is meant to read as Calibri; the report stays readable without it.
void set_theme_fonts(const LogFn& log, const fs::path& docx)
{
    optional_step(log, "Setting the theme fonts to Calibri", [&] { (void)force_calibri(docx); });
}

// Local time of the last save, for the log only. A file whose time cannot be read gives "?"
// instead of an error, since the stamp must not stop a build.
std::string saved_stamp(const fs::path& p)
{
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec)
        return "?";
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it becomes a time_t; the cast then gives to_time_t the duration type it takes.
    const auto sys = std::chrono::file_clock::to_sys(t);
    const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

// The stamp is the text of the description element in the document's core properties. A file
// without that part or element gives "", which build_parts reports as having no stamp; a failure
// while reading is left to the optional_step around the call.
std::string version_stamp(const fs::path& docx)
{
    auto core = office::read_zip_member(docx, "docProps/core.xml");
    if (!core)
        return {};
    auto doc = office::ooxml::parse_xml(*core, "docProps/core.xml");
    auto found = office::ooxml::descendants(xmlDocGetRootElement(doc.get()), "http://purl.org/dc/elements/1.1/",
                                       "description");
    if (found.empty())
        return {};
    // libxml2 hands over a newly allocated string, or null when it has none. The text is copied
    // into a std::string before xmlFree releases it.
    xmlChar* c = xmlNodeGetContent(found.front());
    std::string s = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return trim(s);
}

// Fills `tpl` into `out`; a broken tag is reported as a problem of `shown`,
// the file the user edits (the combined template the piece was cut from).
void render_to(const fs::path& tpl, const fs::path& shown, const office::Context& ctx, const fs::path& out)
{
    // The template is filled in memory and saved under another name, so `tpl` itself is not
    // written and can serve a second rendering, as the front template does.
    office::ZipPackage pkg = office::open_word_document(tpl);
    office::_render_or_explain(pkg, ctx, shown);
    pkg.save(out);
}

// Number 7 with stem "IR/12" gives "_sheet_007_IR_12.docx". The number keeps two photos with the
// same stem apart, and the slash is replaced because it would otherwise be read as a folder.
std::string sheet_name(std::size_t i, const std::string& stem)
{
    char num[16];
    std::snprintf(num, sizeof num, "%03zu", i);
    std::string safe = stem;
    std::replace(safe.begin(), safe.end(), '/', '_');
    return std::string("_sheet_") + num + "_" + safe + ".docx";
}

// Worker threads for the sheets: one per core, at most four (each holds a
// picture and a package in memory while it works).
unsigned sheet_threads()
{
    // hardware_concurrency may return 0 when the core count is unknown; the lower bound turns that
    // into one thread.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

bool is_explicit_list(const PhotoSource& src) { return std::holds_alternative<std::vector<fs::path>>(src); }

// Runs job(i) for every i below n on up to `threads` worker threads and
// calls done(i) on the calling thread in order 0, 1, 2, ... as each is
// finished. The first failure in that order ends the run: no new job
// starts, the running ones finish, and the failure is rethrown, so the
// outcome is the one a plain loop would have had.
void run_in_order(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& job,
                  const std::function<void(std::size_t)>& done)
{
    // There are no more workers than jobs. With n = 0 or a single thread the plain loop below does
    // the work, and an exception from job or done simply leaves it.
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, n));
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) {
            job(i);
            done(i);
        }
        return;
    }
    // `lock` guards `finished` and `errors`, which workers write and the calling thread reads.
    // `next` and `stop` are atomic because workers use them without the lock.
    std::mutex lock;
    std::condition_variable finished_one;
    std::vector<char> finished(n, 0);
    std::vector<std::exception_ptr> errors(n);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    // A worker claims an index with next++, so no index is run twice. The flag is tested before
    // claiming, not after: once an index is claimed its job runs and its result is recorded, which
    // the wait below relies on.
    auto work = [&] {
        while (!stop) {
            const std::size_t i = next++;
            if (i >= n)
                return;
            std::exception_ptr error;
            // An exception that left the thread's function would end the whole process. It is
            // stored under its index instead, for the calling thread to rethrow.
            try {
                job(i);
            } catch (...) {
                error = std::current_exception();
                stop = true;
            }
            {
                // The error is stored before the flag and under the same lock, so whoever sees
                // finished[i] set also sees the right errors[i].
                std::lock_guard guard(lock);
                errors[i] = error;
                finished[i] = 1;
            }
            finished_one.notify_all();
        }
    };
    // Stops and joins the workers however the function is left: normally, by a rethrown failure,
    // by a throw from done, or when a thread cannot be started. Destroying a thread that is still
    // joinable would end the process. The pool is declared after the mutex, vectors and flags, so
    // it is destroyed first and the workers never outlive what they use.
    struct Pool {
        std::vector<std::thread> threads;
        std::atomic<bool>& stop;
        ~Pool()
        {
            stop = true;
            for (auto& t : threads)
                t.join();
        }
    } pool{{}, stop};
    for (unsigned t = 0; t < threads; ++t)
        pool.threads.emplace_back(work);
    // If job 2 fails while job 1 is still running, this loop first waits for job 1 and calls
    // done(1), then rethrows the error of job 2. Work finished for later indexes is dropped
    // without a call to done.
    for (std::size_t i = 0; i < n; ++i) {
        std::unique_lock guard(lock);
        // Jobs start in index order, so a failure at a later index means
        // this one was started too: it always finishes.
        finished_one.wait(guard, [&] { return finished[i] != 0; });
        // Unwinding releases `guard` before the pool's destructor joins, so workers that still
        // have to record a result can take the lock and finish.
        if (errors[i])
            std::rethrow_exception(errors[i]);
        // done may log or report progress at length; it runs without the lock so that workers can
        // record their results meanwhile.
        guard.unlock();
        done(i);
    }
}

// The draft's folder must exist and take files before any work is done, so
// a bad destination fails at once and leaves nothing behind. The message
// names the report the user chose: the draft beside it is ours.
void require_writable_folder(const fs::path& folder, const fs::path& out_pdf)
{
    // Missing parent folders are created as well. `reason` stays empty when all three tests pass,
    // and the access test comes last so that errno is read directly after the call that set it.
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::string reason;
    if (ec)
        reason = ec.message();
    else if (!fs::is_directory(folder))
        reason = "not a folder";
    else if (::access(folder.c_str(), W_OK) != 0)
        reason = reason_text(errno);
    if (!reason.empty())
        throw UserError("Can't save " + out_pdf.filename().string() + " in " + folder.string() + " (" + reason +
                        ").\nChoose a folder you can write to, then build again.");
}

// Called before a conversion starts and again just before a file is replaced, so giving up takes
// effect at those points and not in the middle of a step. Without a callback the build runs to its
// end.
void stop_if_abandoned(const BuildOptions& options)
{
    if (options.abandoned && options.abandoned())
        throw UserError("The build was abandoned; the earlier draft and PDF were left as they were.");
}

// With `keep_earlier`, a Word file in the draft's place that is not the
// draft the last build wrote is moved to "<name> (previous).docx" first, so
// an edited draft is never lost. The new draft is recorded for the next build.
void replace_draft(const fs::path& merged, const fs::path& draft, const fs::path& out_pdf, bool keep_earlier,
                   const LogFn& log)
{
    // The folder was checked when the build began, but it may have been removed or made read-only
    // since, so it is checked again before anything is touched.
    const fs::path folder = draft.parent_path();
    require_writable_folder(folder, out_pdf);
    // Copied next to the draft and flushed first: the earlier draft stays
    // until the new one is complete, and the final rename never crosses
    // file systems.
    std::optional<StagedCopy> staged;
    try {
        staged.emplace(merged, draft);
    } catch (const std::system_error& e) {
        throw UserError("Can't save " + out_pdf.filename().string() + " in " + folder.string() + " (" +
                        reason_text(e.code().value()) + ")." +
                        (fs::exists(draft) ? " The earlier " + draft.filename().string() + " is unchanged." : "") +
                        "\nFree some disk space or choose a folder you can write to, then build again.");
    }
    // `kept` stays empty unless an earlier draft was really moved aside. The code below uses that
    // to decide whether there is a move to report or to undo.
    fs::path kept;
    if (keep_earlier && draft_changed_since_built(draft)) {
        kept = previous_draft_path(draft);
        if (::rename(draft.c_str(), kept.c_str()) != 0)
            throw UserError("Couldn't keep the earlier " + draft.filename().string() + " as \u201C" +
                            kept.filename().string() + "\u201D (" + reason_text(errno) +
                            "); it is unchanged.\nMove it out of the way, then build again.");
    }
    // place_as gives 0 or an errno value. On success the draft is recorded at once: the next build
    // compares against that record to tell an untouched draft from an edited one.
    const int err = staged->place_as(draft);
    if (err == 0) {
        remember_built_draft(draft);
        if (!kept.empty())
            log_line(log, "Kept the earlier " + draft.filename().string() + " as \u201C" + kept.filename().string() +
                              "\u201D; the new draft takes its place.");
        return;
    }
    // The new draft did not get into place, so the earlier one goes back under its own name. The
    // error reported below is the one from placing the new draft, not one from this rename.
    if (!kept.empty())
        ::rename(kept.c_str(), draft.c_str());
    if (err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY)
        throw UserError(draft.filename().string() + " is open in Word. Close it and build again.");
    throw UserError("Couldn't replace " + draft.filename().string() + ", the Word draft of " +
                    out_pdf.filename().string() + " (" + reason_text(err) +
                    "). Close it or move it out of the way, then build again.");
}

}  // namespace

// Gives the texts that parse_sheet_order reads back, so the two must change together. A value
// other than WorkbookRows is named "photos".
const char* sheet_order_name(SheetOrder order)
{
    return order == SheetOrder::WorkbookRows ? "rows" : "photos";
}

// The match is exact and case-sensitive; other text, "" and "Rows" included, gives nullopt, so the
// caller decides what an unknown word means.
std::optional<SheetOrder> parse_sheet_order(std::string_view text)
{
    if (text == "photos")
        return SheetOrder::PhotoName;
    if (text == "rows")
        return SheetOrder::WorkbookRows;
    return std::nullopt;
}

// With any order but WorkbookRows the findings stay as build_findings returned them. Findings
// without a row rank as the largest possible index and go last, and equal rows keep their order:
// rows 4, none, 1, 4 become 1, 4, 4, none. Page numbers follow from positions in this vector, so
// sorting has to come before they are worked out.
void order_sheets(std::vector<ReportFinding>& findings, SheetOrder order)
{
    if (order != SheetOrder::WorkbookRows)
        return;
    const auto rank = [](const ReportFinding& f) {
        return f.row_index.value_or(std::numeric_limits<std::size_t>::max());
    };
    std::stable_sort(findings.begin(), findings.end(),
                     [&](const ReportFinding& a, const ReportFinding& b) { return rank(a) < rank(b); });
}

// "/jobs/Site.pdf" gives "/jobs/Site.docx". The path is made absolute first, so that parent_path()
// names a real folder even for a bare file name. build_parts and assemble both find the draft
// through this function.
fs::path review_docx_for(const fs::path& out_pdf)
{
    fs::path p = fs::absolute(out_pdf);
    p.replace_extension(".docx");
    return p;
}

// Best effort: a file that cannot be removed is left without a report. Waiting and trying again,
// up to `retries` times, is kept for files that are busy; other errors would not pass by waiting,
// so they end the attempts for that path.
void _safe_remove(const std::vector<fs::path>& paths, int retries, std::chrono::milliseconds delay)
{
    for (const auto& p : paths) {
        if (p.empty())
            continue;
        for (int attempt = 0; attempt < retries; ++attempt) {
            std::error_code ec;
            // symlink_status looks at the link itself, so a link whose target is gone still counts
            // as present and gets removed.
            if (!fs::exists(fs::symlink_status(p, ec)))
                break;
            // remove gives false without an error when the file was already gone, which is as good
            // as having removed it.
            if (fs::remove(p, ec) || !ec)
                break;
            if (ec.value() != EBUSY && ec.value() != ETXTBSY)
                break;
            std::this_thread::sleep_for(delay);
        }
    }
}

// Returns ascending zero-based row indexes. No selection, or an empty one, means all rows, and so
// does one with an index past the end, since it must have been made against another workbook. With
// 5 rows, {3, 1, 1} gives 1 and 3, while {1, 5} gives all five and a note.
std::vector<std::size_t> _filter_included(std::size_t row_count, const std::optional<std::vector<long long>>& include,
                                          const LogFn& log)
{
    std::vector<std::size_t> all(row_count);
    for (std::size_t i = 0; i < row_count; ++i)
        all[i] = i;
    if (!include || include->empty())
        return all;
    const long long largest = *std::max_element(include->begin(), include->end());
    if (largest >= static_cast<long long>(row_count)) {
        log_line(log, "Note: asset selection didn't line up with the workbook; including all assets.");
        return all;
    }
    // The set drops duplicates, and walking the rows instead of the selection gives workbook
    // order. Negative indexes match no row; if nothing else was selected, `kept` is empty and all
    // rows are returned.
    std::set<long long> wanted(include->begin(), include->end());
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < row_count; ++i)
        if (wanted.count(static_cast<long long>(i)))
            kept.push_back(i);
    if (kept.empty())
        return all;
    if (kept.size() < row_count)
        log_line(log, "Including " + std::to_string(kept.size()) + " of " + std::to_string(row_count) + " assets (" +
                      std::to_string(row_count - kept.size()) + " unchecked excluded).");
    return kept;
}

// Turns pairings of row to photo into photo to row, keyed by lower-cased file name without its
// folder: row "3" with "/in/IR_0012.JPG" becomes "ir_0012.jpg" with 3. Rows count from zero over
// the whole workbook, before any selection. If two rows name the same file, the key later in text
// order wins, so "9" beats "10".
std::map<std::string, std::size_t> _manual_links(const std::map<std::string, std::string>& links,
                                                 std::size_t row_count, const LogFn& log)
{
    std::map<std::string, std::size_t> manual;
    for (const auto& [key, photo] : links) {
        const std::string row = trim(key);
        std::size_t i = 0;
        // from_chars stops at the first character that is not a digit, so the end is compared too:
        // "3a" would otherwise pass as 3. It accepts no sign for an unsigned type, which rules out
        // "-1".
        const auto [end, ec] = std::from_chars(row.data(), row.data() + row.size(), i);
        if (ec != std::errc() || end != row.data() + row.size() || row.empty() || i >= row_count || photo.empty()) {
            // The user paired this photo by hand: losing the pairing without
            // a word would put the photo on the wrong sheet or none.
            log_note(log, "the manual pairing of " + (photo.empty() ? std::string("an unnamed photo") : photo) +
                              " was skipped (row \"" + key + "\" is not in the workbook). Pair it again "
                              "in the Import & Pair window.");
            continue;
        }
        manual[lower(fs::path(photo).filename().string())] = i;
    }
    return manual;
}

namespace {

// Lower-cased, blanks collapsed and trimmed, for comparing PDF lines.
std::string norm_line(std::string_view s)
{
    // A blank is only remembered, and written when another character follows, so leading and
    // trailing blanks vanish: "  Repair\t Summary " becomes "repair summary".
    std::string out;
    bool blank = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

// Gives the one-based PDF page of each heading it finds. Headings that are not found are left out,
// and an unreadable PDF gives an empty map; _toc_rows then fills in a fallback page.
std::map<std::string, int> _heading_pages(const fs::path& pdf, const std::vector<std::string>& headings)
{
    std::map<std::string, int> out;
    auto pages = read_pdf_pages(pdf);
    if (!pages)
        return out;
    std::vector<std::vector<std::string>> lines(pages->size());
    std::vector<bool> toc(pages->size(), false);
    for (std::size_t i = 0; i < pages->size(); ++i) {
        const std::string& text = (*pages)[i];
        // The contents page lists the headings as lines of their own, so a search that included it
        // would find them there instead of where the sections start.
        toc[i] = lower_ascii(text).find("table of contents") != std::string::npos;
        std::size_t start = 0;
        while (start <= text.size()) {
            const auto end = text.find('\n', start);
            lines[i].push_back(norm_line(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start)));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    // Headings come in document order, so each is looked for from the page
    // of the one before. A heading is a line of its own: text that merely
    // mentions it (the matrix intro names the repair summary) does not count.
    std::size_t from = 0;
    // `from` is the page of the previous heading, not the one after it, because two short sections
    // can share a page. A heading that is not found leaves `from` where it was, so the next one is
    // still searched for.
    for (const auto& h : headings) {
        const std::string key = norm_line(h);
        // A long heading may wrap: then its first line starts with its first
        // 38 characters.
        const std::string prefix = norm_line(h.substr(0, 38));
        std::optional<std::size_t> found;
        // The first pass wants the whole heading on one line and goes through the remaining pages
        // before the second pass accepts a wrapped one, so an exact match on a later page beats a
        // partial one on an earlier page.
        for (int pass = 0; pass < 2 && !found; ++pass)
            for (std::size_t i = from; i < lines.size() && !found; ++i) {
                if (toc[i])
                    continue;
                // A wrapped line must start with the prefix and must itself be a beginning of the
                // heading. A 60-character heading broken after 45 passes; a sentence that starts
                // with the heading and runs on does not, because the heading does not start with
                // that longer line. For headings of up to 38 characters both tests together amount
                // to equality, so the second pass adds nothing.
                for (const auto& l : lines[i])
                    if (pass == 0 ? l == key : (!prefix.empty() && l.rfind(prefix, 0) == 0 && key.rfind(l, 0) == 0)) {
                        found = i;
                        break;
                    }
            }
        if (!found)
            continue;
        out.emplace(h, static_cast<int>(*found) + 1);
        from = *found;
    }
    return out;
}

// Rows come in the order of the report: fixed front entries, analytics headings, sheets,
// conclusion, inventory. The measuring pass gives no heading_pages and zeros for the rest. The
// number of rows is the same in both passes, so the measured table of contents has as many lines
// as the final one.
std::vector<TocRow> _toc_rows(const std::vector<std::string>& headings,
                              const std::optional<std::map<std::string, int>>& heading_pages, int sheets_start,
                              int conclusion_page, int inventory_page)
{
    std::vector<TocRow> rows;
    for (const auto& [name, page] : FRONT_NAMES)
        rows.push_back({name, std::to_string(page)});
    for (const auto& h : headings) {
        int page = 0;
        if (heading_pages) {
            auto it = heading_pages->find(h);
            // A heading the PDF search missed is given the page after the last fixed front entry.
            page = it == heading_pages->end() ? FRONT_NAMES.back().second + 1 : it->second;
        }
        rows.push_back({h, std::to_string(page)});
    }
    rows.push_back({"IR Inspection Sheets", std::to_string(sheets_start)});
    rows.push_back({"Report Conclusion", std::to_string(conclusion_page)});
    rows.push_back({"Asset Inventory List", std::to_string(inventory_page)});
    return rows;
}

// Used when the front matter cannot be measured as a PDF. It counts explicit page breaks and adds
// one, so 4 breaks give 5 pages; pages that arise from text simply running over are not counted. A
// document that cannot be read gives 6.
int _estimate_front_pages(const fs::path& docx)
{
    try {
        auto xml = office::read_zip_member(docx, "word/document.xml");
        if (!xml)
            return 6;
        int n = 0;
        for (auto p = xml->find("w:type=\"page\""); p != std::string::npos; p = xml->find("w:type=\"page\"", p + 1))
            ++n;
        return std::max(1, n + 1);
    } catch (...) {
        return 6;
    }
}

// Builds the draft and returns its path; the template parameter is accepted and not used. Output
// path, templates, folder and photos are checked first, so bad input fails before the slow work.
// After that the order is fixed by the page numbers: findings are sorted, the front is measured,
// and then the Repair Summary, contents and inventory can name pages. The draft already on disk
// stays untouched until replace_draft at the end.
fs::path build_parts(const fs::path& excel, const PhotoSource& photo_dir, const fs::path& /*sheet_template*/,
                     const fs::path& out_pdf, const BuildOptions& options)
{
    const LogFn& log = options.log;
    report_progress(options.progress, 2);

    const TemplateFiles files = options.templates ? *options.templates : template_files();
    check_report_output(out_pdf, excel, &photo_dir, files);
    // With a usable combined template the stamp is only logged, and failing to read it does not
    // matter. Without one, the separate front, page and back templates are required.
    if (files.combined_usable()) {
        optional_step(log, "Reading the template's version stamp", [&] {
            const std::string stamp = version_stamp(files.combined);
            log_line(log, std::string("Template: ") + COMBINED_NAME + " \u2014 " +
                          (stamp.empty() ? "(no version stamp: pre-v1.22 or hand-saved)" : stamp));
        });
    } else {
        require_templates(files);
    }

    const fs::path draft = review_docx_for(out_pdf);
    require_writable_folder(draft.parent_path(), out_pdf);
    // Held until the draft is in place: the calendar file and the draft are
    // written by one build at a time.
    const ReportLock lock(draft, out_pdf);
    // Only a folder is checked here. An explicit list of photos is judged after pairing, when it
    // is known whether any of them could be used.
    if (const auto* folder = std::get_if<fs::path>(&photo_dir)) {
        std::error_code ec;
        if (!fs::is_directory(*folder, ec))
            throw UserError("The photo folder " + folder->string() +
                            " doesn't exist.\nChoose the folder that holds the inspection's thermal photos, "
                            "then build again.");
        if (list_photos(photo_dir).empty()) {
            const auto others = left_out_photos(photo_dir);
            const std::string also =
                others.empty() ? std::string()
                               : " (its " + std::to_string(others.size()) +
                                     " other photo(s) can be opened in the editor, but only JPEG photographs "
                                     "go into the report)";
            throw UserError("The photo folder " + folder->string() + " holds no JPEG photos" + also +
                            ".\nChoose the folder that holds the inspection's thermal photos, then build again.");
        }
    }

    const base::TempFolder work("kvr_build_");
    const ResolvedTemplates tpl = _resolve_build_templates(files, work.path(), log);
    // What a template error names: the file the user edits, not a piece cut
    // from it or a copy made for this build.
    const fs::path shown_front = tpl.combined.value_or(files.front);
    const fs::path shown_page1 = tpl.combined.value_or(files.page1);
    const fs::path shown_back = tpl.combined.value_or(files.back);
    if (tpl.combined) {
        log_line(log, "Using template : " + tpl.combined->string() + "  (saved " + saved_stamp(*tpl.combined) + ")");
    } else {
        log_line(log, "Using template front : " + tpl.front.string() + "  (saved " + saved_stamp(tpl.front) + ")");
        log_line(log, "Using template page1 : " + tpl.page1.string() + "  (saved " + saved_stamp(tpl.page1) + ")");
        log_line(log, "Using template back  : " + tpl.back.string() + "  (saved " + saved_stamp(tpl.back) + ")");
    }

    // One reading of the workbook serves the inventory and every analytics
    // reader.
    office::XlsxWorkbook workbook = office::XlsxWorkbook::open(excel);
    // Manual pairings, the selection and keep_rows all hold indexes into wb.rows, so these rows
    // must keep their order from here on.
    WorkbookData wb = read_excel(workbook);
    const std::size_t total_rows = wb.rows.size();

    const std::map<std::string, std::size_t> manual = _manual_links(options.links, total_rows, log);

    // included[j] is a copy of wb.rows[included_idx[j]]. The two lists run in parallel and are
    // passed together to inventory_links, so a change to one needs the same change to the other.
    const std::vector<std::size_t> included_idx = _filter_included(total_rows, options.include, log);
    std::vector<InventoryRow> included;
    for (std::size_t i : included_idx)
        included.push_back(wb.rows[i]);

    const Branding branding = options.company_info ? options.company_info->branding : load_branding();
    if (company_info_missing(branding))
        log_line(log, company_info_note());
    if (options.company_info && !options.company_info->logo_problem.empty())
        log_note(log, "the company info file's logo was left out (" + options.company_info->logo_problem + ").");
    ReportProperties props = _apply_branding(wb.props, branding);
    // Overrides come after the branding, so they win over it and over the workbook. An empty value
    // means no override and leaves the property as it was.
    if (!options.prop_overrides.empty()) {
        bool any = false;
        for (const auto& [k, v] : options.prop_overrides)
            if (!v.empty()) {
                // The thermographer has a field of its own; an entry of the same name in `extra`
                // is erased so that the two cannot disagree.
                if (k == "thermographer")
                    props.thermographer = v, props.extra.erase(k);
                else
                    props.extra[k] = v;
                any = true;
            }
        // Runs after the loop, so it works from the final values of all overrides.
        if (any)
            props = _apply_thermo_creator(props, branding);
    }

    report_progress(options.progress, 5);
    BuildFindingsOptions fopts;
    fopts.log = log;
    fopts.on_progress = [&](int done, int total) {
        // Pairing fills the span from 5 to 40: 10 photos of 40 give 5 + 8.75, shown as 13. The max
        // keeps a total of 0 from dividing by zero.
        report_progress(options.progress, 5 + 35.0 * done / std::max(total, 1));
    };
    fopts.keep_rows = std::set<std::size_t>(included_idx.begin(), included_idx.end());
    fopts.manual_by_photo = manual;
    // build_findings gets the full row list with the selection beside it in keep_rows, because the
    // manual pairings are indexes into the whole workbook and would point at other rows in a
    // shortened list.
    std::vector<ReportFinding> findings = build_findings(photo_dir, wb.rows, fopts);
    order_sheets(findings, options.sheet_order);
    if (options.sheet_order == SheetOrder::WorkbookRows)
        log_line(log, "Inspection sheets follow the workbook's row order.");

    log_line(log, "Read workbook: " + std::to_string(included.size()) + " assets, " + std::to_string(findings.size()) +
                  " photo(s)");
    // An explicit list from which nothing could be used is an error, since the user picked those
    // photos. With a folder, the build goes on to a report without inspection sheets.
    if (findings.empty() && is_explicit_list(photo_dir) &&
        !std::get<std::vector<fs::path>>(photo_dir).empty())
        throw UserError(
            "None of the " + std::to_string(std::get<std::vector<fs::path>>(photo_dir).size()) +
            " selected photo(s) could be used in the report.\n\nCommon causes: the photos are plain digital "
            "pictures (not radiometric thermal JPEGs), they don't match any asset in the spreadsheet (check the "
            "KVR numbers), or their asset rows were un-ticked in the Include column.\n\nFix the pairing in the "
            "main window (right-click a photo to pair it), then build again.");

    report_progress(options.progress, 42);
    overlay_fonts();
    const fs::path analytics_docx = work.path() / "analytics.docx";
    std::optional<AnalyticsSectionInput> section;  // kept for the second rendering
    // One entry per finding, in the same order; the sheet jobs below pick theirs by index.
    // Findings must not be reordered or resized after this point.
    std::vector<std::optional<fs::path>> trend_cards(findings.size());
    // Anything that fails in here costs the report its analytics section, not the build. `section`
    // is set only once the first rendering has succeeded, and later steps test it before using the
    // section.
    try {
        AnalyticsSectionInput in = _analytics_input(workbook, included, findings, props, options.units, work.path(),
                                                    trend_cards);
        // The calendar file is written first so that the section links it
        // only when it exists.
        const int months = reinspection_months(in.nfpa_rows, props);
        std::string why;
        const auto ics = analytics::_write_reinspection_ics(draft.parent_path(), calendar_event(props), months, &why);
        if (ics)
            in.ics_name = ics->filename().string();
        // The section is drawn twice (measured, then with page numbers): a
        // chart that fails both times is noted once.
        in.log = [log, seen = std::make_shared<std::set<std::string>>()](const std::string& line) {
            // `seen` is held by a shared_ptr, so copies of this callback share one set. It
            // therefore still remembers the first rendering's notes after `in` has moved into
            // `section`.
            if (seen->insert(line).second)
                log_line(log, line);
        };
        if (render_analytics_section(analytics_docx, in)) {
            section = std::move(in);
            const auto& c = section->trend.trend.counts;
            log_line(log, "Analytics: " + std::to_string(c.worsened) + " worsened / " + std::to_string(c.improved) +
                          " improved vs last year; " + std::to_string(section->nfpa_rows) +
                          " re-inspection row(s).");
        }
        if (ics)
            log_line(log, "Calendar: re-inspection event saved beside the report (" + ics->filename().string() + ").");
        else
            log_note(log, "couldn't save the re-inspection calendar (" + why +
                               "); the report has no calendar download link.");
    } catch (const std::exception& e) {
        // The failure may have come after `section` was filled; clearing it keeps the later steps
        // from using a section reported as skipped.
        section.reset();
        std::string why = e.what();
        std::replace(why.begin(), why.end(), '\n', ' ');
        log_note(log, "analytics section skipped (" + why + ").");
    }

    optional_step(log, "Recording this inspection in the site history", [&] {
        std::vector<decode::Finding> plain(findings.begin(), findings.end());
        analytics::record_scan_history(prop_text(props, "site_name"), plain, prop_text(props, "inspection_date"),
                                       analytics::scan_history_file(branding_dir()));
    });

    // These are the headings looked for in the measuring PDF and listed in the contents. Without a
    // section there are none.
    const std::vector<std::string> headings =
        section ? _analytics_headings(analytics_docx) : std::vector<std::string>{};
    // A company-info file brings its own logo (or none) and no signature.
    FrontImages images;
    if (options.company_info)
        images = FrontImages{options.company_info->logo.value_or(fs::path()), fs::path()};
    const fs::path front_tmp = work.path() / "_front_tmp.docx";
    // First pass, for measuring: the contents table has its full number of rows, with 0 for the
    // pages not known yet.
    render_to(tpl.front, shown_front,
              front_context(props, included, findings, _toc_rows(headings, std::nullopt, 0, 0, 0), options.units,
                            images),
              front_tmp);
    set_theme_fonts(log, front_tmp);
    // The analytics pages stand between the front matter and the sheets, so they have to be in the
    // measured document for its page count to hold.
    if (section) {
        try {
            _append_section_docx(front_tmp, analytics_docx);
        } catch (...) {
            // Measured without it; the final front matter tries again.
        }
    }

    int front_pages = 0;
    std::map<std::string, int> heading_pages;
    stop_if_abandoned(options);  // no conversion starts for a build given up
    // When any of this fails the build goes on with an estimate, because a draft with uncertain
    // page numbers can still be corrected in Word. The heading pages may then be missing, and
    // _toc_rows uses its fallback page.
    try {
        const fs::path pdf = docx_to_pdf(front_tmp, work.path(), options.converter, log, options.pdf);
        auto pages = read_pdf_pages(pdf);
        if (!pages || pages->empty())
            throw std::runtime_error("the measuring PDF could not be read");
        front_pages = static_cast<int>(pages->size());
        heading_pages = _heading_pages(pdf, headings);
    } catch (const std::exception& e) {
        front_pages = _estimate_front_pages(front_tmp);
        std::string why = e.what();
        std::replace(why.begin(), why.end(), '\n', ' ');
        log_line(log, "Note: couldn't measure the front page count (" + why +
                      "). Building the draft anyway with an estimate of " + std::to_string(front_pages) +
                      " front pages \u2014 check the Table of Contents page numbers in Word.");
    }
    // docx_to_pdf names its output after the document, which is why the PDF to delete is
    // _front_tmp.pdf.
    _safe_remove({front_tmp, work.path() / "_front_tmp.pdf"});
    report_progress(options.progress, 52);

    const int n = static_cast<int>(findings.size());
    // Each sheet is counted as one page and so is the conclusion. With 8 front pages and 12 photos
    // the sheets take pages 9 to 20, the conclusion is on 21 and the inventory starts on 22.
    const int sheets_start = front_pages + 1;
    const int conclusion_page = sheets_start + n;
    const int inventory_page = conclusion_page + 1;

    if (section) {
        try {
            // The page comes from where the finding sits in `findings`: with sheets starting at 9,
            // the third one is on page 11. The reference must be to an element of that vector; a
            // copy would give a meaningless offset.
            const ReportFinding* first = findings.data();
            const SheetPage page_of = [&](const ReportFinding& f) {
                return std::to_string(sheets_start + static_cast<int>(&f - first));
            };
            section->repair_rows = _analytics_repair_rows(included, findings, page_of, options.units,
                                                          section->trend.anchors).repair;
            render_analytics_section(analytics_docx, *section);
        } catch (const std::exception& e) {
            std::string why = e.what();
            std::replace(why.begin(), why.end(), '\n', ' ');
            log_note(log, "page numbers unavailable in the Repair Summary (" + why + ").");
        }
    }

    const fs::path front = work.path() / "front.docx";
    // Second pass with the measured numbers, from the same template and the same data otherwise,
    // so that the page count found above still applies.
    render_to(tpl.front, shown_front,
              front_context(props, included, findings,
                            _toc_rows(headings, heading_pages, sheets_start, conclusion_page, inventory_page),
                            options.units, images),
              front);
    const fs::path logo =
        options.company_info ? options.company_info->logo.value_or(fs::path()) : branding_logo();
    // No logo of their own keeps the template's; one that cannot be placed
    // is worth a word, since the cover is what the client sees first.
    if (fs::exists(logo) && !_swap_media_logo(front, "word/media/image1.png", logo))
        log_note(log, "your company logo could not be placed in the report, which shows the "
                      "template's logo instead. Upload the logo again in Company Info.");
    optional_step(log, "Removing empty tables from the front pages", [&] { _drop_empty_tables(front); });
    // Added after the empty tables were dropped, so that step works on the front template's own
    // tables and leaves the analytics tables alone.
    if (section) {
        try {
            _append_section_docx(front, analytics_docx);
        } catch (const std::exception& e) {
            std::string why = e.what();
            std::replace(why.begin(), why.end(), '\n', ' ');
            log_note(log, "couldn't insert the analytics section (" + why + ").");
        }
    }

    report_progress(options.progress, 58);
    SheetOptions sopts;
    sopts.units = options.units;
    if (options.company_info)
        sopts.overlay_logo = options.company_info->logo.value_or(fs::path());
    // Every sheet starts from the same template, so the contractor's logo is
    // swapped into one private copy of it once instead of into each sheet.
    fs::path sheet_tpl = tpl.page1;
    sopts.explain_as = shown_page1;  // a broken tag names the template the user has
    {
        // The copy is used only when both copying and swapping worked; otherwise it is deleted and
        // the sheets use the template as it is. Nothing is logged here, since a logo that could
        // not be placed was already noted for the front pages.
        const fs::path with_logo = work.path() / "_page1_with_logo.docx";
        std::error_code ec;
        if (fs::copy_file(tpl.page1, with_logo, fs::copy_options::overwrite_existing, ec) &&
            _swap_media_logo(with_logo, "word/media/image1.png", logo)) {
            sheet_tpl = with_logo;
        } else {
            fs::remove(with_logo, ec);
        }
    }
    // Sheets are independent of each other: they are drawn and written on
    // worker threads, and logged here in order. Text drawing and the XML
    // parser are set up on this thread first.
    overlay_fonts();
    // libxml2 wants its global set-up done once before several threads parse, hence the call ahead
    // of run_in_order.
    xmlInitParser();
    std::vector<fs::path> sheets(static_cast<std::size_t>(n));
    for (int i = 1; i <= n; ++i)
        sheets[static_cast<std::size_t>(i - 1)] =
            work.path() / sheet_name(static_cast<std::size_t>(i), findings[static_cast<std::size_t>(i - 1)].stem);
    // Each sheet's notes wait for its turn in the log, beside its page line.
    std::vector<std::vector<std::string>> sheet_notes(sheets.size());
    // A job writes to its own file and its own list of notes, both chosen by index, so the jobs
    // need no lock among themselves. The notes are read in the second callback, which run_in_order
    // calls only after the job has finished.
    run_in_order(
        sheets.size(), sheet_threads(),
        [&](std::size_t k) {
            // The shared options are copied because the trend picture and the note function differ
            // from sheet to sheet.
            SheetOptions own = sopts;
            own.trend_png = trend_cards[k];
            own.note = [&notes = sheet_notes[k]](const std::string& line) { notes.push_back(line); };
            render_sheet_docx(findings[k], props, sheets[k], sheet_tpl, own);
        },
        [&](std::size_t k) {
            const int i = static_cast<int>(k) + 1;
            log_line(log, "  page " + std::to_string(i) + "/" + std::to_string(n) + ": " + findings[k].stem);
            for (const std::string& line : sheet_notes[k])
                log_line(log, "  " + line);
            // Sheets fill the span from 58 to 85: the fifth of ten gives 58 + 13.5, shown as 71.
            report_progress(options.progress, 58 + 27.0 * i / std::max(n, 1));
        });

    // Same rule as for the Repair Summary, so both name the same page for a photo. Here too the
    // argument has to be an element of `findings` itself.
    const ReportFinding* base = findings.data();
    const SheetPage sheet_page = [&](const ReportFinding& f) {
        return std::to_string(sheets_start + static_cast<int>(&f - base));
    };
    const InventoryLinks links = inventory_links(included, included_idx, findings, sheet_page);
    // A warning only: the pairing stays as it is, and the lines name both numbers so that the user
    // can tell which source to correct.
    if (!links.mismatches.empty()) {
        log_line(log, "\n\u26A0 " + std::to_string(links.mismatches.size()) +
                          " photo(s) carry a camera tag that DISAGREES with the Excel asset number (the Excel "
                          "number was used):");
        for (const auto& m : links.mismatches)
            log_line(log, "   " + (m.stem.empty() ? std::string("photo") : m.stem) + ": camera tag says " +
                          m.photo_kvr + ", Excel row says " + m.row_kvr);
        log_line(log, "   Fix the camera tag or the spreadsheet if a photo is paired to the wrong asset.\n");
    }

    const fs::path back = work.path() / "back.docx";
    // Rendered after the front was measured because the inventory prints sheet page numbers, which
    // inventory_links has just worked out.
    render_to(tpl.back, shown_back, back_context(props, included, links.pages, links.kvrs), back);
    optional_step(log, "Colouring the inventory's severity and criticality cells",
                  [&] { _color_inventory(back); });
    optional_step(log, "Linking the inventory's page numbers to the inspection sheets",
                  [&] { _link_table_pages(back, links.anchors, {"Asset No.", "Page"}, "Page"); });
    report_progress(options.progress, 88);

    const fs::path merged = work.path() / REVIEW_NAME;
    // Front, sheets in order, then back: the page numbers printed above assume exactly this
    // sequence.
    merge_docx(front, sheets, back, merged, log);
    set_theme_fonts(log, merged);
    report_progress(options.progress, 96);

    // Last point at which giving up leaves the earlier draft in place; after it the replacement
    // goes ahead.
    stop_if_abandoned(options);
    replace_draft(merged, draft, out_pdf, options.keep_replaced_draft, log);
    log_line(log, "Draft ready:  " + draft.string());
    log_line(log, "   Open it in Word to review the whole report, front to back, then finalise.");
    report_progress(options.progress, 100);
    return draft;
}

// Makes the PDF from the draft as it is on disk now, so it must exist, and returns the path really
// written, which can differ from `out_pdf` when that file is held. Workbook and photos play no
// part here, so the output check gets none.
fs::path assemble(const fs::path& out_pdf, const BuildOptions& options)
{
    const LogFn& log = options.log;
    report_progress(options.progress, 5);
    const fs::path target = fs::absolute(out_pdf);
    check_report_output(target, {}, nullptr, options.templates ? *options.templates : template_files());
    const fs::path draft = review_docx_for(out_pdf);
    if (!fs::exists(draft))
        throw UserError("Missing " + draft.filename().string() + ". Build a draft first.");
    const ReportLock lock(draft, target);
    report_progress(options.progress, 15);
    const base::TempFolder work("kvr_final_");
    // The abandon check sits inside the callback, so it is made before each conversion that
    // convert_with_checked_pages asks for.
    const fs::path pdf = convert_with_checked_pages(
        draft, work.path(),
        [&](const fs::path& docx) {
            stop_if_abandoned(options);
            return docx_to_pdf(docx, work.path(), options.converter, log, options.pdf);
        },
        log);
    report_progress(options.progress, 90);
    stop_if_abandoned(options);

    // Checked before it replaces anything: a damaged PDF must not take the
    // place of a good earlier one.
    const auto pages = read_pdf_pages(pdf);
    if (!pages || pages->empty())
        throw UserError("The PDF made from " + draft.filename().string() +
                        " cannot be read back, so it is probably damaged; " + target.filename().string() +
                        " was left as it was.\nFinalise again; if it happens twice, open the draft, save it "
                        "again and finalise.");

    const fs::path folder = target.parent_path();
    // Worked out before the placing starts, so that the error messages below can tell the user
    // that the earlier PDF is still there.
    const std::string kept =
        fs::exists(target) ? " The earlier " + target.filename().string() + " is unchanged." : std::string();
    std::optional<StagedCopy> staged;
    // The PDF is first copied in full next to its target, so a full disk shows up here, before the
    // earlier PDF is touched.
    try {
        staged.emplace(pdf, target);
    } catch (const std::system_error& e) {
        throw UserError("Couldn't save " + target.filename().string() + " in " + folder.string() + " (" +
                        reason_text(e.code().value()) + ")." + kept +
                        "\nFree some disk space or choose a folder you can write to, then finalise again.");
    }
    // Another name only when the PDF itself is held (open in a viewer, read
    // only): a folder or disk that fails would fail every name alike.
    fs::path written;
    int err = staged->place_as(target);
    if (err == 0)
        written = target;
    // Tries "Report (2).pdf" up to "Report (50).pdf" and ends at the first that succeeds or that
    // fails for a reason other than being held. `err` is updated by each attempt, so the message
    // below gives the reason for the last one.
    for (int k = 2; k <= 50 && written.empty() && destination_held(err); ++k) {
        const fs::path candidate = folder / (target.stem().string() + " (" + std::to_string(k) + ").pdf");
        err = staged->place_as(candidate);
        if (err == 0)
            written = candidate;
    }
    if (written.empty())
        throw UserError("Couldn't save " + target.filename().string() +
                        (destination_held(err) ? " or any \"" + target.stem().string() + " (k).pdf\" beside it"
                                               : std::string()) +
                        " in " + folder.string() + " (" + reason_text(err) + ")." + kept +
                        "\nClose the PDF where it is open, or choose a folder you can write to, then finalise "
                        "again.");
    // Tells the user about the other name, since they would otherwise open the earlier PDF and
    // take it for the new one.
    if (written != target)
        log_line(log, "(\u201C" + target.filename().string() + "\u201D was open, so saved as \u201C" +
                      written.filename().string() + "\u201D instead)");
    log_line(log, "Finished: " + std::to_string(pages->size()) + " pages -> " + written.string());
    report_progress(options.progress, 100);
    return written;
}

// Runs both halves without a pause for review. The draft is built from all workbook rows and
// without manual pairings, whatever `options` holds for those two; the other options pass through
// unchanged. Each half takes its own ReportLock, and the first is released when build_parts
// returns. If the PDF step fails, the finished draft stays on disk and assemble can be run again
// by itself.
fs::path build(const fs::path& excel, const PhotoSource& photo_dir, const fs::path& sheet_template,
               const fs::path& out_pdf, const BuildOptions& options)
{
    BuildOptions draft_options = options;
    draft_options.include.reset();
    draft_options.links.clear();
    build_parts(excel, photo_dir, sheet_template, out_pdf, draft_options);
    return assemble(out_pdf, options);
}

}  // namespace kvr::report
