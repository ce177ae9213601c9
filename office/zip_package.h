#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Office files (.xlsx, .docx) are zip packages of XML parts. ZipPackage
// holds a whole package in memory: read it, change parts, write it back.
namespace kvr::office {

class ZipPackage {
public:
    // Reads every member. Throws ZipError with a message naming the file
    // when it is missing, not a zip archive, encrypted or damaged.
    static ZipPackage open(const std::filesystem::path& path);
    static ZipPackage from_bytes(const std::string& bytes, const std::string& name_for_errors);

    // Member names in archive order.
    const std::vector<std::string>& names() const { return m_order; }
    bool contains(const std::string& name) const { return m_parts.count(name) != 0; }
    // nullptr when absent.
    const std::string* find(const std::string& name) const;
    // Throws ZipError when absent.
    const std::string& get(const std::string& name) const;
    // Adds or replaces a member (new members go to the end).
    void set(const std::string& name, std::string bytes);
    void remove(const std::string& name);

    // Writes through a temporary sibling and an atomic rename, so a failed
    // write never leaves a damaged file. Throws ZipError on failure.
    void save(const std::filesystem::path& path) const;
    std::string to_bytes() const;

private:
    std::vector<std::string> m_order;
    std::map<std::string, std::string> m_parts;
};

class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one member without loading the others; nothing when the archive or
// the member is missing. Throws ZipError for a damaged archive.
std::optional<std::string> read_zip_member(const std::filesystem::path& path,
                                           const std::string& name);

}  // namespace kvr::office
