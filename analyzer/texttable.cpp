/*
 * Reads and writes annotation templates in several camera formats through one list of fields, and
 * manages a folder of such templates. Loaders read the whole file under a size cap and pass the
 * bytes to a parser; savers build the complete text in memory and hand it to one atomic write, so
 * the old file is not touched until the new text is ready. Library templates are stored in the
 * HikMicro format, and excluded options go into a JSON sidecar beside the template. Operations on
 * both files depend on their order of steps, which decides what remains when one of them fails.
 */
#include "analyzer/texttable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include <QDateTime>
#include <nlohmann/json.hpp>

#include "analyzer/image_state.h"
#include "base/atomic_file.h"
#include "base/json.h"
#include "base/text.h"
#include "base/user_error.h"

namespace kvr::analyzer::texttable {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// The file name alone, in quotation marks, for messages about what a file holds; failures to open
// or write it show the full path.
std::string shown(const fs::path& p)
{
    return "“" + p.filename().string() + "”";
}

// Only `s` is lowered, so `tail` must be given in lower case: one with a capital letter never
// matches. The size test comes first to keep the subtraction from wrapping around.
bool ends_with_ci(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && kvr::base::lower(std::string(s.substr(s.size() - tail.size()))) == tail;
}

void write_or_throw(const fs::path& path, std::string_view bytes)
{
    std::string reason;
    if (!kvr::base::write_file_atomic(path, bytes, &reason))
        throw UserError("Could not save " + path.string() + ": " + reason);
}

std::string stamp()
{
    return tcf_timestamp(QDateTime::currentDateTime());
}

// Each break character becomes one space, so CR LF leaves two. The line-based formats need this: a
// break inside a title, name or option would start a new line that could read as a header or as
// another option.
std::string one_line(std::string s)
{
    for (char& c : s)
        if (c == '\r' || c == '\n')
            c = ' ';
    return s;
}

}  // namespace

std::string read_template_bytes(const fs::path& path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec)
        throw UserError("Could not open " + path.string() + ": " + ec.message() + ".");
    // Checked before reading, so a huge file is refused without being loaded. Exactly 1,048,576
    // bytes still pass; 2 MiB is refused and shown as 2048 KB.
    if (size > MAX_TEMPLATE_BYTES)
        throw UserError(shown(path) + " is " + std::to_string(size / 1024) +
                        " KB, far too large to be an annotation template. Pick the template file itself.");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw UserError("Could not open " + path.string() + ": " + std::strerror(errno) + ".");
    std::ostringstream ss;
    // An empty file makes this insertion set failbit on `ss`. That flag is not tested, and the
    // result is simply an empty string.
    ss << in.rdbuf();
    if (in.bad())
        throw UserError("Could not read " + path.string() + ".");
    return ss.str();
}

// The type match is exact, so "Multiple" would become "text"; the HikMicro reader lowers its value
// first. Options are taken as they come, neither trimmed nor dropped when blank.
Field field(std::string_view name, std::string_view type, std::vector<std::string> options)
{
    Field f;
    f.name = kvr::base::trim(std::string(name));
    f.type = (type == "single" || type == "multiple") ? std::string(type) : "text";
    f.options = std::move(options);
    return f;
}

// ------------------------------------------------------------------ .tcf

Fields parse_tcf_bytes(std::string_view bytes, const std::string& what)
{
    const Tcf tcf = parse_tcf_text(bytes);
    // The analyzer reads such bytes leniently; the library keeps only text
    // it can send back to a camera unchanged.
    if (!tcf.is_text)
        throw UserError(what + " is not a text template: it holds binary data or is not UTF-8. "
                               "Pick a .tcf template file.");
    Fields out;
    // A repeated header lists its field once, where it first stands, with
    // the options after its last header (those the analyzer keeps for it).
    std::map<std::string, size_t> seen;
    for (const std::string& name : tcf.order) {
        if (seen.count(name))
            continue;
        seen[name] = out.size();
        // Looked up by the name as parsed. Trimming happens later, in field(); a name trimmed here
        // could miss its entry.
        const auto it = tcf.options.find(name);
        std::vector<std::string> options = it == tcf.options.end() ? std::vector<std::string>{} : it->second;
        // Fields read from this format are "text" or "single", judged by whether they have
        // options, so a "multiple" field saved as .tcf loads as "single". The choice must come
        // before std::move empties the list.
        const char* type = options.empty() ? "text" : "single";
        out.push_back(field(name, type, std::move(options)));
    }
    return out;
}

Fields load_tcf(const fs::path& path)
{
    return parse_tcf_bytes(read_template_bytes(path), shown(path));
}

void save_tcf(const fs::path& path, const Fields& fields, const std::string& title)
{
    // The heading is four lines: title, time and two blank ones. Of the three breaks at the end,
    // the first closes the time line and the others make the blanks.
    std::string bytes = "#" + one_line(title) + "\r\n#" + stamp() + "\r\n\r\n\r\n";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            bytes += "\r\n";
        bytes += "<" + one_line(fields[i].name) + ">\r\n";
        // Options are written whatever the field's type, and a blank one becomes an empty line.
        // options_off is left out, so excluded options do not reach the file.
        for (const std::string& o : fields[i].options)
            bytes += one_line(o) + "\r\n";
    }
    write_or_throw(path, bytes);
}

// ------------------------------------------------------------- HikMicro

Fields parse_hikmicro_bytes(std::string_view bytes, const std::string& what)
{
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    ojson j;
    try {
        j = base::parse_json<ojson>(bytes);
    } catch (const std::exception& e) {
        throw UserError(what + " is not valid JSON (" + e.what() + "). Pick a HikMicro tag-note template.");
    }
    const std::string shape = " Pick a HikMicro tag-note template.";
    if (!j.is_object())
        throw UserError(what + " does not hold a template: a JSON object with \"Fields\" is expected." + shape);
    Fields out;
    const auto fit = j.find("Fields");
    // A template without "Fields" counts as empty, while "Fields" of the wrong type is an error.
    if (fit == j.end())
        return out;
    if (!fit->is_array())
        throw UserError(what + ": \"Fields\" must be a list of fields." + shape);
    for (size_t i = 0; i < fit->size(); ++i) {
        const ojson& e = (*fit)[i];
        // Counted from 1 for the user: index 0 is reported as field 1.
        const std::string where = what + ": field " + std::to_string(i + 1);
        if (!e.is_object())
            throw UserError(where + " is not an object." + shape);
        // A missing "Key" leaves the name empty; only one that is present but not text is refused.
        std::string name;
        if (const auto k = e.find("Key"); k != e.end()) {
            if (!k->is_string())
                throw UserError(where + " has a \"Key\" that is not text." + shape);
            name = k->get<std::string>();
        }
        std::vector<std::string> values;
        // Missing and null "Values" both mean that the field has no choices.
        if (const auto v = e.find("Values"); v != e.end() && !v->is_null()) {
            if (!v->is_array())
                throw UserError(where + " has \"Values\" that are not a list." + shape);
            for (const ojson& x : *v) {
                if (!x.is_string())
                    throw UserError(where + " has a choice that is not text (" + x.dump() + ")." + shape);
                values.push_back(x.get<std::string>());
            }
        }
        // Anything but "multiple", in whatever letter case, counts as "single", and so does a
        // "CheckType" that is missing or not text.
        std::string check = "single";
        if (const auto c = e.find("CheckType"); c != e.end() && c->is_string())
            check = kvr::base::lower(c->get<std::string>()) == "multiple" ? "multiple" : "single";
        // Without choices it is a text field whatever "CheckType" says. save_hikmicro() relies on
        // this, as it writes text fields as "single" with an empty list.
        const std::string type = values.empty() ? "text" : check;
        out.push_back(field(name, type, std::move(values)));
    }
    return out;
}

Fields load_hikmicro(const fs::path& path)
{
    return parse_hikmicro_bytes(read_template_bytes(path), shown(path));
}

// options_off is not part of this file; store_template() puts it into the sidecar.
void save_hikmicro(const fs::path& path, const Fields& fields)
{
    ojson j = ojson::object();
    j["Version"] = 0;
    ojson list = ojson::array();
    for (const Field& f : fields) {
        ojson e = ojson::object();
        e["Key"] = f.name;
        e["CheckType"] = f.type == "multiple" ? "multiple" : "single";
        // The empty list is what marks a text field for the reader, so options that a text field
        // still holds are not written.
        e["Values"] = f.type == "text" ? ojson::array() : ojson(f.options);
        e["IndexesOfChecked"] = ojson::array();
        list.push_back(std::move(e));
    }
    j["Fields"] = std::move(list);
    // The replace handler writes bytes that are not valid UTF-8 as U+FFFD. The default handler
    // would throw a JSON library exception instead, which callers expecting UserError would not
    // catch.
    write_or_throw(path, j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// ---------------------------------------------------------------- Fluke

void save_fluke_txt(const fs::path& path, const Fields& fields, const std::string& title)
{
    std::vector<std::string> lines = {
        "# " + one_line(title), "# " + stamp(),
        "# Recreate these categories in Fluke SmartView (Tools > Annotations Editor),",
        "# then save as notations.txt onto the camera's SD card.", ""};
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        lines.push_back("CATEGORY: " + one_line(f.name));
        // Choices are tested after trimming, but the kept ones are written untrimmed. Options "",
        // " " and "Pump" leave only Pump; if none is left, the category is listed as free text,
        // just like a text field.
        std::vector<std::string> shown_options;
        if (f.type != "text")
            for (const std::string& o : f.options)
                if (!kvr::base::trim(o).empty())
                    shown_options.push_back(o);
        if (shown_options.empty())
            lines.emplace_back("  (free text - type the value on camera)");
        for (const std::string& o : shown_options)
            lines.push_back("  " + one_line(o));
        if (i + 1 < fields.size())
            lines.emplace_back();
    }
    std::string bytes;
    for (const std::string& l : lines)
        bytes += l + "\r\n";
    write_or_throw(path, bytes);
}

Fields load(const fs::path& path)
{
    return ends_with_ci(path.filename().string(), ".json") ? load_hikmicro(path) : load_tcf(path);
}

// Writes the template file alone; to keep options_off, save_disabled() must be called as well.
void save(const fs::path& path, const Fields& fields)
{
    const std::string name = path.filename().string();
    if (ends_with_ci(name, ".json"))
        save_hikmicro(path, fields);
    else if (ends_with_ci(name, ".txt"))
        save_fluke_txt(path, fields);
    else
        save_tcf(path, fields);
}

// ------------------------------------------------------ disabled options

fs::path disabled_path(const fs::path& template_file)
{
    // Appending keeps the template's own extension: Pumps.json gives Pumps.json.disabled.json, an
    // ending that list_library() leaves out.
    fs::path p = template_file;
    p += ".disabled.json";
    return p;
}

Disabled load_disabled(const fs::path& template_file)
{
    const fs::path side = disabled_path(template_file);
    std::error_code ec;
    // Returns empty only when the file is known to be absent. If the lookup itself fails, the read
    // below reports the problem as a UserError.
    if (!fs::exists(side, ec) && !ec)
        return {};
    // Read as "nothing switched off", a damaged file would bring back every
    // choice the user took out of the camera template, unnoticed.
    const std::string bytes = read_template_bytes(side);
    const std::string fix = " Delete it to include every choice again, or put back a copy from a backup.";
    ojson j;
    try {
        j = base::parse_json<ojson>(bytes);
    } catch (const std::exception& e) {
        throw UserError(shown(side) + " is not valid JSON (" + e.what() +
                        "), so the choices switched off in this template cannot be read." + fix);
    }
    if (!j.is_object())
        throw UserError(shown(side) + " does not hold a JSON object of switched-off choices." + fix);
    Disabled out;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it->is_array())
            continue;
        std::vector<std::string> off;
        for (const ojson& v : *it)
            if (v.is_string())
                off.push_back(v.get<std::string>());
        // A list with no text left in it is dropped, which matches save_disabled(): a field
        // without exclusions has no entry.
        if (!off.empty())
            out[it.key()] = std::move(off);
    }
    return out;
}

void save_disabled(const fs::path& template_file, const Disabled& disabled)
{
    ojson j = ojson::object();
    for (const auto& [name, off] : disabled)
        if (!off.empty())
            j[name] = off;
    const fs::path side = disabled_path(template_file);
    if (j.empty()) {
        std::error_code ec;
        // For fs::remove a file that is not there is no error, so saving "nothing excluded" works
        // whether or not a sidecar exists.
        fs::remove(side, ec);
        if (ec)
            throw UserError("Could not delete " + side.string() + ": " + ec.message() + ".");
        return;
    }
    write_or_throw(side, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Fields of the same name share one entry, so their lists are joined: two "Problem" fields
// excluding A and B give Problem with A, B. Text fields are passed over.
Disabled disabled_of(const Fields& fields)
{
    Disabled d;
    for (const Field& f : fields)
        if (!f.options_off.empty() && f.type != "text") {
            auto& list = d[f.name];
            list.insert(list.end(), f.options_off.begin(), f.options_off.end());
        }
    return d;
}

// Replaces options_off instead of adding to it, so a field that the map does not name ends up with
// none. Fields of the same name get the same list, and `options` is not touched.
void apply_disabled(Fields& fields, const Disabled& disabled)
{
    for (Field& f : fields) {
        const auto it = disabled.find(f.name);
        f.options_off = it == disabled.end() ? std::vector<std::string>{} : it->second;
    }
}

// --------------------------------------------------------------- library

fs::path library_dir(const fs::path& data_dir)
{
    const fs::path dir = data_dir / "texttables";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

std::vector<std::string> list_library(const fs::path& data_dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code forms keep an unreadable folder from throwing. An error partway ends the loop
    // too, and the names found so far are then discarded, so a partial list is never returned.
    for (fs::directory_iterator it(library_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test leaves out a file called just ".json".
        if (ends_with_ci(name, ".json") && !ends_with_ci(name, ".disabled.json") && name.size() > 5)
            out.push_back(name);
    }
    if (ec)
        return {};
    std::sort(out.begin(), out.end());
    return out;
}

std::string name_problem(std::string_view raw)
{
    const std::string name = kvr::base::trim(std::string(raw));
    if (name.empty())
        return "Give the template a name.";
    // With a separator the file could land outside the library folder, and an absolute name would
    // replace the folder altogether when library_path() joins the two.
    if (name.find_first_of("/\\") != std::string::npos)
        return "A template name cannot contain “/” or “\\”.";
    // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
    // and count as control characters, refusing every name with an accented letter.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return "A template name cannot contain control characters.";
    std::string stem = name;
    if (ends_with_ci(stem, ".json"))
        stem.resize(stem.size() - 5);
    // Also catches the empty stem left by ".json", and "..", since neither has a character other
    // than dots and spaces.
    if (stem.find_first_not_of(". ") == std::string::npos)
        return "“" + name + "” is not a usable template name: give it some letters or digits.";
    // Such a template would be hidden by list_library() and could take a sidecar's place:
    // "Pumps.json.disabled" would be stored under the sidecar name of Pumps.json.
    if (ends_with_ci(stem, ".disabled"))
        return "A template name cannot end in “.disabled”.";
    // Counted in bytes. The longest sidecar name is then 200 + 5 + 14 = 219 bytes, below the 255
    // that common Linux file systems allow.
    if (stem.size() > 200)
        return "That template name is too long.";
    return {};
}

fs::path library_path(const fs::path& data_dir, std::string_view raw)
{
    if (const std::string why = name_problem(raw); !why.empty())
        throw UserError(why);
    std::string name = kvr::base::trim(std::string(raw));
    // "Pumps" becomes Pumps.json, while "Pumps.JSON" stays as typed. name_problem() trims in the
    // same way, so it has judged this very name.
    if (!ends_with_ci(name, ".json"))
        name += ".json";
    return library_dir(data_dir) / name;
}

std::vector<std::string> seed_default_library(const fs::path& data_dir,
                                              const std::vector<fs::path>& resource_dirs,
                                              const std::function<void(const std::string&)>& note)
{
    std::vector<std::string> copied;
    const fs::path lib = library_dir(data_dir);
    std::error_code ec;
    // The marker file alone decides, not which templates are present, so a library the user has
    // emptied stays empty.
    if (fs::exists(lib / ".seeded", ec))
        return copied;
    std::vector<fs::path> shipped;
    for (const fs::path& dir : resource_dirs) {
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const std::string low = kvr::base::lower(name);
            if (low.rfind("electrical inspection template", 0) == 0 && ends_with_ci(low, ".json") &&
                !ends_with_ci(low, ".disabled.json") && it->is_regular_file(ec))
                shipped.push_back(it->path());
        }
        // A resource folder that cannot be opened only sets `ec` and its loop is skipped; the next
        // folder is then tried.
        ec.clear();
        if (!shipped.empty())
            break;
    }
    std::sort(shipped.begin(), shipped.end());
    bool all_copied = true;
    for (const fs::path& src : shipped) {
        const fs::path dst = lib / src.filename();
        if (fs::exists(dst, ec))
            continue;
        // With skip_existing, copy_file returns false without an error when the file appeared
        // after the check above, so both the result and `ec` are tested.
        if (!fs::copy_file(src, dst, fs::copy_options::skip_existing, ec) || ec) {
            // Not marked as seeded, so the next start tries again.
            all_copied = false;
            if (note)
                note("the default text template " + src.filename().string() +
                     " could not be copied into " + lib.string() + " (" +
                     (ec ? ec.message() : std::string("a file of that name appeared meanwhile")) +
                     "); it will be tried again next time.");
            ec.clear();
            continue;
        }
        // The copy takes over the source's modification time. A failure here is ignored, and the
        // file still counts as copied.
        const auto when = fs::last_write_time(src, ec);
        if (!ec)
            fs::last_write_time(dst, when, ec);
        ec.clear();
        copied.push_back(src.filename().string());
    }
    if (all_copied)
        std::ofstream(lib / ".seeded", std::ios::app);
    return copied;
}

fs::path store_template(const fs::path& data_dir, std::string_view name, const Fields& fields,
                        const fs::path& replacing, bool overwrite)
{
    const fs::path target = library_path(data_dir, name);
    std::error_code ec;
    // Taken before the write, because the target exists afterwards in any case and the catch block
    // below needs the earlier answer.
    const bool existed = fs::exists(target, ec);
    // equivalent() compares the files themselves, not the spelling of their paths. Saving a
    // template under its own name therefore needs no `overwrite`, and the file just written is not
    // deleted as the old one.
    const bool same = !replacing.empty() && fs::exists(replacing, ec) && fs::equivalent(replacing, target, ec);
    if (existed && !same && !overwrite)
        throw UserError("A template named “" + target.stem().string() +
                        "” already exists. Choose another name, or confirm replacing it.");
    save_hikmicro(target, fields);
    try {
        save_disabled(target, disabled_of(fields));
    } catch (const UserError&) {
        // Only a target that this call created is removed again; a template that stood there
        // before must not be deleted.
        if (!existed)
            fs::remove(target, ec);
        throw;
    }
    // Errors are ignored from here on: the new template is complete, and at worst the old one
    // stays in the library as well.
    if (!replacing.empty() && !same) {
        // Only now that the new file is safely written may the old one go.
        fs::remove(replacing, ec);
        fs::remove(disabled_path(replacing), ec);
    }
    return target;
}

fs::path rename_template(const fs::path& data_dir, const fs::path& from, std::string_view new_name)
{
    const fs::path to = library_path(data_dir, new_name);
    // Without this, link() would report the template's own name as already taken.
    if (to == from)
        return to;
    // link() refuses an existing target, which rename() would silently replace.
    if (::link(from.c_str(), to.c_str()) != 0) {
        // errno is saved at once, since building the message may change it.
        const int err = errno;
        if (err == EEXIST)
            throw UserError("A template named “" + to.stem().string() +
                            "” already exists. Choose another name, or delete that template first.");
        throw UserError("Could not rename " + from.filename().string() + ": " + std::strerror(err) + ".");
    }
    const fs::path side_from = disabled_path(from), side_to = disabled_path(to);
    std::error_code ec;
    if (fs::exists(side_from, ec)) {
        // The sidecar gets its new name before either old name goes. If that fails, for example
        // because side_to exists, removing the new template link leaves the old pair as it was.
        if (::link(side_from.c_str(), side_to.c_str()) != 0) {
            const int err = errno;
            fs::remove(to, ec);
            throw UserError("Could not move the excluded choices of " + from.filename().string() + ": " +
                            std::strerror(err) + ".");
        }
        fs::remove(side_from, ec);
    }
    // The old name goes last. Until then the template can be reached under both names, so no step
    // leaves it without one.
    fs::remove(from, ec);
    return to;
}

void delete_template(const fs::path& file)
{
    std::error_code ec;
    // The template goes first: if it cannot be deleted, its sidecar stays with it. A file already
    // gone is no error, so a call that failed on the sidecar can be repeated.
    fs::remove(file, ec);
    if (ec)
        throw UserError("Could not delete " + file.string() + ": " + ec.message() + ".");
    fs::remove(disabled_path(file), ec);
    if (ec)
        throw UserError("Could not delete " + disabled_path(file).string() + ": " + ec.message() + ".");
}

}  // namespace kvr::analyzer::texttable
