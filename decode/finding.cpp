/*
 * Looks up annotation labels, picks the asset number out of them and shapes date text. Fields
 * keeps its pairs in one vector and searches it from the front, so replacing a value leaves the
 * label's place unchanged.
 */
#include "decode/finding.h"

#include <sys/stat.h>

#include <ctime>

#include "base/text.h"

namespace kvr::decode {

using base::trim;

void Fields::set(const std::string& label, const std::string& value)
{
    for (auto& item : m_items) {
        if (item.first == label) {
            item.second = value;
            return;
        }
    }
    m_items.emplace_back(label, value);
}

const std::string* Fields::find(std::string_view label) const
{
    for (const auto& item : m_items)
        if (item.first == label)
            return &item.second;
    return nullptr;
}

std::string kvr_from_fields(const Fields& fields)
{
    static constexpr std::string_view aliases[] = {
        "KVR Infrared No.", "Asset No.", "Asset Tag No.", "Asset Number", "KVR"};
    for (auto alias : aliases) {
        if (const std::string* v = fields.find(alias)) {
            // A label that is present but blank does not end the search; the next alias gets its
            // turn.
            std::string t = trim(*v);
            if (!t.empty())
                return t;
        }
    }
    return "";
}

std::string capture_date(std::string_view exif_time)
{
    // Drops the zone or fraction. With two replacements at most, 2024:05:06 07:08:09+02:00 becomes
    // 2024-05-06 07:08:09 and the time keeps its colons.
    std::string s(exif_time.substr(0, 19));
    int replaced = 0;
    for (char& c : s) {
        if (c == ':' && replaced < 2) {
            c = '-';
            ++replaced;
        }
    }
    return s;
}

std::string file_date(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "";
    std::tm tm {};
    if (!localtime_r(&st.st_mtime, &tm))
        return "";
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace kvr::decode
