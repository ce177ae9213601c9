// What installing a release costs before anything is unpacked: the
// manifest's signature and the whole archive's digest. Target: a 200 MB
// archive verified and hashed in 0.5 s.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include "updates/kvr_signing.h"
#include "updates/updates.h"

namespace {

namespace fs = std::filesystem;

// A stored (incompressible) 200 MB release archive, made once.
struct Archive {
    fs::path dir;
    fs::path path;
    int fd = -1;
    std::string sha;
    Archive()
    {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/kvr_verify_bench_XXXXXX";
        dir = ::mkdtemp(pattern);
        path = dir / "release.zip";
        // 200u << 20 is 209,715,200 bytes, a multiple of 8, so the loop below fills the payload
        // with no tail left over.
        std::string payload(200u << 20, '\0');
        // The fixed seed gives the same payload on every run.
        std::mt19937_64 random(42);
        for (size_t i = 0; i + 8 <= payload.size(); i += 8) {
            const auto v = random();
            std::memcpy(payload.data() + i, &v, 8);
        }
        int error = 0;
        zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        // The last argument, 0, leaves the buffer in our ownership. libzip reads it only in
        // zip_close, so payload must live until then.
        zip_source_t* source = zip_source_buffer(zip, payload.data(), payload.size(), 0);
        const auto index = zip_file_add(zip, "kvr", source, 0);
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        zip_close(zip);
        fd = ::open(path.c_str(), O_RDONLY);
        sha = kvr::updates::sha256_of(fd);
    }
    ~Archive()
    {
        ::close(fd);
        fs::remove_all(dir);
    }
};

Archive& archive()
{
    // Built on the first call and shared afterwards; its destructor removes the folder at program
    // exit.
    static Archive a;
    return a;
}

void BM_VerifyAndHash200MB(benchmark::State& state)
{
    // Making the archive, the keys and the signature stays outside the timed loop.
    auto& a = archive();
    const auto [seed, pub] = kvr::updates::generate_keypair();
    const std::string url = "https://example.invalid/KVR Suite 1.40.0.zip";
    const std::string signature = kvr::updates::sign_manifest(seed, "1.40.0", url, a.sha);
    for (auto _ : state) {
        // The && runs the signature check first and hashes the archive only if it passes, so a
        // good iteration always pays for both.
        const bool ok = kvr::updates::verify_manifest(pub, signature, "1.40.0", url, a.sha) &&
                        kvr::updates::verify_download(a.fd, a.sha);
        if (!ok)
            state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
    }
    // Counts the size of the zip itself, which is the payload plus the zip's own headers.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(a.path)));
}
BENCHMARK(BM_VerifyAndHash200MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
