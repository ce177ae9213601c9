// Writes the large client inventory of the volume benchmarks (header block,
// 22 columns, distinct texts) to a file, for measuring whole runs of the
// command-line tools by hand:
//
//   bench_large_inventory 20000 /tmp/inv20000.xlsx
//   /usr/bin/time -v kvr-report /tmp/inv20000.xlsx EMPTY_DIR x out.pdf --draft
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "synth/workbook_builder.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_large_inventory ROWS OUT.xlsx\n");
        return 2;
    }
    try {
        kvr::synth::write_large_inventory(argv[2], std::strtoul(argv[1], nullptr, 10));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
