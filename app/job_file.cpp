/*
 * Turns a job into JSON text and back without touching the disk; the caller does the reading and
 * writing. Writing shortens paths that lie inside the job's folder, and reading joins them to the
 * folder the file is in now, so both directions must be given the directory of the job file
 * itself. Reading goes from the outside in: JSON syntax, then the kind, then the version, then the
 * single fields. The field helpers report a bad shape by throwing Damaged, which the reader
 * catches and turns into a message for the user.
 */
#include "app/job_file.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kvr::app {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Inside the job's folder: relative, so the folder can move as a whole.
std::string stored_path(const fs::path& path, const fs::path& job_dir)
{
    const fs::path absolute = path.lexically_normal();
    if (!job_dir.empty() && absolute.is_absolute()) {
        // This works on the text of the paths alone, so the files need not exist. The result is
        // empty when the two have no common root, such as different drives.
        const fs::path rel = absolute.lexically_relative(job_dir.lexically_normal());
        // With the job in /jobs/a, /jobs/a/ir/1.jpg is stored as "ir/1.jpg". /jobs/b/1.jpg would
        // give "../b/1.jpg", whose first part is "..", so it is stored in full.
        if (!rel.empty() && *rel.begin() != ".." && rel.is_relative())
            return rel.generic_string();
    }
    return absolute.generic_string();
}

fs::path read_path(const std::string& text, const fs::path& job_dir)
{
    const fs::path p(text);
    // Undoes stored_path(): "ir/1.jpg" read from /jobs/a becomes /jobs/a/ir/1.jpg. An absolute
    // path ignores the job's folder.
    return p.is_relative() ? (job_dir / p).lexically_normal() : p.lexically_normal();
}

json string_map(const std::map<std::string, std::string>& m)
{
    json out = json::object();
    for (const auto& [k, v] : m)
        out[k] = v;
    return out;
}

// A field that is there but of another shape makes the file damaged; a
// field that is missing is simply empty (older or hand-written files).
struct Damaged {
    std::string what;
};

const json* field(const json& doc, const char* key)
{
    const auto it = doc.find(key);
    // A JSON null counts as missing. The pointer leads into the document, so it is valid only
    // while that lives unchanged.
    return it == doc.end() || it->is_null() ? nullptr : &*it;
}

std::string string_field(const json& doc, const char* key)
{
    const json* v = field(doc, key);
    if (!v)
        return {};
    if (!v->is_string())
        throw Damaged{std::string("\"") + key + "\" is not a text"};
    return v->get<std::string>();
}

// Reads a table whose values must all pass is_ok. One wrong value rejects the whole field, so a
// job is never opened with part of its ticks or pairings silently dropped. T must be the type that
// is_ok tests for, since the value is converted right after the check.
template <typename T, typename Check>
std::map<std::string, T> object_field(const json& doc, const char* key, Check is_ok, const char* kind)
{
    std::map<std::string, T> out;
    const json* v = field(doc, key);
    if (!v)
        return out;
    if (!v->is_object())
        throw Damaged{std::string("\"") + key + "\" is not a table of " + kind};
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (!is_ok(*it))
            throw Damaged{std::string("\"") + key + "\" is not a table of " + kind};
        out[it.key()] = it->template get<T>();
    }
    return out;
}

}  // namespace

std::string job_file_text(const JobFile& job, const fs::path& job_dir)
{
    json doc;
    // The JSON type keeps keys in the order they are added, so the order of these statements is
    // the order in the file.
    doc["kind"] = JOB_FILE_KIND;
    doc["version"] = JOB_FILE_VERSION;
    doc["workbook"] = stored_path(job.workbook, job_dir);
    json photos = json::array();
    for (const fs::path& p : job.photos)
        photos.push_back(stored_path(p, job_dir));
    doc["photos"] = photos;
    json include = json::object();
    for (const auto& [asset, ticked] : job.include)
        include[asset] = ticked;
    doc["include"] = include;
    doc["manual_pairs"] = string_map(job.manual);
    doc["filter"] = job.filter;
    doc["client"] = string_map(job.client);
    doc["sheet_order"] = job.sheet_order;
    return doc.dump(2) + "\n";
}

JobFileRead read_job_file_text(std::string_view bytes, const fs::path& job_dir, const std::string& shown)
{
    JobFileRead out;
    json doc;
    try {
        doc = base::parse_json<json>(bytes);
    } catch (const json::parse_error& e) {
        out.error = shown + " is not a KVR Suite job file, or it is damaged: it is not readable JSON (at byte " +
                    std::to_string(e.byte) + ").";
        return out;
    } catch (const std::exception&) {
        out.error = shown + " is not a KVR Suite job file, or it is damaged: it is not readable JSON.";
        return out;
    }
    // find() is for objects only here; for a list or a bare number the iterator is just end(), and
    // the next test stops at is_object() before using it.
    const auto kind = doc.is_object() ? doc.find("kind") : doc.end();
    if (!doc.is_object() || kind == doc.end() || !kind->is_string() || kind->get<std::string>() != JOB_FILE_KIND) {
        out.error = shown + " is not a KVR Suite job file (it holds other data). Open a " +
                    std::string(JOB_FILE_SUFFIX) + " file saved with File \u25B8 Save Job As\u2026.";
        return out;
    }
    const auto version = doc.find("version");
    // A version written as 1.0 or "1" is refused too, as neither is a JSON integer.
    if (version == doc.end() || !version->is_number_integer() || version->get<long long>() < 1) {
        out.error = shown + " is damaged: its format version is missing or not a whole number.";
        return out;
    }
    // Tested before the fields are read, so a newer layout is reported as newer and not as
    // damaged. With the current version 1, a file marked 2 stops here.
    if (version->get<long long>() > JOB_FILE_VERSION) {
        out.error = shown + " was saved by a newer KVR Suite (job format " +
                    std::to_string(version->get<long long>()) + "). Update KVR Suite to open it.";
        return out;
    }
    try {
        // Filled in a local job and moved to the result only after the last field, so a throw
        // halfway leaves no job, just the error.
        JobFile job;
        const std::string workbook = string_field(doc, "workbook");
        // The workbook is the one field a job cannot do without; the others may be missing and
        // stay empty.
        if (workbook.empty())
            throw Damaged{"it names no workbook"};
        job.workbook = read_path(workbook, job_dir);
        if (const json* photos = field(doc, "photos")) {
            if (!photos->is_array())
                throw Damaged{"\"photos\" is not a list of files"};
            for (const json& p : *photos) {
                // An empty name is refused because read_path() would turn it into the job's folder
                // itself.
                if (!p.is_string() || p.get<std::string>().empty())
                    throw Damaged{"\"photos\" is not a list of files"};
                job.photos.push_back(read_path(p.get<std::string>(), job_dir));
            }
        }
        job.include = object_field<bool>(doc, "include", [](const json& v) { return v.is_boolean(); },
                                         "ticks (true or false)");
        const auto is_text = [](const json& v) { return v.is_string(); };
        job.manual = object_field<std::string>(doc, "manual_pairs", is_text, "photo names");
        job.client = object_field<std::string>(doc, "client", is_text, "texts");
        job.filter = string_field(doc, "filter");
        job.sheet_order = string_field(doc, "sheet_order");
        out.job = std::move(job);
    } catch (const Damaged& d) {
        out.error = shown + " is damaged: " + d.what + ".";
    } catch (const std::exception& e) {
        out.error = shown + " is damaged: " + e.what() + ".";
    }
    return out;
}

}  // namespace kvr::app
