/*
 * Builds a zip archive entirely in memory with libzip and returns its bytes. The archive is
 * written into a growable buffer source, which is read back after closing; failed opens, adds and
 * closes throw.
 */
#include "update_fixture.h"

#include <stdexcept>

#include <zip.h>

namespace kvr::updates::testing {

std::string make_zip(const std::vector<Entry>& entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!zip)
        throw std::runtime_error("zip_open_from_source");
    // zip_close() drops the archive's reference to the source, so this extra one keeps the buffer
    // readable afterwards.
    zip_source_keep(buffer);
    for (const Entry& e : entries) {
        zip_int64_t index;
        if (!e.name.empty() && e.name.back() == '/') {
            index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The data is not copied (last argument 0), so the entries must live until zip_close()
            // has read them.
            zip_source_t* data = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
            index = zip_file_add(zip, e.name.c_str(), data, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        }
        if (index < 0)
            throw std::runtime_error(std::string("zip add: ") + zip_strerror(zip));
        // Unix modes occupy the upper 16 bits of the attributes: 0100644 is stored as 0x81A40000.
        if (e.unix_mode)
            zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(e.unix_mode) << 16);
    }
    if (zip_close(zip) != 0)
        throw std::runtime_error("zip_close");
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    std::string bytes(static_cast<size_t>(size), '\0');
    zip_source_read(buffer, bytes.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(buffer);
    zip_source_free(buffer);
    return bytes;
}

}  // namespace kvr::updates::testing
